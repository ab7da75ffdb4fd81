#include "tools/zetrosim/options.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace zsim::cli {

namespace {

struct PatternEntry {
    const char* name;
    Pattern pattern;
};
constexpr PatternEntry kPatterns[] = {{"read", Pattern::Read},
                                      {"write", Pattern::Write},
                                      {"randread", Pattern::RandRead},
                                      {"randwrite", Pattern::RandWrite},
                                      {"randrw", Pattern::RandRw}};

struct FaultEntry {
    const char* name;
    Fault fault;
};
constexpr FaultEntry kFaults[] = {{"short", Fault::Short},         {"overrun", Fault::Overrun},
                                  {"recovered", Fault::Recovered}, {"hold", Fault::Hold},
                                  {"drop", Fault::Drop},           {"dup", Fault::Dup},
                                  {"garbage", Fault::Garbage}};

std::string FaultNames() {
    std::string names;
    for (const FaultEntry& entry : kFaults) {
        names += names.empty() ? "" : ", ";
        names += entry.name;
    }
    return names;
}

std::string Got(const std::string& value) {
    return ", got " + (value.empty() ? std::string("nothing") : value);
}

// Options that are switches: they take no value unless written --name=value.
bool IsSwitch(const std::string& name) {
    return name == "--full-duplex" || name == "--help" || name == "-h" || name == "--verify";
}

std::optional<bool> ParseBool(const std::string& value) {
    if (value == "1" || value == "on" || value == "yes" || value == "true") {
        return true;
    }
    if (value == "0" || value == "off" || value == "no" || value == "false" || value == "none") {
        return false;
    }
    return std::nullopt;
}

std::optional<std::string> ParseFaults(const std::string& text, std::vector<FaultRate>& out) {
    std::stringstream stream(text);
    std::string item;
    bool any = false;
    while (std::getline(stream, item, ',')) {
        any = true;
        const size_t equals = item.find('=');
        const std::string name = item.substr(0, equals);
        const FaultEntry* found = nullptr;
        for (const FaultEntry& entry : kFaults) {
            if (name == entry.name) {
                found = &entry;
            }
        }
        if (found == nullptr) {
            return "--faults: unknown fault '" + name + "'; the kinds are " + FaultNames();
        }
        if (equals == std::string::npos) {
            return "--faults: " + name + " needs a rate, as in " + name + "=0.01";
        }
        const std::string rate_text = item.substr(equals + 1);
        char* end = nullptr;
        errno = 0;
        const double rate = std::strtod(rate_text.c_str(), &end);
        if (rate_text.empty() || end == nullptr || *end != '\0' || errno != 0 ||
            !(rate >= 0.0 && rate <= 1.0)) {
            return "--faults: the rate of " + name + " must be a number between 0 and 1" + Got(rate_text);
        }
        out.push_back({found->fault, rate});
    }
    if (!any) {
        return "--faults needs a list such as short=0.01,dup=0.001; the kinds are " + FaultNames();
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> ParseNumber(const std::string& text) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return std::nullopt;
    }
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

std::optional<uint64_t> ParseSize(const std::string& text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || digits > 19) {
        return std::nullopt;
    }
    const uint64_t number = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
    std::string suffix = text.substr(digits);
    for (char& c : suffix) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    unsigned shift = 0;
    if (!suffix.empty()) {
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
                if (unit.empty()) {
                    break;
                }
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }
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
    return "?";
}

const char* FaultName(Fault fault) {
    for (const FaultEntry& entry : kFaults) {
        if (entry.fault == fault) {
            return entry.name;
        }
    }
    return "?";
}

bool IsWorkloadOption(const std::string& name) {
    return name == "--rw" || name == "--rwmixread" || name == "--bs" || name == "--iodepth" ||
           name == "--number-ios" || name == "--size" || name == "--verify" || name == "--seed";
}

std::optional<std::string> ParseWorkloadOption(const std::string& name, const std::string& value,
                                               WorkloadOptions& out, bool& handled) {
    handled = true;
    if (name == "--rw") {
        for (const PatternEntry& entry : kPatterns) {
            if (value == entry.name) {
                out.rw = entry.pattern;
                return std::nullopt;
            }
        }
        return "--rw must be one of read, write, randread, randwrite, randrw" + Got(value);
    }
    if (name == "--rwmixread") {
        const auto number = ParseNumber(value);
        if (!number || *number > 100) {
            return "--rwmixread must be a percentage between 0 and 100" + Got(value);
        }
        out.rwmixread = static_cast<unsigned>(*number);
        return std::nullopt;
    }
    if (name == "--bs") {
        const auto size = ParseSize(value);
        if (!size || *size < kBlockSize || *size > kMaxBs || *size % kBlockSize != 0) {
            return "--bs must be a multiple of 512 between 512 and 131072" + Got(value);
        }
        out.bs = static_cast<uint32_t>(*size);
        return std::nullopt;
    }
    if (name == "--iodepth") {
        const auto number = ParseNumber(value);
        if (!number || *number < 1 || *number > kMaxIodepth) {
            return "--iodepth must be between 1 and " + std::to_string(kMaxIodepth) + Got(value);
        }
        out.iodepth = static_cast<unsigned>(*number);
        return std::nullopt;
    }
    if (name == "--number-ios") {
        const auto number = ParseNumber(value);
        if (!number || *number < 1 || *number > kMaxNumberIos) {
            return "--number-ios must be between 1 and " + std::to_string(kMaxNumberIos) + Got(value);
        }
        out.number_ios = *number;
        out.size.reset();
        return std::nullopt;
    }
    if (name == "--size") {
        const auto size = ParseSize(value);
        if (!size || *size == 0) {
            return "--size must be a size in bytes such as 64m (suffixes k, m, g, t)" + Got(value);
        }
        out.size = *size;
        return std::nullopt;
    }
    if (name == "--verify") {
        const auto on = ParseBool(value);
        if (!on) {
            return "--verify must be on or off" + Got(value);
        }
        out.verify = *on;
        return std::nullopt;
    }
    if (name == "--seed") {
        const auto number = ParseNumber(value);
        if (!number) {
            return "--seed must be an unsigned 64-bit number" + Got(value);
        }
        out.seed = *number;
        return std::nullopt;
    }
    handled = false;
    return std::nullopt;
}

std::optional<std::string> FinishWorkload(WorkloadOptions& out) {
    if (out.size) {
        const uint64_t ios = *out.size / out.bs;
        if (ios < 1 || ios > kMaxNumberIos || *out.size % out.bs != 0) {
            return "--size must be a non-zero multiple of --bs (" + std::to_string(out.bs) + ") of at most " +
                   std::to_string(kMaxNumberIos) + " requests, got " + std::to_string(*out.size);
        }
        out.number_ios = ios;
    }
    return std::nullopt;
}

std::optional<std::string> ParseRunOptions(const std::vector<std::string>& args, RunOptions& out) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        const size_t equals = name.find('=');
        if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
            inline_value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        if (name == "--help" || name == "-h") {
            out.help = true;
            return std::nullopt;
        }
        if (name.rfind("-", 0) != 0) {
            return "unexpected argument '" + name + "'; options start with --, see zetrosim run --help";
        }
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else if (!IsSwitch(name)) {
            if (i + 1 >= args.size()) {
                return name + " needs a value; see zetrosim run --help";
            }
            value = args[++i];
        }
        if (name == "--verify" && !inline_value) {
            value = "on";
        }
        if (name == "--full-duplex") {
            const auto on = inline_value ? ParseBool(value) : std::optional<bool>(true);
            if (!on) {
                return "--full-duplex takes no value, or on or off" + Got(value);
            }
            out.full_duplex = *on;
            continue;
        }
        bool handled = false;
        if (auto error = ParseWorkloadOption(name, value, out.workload, handled)) {
            return error;
        }
        if (handled) {
            continue;
        }
        if (name == "--mode") {
            if (value != "normal" && value != "dump") {
                return "--mode must be normal or dump" + Got(value);
            }
            out.dump_mode = value == "dump";
        } else if (name == "--dma") {
            if (value != "32" && value != "64") {
                return "--dma must be 32 or 64" + Got(value);
            }
            out.dma64 = value == "64";
        } else if (name == "--disks") {
            const auto number = ParseNumber(value);
            if (!number || *number < 1 || *number > kMaxDisks) {
                return "--disks must be between 1 and " + std::to_string(kMaxDisks) + Got(value);
            }
            out.disks = static_cast<unsigned>(*number);
        } else if (name == "--disk-size") {
            const auto size = ParseSize(value);
            if (!size || *size < kMaxBs || *size > kMaxDiskSize || *size % kBlockSize != 0) {
                return "--disk-size must be a multiple of 512 between 128k and 2t" + Got(value);
            }
            out.disk_size = *size;
        } else if (name == "--numjobs") {
            const auto number = ParseNumber(value);
            if (!number || *number < 1 || *number > kMaxJobs) {
                return "--numjobs must be between 1 and " + std::to_string(kMaxJobs) + Got(value);
            }
            out.numjobs = static_cast<unsigned>(*number);
        } else if (name == "--faults") {
            if (auto error = ParseFaults(value, out.faults)) {
                return error;
            }
        } else if (name == "--trace") {
            if (value.empty()) {
                return "--trace needs a file name, or - for standard output";
            }
            out.trace = value;
        } else if (name == "--json") {
            if (value.empty()) {
                return "--json needs a file name, or - for standard output";
            }
            out.json = value;
        } else {
            return "unknown option '" + name + "'; see zetrosim run --help";
        }
    }
    if (auto error = FinishWorkload(out.workload)) {
        return error;
    }
    if (out.full_duplex && out.numjobs > out.workload.iodepth) {
        return "--numjobs (" + std::to_string(out.numjobs) + ") must not exceed --iodepth (" +
               std::to_string(out.workload.iodepth) + ")";
    }
    if (out.workload.bs > out.disk_size) {
        return "--bs must not exceed --disk-size";
    }
    return std::nullopt;
}

}  // namespace zsim::cli
