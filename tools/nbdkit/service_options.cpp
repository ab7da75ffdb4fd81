/*
 * Turns key=value pairs into a ServiceOptions, returning a message on failure and nullopt on
 * success. ApplyParameter finds the key's row in kParameters and lets it check and store the
 * value; rows shared with zetrosim go through Shared. FinishOptions must run after the last pair,
 * because its checks compare values that may arrive in any order. The help and the unknown-key
 * message are built from the same rows.
 */
#include "tools/nbdkit/service_options.h"

#include <cstdlib>
#include <sstream>

namespace zsim::nbd {

namespace {

// A null help means the text comes from cli::KeyValueHelp. Since apply is a plain function
// pointer, a row's lambda cannot capture anything.
struct Parameter {
    const char* key;
    const char* help;
    std::optional<std::string> (*apply)(const std::string& value, ServiceOptions& out);
};

// A parameter zetrosim's commands have too: parsed and checked by the row
// of its one table of options, then taken from what the row set.
std::optional<std::string> Shared(const std::string& key, const std::string& value, ServiceOptions& out) {
    // A scratch set: only the field belonging to this key is copied out, so the defaults of the
    // others cannot overwrite what earlier parameters set.
    cli::RunOptions run;
    run.faults = out.faults;  // faults= given twice is one list: each kind once
    if (auto error = cli::ApplyKeyValue(key, value, cli::kScopePlugin, run)) {
        return error;
    }
    if (key == "mode") {
        out.dump_mode = run.dump_mode;
    } else if (key == "dma") {
        out.dma64 = run.dma64;
    } else if (key == "faults") {
        out.faults = run.faults;
    } else {
        // Takes whatever key is left, which is seed for the present rows; another shared row needs
        // its own branch above.
        out.seed = run.workload.seed;
    }
    return std::nullopt;
}

// Both limits are inclusive. Text that is no number and a number out of range give the same
// nullopt, so callers word one message for both.
std::optional<uint64_t> Bounded(const std::string& value, uint64_t min, uint64_t max) {
    const std::optional<uint64_t> number = cli::ParseNumber(value);
    if (!number || *number < min || *number > max) {
        return std::nullopt;
    }
    return number;
}

// Row order is also the order of the help and of the unknown-key message. ParameterHelp is called
// while the plugin's globals are being initialized, so the rows must stay constants that need no
// code run at startup.
const Parameter kParameters[] = {
    {"file", "file=IMAGE       a raw disk image served through the driver (repeatable: targets 0, 1, ...)",
     [](const std::string& value, ServiceOptions& out) -> std::optional<std::string> {
         if (value.empty()) {
             return "file needs the path of a raw image";
         }
         out.files.push_back(value);
         return std::nullopt;
     }},
    {"disks", "disks=N          disks in memory after the images, 0..63 (default 1 without file=, else 0)",
     [](const std::string& value, ServiceOptions& out) -> std::optional<std::string> {
         const std::optional<uint64_t> number = Bounded(value, 0, kMaxServedDisks);
         if (!number) {
             return "disks must be a number between 0 and 63, got '" + value + "'";
         }
         // Zero is stored as a given value, unlike no disks= at all: without file=, disks=0 leaves
         // nothing to serve and FinishOptions refuses it, while leaving it out gives one disk.
         out.disks = static_cast<unsigned>(*number);
         return std::nullopt;
     }},
    {"size",
     "size=SIZE[,SIZE]  size of each disk in memory, or of each in turn; sparse (default 1g; suffixes k, m, "
     "g, t)",
     [](const std::string& value, ServiceOptions& out) -> std::optional<std::string> {
         // Collected apart from out, so a bad item late in the list leaves the earlier settings
         // untouched.
         std::vector<uint64_t> sizes;
         std::stringstream stream(value);
         std::string item;
         while (std::getline(stream, item, ',')) {
             const std::optional<uint64_t> size = cli::ParseSize(item);
             if (!size || *size == 0 || *size % cli::kBlockSize != 0 || *size > cli::kMaxDiskSize) {
                 return "size must be a non-zero multiple of 512 up to 2t, got '" + item + "'";
             }
             sizes.push_back(*size);
         }
         // An empty value yields no items and ends here.
         if (sizes.empty()) {
             return "size needs a size such as 64m, or a list such as 64m,1g";
         }
         // One size applies to each disk in memory and says nothing about their number; a list
         // such as 64m,1g also makes the number two when disks= is absent. Clearing the list lets
         // a later single size replace an earlier list.
         if (sizes.size() == 1) {
             out.disk_size = sizes[0];
             out.disk_sizes.clear();
         } else {
             out.disk_sizes = sizes;
         }
         return std::nullopt;
     }},
    // The parameters zetrosim's commands have too, parsed, checked and
    // described by its one table of options.
    {"mode", nullptr,
     [](const std::string& value, ServiceOptions& out) { return Shared("mode", value, out); }},
    {"dma", nullptr, [](const std::string& value, ServiceOptions& out) { return Shared("dma", value, out); }},
    {"faults", nullptr,
     [](const std::string& value, ServiceOptions& out) { return Shared("faults", value, out); }},
    {"seed", nullptr,
     [](const std::string& value, ServiceOptions& out) { return Shared("seed", value, out); }},
    {"trace", "trace=FILE|-     the driver's debug output as a kernel debugger shows it",
     [](const std::string& value, ServiceOptions& out) -> std::optional<std::string> {
         if (value.empty()) {
             return "trace needs a file name or -";
         }
         out.trace = value;
         return std::nullopt;
     }},
    {"report", "report=FILE      where the report goes at unload (default standard error)",
     [](const std::string& value, ServiceOptions& out) -> std::optional<std::string> {
         if (value.empty()) {
             return "report needs a file name";
         }
         out.report = value;
         return std::nullopt;
     }},
    {"export", "export=N         the target an empty export name serves (default 0)",
     [](const std::string& value, ServiceOptions& out) -> std::optional<std::string> {
         // Only the fixed range is checked here, as the disks may be given later; FinishOptions
         // compares the target with the real count.
         const std::optional<uint64_t> number = Bounded(value, 0, kMaxServedDisks - 1);
         if (!number) {
             return "export must be a target number between 0 and 62, got '" + value + "'";
         }
         out.default_export = static_cast<unsigned>(*number);
         return std::nullopt;
     }},
};

std::string BuildHelp() {
    std::string text;
    for (const Parameter& parameter : kParameters) {
        text += text.empty() ? "" : "\n";
        text += parameter.help != nullptr ? std::string(parameter.help)
                                          : cli::KeyValueHelp(parameter.key, cli::kScopePlugin);
    }
    // The text must not be empty, since pop_back on an empty string is undefined.
    std::string kinds = cli::FaultKindsHelp("  ");
    kinds.pop_back();  // nbdkit ends the help itself
    return text + "\nfault kinds (faults=):\n" + kinds;
}

}  // namespace

std::optional<std::string> ApplyParameter(const std::string& key, const std::string& value,
                                          ServiceOptions& out) {
    for (const Parameter& parameter : kParameters) {
        if (key == parameter.key) {
            return parameter.apply(value, out);
        }
    }
    std::string keys;
    for (const Parameter& parameter : kParameters) {
        keys += keys.empty() ? "" : ", ";
        keys += parameter.key;
    }
    return "unknown parameter '" + key + "'; the parameters are " + keys;
}

std::optional<std::string> FinishOptions(ServiceOptions& out) {
    // Must come first: the message for export below subtracts one from this unsigned total, which
    // would wrap at zero.
    if (out.total_disks() == 0) {
        return "no disk to serve: give file=IMAGE or disks=N";
    }
    // Images are not limited as they are added, so the sum is checked here: 60 images with disks=4
    // make 64 and are refused.
    if (out.total_disks() > kMaxServedDisks) {
        return "at most 63 disks, got " + std::to_string(out.total_disks());
    }
    // Without disks= the count is taken from the list and cannot differ. With size=64m,1g and
    // disks=3 it is 3 against 2, an error.
    if (!out.disk_sizes.empty() && out.memory_disks() != out.disk_sizes.size()) {
        return "size names " + std::to_string(out.disk_sizes.size()) +
               " disks but disks=" + std::to_string(out.memory_disks());
    }
    if (out.default_export >= out.total_disks()) {
        return "export=" + std::to_string(out.default_export) + " names no disk; the targets are 0.." +
               std::to_string(out.total_disks() - 1);
    }
    return std::nullopt;
}

const char* ParameterHelp() {
    // Built on the first call and kept for the life of the process, because the plugin stores the
    // returned pointer.
    static const std::string text = BuildHelp();
    return text.c_str();
}

}  // namespace zsim::nbd
