/*
 * Runs tables of cases through two placement rules: which CPU a new child takes, and when a child
 * holds too many connections. Both are called with plain numbers, so no process or socket is
 * needed, and a failing row prints its name.
 */
#include "cpu_affinity.h"

#include <gtest/gtest.h>

#include <vector>

using vornel::cpu_index_for_slot;
using vornel::holds_more_than_its_share;

namespace {

struct SlotCase {
    const char *name;
    int slot;
    std::vector<int> children;   // other live children per CPU
    int expected;
};

// Expected values start from the slot modulo the CPU count and move to the first least-loaded CPU
// when that one has fewer children. Slot 4 of four CPUs starts at 0, which has one child, and goes
// to the idle CPU 1.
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

struct ShareCase {
    const char *name;
    long long own;
    long long total;
    int children;
    bool expected;
};

// The rows fit a share rounded up, exceeded by at least a quarter: 20 over 4 gives 5, so 6 stays
// and 7 closes.
TEST(ConnectionShareTest, OnlyAClearlyCrowdedChildClosesOne)
{
    const ShareCase cases[] = {
        {"even spread", 4, 16, 4, false},
        {"one over a share of four", 5, 16, 4, true},
        {"a share of five allows one more", 6, 20, 4, false},
        {"and not two", 7, 20, 4, true},
        {"a share of sixteen allows three more", 19, 64, 4, false},
        {"and not four", 20, 64, 4, true},
        {"three of six on one child of four", 3, 6, 4, true},
        {"a share rounds up", 3, 5, 2, false},
        {"all of them on one of two", 6, 6, 2, true},
        {"two on one child of four", 2, 2, 4, true},
        {"a single connection is nobody's crowd", 1, 1, 4, false},
        {"the only child", 50, 50, 1, false},
        {"no child counted", 0, 0, 0, false},
    };
    for (const ShareCase &c : cases)
        EXPECT_EQ(holds_more_than_its_share(c.own, c.total, c.children), c.expected) << c.name;
}

}  // namespace
