// Histogram buckets of request phase times; pure, so the unit tests have it.
#ifndef VORNEL_REQUEST_TIMES_H
#define VORNEL_REQUEST_TIMES_H

namespace vornel {

// Bucket 0 up to 5 ms, each next one twice as wide, everything above
// 40.96 s in bucket 14. Bounds by doubling: no table to get out of step.
inline int time_bucket_index(double seconds)
{
    int index = 0;
    double bound = 0.005;
    while (bound < seconds && index < 14) {
        ++index;
        bound *= 2;
    }
    return index;
}

}  // namespace vornel

#endif
