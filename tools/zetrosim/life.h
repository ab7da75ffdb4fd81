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

// One value of a step, for the JSON report: a number or a string.
struct StepField {
    std::string key;
    std::string value;
    bool number = false;
};

struct LifeStep {
    LifeStep() = default;
    LifeStep(std::string step_name, std::string step_detail, bool step_ok)
        : name(std::move(step_name)), detail(std::move(step_detail)), ok(step_ok) {}
    std::string name;
    std::string detail;  // the text report's line
    bool ok = true;
    std::vector<StepField> fields;
    LifeStep& text(const std::string& key, const std::string& value) {
        fields.push_back({key, value, false});
        return *this;
    }
    LifeStep& number(const std::string& key, uint64_t value) {
        fields.push_back({key, std::to_string(value), true});
        return *this;
    }
};

struct RunReport {
    RunOptions options;
    std::vector<LifeStep> steps;
    std::vector<PhaseStats> phases;
    uint32_t dropped_controller_values = 0;
    uint32_t busy_answers = 0;
    size_t error_log_entries = 0;
    HeldState held;       // the driver's held state and recoveries at the end
    LaterCounters later;  // what the port driver did of its own accord
    std::vector<Violation> violations;
    std::vector<std::string> failures;  // why the run did not hold; empty: it held
    uint64_t sim_ns = 0;
    double host_seconds = 0;
    bool interrupted = false;  // SIGINT: the steps after it did not run
    bool passed() const { return failures.empty(); }
};

// Where a run's logs go (nullptr: not written).
struct RunOutputs {
    FILE* live = nullptr;      // step lines as they happen
    FILE* trace = nullptr;     // the driver's trace, stamped with virtual time
    FILE* regs_log = nullptr;  // register and frame log
    FILE* io_log = nullptr;    // per-request log
};

// Runs the life. After SIGINT (g_stop_requested) the workload in progress
// drains and stops, and the steps after it are left out.
RunReport RunLife(const RunOptions& options, const RunOutputs& outputs);

// The machine `options` describe.
MachineConfig MachineConfigOf(const RunOptions& options);

// The failures of one phase: mismatches, requests never completed or given
// up, statuses other than SUCCESS without a fault injected, a successful
// share below `min_success` percent of the requests no fault hit, and held
// state the driver did not release after the phase.
void PhaseFailures(const PhaseStats& phase, bool faults, unsigned min_success,
                   std::vector<std::string>& failures);

// Loads the driver, finds and starts the adapter, and returns the machine
// for `trace` and the shell; `steps` receives what happened.
bool BringUp(SimMachine& sim, std::vector<LifeStep>& steps);

// One line per target that answered the scan (or "no device").
std::vector<LifeStep> ScanBus(SimMachine& sim, unsigned targets);

// The pass-through identify: ReturnCode, model and link fill-in.
LifeStep Identify(SimMachine& sim);

}  // namespace zsim::cli
