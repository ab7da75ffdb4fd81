/*
 * Turns command lines and key=value settings into a RunOptions, driven by one table, kRows, whose
 * rows name an option, the commands it belongs to, its range and help, and the function that
 * stores its value. ParseOptions splits the arguments, finds the row by name and scope, runs its
 * apply function and notes the name in `given`; Finish then checks what depends on several options
 * together, using `given` to tell an option the user typed from a default. ApplyKeyValue takes the
 * same path for a single setting but does not run Finish. The help texts are built from the same
 * rows, so parsing and help follow one table. Functions that can fail return the error message,
 * and nullopt means success.
 */
#include "tools/zetrosim/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <utility>

namespace zsim::cli {

namespace {

// Ties a pattern to its name in both directions: --rw looks the name up to get the pattern, and
// PatternName goes the other way.
struct PatternEntry {
    const char* name;
    Pattern pattern;
};
constexpr PatternEntry kPatterns[] = {{"read", Pattern::Read},
                                      {"write", Pattern::Write},
                                      {"randread", Pattern::RandRead},
                                      {"randwrite", Pattern::RandWrite},
                                      {"randrw", Pattern::RandRw}};

// The layer that produces a fault; FaultKindsHelp puts it after the description as "; by ...".
constexpr const char* kByTheDisks = "the disks' firmware";
constexpr const char* kByTheQueue = "the controller's outbound queue";

// Every fault kind, in the order of the Fault enum.
const FaultKindInfo kFaults[] = {
    {"short", Fault::Short, FaultKind::ShortTransfer, kByTheDisks,
     "a command that moves about half its data and reports the rest as residual",
     "DATA_OVERRUN with fewer bytes moved (underrun)", true},
    {"overrun", Fault::Overrun, FaultKind::Overrun, kByTheDisks,
     "a command that moves all its data and reports an overrun", "DATA_OVERRUN with every byte moved", true},
    {"recovered", Fault::Recovered, FaultKind::RecoveredError, kByTheDisks,
     "good status with RECOVERED ERROR sense (18h/00h)", "SUCCESS with RECOVERED ERROR sense", true},
    {"hold", Fault::Hold, FaultKind::Hold, kByTheDisks,
     "a completion kept back until after the request timed out: late",
     "requests completed BUS_RESET, then controller values dropped", false},
    {"drop", Fault::Drop, FaultKind::Drop, kByTheDisks, "a command that is never completed",
     "requests completed BUS_RESET", false},
    // A duplicated completion as faulty firmware makes it: a fast
    // completion's Context posted twice, a reply filled into two lent frames.
    {"dup", Fault::Dup, FaultKind::Duplicate, kByTheDisks, "a completion posted twice",
     "controller values dropped", false},
    {"garbage", Fault::Garbage, std::nullopt, kByTheQueue,
     "a stray value that names no request or frame (explore: per step of the interrupt routine)",
     "controller values dropped", false},
    {"delay", Fault::Delay, FaultKind::Delay, kByTheDisks,
     "a completion 0.1 to 2 ms later than the others, so that completions overtake each other",
     "latency only", false},
};

// The tail of a message about a bad value. An empty value is spelled out, so `--bs=` ends in ",
// got nothing" and not in a blank.
std::string Got(const std::string& value) {
    return ", got " + (value.empty() ? std::string("nothing") : value);
}

// Matching is exact and case-sensitive, so "On" is not a boolean. Anything unknown, the empty
// string included, gives nullopt, which the calling row turns into its own message.
std::optional<bool> ParseBool(const std::string& value) {
    if (value == "1" || value == "on" || value == "yes" || value == "true") {
        return true;
    }
    if (value == "0" || value == "off" || value == "no" || value == "false" || value == "none") {
        return false;
    }
    return std::nullopt;
}

// Declared ahead because the two types need each other: Apply takes a Row, and Row holds an Apply.
// The row is passed in so that one helper can serve many options, reading the name and the range
// from it.
struct Row;
using Apply = std::optional<std::string> (*)(const Row& row, const std::string& value, RunOptions& out);

// One option. A row without `arg` is a switch: it takes no value, or one
// after '=' when `optional_value` is set.
struct Row {
    // Written without the dashes. This spelling is also what `given` records, so the names passed
    // to given_option() must match it exactly.
    const char* name;
    const char* arg;
    // A bit mask of the commands that accept the option. FindRow and OptionsHelp both test it, so
    // an option outside a command's scope is unknown there and absent from its help.
    unsigned scopes;
    // Text for the help alone; nothing in the parser applies it. Changing a default means changing
    // the RunOptions member as well as this string. With nullptr no default is printed.
    const char* def;
    const char* help;
    // Inclusive limits, which hold only where the row's apply function checks them, through Number
    // or by itself. Rows that leave both at 0 have no numeric range, and OptionsHelp prints none
    // for them.
    uint64_t min;
    uint64_t max;
    // Checks the value and stores it in the RunOptions, or returns the message for the user.
    Apply apply;
    bool optional_value = false;
};

// The option as the user types it. ApplyKeyValue searches messages for exactly this text to take
// the dashes off, so row messages should name their option through this function.
std::string Dashed(const Row& row) {
    return std::string("--") + row.name;
}

// A number of the row's range, or the message that says the range.
std::optional<std::string> Number(const Row& row, const std::string& value, uint64_t& out) {
    // ParseNumber also takes hexadecimal, so 0x20 is as good as 32 here. `out` is written only
    // once the range check has passed.
    const auto number = ParseNumber(value);
    if (!number || *number < row.min || *number > row.max) {
        return Dashed(row) + " must be between " + std::to_string(row.min) + " and " +
               std::to_string(row.max) + Got(value);
    }
    out = *number;
    return std::nullopt;
}

// Parses into 64 bits and narrows after the range check. Were the text read straight into a 32-bit
// field, 4294967297 would wrap to 1 and look valid. The cast loses nothing as long as the row's
// `max` fits the field's type, which a new row has to respect.
template <typename T>
std::optional<std::string> SetNumber(const Row& row, const std::string& value, T& field) {
    uint64_t number = 0;
    if (auto error = Number(row, value, number)) {
        return error;
    }
    field = static_cast<T>(number);
    return std::nullopt;
}

// Stores the name without opening the file. "-" is kept as it stands, and Finish later checks that
// at most one output uses it.
std::optional<std::string> OutputName(const Row& row, const std::string& value,
                                      std::optional<std::string>& out) {
    if (value.empty()) {
        return Dashed(row) + " needs a file name, or - for standard output";
    }
    out = value;
    return std::nullopt;
}

constexpr unsigned kRunAndWorkload = kScopeRun | kScopeWorkload;
constexpr unsigned kMachine = kScopeRun | kScopeShell;
// As a row's `max` it stands for no upper limit, and OptionsHelp then leaves the range out.
constexpr uint64_t kAny = UINT64_MAX;

// Every option of every command, in the order --help lists them.
const Row kRows[] = {
    {"rw", "PATTERN", kRunAndWorkload, "randrw", "read, write, randread, randwrite or randrw", 0, 0,
     [](const Row& row, const std::string& value, RunOptions& out) -> std::optional<std::string> {
         // Names are compared exactly, and the message after the loop lists them by hand, so a new
         // entry in kPatterns needs adding to that message and to the row's help.
         for (const PatternEntry& entry : kPatterns) {
             if (value == entry.name) {
                 out.workload.rw = entry.pattern;
                 return std::nullopt;
             }
         }
         return Dashed(row) + " must be one of read, write, randread, randwrite, randrw" + Got(value);
     }},
    {"rwmixread", "PCT", kRunAndWorkload, "50", "percentage of reads in randrw", 0, 100,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return SetNumber(row, value, out.workload.rwmixread);
     }},
    {"bs", "SIZE", kRunAndWorkload, "4k", "request size, a multiple of 512 up to 128k", kBlockSize, kMaxBs,
     [](const Row& row, const std::string& value, RunOptions& out) -> std::optional<std::string> {
         // The size is checked while still 64 bits wide; the later cast to uint32_t relies on
         // kMaxBs having bounded it. The lower limit of kBlockSize also keeps `bs` from being
         // zero, which the division in Finish needs.
         const auto size = ParseSize(value);
         if (!size || *size < row.min || *size > row.max || *size % kBlockSize != 0) {
             return Dashed(row) + " must be a multiple of 512 between " + std::to_string(row.min) + " and " +
                    std::to_string(row.max) + Got(value);
         }
         out.workload.bs = static_cast<uint32_t>(*size);
         return std::nullopt;
     }},
    {"iodepth", "N", kRunAndWorkload, "32", "requests kept in flight, per job with --full-duplex", 1,
     kMaxIodepth,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return SetNumber(row, value, out.workload.iodepth);
     }},
    {"number-ios", "N", kRunAndWorkload, "20000; 1000 in the shell", "requests per phase", 1, kMaxNumberIos,
     [](const Row& row, const std::string& value, RunOptions& out) {
         // Finish derives number_ios from `size` whenever one is set. A size left in `out` from an
         // earlier setting would therefore override the count given here, so it is dropped first.
         out.workload.size.reset();
         return SetNumber(row, value, out.workload.number_ios);
     }},
    {"size", "SIZE", kRunAndWorkload, nullptr, "bytes per phase instead of --number-ios", 1, kAny,
     [](const Row& row, const std::string& value, RunOptions& out) -> std::optional<std::string> {
         // Only the size itself is checked here. Whether it is a multiple of --bs has to wait for
         // Finish, because --bs may come later on the command line.
         const auto size = ParseSize(value);
         if (!size || *size == 0) {
             return Dashed(row) + " must be a size in bytes such as 64m (suffixes k, m, g, t)" + Got(value);
         }
         out.workload.size = *size;
         return std::nullopt;
     }},
    {"verify", nullptr, kRunAndWorkload, "on", "[=on|off] stamp every block written and check it on read", 0,
     0,
     [](const Row& row, const std::string& value, RunOptions& out) -> std::optional<std::string> {
         // A bare --verify arrives here as "on", filled in by ParseOptions, so the function needs
         // no case for a missing value.
         const auto on = ParseBool(value);
         if (!on) {
             return Dashed(row) + " must be on or off" + Got(value);
         }
         out.workload.verify = *on;
         return std::nullopt;
     },
     true},
    {"min-success", "PERCENT", kRunAndWorkload, "90",
     "fail a phase in which fewer than PERCENT of the requests no fault hit complete with SUCCESS (short "
     "and overrun fail the requests they hit, and a bus reset every request it ends; requests that cannot "
     "progress fail far more); 0 turns the check off",
     0, 100,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return SetNumber(row, value, out.workload.min_success);
     }},
    {"seed", "N", kRunAndWorkload | kScopeShell | kScopeExplore | kScopePlugin, "1",
     "fixes every random choice of the run (explore: the first seed)", 0, kAny,
     [](const Row& row, const std::string& value, RunOptions& out) -> std::optional<std::string> {
         // Any 64-bit value is a valid seed, so there is no range to check, and the message speaks
         // of the type instead of printing limits.
         const auto number = ParseNumber(value);
         if (!number) {
             return Dashed(row) + " must be an unsigned 64-bit number" + Got(value);
         }
         out.workload.seed = *number;
         return std::nullopt;
     }},
    {"full-duplex", nullptr, kRunAndWorkload, "off",
     "interrupt routine on its own thread, --numjobs submitting threads; not deterministic", 0, 0,
     [](const Row& row, const std::string& value, RunOptions& out) -> std::optional<std::string> {
         const auto on = ParseBool(value);
         if (!on) {
             return Dashed(row) + " takes no value, or on or off" + Got(value);
         }
         out.full_duplex = *on;
         return std::nullopt;
     },
     true},
    {"numjobs", "N", kRunAndWorkload, "4", "submitting threads with --full-duplex", 1, kMaxJobs,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return SetNumber(row, value, out.numjobs);
     }},
    {"faults", "LIST", kRunAndWorkload | kScopeExplore | kScopePlugin, "none",
     "kind=rate,... per request, each kind once, rates from 0 to 1; kinds: short, overrun, recovered, hold, "
     "drop, dup, delay (the disks' firmware), garbage (the controller's outbound queue)",
     0, 0,
     [](const Row&, const std::string& value, RunOptions& out) {
         // Hands over the list collected so far, so a second --faults adds to the first instead of
         // replacing it.
         return ParseFaultList("--faults", value, out.faults);
     }},
    {"mode", "normal|dump", kMachine | kScopeTrace | kScopeExplore | kScopePlugin, "normal",
     "the driver's mode", 0, 0,
     [](const Row& row, const std::string& value, RunOptions& out) -> std::optional<std::string> {
         if (value != "normal" && value != "dump") {
             return Dashed(row) + " must be normal or dump" + Got(value);
         }
         out.dump_mode = value == "dump";
         return std::nullopt;
     }},
    {"dma", "32|64", kMachine | kScopeTrace | kScopeExplore | kScopePlugin, "64",
     "offer 64-bit addressing or not", 0, 0,
     [](const Row& row, const std::string& value, RunOptions& out) -> std::optional<std::string> {
         if (value != "32" && value != "64") {
             return Dashed(row) + " must be 32 or 64" + Got(value);
         }
         out.dma64 = value == "64";
         return std::nullopt;
     }},
    // Taken out of the arguments in main(), before any command parses them;
    // listed here for the help text.
    {"driver", "PATH", kMachine | kScopeTrace | kScopeExplore, nullptr,
     "run the Windows image at PATH (zetro.sys) instead of the driver built into zetrosim", 0, 0,
     [](const Row&, const std::string&, RunOptions&) -> std::optional<std::string> { return std::nullopt; }},
    {"disks", "N", kMachine, "2", "virtual disks on targets 0..N-1", 1, kMaxDisks,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return SetNumber(row, value, out.disks);
     }},
    {"disk-size", "SIZE", kMachine, "1g", "size of each disk, a multiple of 512, sparse in memory",
     kMinDiskSize, kMaxDiskSize,
     [](const Row& row, const std::string& value, RunOptions& out) -> std::optional<std::string> {
         // The message spells the limits out as 128k and 2t while the check uses the row's
         // numbers, so a change to kMinDiskSize or kMaxDiskSize has to be made in this text too.
         const auto size = ParseSize(value);
         if (!size || *size < row.min || *size > row.max || *size % kBlockSize != 0) {
             return Dashed(row) + " must be a multiple of 512 between 128k and 2t" + Got(value);
         }
         out.disk_size = *size;
         return std::nullopt;
     }},
    {"read-us", "US", kMachine, "60", "service time of a read before its transfer, microseconds", 0,
     kMaxServiceUs,
     [](const Row& row, const std::string& value,
        RunOptions& out) { return SetNumber(row, value, out.timing.read_us); }},
    {"write-us", "US", kMachine, "20", "service time of a (cached) write, microseconds", 0, kMaxServiceUs,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return SetNumber(row, value, out.timing.write_us);
     }},
    {"jitter-us", "US", kMachine, "15", "mean of the exponential jitter added to each service time", 0,
     kMaxServiceUs,
     [](const Row& row, const std::string& value,
        RunOptions& out) { return SetNumber(row, value, out.timing.jitter_us); }},
    {"bandwidth", "MB/S", kMachine, "2000",
     "the device's data bandwidth, shared by all commands (10^6 bytes/s)", 1, kMaxBandwidthMBs,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return SetNumber(row, value, out.timing.bandwidth_mbs);
     }},
    {"device-queue", "N", kMachine, "32", "commands the device serves at once; the others wait", 1,
     kMaxDeviceQueue,
     [](const Row& row, const std::string& value,
        RunOptions& out) { return SetNumber(row, value, out.timing.queue); }},
    {"busy-retries", "N", kMachine, "50",
     "times the port driver starts a request again, 100 ms of virtual time apart, after the driver answered "
     "it "
     "BUSY, before it hands the BUSY answer back",
     0, kMaxBusyRetries,
     [](const Row& row, const std::string& value,
        RunOptions& out) { return SetNumber(row, value, out.busy_retries); }},
    {"timeout", "S", kMachine, "10",
     "seconds of virtual time a request may take before the port driver resets the bus", 1, kMaxTimeoutS,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return SetNumber(row, value, out.timeout_s);
     }},
    {"no-switch", nullptr, kScopeTrace, nullptr, "leave out the upstream PCI Express switch", 0, 0,
     [](const Row&, const std::string&, RunOptions& out) -> std::optional<std::string> {
         // This row has no optional_value, so ParseOptions refuses `--no-switch=off`; the option
         // can only take the switch out, and the value passed in is ignored.
         out.upstream_switch = false;
         return std::nullopt;
     }},
    {"trace", "FILE|-", kScopeRun, nullptr, "the driver's debug output, each line stamped with virtual time",
     0, 0,
     [](const Row& row, const std::string& value,
        RunOptions& out) { return OutputName(row, value, out.trace); }},
    {"json", "FILE|-", kRunAndWorkload, nullptr, "the report as JSON", 0, 0,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return OutputName(row, value, out.json);
     }},
    {"regs-log", "FILE|-", kMachine, nullptr, "every register access and every posted frame, decoded", 0, 0,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return OutputName(row, value, out.regs_log);
     }},
    {"regs-json", nullptr, kMachine, nullptr, "write --regs-log as JSON lines", 0, 0,
     [](const Row&, const std::string&, RunOptions& out) -> std::optional<std::string> {
         out.regs_json = true;
         return std::nullopt;
     }},
    {"io-log", "FILE|-", kRunAndWorkload, nullptr,
     "one CSV line per request: start, completion and latency (ns), direction, target, offset, bytes, "
     "transferred, status",
     0, 0,
     [](const Row& row, const std::string& value,
        RunOptions& out) { return OutputName(row, value, out.io_log); }},
    // explore's own.
    {"seeds", "N", kScopeExplore, "100", "seeds to run, one after the other", 1, 100000000,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return SetNumber(row, value, out.explore.seeds);
     }},
    {"vary", nullptr, kScopeExplore, nullptr,
     "each seed also draws its own mode, element width, submitters, depth, requests, change points, reset "
     "and "
     "garbage rates and fault kinds with rates up to 0.2; none of these may be given with it",
     0, 0,
     [](const Row&, const std::string&, RunOptions& out) -> std::
                                                             optional<std::string> {
                                                                 // Just sets the flag. The options that --vary draws
                                                                 // itself are refused in FinishExplore, once all
                                                                 // arguments are known and their order no longer
                                                                 // matters.
                                                                 out.explore.vary = true;
                                                                 return std::nullopt;
                                                             }},
    {"submitters", "N", kScopeExplore, "2", "start-I/O threads", 1, 8,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return SetNumber(row, value, out.explore.submitters);
     }},
    {"depth", "N", kScopeExplore, "2", "requests in flight per submitter", 1, 16,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return SetNumber(row, value, out.explore.depth);
     }},
    {"requests", "N", kScopeExplore, "6", "requests per submitter and phase", 1, 1000,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return SetNumber(row, value, out.explore.requests);
     }},
    {"phases", "N", kScopeExplore, "4", "interleavings per seed", 1, 100,
     [](const Row& row, const std::string& value, RunOptions& out) {
         return SetNumber(row, value, out.explore.phases);
     }},
    {"reset-rate", "R", kScopeExplore, "0.05", "bus resets per submitter step, from 0 to 1", 0, 0,
     [](const Row& row, const std::string& value, RunOptions& out) -> std::optional<std::string> {
         // strtod reports overflow only through errno, which has to be cleared first or an older
         // error would be taken for this one. Comparing `end` with the end of the string refuses
         // trailing text such as "0.1x". The range test is written as a negated "inside" because
         // NaN fails both comparisons: !(false) refuses it, whereas `rate < 0 || rate > 1` would
         // let it through.
         char* end = nullptr;
         errno = 0;
         const double rate = std::strtod(value.c_str(), &end);
         if (value.empty() || end != value.c_str() + value.size() || errno != 0 ||
             !(rate >= 0.0 && rate <= 1.0)) {
             return Dashed(row) + " must be a rate between 0 and 1" + Got(value);
         }
         out.explore.reset_rate = rate;
         return std::nullopt;
     }},
    {"change-points", "N", kScopeExplore, "2", "priority change points of the scheduler, PCT depth - 1", 0,
     16,
     [](const Row& row, const std::string& value,
        RunOptions& out) { return SetNumber(row, value, out.explore.change_points); }},
    {"step-bound", "N", kScopeExplore, "from the workload's size", "steps the change points fall among", 0,
     1u << 30,
     [](const Row& row, const std::string& value,
        RunOptions& out) { return SetNumber(row, value, out.explore.step_bound); }},
    {"max-steps", "N", kScopeExplore, "2000000",
     "switch points one phase may take before it is given up as a livelock: the explorer's own limit", 1,
     uint64_t{1} << 40,
     [](const Row& row, const std::string& value,
        RunOptions& out) { return SetNumber(row, value, out.explore.max_steps); }},
};

