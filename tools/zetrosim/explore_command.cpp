// zetrosim explore: seeded interleavings of the driver's start-I/O side and
// its interrupt routine (sim/explore/full_duplex.h), many seeds in one go.

#include <unistd.h>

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

#include "sim/explore/full_duplex.h"
#include "sim/format.h"
#include "tools/zetrosim/commands.h"
#include "tools/zetrosim/driver_option.h"
#include "tools/zetrosim/progress.h"
#include "tools/zetrosim/workload.h"

namespace zsim::cli {

namespace {

// With the fault kinds in place of %s, from the one table of kinds.
const char kExploreUsageFormat[] =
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
    "every read returning what was written.\n"
    "\n"
    "runs:\n"
    "  --seed=N            first seed (default 1)\n"
    "  --seeds=N           seeds to run, one after the other (default 100)\n"
    "  --vary              each seed also draws its own configuration: mode,\n"
    "                      element width, submitters, depth, requests, change\n"
    "                      points, reset and garbage rates and fault kinds with\n"
    "                      rates up to 0.2 (none of these may be given with it)\n"
    "workload (per seed):\n"
    "  --submitters=N      start-I/O threads, 1..8 (default 2)\n"
    "  --depth=N           requests in flight per submitter, 1..16 (default 2)\n"
    "  --requests=N        requests per submitter and phase, 1..1000 (default 6)\n"
    "  --phases=N          interleavings per seed, 1..100 (default 4)\n"
    "  --mode=normal|dump  the driver's mode (default normal)\n"
    "  --dma=32|64         offer 64-bit addressing or not (default 64)\n"
    "  --faults=LIST       kind=rate,..., each kind once, rates from 0 to 1 (garbage\n"
    "                      below 1); garbage is 0.05 unless named, the others 0:\n"
    "%s"
    "  --reset-rate=R      bus resets per submitter step (default 0.05)\n"
    "scheduler:\n"
    "  --change-points=N   priority change points, PCT depth - 1, 0..16 (default 2)\n"
    "  --step-bound=N      steps the change points fall among (default: from\n"
    "                      the workload's size)\n"
    "  --max-steps=N       switch points one phase may take before it is given up\n"
    "                      as a livelock: the explorer's own limit (default 2000000)\n"
    "\n"
    "A failing seed prints the one command line that replays it. Exit status: 0\n"
    "when every seed held, 1 when one failed, 2 for a usage error.\n";

struct Settings {
    explore::ExploreOptions run;
    uint64_t first_seed = 1;
    uint64_t seeds = 100;
    bool vary = false;
    std::vector<FaultRate> faults;  // as given
    std::vector<std::string> echo;  // the options as given, for the replay line
};

// A number as run reads one (decimal or 0x-hexadecimal), within its range.
std::optional<uint64_t> ParseCount(const std::string& text, uint64_t min, uint64_t max) {
    const std::optional<uint64_t> value = ParseNumber(text);
    if (!value || *value < min || *value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> ParseRate(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == nullptr || *end != '\0' || !(value >= 0.0 && value <= 1.0)) {
        return std::nullopt;
    }
    return value;
}

// What --vary draws for each seed itself: none of them may be given too.
constexpr const char* kDrawn[] = {"--mode",     "--dma",           "--submitters", "--depth",
                                  "--requests", "--change-points", "--reset-rate", "--faults"};

// Parses the arguments; an error message, or empty when they were good.
std::string Parse(const std::vector<std::string>& args, Settings& settings, bool& help) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        const size_t equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        if (name == "--help" || name == "-h") {
            help = true;
            return {};
        }
        if (name == "--vary") {
            if (value) {
                return "--vary takes no value";
            }
            settings.vary = true;
            settings.echo.push_back(name);
            continue;
        }
        struct Counted {
            const char* name;
            uint64_t min;
            uint64_t max;
        };
        static const Counted kCounts[] = {
            {"--seed", 0, UINT64_MAX},  {"--seeds", 1, 100000000},     {"--submitters", 1, 8},
            {"--depth", 1, 16},         {"--requests", 1, 1000},       {"--phases", 1, 100},
            {"--change-points", 0, 16}, {"--step-bound", 0, 1u << 30}, {"--max-steps", 1, uint64_t{1} << 40},
        };
        static const char* const kOthers[] = {"--mode", "--dma", "--faults", "--reset-rate"};
        bool known = false;
        for (const Counted& counted : kCounts) {
            known = known || name == counted.name;
        }
        for (const char* other : kOthers) {
            known = known || name == other;
        }
        if (!known) {
            return "unknown option '" + name + "' (zetrosim explore --help lists them)";
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                return name + " needs a value";
            }
            value = args[++i];
        }
        settings.echo.push_back(name + "=" + *value);
        for (const Counted& counted : kCounts) {
            if (name != counted.name) {
                continue;
            }
            const std::optional<uint64_t> number = ParseCount(*value, counted.min, counted.max);
            if (!number) {
                return name + " must be a whole number from " + std::to_string(counted.min) + " to " +
                       std::to_string(counted.max) + ", got '" + *value + "'";
            }
            const std::string key = counted.name;
            if (key == "--seed") {
                settings.first_seed = *number;
            } else if (key == "--seeds") {
                settings.seeds = *number;
            } else if (key == "--submitters") {
                settings.run.submitters = static_cast<unsigned>(*number);
            } else if (key == "--depth") {
                settings.run.depth = static_cast<unsigned>(*number);
            } else if (key == "--requests") {
                settings.run.requests = static_cast<unsigned>(*number);
            } else if (key == "--phases") {
                settings.run.phases = static_cast<unsigned>(*number);
            } else if (key == "--change-points") {
                settings.run.change_points = static_cast<unsigned>(*number);
            } else if (key == "--max-steps") {
                settings.run.max_steps = *number;
            } else {
                settings.run.step_bound = *number;
            }
        }
        if (name == "--mode") {
            if (*value != "normal" && *value != "dump") {
                return "--mode must be normal or dump, got '" + *value + "'";
            }
            settings.run.dump_mode = *value == "dump";
        } else if (name == "--dma") {
            if (*value != "32" && *value != "64") {
                return "--dma must be 32 or 64, got '" + *value + "'";
            }
            settings.run.dma64 = *value == "64";
        } else if (name == "--faults") {
            if (auto error = ParseFaultList("--faults", *value, settings.faults)) {
                return *error;
            }
            for (const FaultRate& fault : settings.faults) {
                if (const std::optional<FaultKind> disk = FaultInfo(fault.kind).disk_kind) {
                    settings.run.fault_rates[static_cast<size_t>(*disk)] = fault.rate;
                    continue;
                }
                // The hostile controller's stray values, per step of the
                // interrupt routine.
                if (fault.rate >= kMaxFaultRate) {
                    return "--faults: the rate of garbage must be below 1 in explore: at 1 the hostile "
                           "controller "
                           "posts a value at every step and the interrupt routine never rests, got '" +
                           Format("%g", fault.rate) + "'";
                }
                settings.run.garbage_rate = fault.rate;
            }
        } else if (name == "--reset-rate") {
            const std::optional<double> rate = ParseRate(*value);
            if (!rate) {
                return name + " must be a rate between 0 and 1, got '" + *value + "'";
            }
            settings.run.reset_rate = *rate;
        }
    }
    if (settings.seeds - 1 > UINT64_MAX - settings.first_seed) {
        return "--seed " + std::to_string(settings.first_seed) + " with --seeds " +
               std::to_string(settings.seeds) + " runs past the last seed, " + std::to_string(UINT64_MAX);
    }
    if (settings.vary) {
        for (const std::string& given : settings.echo) {
            for (const char* drawn : kDrawn) {
                if (given.rfind(std::string(drawn) + "=", 0) == 0) {
                    return std::string("--vary draws ") + drawn +
                           " for each seed itself; give one or the other";
                }
            }
        }
    }
    return {};
}

