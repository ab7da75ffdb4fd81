// zetrosim explore: seeded interleavings of the driver's start-I/O side and
// its interrupt routine (tools/zetrosim/full_duplex.h), many seeds in one go.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/format.h"
#include "tools/zetrosim/commands.h"
#include "tools/zetrosim/driver_option.h"
#include "tools/zetrosim/full_duplex.h"
#include "tools/zetrosim/progress.h"
#include "tools/zetrosim/sim_machine.h"
#include "tools/zetrosim/workload.h"

namespace zsim::cli {

namespace {

// The text before the options, which come from the one table of options.
const char kExploreIntro[] =
    "usage: zetrosim explore [options]\n"
    "\n"
    "Explores full duplex deterministically: the port driver's start-I/O side\n"
    "(several submitters of verified reads and writes, bus resets, control\n"
    "requests) and the driver's interrupt routine (with a hostile controller\n"
    "posting garbage, duplicate and stale values, and events) run as\n"
    "cooperative threads that switch only at the driver's platform-service\n"
    "calls, in an order chosen by a seeded scheduler (random priorities with a\n"
    "few change points). One seed is one run of --phases interleavings, replayed\n"
    "exactly by the same options. Every phase checks: each request completed\n"
    "exactly once with a valid status, no reply frame lent twice, no request\n"
    "changed after its completion, every request completed by the end, and\n"
    "every read returning what was written. At the end of each seed, liveness:\n"
    "the faults stop, and within 60 s of virtual time a new request on every\n"
    "path (each slot's write and read, a pass-through to the data area and one\n"
    "through the bounce buffer) must succeed and the driver hold nothing (no\n"
    "held or posted table slot, the bounce buffer free, no recovery under way).\n"
    "The hostile controller posts its stray values (garbage) at 0.05 per step\n"
    "of the interrupt routine unless --faults names garbage.\n"
    "\n"
    "options:\n";

const char kExploreOutro[] =
    "\n"
    "A failing seed prints the one command line that replays it. Exit status: 0\n"
    "when every seed held, 1 when one failed or stopped at the explorer's limit,\n"
    "2 for a usage error, 130 when interrupted (the summary covers the seeds done).\n";

// What one invocation explores. `run` serves every seed as it stands, or is the base Varied draws
// on when `vary` is set. Seeds count up from `first_seed`: 1 with 100 seeds covers 1 to 100.
struct Settings {
    explore::ExploreOptions run;
    uint64_t first_seed = 1;
    uint64_t seeds = 100;
    bool vary = false;
    std::vector<std::string> echo;  // the options as given, for the replay line
};

// The options, parsed and checked by the one table, as the explorer takes them.
std::optional<std::string> Parse(const std::vector<std::string>& args, Settings& settings, bool& help) {
    RunOptions given;
    // A returned string is the message for UsageError; nullopt means `settings` is filled in.
    if (auto error = ParseOptions(args, kScopeExplore, "explore", given)) {
        return error;
    }
    help = given.help;
    const ExploreChoices& choices = given.explore;
    explore::ExploreOptions& run = settings.run;
    run.submitters = choices.submitters;
    run.depth = choices.depth;
    run.requests = choices.requests;
    run.phases = choices.phases;
    run.change_points = choices.change_points;
    run.step_bound = choices.step_bound;
    run.max_steps = choices.max_steps;
    run.reset_rate = choices.reset_rate;
    run.dump_mode = given.dump_mode;
    run.dma64 = given.dma64;
    for (const FaultRate& fault : given.faults) {
        // Kinds with a disk_kind index the array of per-disk rates. If a kind is listed twice, the
        // later rate replaces the earlier.
        if (const std::optional<FaultKind> disk = FaultInfo(fault.kind).disk_kind) {
            run.fault_rates[static_cast<size_t>(*disk)] = fault.rate;
        } else {
            run.garbage_rate = fault.rate;  // the hostile controller's, per step of the interrupt routine
        }
    }
    settings.first_seed = given.workload.seed;
    settings.seeds = choices.seeds;
    settings.vary = choices.vary;
    settings.echo = given.echo;
    return std::nullopt;
}

// The configuration of one seed under --vary: drawn from the seed alone, on
// `base` (the options given: phases and the explorer's limits).
explore::ExploreOptions Varied(uint64_t seed, const explore::ExploreOptions& base) {
    // The product wraps modulo 2^64, which is well defined for unsigned values. The generator's
    // output is fixed by the C++ standard and is reduced with plain % instead of a library
    // distribution, so a seed gives the same draws with any standard library. The order of the
    // draws matters too: adding, removing or moving one shifts all that follow, and a seed noted
    // earlier would then stand for another configuration.
    std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + 0x7661);
    explore::ExploreOptions options = base;
    // Rates given with --faults are dropped here, so that the kinds drawn at the end are the only
    // disk faults of the seed.
    options.fault_rates = {};
    options.dump_mode = random() % 4 == 0;
    options.dma64 = random() % 2 == 0;
    options.submitters = 1 + static_cast<unsigned>(random() % 4);
    options.depth = 1 + static_cast<unsigned>(random() % 4);
    // From 3 to 10 requests: the remainder is 0 to 7.
    options.requests = 3 + static_cast<unsigned>(random() % 8);
    options.change_points = static_cast<unsigned>(random() % 4);
    options.reset_rate = 0.1 * static_cast<double>(random() % 3) / 2.0;  // 0, 0.05 or 0.1
    options.garbage_rate = 0.05 * static_cast<double>(random() % 3);
    // No faults, one kind alone, or several mixed; rates up to 0.2.
    const unsigned kinds = static_cast<unsigned>(random() % 4);
    // Zero to three draws. The same kind can come up twice, in which case the later rate replaces
    // the earlier and fewer kinds are active than were drawn.
    for (unsigned k = 0; k < kinds; ++k) {
        const size_t kind = random() % kFaultKinds;
        // The factor runs from 1 to 10, so a drawn kind has a rate of 0.02 to 0.20 and is never
        // left at zero.
        options.fault_rates[kind] = 0.02 * static_cast<double>(1 + random() % 10);
    }
    return options;
}

// Every option that shapes the run, the driver's image included.
std::string ReplayLine(const Settings& settings, uint64_t seed) {
    std::string line = "zetrosim";
    // The driver option is taken out of the arguments before the command sees them, so it can't be
    // among the echoed options and is put back here, ahead of the command name.
    if (const std::string driver = DriverOptionInUse(); !driver.empty()) {
        line += ' ';
        line += driver;
    }
    line += " explore";
    for (const std::string& option : settings.echo) {
        // The given seed range is left out because the line ends with its own. Both prefixes are
        // needed: "--seed=" does not match "--seeds=5", whose seventh character is an "s".
        if (option.rfind("--seed=", 0) != 0 && option.rfind("--seeds=", 0) != 0) {
            // Appended piece by piece: GCC 12 at -O3 warns of an overlap in
            // " " + a temporary (-Wrestrict), which there is not.
            line += ' ';
            line += ShellWord(option);
        }
    }
    // A range of one seed: if the run began at seed 1 and seed 42 failed, the line ends in
    // "--seed=42 --seeds=1". An echoed --vary stays in the line, and Varied then draws the same
    // configuration again from 42.
    return line + " --seed=" + std::to_string(seed) + " --seeds=1";
}

}  // namespace

