// The cooperative scheduler: one baton, handed from thread to thread at
// switch points by PCT priorities.

#include "sim/explore/scheduler.h"

#include <algorithm>
#include <numeric>

#include "sim/explore/coop_hooks.h"

namespace zsim::explore {

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

}  // namespace

void SwitchPointSlow() {
    tls_scheduler->switch_point();
}

bool WaitWhileContendedSlow() {
    tls_scheduler->wait_blocked("a lock");
    return true;
}

Scheduler::Scheduler(ScheduleOptions options) : options_(options), random_(options.seed), baton_(new Baton) {
    result_.schedule_hash = kFnvOffset;
}

Scheduler::~Scheduler() {
    if (result_.end == RunEnd::Finished) {
        for (Thread& thread : threads_) {
            if (thread.handle.joinable()) {
                thread.handle.join();
            }
        }
        delete baton_;
        return;
    }
    // Abandoned: the parked threads wait on the baton for ever.
    for (Thread& thread : threads_) {
        if (thread.handle.joinable()) {
            thread.handle.detach();
        }
    }
}

RunResult Scheduler::run(std::vector<std::function<void()>> bodies, std::vector<std::string> names,
                         std::function<bool()> when_all_blocked) {
    when_all_blocked_ = std::move(when_all_blocked);
    const size_t count = bodies.size();

    // Priorities d .. d + n - 1 in a random order; change point i lowers the
    // running thread to d - i, below every thread not yet lowered.
    std::vector<uint64_t> priorities(count);
    std::iota(priorities.begin(), priorities.end(), uint64_t{options_.change_points} + 1);
    std::shuffle(priorities.begin(), priorities.end(), random_);
    std::uniform_int_distribution<uint64_t> step(1, std::max<uint64_t>(options_.step_bound, 1));
    for (unsigned i = 0; i < options_.change_points; ++i) {
        change_steps_.push_back(step(random_));
    }
    std::sort(change_steps_.begin(), change_steps_.end());

    std::unique_lock lock(baton_->mutex);
    threads_.resize(count);
    live_ = count;
    for (size_t i = 0; i < count; ++i) {
        threads_[i].priority = priorities[i];
        threads_[i].name = i < names.size() ? names[i] : "thread " + std::to_string(i);
        threads_[i].handle = std::thread([this, i, work = std::move(bodies[i])] { body(i, work); });
    }
    current_ = pick_locked();
    baton_->handed.notify_all();
    baton_->handed.wait(lock, [this] { return live_ == 0 || over_; });
    over_ = true;
    const RunResult result = result_;
    lock.unlock();
    if (result.end == RunEnd::Finished) {
        for (Thread& thread : threads_) {
            thread.handle.join();
        }
    }
    return result;
}

void Scheduler::body(size_t index, const std::function<void()>& work) {
    tls_scheduler = this;
    {
        std::unique_lock lock(baton_->mutex);
        wait_for_baton_locked(lock, index);
    }
    work();
    std::unique_lock lock(baton_->mutex);
    threads_[index].state = State::Finished;
    --live_;
    ++progress_;
    if (live_ == 0) {
        current_ = kNobody;
        baton_->handed.notify_all();
        return;
    }
    unblock_all_locked();
    size_t next = pick_locked();
    if (next == kNobody) {
        next = when_stuck_locked(lock);
    }
    if (next != kNobody) {
        current_ = next;
        ++result_.switches;
        baton_->handed.notify_all();
    }
}

size_t Scheduler::pick_locked() const {
    size_t best = kNobody;
    for (size_t i = 0; i < threads_.size(); ++i) {
        if (threads_[i].state == State::Runnable &&
            (best == kNobody || threads_[i].priority > threads_[best].priority)) {
            best = i;
        }
    }
    return best;
}

void Scheduler::wait_for_baton_locked(std::unique_lock<std::mutex>& lock, size_t me) {
    baton_->handed.wait(lock, [this, me] { return current_ == me; });
}

void Scheduler::hand_over_locked(std::unique_lock<std::mutex>& lock, size_t next) {
    const size_t me = current_;
    if (next == me) {
        return;
    }
    current_ = next;
    ++result_.switches;
    baton_->handed.notify_all();
    wait_for_baton_locked(lock, me);
}

void Scheduler::note_step_locked() {
    ++result_.steps;
    ++progress_;
    result_.schedule_hash = (result_.schedule_hash ^ (current_ + 1)) * kFnvPrime;
    while (next_change_ < change_steps_.size() && change_steps_[next_change_] <= result_.steps) {
        ++next_change_;
        threads_[current_].priority = options_.change_points - next_change_ + 1;
    }
}

void Scheduler::unblock_all_locked() {
    for (Thread& thread : threads_) {
        if (thread.state == State::Blocked) {
            thread.state = State::Runnable;
        }
    }
}

void Scheduler::abandon_locked(RunEnd end, std::string detail) {
    over_ = true;
    result_.end = end;
    result_.detail = std::move(detail);
    current_ = kNobody;
    baton_->handed.notify_all();
}

size_t Scheduler::when_stuck_locked(std::unique_lock<std::mutex>& lock) {
    // A thread blocked on a lock blocks again only at its next attempt, and
    // the lock may have been let go since without a switch point: everyone
    // tries once more before the world is moved on.
    if (retried_at_ != progress_) {
        retried_at_ = progress_;
        unblock_all_locked();
        return pick_locked();
    }
    // The world is moved on by the thread holding the baton, with the
    // scheduler's lock released: the callback may touch the device model.
    lock.unlock();
    const bool moved = when_all_blocked_ && when_all_blocked_();
    lock.lock();
    if (moved) {
        ++progress_;
        unblock_all_locked();
        const size_t next = pick_locked();
        if (next != kNobody) {
            return next;
        }
    }
    std::string blocked;
    for (const Thread& thread : threads_) {
        if (thread.state == State::Blocked) {
            blocked += (blocked.empty() ? "" : ", ") + thread.name + " (" + thread.why + ")";
        }
    }
    abandon_locked(RunEnd::Deadlock, "every live thread is blocked: " + blocked);
    return kNobody;
}

void Scheduler::switch_point() {
    std::unique_lock lock(baton_->mutex);
    note_step_locked();
    if (result_.steps > options_.max_steps) {
        abandon_locked(RunEnd::Livelock, "more than " + std::to_string(options_.max_steps) + " steps");
        baton_->handed.wait(lock, [] { return false; });
    }
    // The running thread made progress: whatever the others waited for may
    // have happened.
    unblock_all_locked();
    hand_over_locked(lock, pick_locked());
}

void Scheduler::wait_blocked(const char* why) {
    std::unique_lock lock(baton_->mutex);
    const size_t me = current_;
    threads_[me].state = State::Blocked;
    threads_[me].why = why;
    size_t next = pick_locked();
    if (next == kNobody) {
        next = when_stuck_locked(lock);
        if (next == kNobody) {
            baton_->handed.wait(lock, [] { return false; });
        }
    }
    if (next == me) {
        threads_[me].state = State::Runnable;
        return;
    }
    hand_over_locked(lock, next);
}

}  // namespace zsim::explore