// The configuration of one seed under --vary: drawn from the seed alone, on
// `base` (the options given: phases and the explorer's limits).
explore::ExploreOptions Varied(uint64_t seed, const explore::ExploreOptions& base) {
    std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + 0x7661);
    explore::ExploreOptions options = base;
    options.fault_rates = {};
    options.dump_mode = random() % 4 == 0;
    options.dma64 = random() % 2 == 0;
    options.submitters = 1 + static_cast<unsigned>(random() % 4);
    options.depth = 1 + static_cast<unsigned>(random() % 4);
    options.requests = 3 + static_cast<unsigned>(random() % 8);
    options.change_points = static_cast<unsigned>(random() % 4);
    options.reset_rate = 0.1 * static_cast<double>(random() % 3) / 2.0;  // 0, 0.05 or 0.1
    options.garbage_rate = 0.05 * static_cast<double>(random() % 3);
    // No faults, one kind alone, or several mixed; rates up to 0.2.
    const unsigned kinds = static_cast<unsigned>(random() % 4);
    for (unsigned k = 0; k < kinds; ++k) {
        const size_t kind = random() % kFaultKinds;
        options.fault_rates[kind] = 0.02 * static_cast<double>(1 + random() % 10);
    }
    return options;
}

// Every option that shapes the run, the driver's image included.
std::string ReplayLine(const Settings& settings, uint64_t seed) {
    std::string line = "zetrosim";
    if (const std::string driver = DriverOptionInUse(); !driver.empty()) {
        line += " " + driver;
    }
    line += " explore";
    for (const std::string& option : settings.echo) {
        if (option.rfind("--seed=", 0) != 0 && option.rfind("--seeds=", 0) != 0) {
            line += " " + ShellWord(option);
        }
    }
    return line + " --seed=" + std::to_string(seed) + " --seeds=1";
}

}  // namespace

