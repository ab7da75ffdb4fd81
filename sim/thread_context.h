// What the bench knows about the calling thread: its current machine, its
// interrupt level with the stack of raises, whether it is inside the
// miniport's start-I/O routine, and the adapter its last service call named.
// Internal to the bench.
//
// The context is plain data, constant-initialised and trivially destructible,
// so that reaching it is one thread-pointer-relative access: the services on
// the request path consult it several times per request.
#pragma once

#include <cstdint>

#include "platform/storport.h"

namespace zsim {

class Adapter;
class Machine;

// Raises that may be open at once on one thread; one more is a violation.
constexpr uint32_t kMaxOpenRaises = 64;

// The last device extension a service call of this thread named, with its
// adapter, valid while the adapter registry still has `generation`.
struct AdapterLookup {
    const void* extension = nullptr;
    Adapter* adapter = nullptr;
    uint64_t generation = 0;
};

struct ThreadContext {
    Machine* machine = nullptr;
    KIRQL irql = PASSIVE_LEVEL;
    // raised_from[i] is the level before open raise i, innermost last; the
    // raises below `raise_floor` belong to an entry point further out and
    // cannot be undone by KeLowerIrql inside the current one.
    uint32_t raise_depth = 0;
    uint32_t raise_floor = 0;
    KIRQL raised_from[kMaxOpenRaises] = {};
    const SCSI_REQUEST_BLOCK* start_io = nullptr;  // request inside HwStartIo on this thread
    AdapterLookup last_adapter;
};

extern thread_local constinit ThreadContext tls_thread_context;

inline ThreadContext& CurrentThread() {
    return tls_thread_context;
}

// Reports an entry point that returned above the level it was called at
// (sim/platform_services.cpp).
void ReportLevelLeftRaised(KIRQL entry, KIRQL left);

// Runs the calling thread at `level` for the guard's lifetime, the way the
// port driver does around an entry point. Inside, no raise is open: the entry
// level is the floor that KeLowerIrql may not go below. A level above `level`
// at the end is a violation (a raise never lowered). The level and the open
// raises of before are restored at the end.
// `thread` is the calling thread's context, for a caller that has it at hand.
class IrqlGuard {
public:
    explicit IrqlGuard(KIRQL level) : IrqlGuard(CurrentThread(), level) {}
    IrqlGuard(ThreadContext& thread, KIRQL level)
        : thread_(thread),
          level_(level),
          previous_(thread.irql),
          depth_(thread.raise_depth),
          floor_(thread.raise_floor) {
        thread.raise_floor = thread.raise_depth;
        thread.irql = level;
    }
    ~IrqlGuard() {
        if (thread_.irql > level_) [[unlikely]] {
            ReportLevelLeftRaised(level_, thread_.irql);
        }
        thread_.irql = previous_;
        thread_.raise_depth = depth_;
        thread_.raise_floor = floor_;
    }
    IrqlGuard(const IrqlGuard&) = delete;
    IrqlGuard& operator=(const IrqlGuard&) = delete;

private:
    ThreadContext& thread_;
    KIRQL level_;
    KIRQL previous_;
    uint32_t depth_;
    uint32_t floor_;
};

}  // namespace zsim
