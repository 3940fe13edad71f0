#include "cpu_affinity.h"

#include <gtest/gtest.h>

#include <vector>

using vornel::cpu_index_for_slot;

namespace {

struct SlotCase {
    const char *name;
    int slot;
    std::vector<int> children;   // other live children per CPU
    int expected;
};

TEST(CpuForSlotTest, SlotsSpreadAndGapsAreFilled)
{
    const SlotCase cases[] = {
        {"first child of a fresh server", 0, {0, 0, 0, 0}, 0},
        {"children starting together take their slots' CPUs", 2, {1, 1, 0, 0}, 2},
        {"more slots than CPUs wrap around", 5, {1, 1, 1, 1}, 1},
        {"a tie keeps the slot's own CPU", 3, {0, 0, 0, 0}, 3},
        {"a slot past a leaving child takes the CPU it leaves", 4, {1, 0, 1, 1}, 1},
        {"the first of several emptier CPUs", 0, {2, 1, 0, 0}, 2},
        {"one CPU", 7, {6}, 0},
    };
    for (const SlotCase &c : cases)
        EXPECT_EQ(cpu_index_for_slot(c.slot, c.children.data(), static_cast<int>(c.children.size())),
                  c.expected)
            << c.name;
}

}  // namespace
