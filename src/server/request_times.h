// Request times: the server's microseconds as seconds, and the histogram
// buckets of request phase times; pure, so the unit tests have it.
#ifndef VORNEL_REQUEST_TIMES_H
#define VORNEL_REQUEST_TIMES_H

#include <cstdint>

namespace vornel {

// The server counts time in microseconds (apr_time_t); Python and the
// metrics in seconds.
inline double seconds_from_micros(int64_t micros)
{
    return static_cast<double>(micros) / 1e6;
}

inline int64_t micros_from_seconds(double seconds)
{
    return static_cast<int64_t>(seconds * 1e6);
}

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
