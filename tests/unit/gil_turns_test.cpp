#include "gil_turns.h"

#include "python_holders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace vornel;

namespace {

using std::chrono::milliseconds;

// Turns go to the waiters in the order they came, each when the one
// before passes it on.
TEST(GilTurnsTest, TurnsArePassedInTheOrderTheWaitersCame)
{
    ASSERT_TRUE(take_gil_turn());
    std::mutex order_lock;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([i, &order, &order_lock] {
            GilTurn turn;
            std::lock_guard<std::mutex> hold(order_lock);
            order.push_back(i);
        });
        std::this_thread::sleep_for(milliseconds(20));
    }
    {
        std::lock_guard<std::mutex> hold(order_lock);
        EXPECT_TRUE(order.empty());
    }
    pass_gil_turn();
    for (std::thread &waiter : waiters)
        waiter.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A thread inside a lock the holder of the turn may wait for goes on
// without a turn; a turn is taken once only, and passed on once.
TEST(GilTurnsTest, HeldOffTurnsAreNotWaitedFor)
{
    ASSERT_TRUE(take_gil_turn());
    std::atomic<bool> went_on{false};
    std::atomic<bool> took{true};
    std::thread inside([&] {
        hold_off_gil_turns();
        GilTurn turn;
        took = take_gil_turn();
        allow_gil_turns();
        went_on = true;
    });
    inside.join();
    EXPECT_TRUE(went_on.load());
    EXPECT_FALSE(took.load());
    EXPECT_FALSE(take_gil_turn());  // already held
    std::atomic<bool> next_turned{false};
    std::thread next([&] {
        GilTurn turn;
        next_turned = true;
    });
    GilTurn().pass_on();  // holds no turn: passes nothing
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(next_turned.load());
    pass_gil_turn();
    next.join();
    EXPECT_TRUE(next_turned.load());
}

}  // namespace
