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
    set_gil_turn_interval(0.9);  // no watcher's turn within the test
    take_gil_turn();
    std::mutex order_lock;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([i, &order, &order_lock] {
            take_gil_turn();
            {
                std::lock_guard<std::mutex> hold(order_lock);
                order.push_back(i);
            }
            pass_gil_turn();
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

// A holder that never passes its turn (a request computing, or waiting in
// Python) keeps the first waiter out for one interval only; the one after
// it still waits its turn.
TEST(GilTurnsTest, TheWatcherTakesATurnWhenNonePassesForAnInterval)
{
    set_gil_turn_interval(0.01);
    take_gil_turn();
    std::atomic<int> turned{0};
    std::thread first([&turned] {
        take_gil_turn();
        ++turned;
        // Holds on: the next waiter becomes the watcher and takes a turn too.
        std::this_thread::sleep_for(milliseconds(200));
        pass_gil_turn();
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(turned.load(), 1);
    std::thread second([&turned] {
        take_gil_turn();
        ++turned;
        pass_gil_turn();
    });
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_EQ(turned.load(), 2);
    first.join();
    second.join();
    pass_gil_turn();
    set_gil_turn_interval(0.005);
}

// A turn given up around a blocking call is taken back after the others
// waiting; without a turn nothing is given up.
TEST(GilTurnsTest, AGivenUpTurnIsTakenBackAfterTheWaiters)
{
    EXPECT_FALSE(give_up_gil_turn());
    set_gil_turn_interval(0.9);
    take_gil_turn();
    std::atomic<bool> waiter_turned{false};
    std::atomic<bool> seen_by_waiter{false};
    std::atomic<bool> back{false};
    std::thread waiter([&] {
        take_gil_turn();
        waiter_turned = true;
        std::this_thread::sleep_for(milliseconds(50));
        seen_by_waiter = !back.load();
        pass_gil_turn();
    });
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(give_up_gil_turn());
    take_back_gil_turn();
    back = true;
    waiter.join();
    EXPECT_TRUE(waiter_turned.load());
    EXPECT_TRUE(seen_by_waiter.load());
    pass_gil_turn();
    set_gil_turn_interval(0.005);
}

}  // namespace