int ExploreCommand(const std::vector<std::string>& args) {
    Settings settings;
    bool help = false;
    const std::optional<std::string> error = Parse(args, settings, help);
    // Tested before `help`, so a bad option is reported even when help was also asked for.
    if (error) {
        return UsageError(*error);
    }
    if (help) {
        std::fputs((std::string(kExploreIntro) + OptionsHelp(kScopeExplore) + "\nfault kinds (--faults):\n" +
                    FaultKindsHelp("  ") + kExploreOutro)
                       .c_str(),
                   stdout);
        return FinishStdout() ? kExitOk : kExitFailed;
    }

    ProgressLine progress("explore", "seeds", settings.seeds);
    const auto started = std::chrono::steady_clock::now();
    explore::RunReport total;
    StopOnSignals stop_on_signals;  // Ctrl-C: the summary of the seeds done
    uint64_t done = 0;
    // The flag is polled here between seeds and, through options.stop, within one. The loop also
    // ends at the first seed that fails, by returning from inside it.
    for (uint64_t n = 0; n < settings.seeds && !g_stop_requested.load(); ++n) {
        const uint64_t seed = settings.first_seed + n;
        explore::ExploreOptions options = settings.vary ? Varied(seed, settings.run) : settings.run;
        // Set after the configuration is chosen, because both Varied and the plain copy carry over
        // the base's seed, not this one's.
        options.seed = seed;
        options.stop = &g_stop_requested;
        if (DriverImageInUse()) {
            options.driver = DriverImageInUse()->code();
        }
        const explore::RunReport report = explore::ExploreFullDuplex(options);
        // Leaving before the sums keeps the partial figures of the cut seed out of `total` and
        // `done`.
        if (report.stopped) {
            break;  // a seed cut short is no seed explored
        }
        total.interleavings += report.interleavings;
        total.steps += report.steps;
        total.switches += report.switches;
        total.requests += report.requests;
        total.bus_resets += report.bus_resets;
        total.restarts += report.restarts;
        total.verified_reads += report.verified_reads;
        total.busy_answers += report.busy_answers;
        total.busy_retries += report.busy_retries;
        total.busy_exhausted += report.busy_exhausted;
        total.recoveries += report.recoveries;
        total.liveness_requests += report.liveness_requests;
        // The slowest seed's time, not a sum, since the summary states it as an upper bound: seeds
        // of 2 s and 5 s give 5 s.
        total.liveness_ns = std::max(total.liveness_ns, report.liveness_ns);
        for (size_t status = 0; status < total.outcomes.size(); ++status) {
            total.outcomes[status] += report.outcomes[status];
        }
        // A failing seed is counted as well but returns just below, so whenever the final summary
        // is reached `done` is the number of seeds that held.
        ++done;
        if (!report.failures.empty()) {
            progress.clear();
            // Printed from `options`, not `settings.run`: under --vary these are the values drawn
            // for this seed, which the command line does not show.
            std::printf("seed %" PRIu64 " %s (%s mode, %s-bit elements, %u submitters of depth %u):\n", seed,
                        report.step_limit ? "stopped at the explorer's limit" : "failed",
                        options.dump_mode ? "dump" : "normal", options.dma64 ? "64" : "32",
                        options.submitters, options.depth);
            for (const FaultKindInfo& info : FaultKinds()) {
                if (info.disk_kind && options.fault_rates[static_cast<size_t>(*info.disk_kind)] > 0) {
                    std::printf("  fault %s at %.2f\n", info.name,
                                options.fault_rates[static_cast<size_t>(*info.disk_kind)]);
                }
            }
            for (const std::string& failure : report.failures) {
                std::printf("  %s\n", failure.c_str());
            }
            std::printf("replay: %s\n", ReplayLine(settings, seed).c_str());
            // Needed before _exit, which does not flush stdio buffers; with output going to a pipe
            // or a file the report and its replay line would be lost.
            std::fflush(stdout);
            // Returning would run destructors and exit handlers while those threads still stand in
            // the middle of driver code; _exit ends the process without either.
            if (report.abandoned) {
                _exit(kExitFailed);  // threads are parked inside the driver
            }
            return kExitFailed;
        }
        progress.update(n + 1);
    }
    progress.clear();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Read once, so the summary and the exit status agree even if a signal arrives while the
    // report is being printed.
    const bool interrupted = g_stop_requested.load();
    // The temporary string from Format lives until the whole printf statement ends, so its c_str()
    // stays valid for the call.
    std::printf("explored %" PRIu64 " %s from %" PRIu64 "%s: %" PRIu64 " interleavings, %" PRIu64
                " switch points, %" PRIu64 " thread switches, %" PRIu64 " requests, %" PRIu64
                " bus resets, %" PRIu64 " restarts, %" PRIu64 " reads verified, in %.1f s host time\n",
                done, done == 1 ? "seed" : "seeds", settings.first_seed,
                interrupted ? Format(" (interrupted, of %" PRIu64 ")", settings.seeds).c_str() : "",
                total.interleavings, total.steps, total.switches, total.requests, total.bus_resets,
                total.restarts, total.verified_reads, seconds);
    std::string outcomes;
    for (size_t status = 0; status < total.outcomes.size(); ++status) {
        // Statuses that never occurred are skipped. Each entry brings its own leading space, which
        // is why the fallback text below starts with one too.
        if (total.outcomes[status] != 0) {
            outcomes += ' ';
            outcomes += SrbStatusName(static_cast<UCHAR>(status));
            outcomes += '=';
            outcomes += std::to_string(total.outcomes[status]);
        }
    }
    std::printf("outcomes:%s\n", outcomes.empty() ? " none" : outcomes.c_str());
    std::printf("busy: %" PRIu64 " BUSY answers, %" PRIu64 " retried by the port driver, %" PRIu64
                " handed back BUSY; %" PRIu64 " recoveries of the controller by the driver\n",
                total.busy_answers, total.busy_retries, total.busy_exhausted, total.recoveries);
    // Virtual nanoseconds are shown as seconds: 2500000000 prints as 2.5.
    std::printf("liveness: after the faults stopped, %" PRIu64
                " new requests on every path succeeded and the driver held nothing within %.1f s of virtual "
                "time at most\n",
                total.liveness_requests, static_cast<double>(total.liveness_ns) / 1e9);
    // An interrupted run is reported as FAIL even though each finished seed held, since the range
    // asked for was not covered. The status tells the signals apart, 130 for SIGINT and 143 for
    // SIGTERM, unless standard output could not be written, which gives 1.
    if (interrupted) {
        std::printf("result: FAIL\n  interrupted: %" PRIu64 " of %" PRIu64
                    " seeds explored, every one held\n",
                    done, settings.seeds);
        return FinishStdout() ? StopOnSignals::ExitStatus() : kExitFailed;
    }
    std::printf("result: PASS\n");
    return FinishStdout() ? kExitOk : kExitFailed;
}

}  // namespace zsim::cli
