// The whole life of the driver on the simulated machine, as `zetrosim run`
// shows it: DriverEntry, discovery, start-up, a bus scan, the workload, an
// event round trip, a pass-through identify, a stop and a restart, the
// workload again; and discovery with start-up alone for `zetrosim trace`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/verifier.h"
#include "tools/zetrosim/options.h"
#include "tools/zetrosim/sim_machine.h"
#include "tools/zetrosim/workload.h"

namespace zsim::cli {

struct LifeStep {
    std::string name;
    std::string detail;
    bool ok = true;
};

struct RunReport {
    RunOptions options;
    std::vector<LifeStep> steps;
    std::vector<PhaseStats> phases;
    uint32_t dropped_controller_values = 0;
    uint32_t busy_answers = 0;
    size_t error_log_entries = 0;
    std::vector<Violation> violations;
    std::vector<std::string> failures;  // why the run did not hold; empty: it held
    uint64_t sim_ns = 0;
    bool passed() const { return failures.empty(); }
};

// Runs the life. Step lines are echoed to `live` as they happen (nullptr:
// quiet); the driver's trace goes to `trace` as it is written (nullptr: kept
// only).
RunReport RunLife(const RunOptions& options, FILE* live, FILE* trace);

// Loads the driver, finds and starts the adapter, and returns the machine
// for `trace` and the shell; `steps` receives what happened.
bool BringUp(SimMachine& sim, std::vector<LifeStep>& steps);

// One line per target that answered the scan (or "no device").
std::vector<LifeStep> ScanBus(SimMachine& sim, unsigned targets);

// The pass-through identify: ReturnCode, model and link fill-in.
LifeStep Identify(SimMachine& sim);

}  // namespace zsim::cli
