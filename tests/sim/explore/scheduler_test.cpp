// The cooperative scheduler on its own: threads that switch at switch points
// only, one seed one interleaving, and an ordering bug found within a bounded
// number of seeds.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "sim/explore/coop_hooks.h"
#include "sim/explore/scheduler.h"
#include "sim/spin_lock.h"

namespace zsim::explore {
namespace {

// Two threads add one to a counter each, reading it, passing a switch point
// (a service call between the read and the write), then writing it: an
// interleaving that switches between the read and the write loses an update.
struct LostUpdate {
    int counter = 0;
    std::vector<int> order;  // which thread wrote, in order
    RunResult run(uint64_t seed, unsigned change_points, SpinLock* lock = nullptr) {
        ScheduleOptions options;
        options.seed = seed;
        options.change_points = change_points;
        options.step_bound = 4;
        Scheduler scheduler(options);
        auto body = [this, lock](int me) {
            return [this, lock, me] {
                if (lock != nullptr) {
                    lock->lock();
                }
                const int read = counter;
                SwitchPoint();
                counter = read + 1;
                order.push_back(me);
                if (lock != nullptr) {
                    lock->unlock();
                }
                SwitchPoint();
            };
        };
        return scheduler.run({body(0), body(1)}, {"a", "b"}, [] { return false; });
    }
};

TEST(Scheduler, FindsALostUpdateWithinAFewSeedsAndReplaysIt) {
    std::optional<uint64_t> losing;
    for (uint64_t seed = 1; seed <= 20 && !losing; ++seed) {
        LostUpdate world;
        ASSERT_EQ(world.run(seed, 1).end, RunEnd::Finished);
        if (world.counter != 2) {
            losing = seed;
        }
    }
    ASSERT_TRUE(losing.has_value()) << "no seed of 20 interleaved the two threads";
    for (int again = 0; again < 3; ++again) {
        LostUpdate world;
        world.run(*losing, 1);
        EXPECT_EQ(world.counter, 1) << "seed " << *losing << " replays the lost update";
    }
}

TEST(Scheduler, WithoutChangePointsOneThreadRunsToItsEnd) {
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        LostUpdate world;
        world.run(seed, 0);
        EXPECT_EQ(world.counter, 2) << "seed " << seed;
    }
}

// A bench lock held across a switch point: the other thread blocks on it
// instead of spinning, and no seed loses the update.
TEST(Scheduler, ALockHeldAcrossASwitchPointKeepsTheUpdate) {
    std::set<std::vector<int>> orders;
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        SpinLock lock;
        LostUpdate world;
        const RunResult result = world.run(seed, 2, &lock);
        ASSERT_EQ(result.end, RunEnd::Finished) << result.detail;
        EXPECT_EQ(world.counter, 2) << "seed " << seed;
        orders.insert(world.order);
    }
    EXPECT_EQ(orders.size(), 2u) << "both threads go first in some seed";
}

// Every thread waiting for something nobody will do ends the run as a
// deadlock, naming what each waits for.
TEST(Scheduler, EveryThreadBlockedIsADeadlock) {
    ScheduleOptions options;
    Scheduler* scheduler = new Scheduler(options);  // abandoned runs leave their threads parked
    auto never = [](const void*) { return false; };
    auto wait = [scheduler, never] { scheduler->wait_until(never, nullptr, "nothing"); };
    const RunResult result = scheduler->run({wait, wait}, {"a", "b"}, [] { return false; });
    EXPECT_EQ(result.end, RunEnd::Deadlock);
    EXPECT_EQ(result.detail, "every live thread is blocked: a (nothing), b (nothing)");
}

}  // namespace
}  // namespace zsim::explore
