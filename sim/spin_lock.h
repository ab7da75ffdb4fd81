// Locks for the bench's request path, where an uncontended std::mutex (two
// locked instructions and a library call each way) costs more than the work
// it guards. Taking one of these uncontended is one compare-and-swap;
// releasing it is a plain store. Under contention the waiter spins briefly,
// then yields, so that a holder preempted on a busy machine gets to run.
//
// In an interleaving exploration (sim/explore) a waiter does not spin: it
// lets the scheduler run the other threads until the lock may be free.
//
// Both satisfy BasicLockable (std::lock_guard works) and order what the
// holder did before the release before what the next holder does after its
// acquire, which is all ThreadSanitizer needs to see.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "sim/explore/coop_hooks.h"
#include "sim/thread_context.h"

namespace zsim {

namespace spin_detail {

constexpr unsigned kSpinsBeforeYield = 64;

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins, then yields, until `try_take` succeeds. In an exploration the
// waiter blocks until `is_free(lock)` says the lock is free.
template <typename TryTake>
void Acquire(TryTake try_take, explore::ReadyCheck is_free, const void* lock) {
    for (unsigned spins = 0; !try_take(); ++spins) {
        if (explore::WaitWhileContended(is_free, lock)) {
            // A cooperative thread: the holder runs until it lets go.
        } else if (spins < kSpinsBeforeYield) {
            Relax();
        } else {
            std::this_thread::yield();
        }
    }
}

// An address unique to the calling thread while it lives: its context,
// which the code that takes these locks reaches anyway.
inline const void* ThreadToken() {
    return &CurrentThread();
}

}  // namespace spin_detail

class SpinLock {
public:
    void lock() {
        if (!try_lock()) [[unlikely]] {
            lock_contended();
        }
    }
    bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    static bool IsFree(const void* lock) {
        return !static_cast<const SpinLock*>(lock)->held_.load(std::memory_order_relaxed);
    }
    // Out of line, so that the uncontended lock() is the exchange alone and
    // its callers keep their registers.
    [[gnu::noinline, gnu::cold]] void lock_contended() {
        spin_detail::Acquire([this] { return !held_.load(std::memory_order_relaxed) && try_lock(); }, &IsFree,
                             this);
    }

    std::atomic<bool> held_{false};
};

// The same, re-entered by the thread that holds it (an entry point that calls
// a service that takes the lock again).
class RecursiveSpinLock {
public:
    void lock() {
        if (!try_lock()) [[unlikely]] {
            lock_contended(spin_detail::ThreadToken());
            depth_ = 1;
        }
    }
    // Takes the lock when it is free or the caller's already; false, at
    // once, when another thread holds it.
    bool try_lock() {
        const void* me = spin_detail::ThreadToken();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return true;
        }
        const void* expected = nullptr;
        if (!owner_.compare_exchange_strong(expected, me, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            return false;
        }
        depth_ = 1;
        return true;
    }
    // Whether the calling thread holds the lock.
    bool held_by_caller() const {
        return owner_.load(std::memory_order_relaxed) == spin_detail::ThreadToken();
    }
    void unlock() {
        if (--depth_ == 0) {
            owner_.store(nullptr, std::memory_order_release);
        }
    }

private:
    static bool IsFree(const void* lock) {
        return static_cast<const RecursiveSpinLock*>(lock)->owner_.load(std::memory_order_relaxed) == nullptr;
    }
    [[gnu::noinline, gnu::cold]] void lock_contended(const void* me) {
        spin_detail::Acquire(
            [this, me] {
                const void* expected = nullptr;
                return owner_.load(std::memory_order_relaxed) == nullptr &&
                       owner_.compare_exchange_weak(expected, me, std::memory_order_acquire,
                                                    std::memory_order_relaxed);
            },
            &IsFree, this);
    }

    std::atomic<const void*> owner_{nullptr};
    uint32_t depth_ = 0;  // touched only by the owner
};

}  // namespace zsim
