// Full duplex explored: the driver's start-I/O side and its interrupt routine
// run as cooperative threads (scheduler.h) that switch only at platform-
// service calls, in an order a seed chooses, on a whole bench machine with
// the controller model and its disks behind the registers.
//
// One run: the driver is loaded and one adapter found and started; then
// `phases` times, a fresh interleaving drawn from the seed runs
//   - `submitters` threads, each the port driver's start-I/O side for its own
//     `depth` request slots: WRITE(10) of a stamped pattern and READ(10) of it
//     back, alternately, on blocks of its own; now and then a bus reset; the
//     first one also sends control requests (event wait, events off and on,
//     event get, pass-through identify and log read) in normal mode;
//   - the interrupt thread, which runs ZetroInterrupt while the controller
//     asserts its line, and plays the hostile controller: now and then it
//     pushes a value that names nothing of ours into the outbound queue, has
//     the controller post its next completion value twice, or raises an
//     event.
// Between phases, now and then, the adapter is stopped and restarted. When
// every thread waits (all requests in flight, the line low), the world moves
// on as the port driver's would: virtual time to a delayed completion, the
// controller's held completions, or a request timeout, which the next
// submitter answers with a bus reset.
//
// At the end of the seed, liveness: the faults stop, and within a bounded
// virtual time a new request on every path (each slot's write and read, a
// pass-through to the data area and one through the bounce buffer) succeeds
// and the driver holds nothing any more (no held or posted table slot, the
// bounce buffer free, no recovery under way). The port driver's own work
// (the driver's timer, requests retried after a BUSY answer or held by a
// pause) runs on a cooperative thread of its own when it is due.
//
// Checked in every phase: every request completed exactly once with a status
// the interface allows (the port driver's verifier), no reply frame lent twice
// and no bad frame (the controller model), no request changed by the driver
// after its completion, every request completed by the end of the phase
// (only a held event wait may stay), and every successful read returning what
// the last successful write of its blocks wrote. A run that deadlocks or
// livelocks fails too; its threads stay parked, so the process should exit.
//
// Everything, the schedule included, follows from the seed: the same options
// and seed give the same run, step for step (RunReport::schedule_hash).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/disks/disk_firmware.h"
#include "sim/entry_point_caller.h"
#include "sim/native/native_driver.h"

namespace zsim::explore {

struct ExploreOptions {
    uint64_t seed = 1;
    unsigned submitters = 2;
    unsigned depth = 2;          // requests in flight per submitter
    unsigned requests = 6;       // per submitter and phase
    unsigned phases = 4;         // interleavings per run
    unsigned change_points = 2;  // PCT depth - 1
    uint64_t step_bound = 0;     // 0: from the workload's size
    bool dump_mode = false;
    bool dma64 = true;
    double reset_rate = 0.05;                       // per submitter step
    double control_rate = 0.15;                     // per step of the first submitter, normal mode
    double garbage_rate = 0.05;                     // per interrupt-thread step
    double event_rate = 0.05;                       // per interrupt-thread step, normal mode
    double restart_rate = 0.25;                     // per phase boundary
    std::array<double, kFaultKinds> fault_rates{};  // the disks' faults, by FaultKind
    unsigned busy_retries = 50;                     // the port driver's retries of a BUSY answer
    // Switch points one phase may pass: the explorer's own limit, past which
    // the phase is abandoned as a livelock (a driver that never finishes its
    // requests, or a workload too large for the limit).
    uint64_t max_steps = 2000000;
    // Polled between phases: once it reads true, the run ends early with
    // the phases done (RunReport::stopped). Null: never.
    const std::atomic<bool>* stop = nullptr;
    DriverCode driver = NativeDriver();  // the driver explored: native build or a loaded image
};

struct RunReport {
    uint64_t interleavings = 0;  // phases run
    uint64_t steps = 0;          // switch points passed
    uint64_t switches = 0;       // times the running thread changed
    uint64_t requests = 0;       // requests started, control requests included
    uint64_t bus_resets = 0;
    uint64_t restarts = 0;
    uint64_t verified_reads = 0;
    uint64_t records = 0;                 // request records made: one per slot, kept for the run
    uint64_t schedule_hash = 0;           // of every phase's schedule
    uint64_t busy_answers = 0;            // BUSY answers of the driver (the port driver's count)
    uint64_t busy_retries = 0;            // of them, started again by the port driver
    uint64_t busy_exhausted = 0;          // handed back BUSY after the last retry
    uint64_t recoveries = 0;              // the driver's own recoveries of the controller
    uint64_t liveness_requests = 0;       // requests of the liveness check, all successful
    uint64_t liveness_ns = 0;             // virtual time until the driver held nothing again
    std::array<uint64_t, 64> outcomes{};  // final statuses the requesters got back, by SRB_STATUS
    std::vector<std::string> failures;    // empty: every check held
    bool abandoned = false;               // a deadlock or livelock left threads parked
    bool step_limit = false;              // a phase reached ExploreOptions::max_steps
    bool stopped = false;                 // ExploreOptions::stop ended the run early
};

// Runs one seeded exploration. Never throws for a failure of the driver:
// each one is a line in RunReport::failures.
RunReport ExploreFullDuplex(const ExploreOptions& options);

}  // namespace zsim::explore
