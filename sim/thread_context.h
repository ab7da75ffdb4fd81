// What the bench knows about the calling thread: its current machine, its
// interrupt level with the stack of raises, and whether it is inside the
// miniport's start-I/O routine. Internal to the bench.
#pragma once

#include <vector>

#include "platform/storport.h"

namespace zsim {

class Machine;

struct ThreadContext {
    Machine* machine = nullptr;
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<KIRQL> raised_from;                // level before each open raise, innermost last
    const SCSI_REQUEST_BLOCK* start_io = nullptr;  // request inside HwStartIo on this thread
};

ThreadContext& CurrentThread();

// Runs the calling thread at `level` for the guard's lifetime, the way the
// port driver does around an entry point. Inside, no raise is open: the entry
// level is the floor that KeLowerIrql may not go below. The level and the open
// raises of before are restored at the end.
class IrqlGuard {
public:
    explicit IrqlGuard(KIRQL level);
    ~IrqlGuard();
    IrqlGuard(const IrqlGuard&) = delete;
    IrqlGuard& operator=(const IrqlGuard&) = delete;

private:
    KIRQL previous_;
    std::vector<KIRQL> saved_raises_;
};

}  // namespace zsim
