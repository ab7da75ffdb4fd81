// A deterministic cooperative scheduler for exploring how threads of the
// bench interleave, in the manner of probabilistic concurrency testing (PCT).
//
// Each body runs on a thread of its own, but only one runs at a time: the
// others wait for the baton. The running thread gives the baton away only at
// a switch point (coop_hooks.h: every platform-service call), when it blocks
// (a lock it needs is taken, or it waits for others to do something), or when
// it ends. At each switch point the runnable thread of highest priority runs.
// The priorities are a random permutation drawn from the seed; at each of a
// few change points, also drawn from the seed among the first `step_bound`
// steps, the running thread's priority drops below all others. So one seed
// is one interleaving, replayed exactly by running the same seed again; a
// bug that needs d ordering constraints is hit by a given seed with
// probability at least 1 / (n * k^(d-1)) for n threads, k steps and d - 1
// change points.
//
// A thread that cannot go on (a lock is taken, or it waits for others) blocks
// with a check of what it waits for; it becomes runnable when the check
// holds. When every live thread is blocked, the scheduler asks `when_all_blocked`
// (run on the thread that found it so) to move the world on: virtual time,
// a timeout. If that reports no change, or the run exceeds `max_steps`, the
// run ends as a deadlock or a livelock: the scheduler stops handing out the
// baton and reports it, and the caller must abandon the process' machine
// (its threads stay parked; the process should exit).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/explore/coop_hooks.h"

namespace zsim::explore {

struct ScheduleOptions {
    uint64_t seed = 1;
    unsigned change_points = 2;    // d - 1
    uint64_t step_bound = 400;     // change points fall among the first this many steps
    uint64_t max_steps = 2000000;  // a run longer than this is a livelock
};

enum class RunEnd { Finished, Deadlock, Livelock };

struct RunResult {
    RunEnd end = RunEnd::Finished;
    uint64_t steps = 0;          // switch points passed
    uint64_t switches = 0;       // times the baton changed hands
    uint64_t schedule_hash = 0;  // of the sequence of running threads: equal for equal schedules
    std::string detail;          // what was blocked, for a deadlock
};

class Scheduler {
public:
    explicit Scheduler(ScheduleOptions options);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Runs `bodies`, body i on cooperative thread i, until all have returned
    // (or the run is abandoned). `names` label the threads in reports.
    RunResult run(std::vector<std::function<void()>> bodies, std::vector<std::string> names,
                  std::function<bool()> when_all_blocked);

    // ---- Called by the running cooperative thread ----
    void switch_point();
    // The caller cannot go on until `ready` says so: it gives the baton away
    // and is runnable again once the check, made at every later switch
    // point, thread end and move of the world, holds.
    void wait_until(ReadyCheck ready, const void* argument, const char* why);
    // The current thread's number.
    size_t current() const { return current_; }

private:
    enum class State { Runnable, Blocked, Finished };
    struct Thread {
        std::thread handle;
        State state = State::Runnable;
        uint64_t priority = 0;
        std::string name;
        const char* why = "";  // what it waits for while blocked
        ReadyCheck ready = nullptr;
        const void* argument = nullptr;
    };

    void body(size_t index, const std::function<void()>& work);
    // Called with the baton's mutex held by the running thread: who runs next.
    // Returns kNobody when every live thread is blocked.
    size_t pick_locked() const;
    // Called with the baton's mutex held: hands the baton to `next` and waits for it to
    // come back (or for the run to end).
    void hand_over_locked(std::unique_lock<std::mutex>& lock, size_t next);
    void wait_for_baton_locked(std::unique_lock<std::mutex>& lock, size_t me);
    void note_step_locked();
    // Makes runnable every blocked thread whose check holds now.
    void wake_ready_locked();
    // The running thread found nobody to run: moves the world on or ends.
    // Returns the thread to run, kNobody when the run is over.
    size_t when_stuck_locked(std::unique_lock<std::mutex>& lock);
    void abandon_locked(RunEnd end, std::string detail);

    static constexpr size_t kNobody = SIZE_MAX;

    ScheduleOptions options_;
    std::mt19937_64 random_;
    std::vector<uint64_t> change_steps_;  // ascending
    size_t next_change_ = 0;
    std::function<bool()> when_all_blocked_;

    // The lock and the baton's condition live on the heap: after a deadlock
    // the parked threads still wait on them, so an abandoned run leaks them
    // instead of destroying them under the waiters.
    struct Baton {
        std::mutex mutex;
        std::vector<std::unique_ptr<std::condition_variable>> handed;  // one per thread
        std::condition_variable done;                                  // the run is over
    };
    Baton* baton_;
    std::vector<Thread> threads_;
    size_t current_ = kNobody;
    size_t live_ = 0;
    bool over_ = false;
    RunResult result_;
};

}  // namespace zsim::explore
