#include "tools/nbdkit/free_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zsim::nbd {
namespace {

// Items come back oldest first, however often the ring has gone round, and
// an empty ring says so without handing anything out.
TEST(FreeSlots, OldestFirstOverManyLaps) {
    constexpr int kItems = 5;
    FreeSlots<int> slots(kItems);
    for (int i = 0; i < kItems; ++i) {
        slots.put(i);
    }
    std::vector<int> order;
    for (int lap = 0; lap < 100; ++lap) {
        const int item = slots.take();
        order.push_back(item);
        slots.put(item);
    }
    for (size_t i = 0; i < order.size(); ++i) {
        ASSERT_EQ(order[i], static_cast<int>(i % kItems)) << "take " << i;
    }
    for (int i = 0; i < kItems; ++i) {
        slots.take();
    }
    int untouched = -1;
    EXPECT_FALSE(slots.try_take(untouched));
    EXPECT_EQ(untouched, -1);
}

// A taker of an empty ring sleeps until the put, and gets that item.
TEST(FreeSlots, ConcurrencyTakeOfAnEmptyRingWaitsForThePut) {
    FreeSlots<int> slots(2);
    std::atomic<int> taken{-1};
    std::thread taker([&] { taken = slots.take(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(taken.load(), -1);
    slots.put(7);
    taker.join();
    EXPECT_EQ(taken.load(), 7);
}

// More threads than items, each taking and giving back as the requesters
// do: no item is ever held by two threads, none is lost.
TEST(FreeSlots, ConcurrencyNoSlotHeldTwiceNoneLost) {
    constexpr int kItems = 4;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    FreeSlots<int> slots(kItems);
    std::vector<std::atomic<int>> holders(kItems);
    for (int i = 0; i < kItems; ++i) {
        slots.put(i);
    }
    std::atomic<int> doubled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                const int item = slots.take();
                if (holders[item].fetch_add(1) != 0) {
                    ++doubled;
                }
                holders[item].fetch_sub(1);
                slots.put(item);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(doubled.load(), 0);
    std::vector<bool> seen(kItems, false);
    for (int i = 0; i < kItems; ++i) {
        int item = -1;
        ASSERT_TRUE(slots.try_take(item));
        ASSERT_GE(item, 0);
        ASSERT_LT(item, kItems);
        EXPECT_FALSE(seen[item]) << item;
        seen[item] = true;
    }
    int extra = -1;
    EXPECT_FALSE(slots.try_take(extra));
}

}  // namespace
}  // namespace zsim::nbd
