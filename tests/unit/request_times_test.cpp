#include "request_times.h"

#include <gtest/gtest.h>

#include <cmath>

using vornel::time_bucket_index;

namespace {

TEST(TimeBucketTest, BoundsAreInclusiveAboveAndDoubling)
{
    struct Case {
        double seconds;
        int bucket;
    };
    const Case cases[] = {
        {0.0, 0},   {0.005, 0},  {0.0051, 1}, {0.01, 1},  {0.03, 3},
        {0.04, 3},  {0.0401, 4}, {1.28, 8},   {40.96, 13}, {41.0, 14},
        {1000.0, 14}, {-1.0, 0},
        // What no clock gives but a subtraction could: the ends hold them.
        {-HUGE_VAL, 0}, {HUGE_VAL, 14}, {std::nan(""), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(time_bucket_index(c.seconds), c.bucket) << c.seconds;
}

}  // namespace
