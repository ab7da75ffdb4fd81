// What the NBD plugin is told on nbdkit's command line (key=value): the
// machine it brings up, the disks it serves, the faults it injects and where
// its trace and report go. One table of parameters drives the parser, its
// messages and the plugin's help text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/zetrosim/options.h"

namespace zsim::nbd {

struct ServiceOptions {
    bool dump_mode = false;
    bool dma64 = true;
    std::vector<std::string> files;    // raw images on targets 0.., in order
    std::optional<unsigned> disks;     // disks in memory after the files (default: 1 without files, else 0)
    uint64_t disk_size = 1ull << 30;   // of each disk in memory, unless disk_sizes names them one by one
    std::vector<uint64_t> disk_sizes;  // size=A,B,...: the disks in memory in order (and their number)
    std::vector<cli::FaultRate> faults;
    uint64_t seed = 1;
    std::optional<std::string> trace;   // the driver's debug output, "-" for standard error
    std::optional<std::string> report;  // the report at unload; standard error without it
    unsigned default_export = 0;        // the target an empty export name reaches

    unsigned memory_disks() const {
        return disks.value_or(!disk_sizes.empty() ? static_cast<unsigned>(disk_sizes.size())
                                                  : (files.empty() ? 1u : 0u));
    }
    uint64_t memory_disk_size(unsigned index) const {
        return index < disk_sizes.size() ? disk_sizes[index] : disk_size;
    }
    unsigned total_disks() const { return static_cast<unsigned>(files.size()) + memory_disks(); }
};

// Targets the controller offers; the bus scan looks at one more.
constexpr unsigned kMaxServedDisks = 63;

// One parameter. Returns the one-line message for a bad key or value.
std::optional<std::string> ApplyParameter(const std::string& key, const std::string& value,
                                          ServiceOptions& out);
// Checks what depends on several parameters, once all are given.
std::optional<std::string> FinishOptions(ServiceOptions& out);
// The parameters, one line each, for nbdkit's --help.
const char* ParameterHelp();

}  // namespace zsim::nbd
