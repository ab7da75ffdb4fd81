// The cooperative scheduler: one baton, handed from thread to thread at
// switch points by PCT priorities.

#include "sim/explore/scheduler.h"

#include <algorithm>
#include <numeric>

#include "sim/port_driver.h"

namespace zsim::explore {

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

}  // namespace

void SwitchPointSlow() {
    tls_scheduler->switch_point();
}

bool WaitWhileContendedSlow(ReadyCheck is_free, const void* lock) {
    tls_scheduler->wait_until(is_free, lock, "a lock");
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
    // While it runs, every service call of its threads takes the long way,
    // through the call's switch point (the port driver's shortcut for a sole
    // adapter is off).
    struct Exploring {
        Exploring() { Adapter::exploration_begins(); }
        ~Exploring() { Adapter::exploration_ends(); }
        Exploring(const Exploring&) = delete;
        Exploring& operator=(const Exploring&) = delete;
    } exploring;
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
        baton_->handed.push_back(std::make_unique<std::condition_variable>());
    }
    for (size_t i = 0; i < count; ++i) {
        threads_[i].priority = priorities[i];
        threads_[i].name = i < names.size() ? names[i] : "thread " + std::to_string(i);
        threads_[i].handle = std::thread([this, i, work = std::move(bodies[i])] { body(i, work); });
    }
    current_ = pick_locked();
    if (current_ != kNobody) {
        baton_->handed[current_]->notify_one();
    }
    baton_->done.wait(lock, [this] { return live_ == 0 || over_; });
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
    if (live_ == 0) {
        current_ = kNobody;
        baton_->done.notify_one();
        return;
    }
    wake_ready_locked();
    size_t next = pick_locked();
    if (next == kNobody) {
        next = when_stuck_locked(lock);
    }
    if (next != kNobody) {
        current_ = next;
        ++result_.switches;
        baton_->handed[next]->notify_one();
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
    baton_->handed[me]->wait(lock, [this, me] { return current_ == me; });
}

void Scheduler::hand_over_locked(std::unique_lock<std::mutex>& lock, size_t next) {
    const size_t me = current_;
    if (next == me) {
        return;
    }
    current_ = next;
    ++result_.switches;
    baton_->handed[next]->notify_one();
    wait_for_baton_locked(lock, me);
}

void Scheduler::note_step_locked() {
    ++result_.steps;
    result_.schedule_hash = (result_.schedule_hash ^ (current_ + 1)) * kFnvPrime;
    while (next_change_ < change_steps_.size() && change_steps_[next_change_] <= result_.steps) {
        ++next_change_;
        threads_[current_].priority = options_.change_points - next_change_ + 1;
    }
}

void Scheduler::wake_ready_locked() {
    for (Thread& thread : threads_) {
        if (thread.state == State::Blocked && thread.ready(thread.argument)) {
            thread.state = State::Runnable;
        }
    }
}

void Scheduler::abandon_locked(RunEnd end, std::string detail) {
    over_ = true;
    result_.end = end;
    result_.detail = std::move(detail);
    current_ = kNobody;
    baton_->done.notify_one();
}

size_t Scheduler::when_stuck_locked(std::unique_lock<std::mutex>& lock) {
    // A lock may have been let go, or a line raised, since the last switch
    // point.
    wake_ready_locked();
    if (const size_t next = pick_locked(); next != kNobody) {
        return next;
    }
    // The world is moved on by the thread holding the baton, with the
    // scheduler's lock released: the callback may touch the device model.
    lock.unlock();
    const bool moved = when_all_blocked_ && when_all_blocked_();
    lock.lock();
    if (moved) {
        wake_ready_locked();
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
        baton_->handed[current_ == kNobody ? 0 : current_]->wait(lock, [] { return false; });
    }
    // The running thread made progress: what the others wait for may have come.
    wake_ready_locked();
    hand_over_locked(lock, pick_locked());
}

void Scheduler::wait_until(ReadyCheck ready, const void* argument, const char* why) {
    std::unique_lock lock(baton_->mutex);
    const size_t me = current_;
    Thread& thread = threads_[me];
    if (ready(argument)) {
        return;
    }
    thread.state = State::Blocked;
    thread.why = why;
    thread.ready = ready;
    thread.argument = argument;
    size_t next = pick_locked();
    if (next == kNobody) {
        next = when_stuck_locked(lock);
        if (next == kNobody) {
            baton_->handed[me]->wait(lock, [] { return false; });
        }
    }
    if (next == me) {
        return;  // moving the world on made it ready
    }
    hand_over_locked(lock, next);
}

}  // namespace zsim::explore
