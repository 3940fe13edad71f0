// Request phase times to histogram buckets: every time lands in 0..14, in
// the bucket whose bounds hold it, and a longer time never in a lower one.
#include "request_times.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check_bounds(double seconds)
{
    int index = vornel::time_bucket_index(seconds);
    if (index < 0 || index > 14)
        abort();
    if (std::isnan(seconds)) {
        if (index != 0)
            abort();
        return;
    }
    // Bucket i holds (0.005 * 2^(i-1), 0.005 * 2^i]; bucket 0 everything
    // from minus infinity, bucket 14 everything to plus infinity.
    if (index > 0 && !(seconds > std::ldexp(0.005, index - 1)))
        abort();
    if (index < 14 && seconds > std::ldexp(0.005, index))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    double times[2] = {0, 0};
    memcpy(times, data, size < sizeof(times) ? size : sizeof(times));
    check_bounds(times[0]);
    check_bounds(times[1]);
    if (!std::isnan(times[0]) && !std::isnan(times[1])) {
        double shorter = times[0] < times[1] ? times[0] : times[1];
        double longer = times[0] < times[1] ? times[1] : times[0];
        if (vornel::time_bucket_index(shorter) > vornel::time_bucket_index(longer))
            abort();
    }
    return 0;
}