int ExploreCommand(const std::vector<std::string>& args) {
    Settings settings;
    bool help = false;
    const std::string error = Parse(args, settings, help);
    if (help) {
        std::string usage = kExploreUsageFormat;
        usage.replace(usage.find("%s"), 2, FaultKindsHelp(std::string(22, ' ')));
        std::fputs(usage.c_str(), stdout);
        return kExitOk;
    }
    if (!error.empty()) {
        return UsageError(error);
    }

    ProgressLine progress("explore", "seeds", settings.seeds);
    const auto started = std::chrono::steady_clock::now();
    explore::RunReport total;
    StopOnSignals stop_on_signals;  // Ctrl-C: the summary of the seeds done
    uint64_t done = 0;
    for (uint64_t n = 0; n < settings.seeds && !g_stop_requested.load(); ++n) {
        const uint64_t seed = settings.first_seed + n;
        explore::ExploreOptions options = settings.vary ? Varied(seed, settings.run) : settings.run;
        options.seed = seed;
        options.stop = &g_stop_requested;
        if (DriverImageInUse()) {
            options.driver = DriverImageInUse()->code();
        }
        const explore::RunReport report = explore::ExploreFullDuplex(options);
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
        ++done;
        if (!report.failures.empty()) {
            progress.clear();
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
            std::fflush(stdout);
            if (report.abandoned) {
                _exit(kExitFailed);  // threads are parked inside the driver
            }
            return kExitFailed;
        }
        progress.update(n + 1);
    }
    progress.clear();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const bool interrupted = g_stop_requested.load();
    std::printf("explored %" PRIu64 " %s from %" PRIu64 "%s: %" PRIu64 " interleavings, %" PRIu64
                " switch points, %" PRIu64 " thread switches, %" PRIu64 " requests, %" PRIu64
                " bus resets, %" PRIu64 " restarts, %" PRIu64 " reads verified, in %.1f s host time\n",
                done, done == 1 ? "seed" : "seeds", settings.first_seed,
                interrupted ? Format(" (interrupted, of %" PRIu64 ")", settings.seeds).c_str() : "",
                total.interleavings, total.steps, total.switches, total.requests, total.bus_resets,
                total.restarts, total.verified_reads, seconds);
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
