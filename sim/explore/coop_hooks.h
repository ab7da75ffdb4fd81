// The two places where the bench lets a cooperative scheduler (scheduler.h)
// switch threads: at the entry of every platform service the driver calls,
// and where a thread would spin on a bench lock that another thread holds.
// Outside an exploration both are one test of a thread-local pointer.
#pragma once

namespace zsim::explore {

class Scheduler;

// The scheduler of the calling thread's exploration; null on every thread
// that is not one of its cooperative threads.
inline thread_local constinit Scheduler* tls_scheduler = nullptr;

// Called at the entry of each platform service.
void SwitchPointSlow();
inline void SwitchPoint() {
    if (tls_scheduler != nullptr) {
        SwitchPointSlow();
    }
}

// Tells whether what a blocked thread waits for has come: evaluated by the
// scheduler on whichever thread runs, so it must only look, never wait or
// call a platform service.
using ReadyCheck = bool (*)(const void* argument);

// Called by a lock's acquire loop each time the lock is found taken, with a
// check of whether it is free again. Returns false outside an exploration
// (the caller spins as usual); inside one it lets the other threads run
// until the lock is free.
bool WaitWhileContendedSlow(ReadyCheck is_free, const void* lock);
inline bool WaitWhileContended(ReadyCheck is_free, const void* lock) {
    return tls_scheduler != nullptr && WaitWhileContendedSlow(is_free, lock);
}

}  // namespace zsim::explore
