// Options of zetrosim's commands, in one table (options.cpp): each row gives
// an option's name, its value, its range, its default, its help line and the
// commands that take it. The parser, its one-line messages and every
// command's --help read that table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/disks/disk_firmware.h"

namespace zsim::cli {

enum class Pattern { Read, Write, RandRead, RandWrite, RandRw };

// Fault kinds, with the rate per request (per step of the interrupt
// thread for explore's garbage).
enum class Fault { Short, Overrun, Recovered, Hold, Drop, Dup, Garbage, Delay };
constexpr size_t kFaultCount = 8;

struct FaultRate {
    Fault kind;
    double rate;
};

// One fault kind, as run, the shell's workload, explore and the NBD plugin
// all take it (--faults / faults=kind=rate,...). The one table of them is
// FaultKinds(): the parser, the messages, the help texts and the reports
// read it.
struct FaultKindInfo {
    const char* name;
    Fault fault;
    std::optional<FaultKind> disk_kind;  // the disks' firmware kind when the disks inject it
    const char* layer;                   // who injects it
    const char* models;                  // what it models
    const char* symptom;                 // what shows of it
    bool own_symptom;                    // the symptom is this kind's alone, so it is counted per kind
};
std::span<const FaultKindInfo> FaultKinds();
const FaultKindInfo& FaultInfo(Fault fault);
// The rates every kind takes: from 0 to 1, both included.
constexpr double kMaxFaultRate = 1.0;

// "kind=rate,..." into `out`: each kind of the table once, each rate between
// 0 and 1. The message names the option or parameter as `option` says
// ("--faults", "faults").
std::optional<std::string> ParseFaultList(const std::string& option, const std::string& text,
                                          std::vector<FaultRate>& out);
// The help of the list: the kinds, the layers that inject them and what
// each models, one line each, indented by `indent`.
std::string FaultKindsHelp(const std::string& indent);

// Limits the options are checked against.
constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kMaxBs = 131072;
constexpr unsigned kMaxIodepth = 256;
constexpr uint64_t kMaxNumberIos = 100000000;
constexpr unsigned kMaxDisks = 63;  // one target stays free for the disk the event round trip adds
constexpr uint64_t kMinDiskSize = 128 * 1024;
constexpr uint64_t kMaxDiskSize = 2ull << 40;
constexpr unsigned kMaxJobs = 16;
constexpr uint64_t kMaxServiceUs = 1'000'000;  // one second per command
constexpr uint64_t kMaxBandwidthMBs = 1'000'000;
constexpr unsigned kMaxDeviceQueue = 1024;
constexpr unsigned kMaxBusyRetries = 1000;
constexpr unsigned kMaxTimeoutS = 3600;

// The device's timing: each command waits for one of `queue` service slots,
// takes its own service time (read or write, plus an exponential jitter),
// then moves its data over the one link at `bandwidth_mbs` (10^6 bytes/s).
struct DeviceTiming {
    uint64_t read_us = 60;
    uint64_t write_us = 20;
    uint64_t jitter_us = 15;
    uint64_t bandwidth_mbs = 2000;
    unsigned queue = 32;
};

// What the workload of one phase does.
struct WorkloadOptions {
    Pattern rw = Pattern::RandRw;
    unsigned rwmixread = 50;  // percent of reads in randrw
    uint32_t bs = 4096;
    unsigned iodepth = 32;
    uint64_t number_ios = 20000;   // per phase
    std::optional<uint64_t> size;  // --size: bytes per phase, turned into number_ios by FinishOptions
    bool verify = true;
    uint64_t seed = 1;
    // A phase fails when fewer than this percentage of the requests no fault
    // hit complete with SUCCESS (0: never).
    unsigned min_success = 90;
};

// What explore's own options set; --mode, --dma, --faults and --seed (the
// first seed) are the rows run has too.
struct ExploreChoices {
    uint64_t seeds = 100;
    bool vary = false;
    unsigned submitters = 2;
    unsigned depth = 2;
    unsigned requests = 6;
    unsigned phases = 4;
    unsigned change_points = 2;
    uint64_t step_bound = 0;  // 0: from the workload's size
    uint64_t max_steps = 2000000;
    double reset_rate = 0.05;
};

struct RunOptions {
    WorkloadOptions workload;
    ExploreChoices explore;
    DeviceTiming timing;
    bool dump_mode = false;
    bool dma64 = true;
    unsigned disks = 2;
    uint64_t disk_size = 1ull << 30;
    unsigned timeout_s = 10;  // the port driver's request timeout, virtual seconds
    bool full_duplex = false;
    unsigned numjobs = 4;        // submitting threads with --full-duplex
    unsigned busy_retries = 50;  // the port driver's retries of a request answered BUSY
    bool upstream_switch = true;
    std::vector<FaultRate> faults;
    std::optional<std::string> trace;     // file or "-"
    std::optional<std::string> json;      // file or "-"
    std::optional<std::string> regs_log;  // register and frame log: file or "-"
    bool regs_json = false;               // that log as JSON lines
    std::optional<std::string> io_log;    // per-request log: file or "-"
    std::vector<std::string> given;       // option names as given, without dashes
    std::vector<std::string> echo;        // the options as given, one "--name=value" each, for a replay line
    std::vector<std::string> positional;  // arguments that are not options (the shell's FILE)
    bool help = false;
    bool given_option(const std::string& name) const;
    // Requests in flight: --iodepth is per job, as fio means it, so
    // --numjobs jobs of --full-duplex keep that many each.
    unsigned total_depth() const { return full_duplex ? workload.iodepth * numjobs : workload.iodepth; }
};

// The commands an option belongs to.
enum Scope : unsigned {
    kScopeRun = 1,       // zetrosim run
    kScopeWorkload = 2,  // the shell's workload command
    kScopeShell = 4,     // zetrosim shell
    kScopeTrace = 8,     // zetrosim trace
    kScopeExplore = 16,  // zetrosim explore
    kScopePlugin = 32,   // the NBD plugin's key=value parameters
};

// Parses a size with an optional binary suffix: 4096, 4k, 4KiB, 1m, 1g, 1t.
std::optional<uint64_t> ParseSize(const std::string& text);
// Parses a decimal or 0x-prefixed hexadecimal unsigned number.
std::optional<uint64_t> ParseNumber(const std::string& text);

const char* PatternName(Pattern pattern);
const char* FaultName(Fault fault);
// "short, overrun, ..." in table order.
std::string FaultNames();
std::optional<Fault> FaultByName(const std::string& name);

// Parses the options of the command `command` ("run", "shell", "trace",
// "workload") in `scope`, then checks what depends on several of them. On
// bad input returns the one-line message (without the "zetrosim: " prefix
// and the line end).
std::optional<std::string> ParseOptions(const std::vector<std::string>& args, Scope scope,
                                        const char* command, RunOptions& out);

// The options section of a command's --help, from the table.
std::string OptionsHelp(Scope scope);

// One option of the table as the NBD plugin takes it, key=value: the row's
// parsing and its message, naming the key without dashes. nullopt when it
// was good; a key no row of `scope` has is the caller's.
std::optional<std::string> ApplyKeyValue(const std::string& key, const std::string& value, Scope scope,
                                         RunOptions& out);
bool HasKey(const std::string& key, Scope scope);
// "key=ARG   help (default X)": the row's help line for a key=value list.
std::string KeyValueHelp(const std::string& key, Scope scope);

// Requests the workload can have in flight without two of them sharing a
// block: a slot of --bs per disk and per request.
uint64_t WorkloadSlots(unsigned disks, uint64_t disk_size, uint32_t bs);

}  // namespace zsim::cli
