// Options of `zetrosim run` and of the shell's `workload` command: parsing,
// validation, and the one-line messages for bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zsim::cli {

enum class Pattern { Read, Write, RandRead, RandWrite, RandRw };

// Fault kinds a run can inject, with the rate per request.
enum class Fault { Short, Overrun, Recovered, Hold, Drop, Dup, Garbage };

struct FaultRate {
    Fault kind;
    double rate;
};

// What the workload of one phase does.
struct WorkloadOptions {
    Pattern rw = Pattern::RandRw;
    unsigned rwmixread = 50;  // percent of reads in randrw
    uint32_t bs = 4096;
    unsigned iodepth = 32;
    uint64_t number_ios = 20000;   // per phase
    std::optional<uint64_t> size;  // --size: bytes per phase, turned into number_ios by FinishWorkload
    bool verify = true;
    uint64_t seed = 1;
};

struct RunOptions {
    WorkloadOptions workload;
    bool dump_mode = false;
    bool dma64 = true;
    unsigned disks = 2;
    uint64_t disk_size = 1ull << 30;
    bool full_duplex = false;
    unsigned numjobs = 4;  // submitting threads with --full-duplex
    std::vector<FaultRate> faults;
    std::optional<std::string> trace;  // file or "-"
    std::optional<std::string> json;   // file or "-"
    bool help = false;
};

// Limits the options are checked against.
constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kMaxBs = 131072;
constexpr unsigned kMaxIodepth = 256;
constexpr uint64_t kMaxNumberIos = 100000000;
constexpr unsigned kMaxDisks = 63;  // one target stays free for the disk the event round trip adds
constexpr uint64_t kMaxDiskSize = 2ull << 40;
constexpr unsigned kMaxJobs = 16;

// Parses a size with an optional binary suffix: 4096, 4k, 4KiB, 1m, 1g, 1t.
std::optional<uint64_t> ParseSize(const std::string& text);
// Parses a decimal or 0x-prefixed hexadecimal unsigned number.
std::optional<uint64_t> ParseNumber(const std::string& text);

const char* PatternName(Pattern pattern);
const char* FaultName(Fault fault);

// Parses the options of `run`. On a bad option returns the one-line message
// (without the "zetrosim: " prefix and the line end).
std::optional<std::string> ParseRunOptions(const std::vector<std::string>& args, RunOptions& out);

// One workload option (`name` with its leading dashes, `value` after the
// '=' or the next argument). `handled` is false when the name is not a
// workload option. Shared by `run` and the shell's `workload` command.
std::optional<std::string> ParseWorkloadOption(const std::string& name, const std::string& value,
                                               WorkloadOptions& out, bool& handled);
// Checks what depends on several options (--size against --bs).
std::optional<std::string> FinishWorkload(WorkloadOptions& out);
// Names of the workload options that take a value.
bool IsWorkloadOption(const std::string& name);

}  // namespace zsim::cli