// Looks up a name without dashes among the options of one command. "seeds" is found for explore
// but gives nullptr for run, so callers report an option of another command as unknown. The
// pointer refers to the static table and stays valid.
const Row* FindRow(const std::string& name, Scope scope) {
    for (const Row& row : kRows) {
        if (name == row.name && (row.scopes & scope) != 0) {
            return &row;
        }
    }
    return nullptr;
}

// "workload" is not a command of zetrosim itself, so its messages send the user to the shell's
// help. The conversion to std::string makes the comparison one of text and not of pointers.
std::string HelpCommand(const char* command) {
    return std::string("see zetrosim ") + (std::string(command) == "workload" ? "shell" : command) +
           " --help";
}

// Picks the largest unit that divides the size exactly: 1.5 GiB is 1610612736 bytes, no whole
// number of GiB, and prints as "1536 MiB". Below that it falls back to KiB rounded down, so 131584
// bytes (128 KiB and one 512-byte block) print as "128 KiB". It is meant for messages, not for
// reading back.
std::string SizeText(uint64_t bytes) {
    if (bytes % (1ull << 30) == 0) {
        return std::to_string(bytes >> 30) + " GiB";
    }
    if (bytes % (1ull << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    return std::to_string(bytes >> 10) + " KiB";
}

// Two names of one file: the same name, or one path once made absolute.
bool SameFile(const std::string& a, const std::string& b) {
    // Absolute first: a relative name of a file not there yet has no part
    // weakly_canonical could resolve, and would come back as it was.
    std::error_code error;
    // weakly_canonical resolves links and dots in the part of the path that exists and accepts a
    // missing tail, as an output file may not have been created yet. "out.log" and "./out.log"
    // thus compare equal. If the path cannot be resolved, the names are compared as typed.
    const std::filesystem::path first =
        std::filesystem::weakly_canonical(std::filesystem::absolute(a, error), error);
    if (error) {
        return a == b;
    }
    const std::filesystem::path second =
        std::filesystem::weakly_canonical(std::filesystem::absolute(b, error), error);
    return error ? a == b : first == second;
}

// "--iodepth 8", or "--numjobs 4 of --iodepth 8" with full duplex: the
// requests in flight, as given.
std::string DepthText(const RunOptions& out) {
    const std::string depth = "--iodepth " + std::to_string(out.workload.iodepth);
    return out.full_duplex ? "--numjobs " + std::to_string(out.numjobs) + " of " + depth : depth;
}

// What depends on several of explore's options.
std::optional<std::string> FinishExplore(const RunOptions& out) {
    // Checked here and not in ParseFaultList, because a garbage rate of 1 is accepted for the
    // other commands that take --faults.
    for (const FaultRate& fault : out.faults) {
        // The hostile controller's stray values come per step of the
        // interrupt routine there: at 1 it would never rest.
        if (fault.kind == Fault::Garbage && fault.rate >= kMaxFaultRate) {
            return std::string(
                "--faults: the rate of garbage must be below 1 in explore: at 1 the hostile "
                "controller posts a value at every step and the interrupt routine never rests, "
                "got '1'");
        }
    }
    const uint64_t first = out.workload.seed;
    // Arranged so that no sum can overflow: first + seeds could wrap to a small number and pass.
    // The row's minimum of 1 keeps seeds - 1 from wrapping. With the last seed, UINT64_MAX, one
    // seed is accepted (0 > 0 is false) and two are refused (1 > 0).
    if (out.explore.seeds - 1 > UINT64_MAX - first) {
        return "--seed " + std::to_string(first) + " with --seeds " + std::to_string(out.explore.seeds) +
               " runs past the last seed, " + std::to_string(UINT64_MAX);
    }
    if (out.explore.vary) {
        // What --vary draws for each seed itself.
        for (const char* drawn :
             {"mode", "dma", "submitters", "depth", "requests", "change-points", "reset-rate", "faults"}) {
            // Asks whether the option was typed, not whether its value differs from the default,
            // so even `--vary --depth 2` is refused. Options missing from this list, such as
            // --phases and --max-steps, may be combined with --vary.
            if (out.given_option(drawn)) {
                return std::string("--vary draws --") + drawn +
                       " for each seed itself; give one or the other";
            }
        }
    }
    return std::nullopt;
}

// What depends on several options.
std::optional<std::string> Finish(Scope scope, RunOptions& out) {
    // Runs after the last argument, when the options hold their final values, so the checks do not
    // depend on the order they were given in. The first conflict found is the one reported.
    WorkloadOptions& workload = out.workload;
    if (workload.size) {
        // Turns a size in bytes into a request count: --size 64m with --bs 4k is 67108864 / 4096 =
        // 16384 requests. A size smaller than one request divides to 0 and is refused by the same
        // test.
        const uint64_t ios = *workload.size / workload.bs;
        if (ios < 1 || ios > kMaxNumberIos || *workload.size % workload.bs != 0) {
            return "--size must be a non-zero multiple of --bs (" + std::to_string(workload.bs) +
                   ") of at most " + std::to_string(kMaxNumberIos) + " requests, got " +
                   std::to_string(*workload.size);
        }
        // From here on number_ios holds the amount of work whichever option gave it, so later code
        // need not look at `size`.
        workload.number_ios = ios;
    }
    if (out.given_option("number-ios") && out.given_option("size")) {
        return "--number-ios and --size both say how much a phase does; give one of them";
    }
    // Two outputs in one file would write over each other.
    const std::pair<const char*, const std::optional<std::string>*> outputs[] = {
        {"--trace", &out.trace},
        {"--json", &out.json},
        {"--regs-log", &out.regs_log},
        {"--io-log", &out.io_log}};
    // Starting j at i + 1 compares each pair once and never an output with itself. Names of "-"
    // are left out because standard output is not a file; the count further down deals with it.
    for (size_t i = 0; i < std::size(outputs); ++i) {
        for (size_t j = i + 1; j < std::size(outputs); ++j) {
            const std::optional<std::string>& a = *outputs[i].second;
            const std::optional<std::string>& b = *outputs[j].second;
            if (a && b && *a != "-" && *b != "-" && SameFile(*a, *b)) {
                return std::string(outputs[i].first) + " and " + outputs[j].first + " both write " + *b +
                       "; give each its own file";
            }
        }
    }
    if (out.given_option("numjobs") && !out.full_duplex) {
        return "--numjobs has no effect without --full-duplex";
    }
    if (out.given_option("rwmixread") && workload.rw != Pattern::RandRw) {
        return std::string("--rwmixread has no effect with --rw=") + PatternName(workload.rw) +
               "; it applies to randrw";
    }
    if (out.given_option("regs-json") && !out.regs_log) {
        return "--regs-json has no effect without --regs-log";
    }
    // The depth limit applies to the sum over the submitting threads. --iodepth alone passes its
    // row's range check, but the product with --numjobs can still exceed it, hence this second
    // test.
    if (out.total_depth() > kMaxIodepth) {
        return "--numjobs " + std::to_string(out.numjobs) + " of --iodepth " +
               std::to_string(workload.iodepth) + " keep " + std::to_string(out.total_depth()) +
               " requests in flight, more than " + std::to_string(kMaxIodepth) + "; --iodepth is per job";
    }
    // Counts the outputs that go to standard output, where two reports would be mixed together.
    unsigned to_stdout = 0;
    for (const auto* output : {&out.trace, &out.json, &out.regs_log, &out.io_log}) {
        to_stdout += *output && **output == "-" ? 1 : 0;
    }
    if (to_stdout > 1) {
        return "only one of --trace, --json, --regs-log and --io-log can write to standard output (-); give "
               "the "
               "others a file";
    }
    // A full queue whose transfers alone outlast the request timeout times
    // out by design, not for any fault of the driver.
    const double queued_s = static_cast<double>(out.total_depth()) * workload.bs /
                            (static_cast<double>(out.timing.bandwidth_mbs) * 1e6);
    // For 32 requests of 128k at 1 MB/s the queue holds 4194304 bytes, or about 4.2 s of
    // transfers: fine with a timeout of 10 s, refused with 4 s. The bandwidth row starts at 1, so
    // the divisor is not zero. The test is limited to the scopes that run a workload.
    if ((scope == kScopeRun || scope == kScopeWorkload) && queued_s >= out.timeout_s) {
        // snprintf cuts the text to this buffer instead of writing past it; a longer message needs
        // a larger buffer to appear whole.
        char text[256];
        std::snprintf(text, sizeof(text),
                      "%s of --bs %u at --bandwidth %llu MB/s queues %.1f s of transfers, as long as "
                      "the request timeout or longer (--timeout %u s): lower --iodepth or --bs, or raise "
                      "--bandwidth or --timeout",
                      DepthText(out).c_str(), workload.bs,
                      static_cast<unsigned long long>(out.timing.bandwidth_mbs), queued_s, out.timeout_s);
        return std::string(text);
    }
    if (scope == kScopeExplore) {
        return FinishExplore(out);
    }
    if (scope == kScopeRun) {
        // Tested before the slot count, since a request larger than the disk gives 0 slots and the
        // message about depth would point the user at the wrong option.
        if (workload.bs > out.disk_size) {
            return "--bs must not exceed --disk-size";
        }
        // Requests in flight must not overlap, so the depth cannot exceed the number of separate
        // places for them. One disk of 128k with --bs 128k has a single slot, and a depth of 32 is
        // refused.
        const uint64_t slots = WorkloadSlots(out.disks, out.disk_size, workload.bs);
        if (out.total_depth() > slots) {
            return DepthText(out) + " cannot be kept in flight: " + std::to_string(out.disks) +
                   (out.disks == 1 ? " disk" : " disks") + " of " + SizeText(out.disk_size) +
                   (out.disks == 1 ? " holds " : " hold ") + std::to_string(slots) + " requests of --bs " +
                   std::to_string(workload.bs) + " that do not overlap; lower --iodepth or --bs, or raise " +
                   "--disks or --disk-size";
        }
    }
    return std::nullopt;
}

}  // namespace

bool RunOptions::given_option(const std::string& name) const {
    // True when the user typed the option, even with its default value. Names carry no dashes, as
    // in the table.
    return std::find(given.begin(), given.end(), name) != given.end();
}

// A view of the static table, valid for the life of the program.
std::span<const FaultKindInfo> FaultKinds() {
    return kFaults;
}

// Uses the enum value as an index, with no search and no bounds check. A kind inserted into the
// Fault enum without a row at the same place in kFaults would return another kind's entry or read
// past the table.
const FaultKindInfo& FaultInfo(Fault fault) {
    return kFaults[static_cast<size_t>(fault)];
}

std::string FaultNames() {
    std::string names;
    for (const FaultKindInfo& entry : kFaults) {
        names += names.empty() ? "" : ", ";
        names += entry.name;
    }
    return names;
}

// An exact, case-sensitive match on the short names; nullopt lets the caller word the error.
std::optional<Fault> FaultByName(const std::string& name) {
    for (const FaultKindInfo& entry : kFaults) {
        if (name == entry.name) {
            return entry.fault;
        }
    }
    return std::nullopt;
}

// Parses a list such as "short=0.01,dup=0.001" and adds it to `out`. The work is done on a copy
// that is assigned back at the end, so an error in the second item does not leave the first one
// behind in `out`.
std::optional<std::string> ParseFaultList(const std::string& option, const std::string& text,
                                          std::vector<FaultRate>& out) {
    std::vector<FaultRate> parsed = out;  // a list given twice is one list: each kind once
    std::stringstream stream(text);
    std::string item;
    bool any = false;
    // An empty text yields no item at all, which `any` reports after the loop. A trailing comma is
    // harmless because getline finds nothing after it, but two commas in a row yield an empty name
    // and fail as an unknown fault.
    while (std::getline(stream, item, ',')) {
        any = true;
        const size_t equals = item.find('=');
        // Without '=' find returns npos and the whole item becomes the name. The name is therefore
        // judged first: a misspelt kind is reported as unknown, not as lacking a rate.
        const std::string name = item.substr(0, equals);
        const std::optional<Fault> found = FaultByName(name);
        if (!found) {
            return option + ": unknown fault '" + name + "'; the kinds are " + FaultNames();
        }
        if (equals == std::string::npos) {
            return option + ": " + name + " needs a rate, as in " + name + "=0.01";
        }
        const std::string rate_text = item.substr(equals + 1);
        char* end = nullptr;
        errno = 0;
        const double rate = std::strtod(rate_text.c_str(), &end);
        // The text must be consumed whole, errno catches values out of double's range, and the
        // negated comparison also refuses NaN.
        if (rate_text.empty() || end == nullptr || *end != '\0' || errno != 0 ||
            !(rate >= 0.0 && rate <= kMaxFaultRate)) {
            return option + ": the rate of " + name + " must be a number between 0 and 1" + Got(rate_text);
        }
        // `parsed` starts with the faults of earlier lists, so this catches a repeat across two
        // --faults options as well as inside one list.
        for (const FaultRate& earlier : parsed) {
            if (earlier.kind == *found) {
                return option + ": " + name + " is given twice; give each kind once";
            }
        }
        parsed.push_back({*found, rate});
    }
    if (!any) {
        return option + " needs a list such as short=0.01,dup=0.001; the kinds are " + FaultNames();
    }
    out = parsed;
    return std::nullopt;
}

std::string FaultKindsHelp(const std::string& indent) {
    // Width of the name column. A fault name must not be longer than this: the padding below is an
    // unsigned subtraction, which would wrap to a huge count.
    constexpr size_t kNameWidth = 11;
    constexpr size_t kColumns = 79;
    std::string text;
    for (const FaultKindInfo& entry : kFaults) {
        const std::string words = std::string(entry.models) + "; by " + entry.layer;
        std::string line =
            indent + entry.name + std::string(kNameWidth - std::string(entry.name).size(), ' ');
        // Continuation lines are indented to the column where the description starts, so the
        // wrapped text lines up under itself.
        const size_t hang = line.size();
        std::istringstream each(words);
        bool first = true;
        for (std::string word; each >> word;) {
            // The 1 is the space before the word. The first word is placed without a test, so a
            // word too long for the line still gets printed and no empty line appears before it.
            if (!first && line.size() + 1 + word.size() > kColumns) {
                text += line + "\n";
                line = std::string(hang, ' ') + word;
            } else {
                line += (first ? "" : " ") + word;
            }
            first = false;
        }
        text += line + "\n";
    }
    return text;
}

std::optional<uint64_t> ParseNumber(const std::string& text) {
    // strtoull would accept these: it skips leading blanks and takes a sign, turning "-1" into
    // UINT64_MAX without an error.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return std::nullopt;
    }
    // The base is chosen here and not left to strtoull's base 0, under which "010" would be octal
    // 8; here it is 10. A bare "0x" is too short to count as hexadecimal, is read as decimal,
    // stops at the 'x' and is refused.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    // Every byte is read: a NUL inside the text ends strtoull, not the text.
    if (errno != 0 || end == text.c_str() || end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Reads decimal digits and an optional unit in powers of 1024: "4k", "4kb" and "4KiB" are all
// 4096. Signs, blanks, fractions and hexadecimal are refused. Zero is a valid result, so callers
// that need more must check for it.
std::optional<uint64_t> ParseSize(const std::string& text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    // Nineteen digits always fit: 9999999999999999999 is below 2^64. The strtoull call below
    // therefore cannot overflow and needs no errno check.
    if (digits == 0 || digits > 19) {
        return std::nullopt;
    }
    const uint64_t number = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
    std::string suffix = text.substr(digits);
    for (char& c : suffix) {
        // The cast to unsigned char is required: passing tolower a negative char is undefined
        // behaviour.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    unsigned shift = 0;
    if (!suffix.empty()) {
        // What follows the scale letter: nothing, "b" or "ib". The letter itself is checked by the
        // switch.
        const std::string unit = suffix.substr(1);
        if (unit != "" && unit != "b" && unit != "ib") {
            return std::nullopt;
        }
        switch (suffix[0]) {
            case 'k':
                shift = 10;
                break;
            case 'm':
                shift = 20;
                break;
            case 'g':
                shift = 30;
                break;
            case 't':
                shift = 40;
                break;
            case 'b':
                // A lone "b" means bytes and leaves the shift at 0. "bb" and "bib" pass the unit
                // test above, so they have to be refused here.
                if (unit.empty()) {
                    break;
                }
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }
    // Checked before shifting, because the bits shifted out would be lost silently. For 't' the
    // limit is UINT64_MAX >> 40 = 16777215, so 16777216t, exactly 2^64 bytes, is refused.
    if (shift != 0 && number > (UINT64_MAX >> shift)) {
        return std::nullopt;
    }
    return number << shift;
}

const char* PatternName(Pattern pattern) {
    for (const PatternEntry& entry : kPatterns) {
        if (entry.pattern == pattern) {
            return entry.name;
        }
    }
    // Reached only for a value with no entry in kPatterns; callers get printable text and not a
    // null pointer.
    return "?";
}

const char* FaultName(Fault fault) {
    return FaultInfo(fault).name;
}

// How many requests of `bs` bytes fit side by side on the disks. Each disk is divided on its own,
// so a remainder at its end is not counted: two disks of 1g at 4k give 2 * 262144 = 524288. A `bs`
// of 0 gives 0 instead of dividing by zero.
uint64_t WorkloadSlots(unsigned disks, uint64_t disk_size, uint32_t bs) {
    return bs == 0 ? 0 : static_cast<uint64_t>(disks) * (disk_size / bs);
}

// Works from left to right and stops at the first error, by which time `out` may already hold the
// options before it; after an error it should not be used. For most options a repeat overwrites
// the earlier value, while --faults accumulates.
std::optional<std::string> ParseOptions(const std::vector<std::string>& args, Scope scope,
                                        const char* command, RunOptions& out) {
    // The switch just before the current argument, if it was given bare and could have taken a
    // value. It turns `--verify off` into a hint to write --verify=off instead of a plain
    // complaint about "off".
    const Row* last_switch = nullptr;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // Returns at once, without parsing the rest or running Finish, so help is available
            // even beside conflicting options. The caller must test `help` before using the other
            // fields.
            out.help = true;
            return std::nullopt;
        }
        // A lone "-" is not an option. In the shell it counts as a positional argument like a file
        // name; elsewhere it is unexpected unless an option before it took it as its value.
        if (arg.rfind("-", 0) != 0 || arg == "-") {
            if (scope == kScopeShell) {
                out.positional.push_back(arg);
                continue;
            }
            if (last_switch != nullptr) {
                return "unexpected argument '" + arg + "'; " + Dashed(*last_switch) +
                       " takes its value after '=', as in " + Dashed(*last_switch) + "=" + arg;
            }
            return "unexpected argument '" + arg + "'; options start with --, " + HelpCommand(command);
        }
        // The hint is meant for the argument right after the switch, so any further option clears
        // it.
        last_switch = nullptr;
        std::string name = arg.rfind("--", 0) == 0 ? arg.substr(2) : arg.substr(1);
        std::optional<std::string> value;
        // Splits at the first '=' only, which keeps the others in the value: --faults=short=0.01
        // gives the name "faults" and the value "short=0.01".
        const size_t equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const Row* row = FindRow(name, scope);
        // The name was found with one or two dashes removed, so "-bs" would match a row; the
        // second test insists on two dashes.
        if (row == nullptr || arg.rfind("--", 0) != 0) {
            return "unknown option '" + arg.substr(0, arg.find('=')) + "'; " + HelpCommand(command);
        }
        if (row->arg == nullptr) {
            if (value && !row->optional_value) {
                return Dashed(*row) + " takes no value" + Got(*value);
            }
            // A bare switch stands for "on", so its apply function sees the same value as for an
            // explicit `=on`.
            if (!value) {
                value = "on";
                last_switch = row->optional_value ? row : nullptr;
            }
        } else if (!value) {
            if (i + 1 >= args.size()) {
                return Dashed(*row) + " needs a value; " + HelpCommand(command);
            }
            // Takes the next argument whatever it looks like, which is what makes `--json -` work.
            // An argument such as --help in this place is a value too, not a request for help.
            // Advancing `i` keeps it from being parsed again.
            value = args[++i];
        }
        if (auto error = row->apply(*row, *value, out)) {
            return error;
        }
        // The table's name is recorded, once per occurrence, after the value has been accepted;
        // the checks in Finish depend on it.
        out.given.push_back(row->name);
        // The command line in one uniform spelling: "--bs 8k" is kept as "--bs=8k", and
        // "--verify=on" as "--verify".
        out.echo.push_back(row->arg == nullptr && *value == "on" ? Dashed(*row)
                                                                 : Dashed(*row) + "=" + *value);
    }
    return Finish(scope, out);
}

// Applies one setting written without dashes. Checks across options are not made here, and `echo`
// is not extended. A switch needs its value spelled out, as there is no default of "on" on this
// path.
std::optional<std::string> ApplyKeyValue(const std::string& key, const std::string& value, Scope scope,
                                         RunOptions& out) {
    const Row* row = FindRow(key, scope);
    if (row == nullptr) {
        return "no option " + key;
    }
    std::optional<std::string> error = row->apply(*row, value, out);
    if (error) {
        // The row's message names "--key"; a key=value list names "key".
        const std::string dashed = Dashed(*row);
        // Erasing two characters at the match turns "--bs must be" into "bs must be". The search
        // goes on from the same place, which no longer holds the dashes, so the loop ends.
        for (size_t at = error->find(dashed); at != std::string::npos; at = error->find(dashed, at)) {
            error->erase(at, 2);
        }
        return error;
    }
    out.given.push_back(row->name);
    return std::nullopt;
}

bool HasKey(const std::string& key, Scope scope) {
    return FindRow(key, scope) != nullptr;
}

// One help line for a key, or an empty string when the scope does not have it.
std::string KeyValueHelp(const std::string& key, Scope scope) {
    const Row* row = FindRow(key, scope);
    if (row == nullptr) {
        return {};
    }
    std::string left = std::string(row->name) + "=" + (row->arg != nullptr ? row->arg : "on|off");
    // Pads the left part to 17 columns, and always leaves at least one blank before the help when
    // the key and its argument are longer.
    left.resize(std::max<size_t>(left.size() + 1, 17), ' ');
    return left + row->help + (row->def != nullptr ? std::string(" (default ") + row->def + ")" : "");
}

std::string OptionsHelp(Scope scope) {
    std::string text;
    for (const Row& row : kRows) {
        if ((row.scopes & scope) == 0) {
            continue;
        }
        std::string left = Dashed(row);
        std::string help = row.help;
        if (row.arg != nullptr) {
            left += std::string("=") + row.arg;
        } else if (row.optional_value && help.rfind("[=", 0) == 0) {
            // Moves a leading "[=on|off]" from the help into the left column, giving
            // "--verify[=on|off]". The + 2 skips the bracket and the blank after it, so help
            // written this way must have text following the bracket.
            const size_t end = help.find(']');
            left += help.substr(0, end + 1);
            help = help.substr(end + 2);
        }
        if (row.min != 0 || (row.max != 0 && row.max != kAny)) {
            // Appends the range, as in ", 1..8" for --submitters. The two sizes are excluded by
            // name because their limits would come out as raw byte counts.
            if (row.max != kAny && std::string(row.name) != "bs" && std::string(row.name) != "disk-size") {
                help += ", " + std::to_string(row.min) + ".." + std::to_string(row.max);
            }
        }
        if (row.def != nullptr) {
            help += std::string(" (default ") + row.def + ")";
        }
        const size_t width = 24;
        text += "  " + left;
        // Up to 21 characters on the left leave room for at least one blank before column 24,
        // where the help starts; "--submitters=N" has 14 and gets 8. Anything longer pushes the
        // help to a line of its own.
        text += left.size() + 2 < width ? std::string(width - left.size() - 2, ' ')
                                        : "\n" + std::string(width, ' ');
        // Wrap the help at about 80 columns.
        size_t column = width;
        std::istringstream words(help);
        bool first = true;
        for (std::string word; words >> word;) {
            if (!first && column + 1 + word.size() > 79) {
                text += "\n" + std::string(width, ' ');
                column = width;
                // The next word starts a line again, so it must get no blank in front and must not
                // be counted as having one.
                first = true;
            }
            text += (first ? "" : " ") + word;
            column += word.size() + (first ? 0 : 1);
            first = false;
        }
        text += "\n";
    }
    return text;
}

}  // namespace zsim::cli
