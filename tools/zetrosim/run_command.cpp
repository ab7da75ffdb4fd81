// `zetrosim run` and `zetrosim trace`.

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "tools/zetrosim/commands.h"
#include "tools/zetrosim/life.h"
#include "tools/zetrosim/report.h"

namespace zsim::cli {

namespace {

const char kRunUsage[] =
    "usage: zetrosim run [options]\n"
    "\n"
    "The driver's whole life on a simulated machine: DriverEntry, discovery,\n"
    "start-up, a bus scan, a verified workload, an event round trip (a disk is\n"
    "added and the controller reports the change), a pass-through identify, a\n"
    "stop and a restart, the workload again; then a report.\n"
    "\n"
    "workload (per phase):\n"
    "  --rw=PATTERN        read, write, randread, randwrite, randrw (default randrw)\n"
    "  --rwmixread=PCT     percentage of reads in randrw (default 50)\n"
    "  --bs=SIZE           request size, a multiple of 512 up to 128k (default 4k)\n"
    "  --iodepth=N         requests in flight, 1..256 (default 32)\n"
    "  --number-ios=N      requests per phase (default 20000)\n"
    "  --size=SIZE         bytes per phase instead of --number-ios\n"
    "  --verify[=on|off]   stamp every block written and check it on read (default on)\n"
    "  --seed=N            fixes every random choice of the run (default 1)\n"
    "machine:\n"
    "  --mode=normal|dump  the driver's mode (default normal)\n"
    "  --dma=32|64         offer 64-bit addressing or not (default 64)\n"
    "  --disks=N           virtual disks on targets 0..N-1, 1..63 (default 2)\n"
    "  --disk-size=SIZE    size of each disk, sparse in memory (default 1g)\n"
    "  --driver PATH       run the Windows image at PATH (zetro.sys) instead of the\n"
    "                      driver built into zetrosim\n"
    "  --full-duplex       interrupt routine on its own thread, several submitting\n"
    "                      threads (--numjobs, default 4); not deterministic\n"
    "  --faults=LIST       kind=rate,... per request; kinds: short, overrun,\n"
    "                      recovered, hold, drop (the disks), dup, garbage (the\n"
    "                      controller's outbound queue)\n"
    "output:\n"
    "  --trace=FILE|-      the driver's debug output as a kernel debugger shows it\n"
    "  --json=FILE|-       the report as JSON\n"
    "\n"
    "Sizes take the suffixes k, m, g, t (powers of 1024). Exit status: 0 when\n"
    "everything held, 1 when verification or a check failed, 2 for a usage error.\n";

const char kTraceUsage[] =
    "usage: zetrosim trace [--mode=normal|dump] [--dma=32|64] [--no-switch] [--driver PATH]\n"
    "\n"
    "Loads the driver, lets the port driver find and start one adapter, and\n"
    "prints the registrations and the driver's trace exactly as a kernel\n"
    "debugger shows it. --no-switch leaves out the upstream PCI Express switch,\n"
    "so discovery reads no link state.\n";

// A FILE for an output option: stdout for "-", else the file opened for writing.
struct Output {
    FILE* file = nullptr;
    bool owned = false;
    ~Output() {
        if (owned && file != nullptr) {
            std::fclose(file);
        }
    }
};

bool Open(const std::optional<std::string>& name, Output& out, const char* option) {
    if (!name) {
        return true;
    }
    if (*name == "-") {
        out.file = stdout;
        return true;
    }
    out.file = std::fopen(name->c_str(), "w");
    if (out.file == nullptr) {
        UsageError(std::string(option) + ": cannot write " + *name);
        return false;
    }
    out.owned = true;
    return true;
}

const char* Yes(BOOLEAN value) {
    return value ? "TRUE" : "FALSE";
}

void PrintRegistration(size_t index, const Registration& registration) {
    const HW_INITIALIZATION_DATA& data = registration.data;
    std::printf("registration %zu: vendor \"%s\" device \"%s\" status 0x%08" PRIx32 "\n", index + 1,
                registration.vendor_id.c_str(), registration.device_id.c_str(), registration.status);
    std::printf("  size %" PRIu32 ", interface type %d, access ranges %" PRIu32 "\n",
                data.HwInitializationDataSize, static_cast<int>(data.AdapterInterfaceType),
                data.NumberOfAccessRanges);
    std::printf("  device extension %" PRIu32 ", logical-unit extension %" PRIu32
                ", request extension %" PRIu32 "\n",
                data.DeviceExtensionSize, data.SpecificLuExtensionSize, data.SrbExtensionSize);
    std::printf("  map buffers %u, physical addresses %s, tagged queuing %s, auto request sense %s,\n",
                data.MapBuffers, Yes(data.NeedPhysicalAddresses), Yes(data.TaggedQueuing),
                Yes(data.AutoRequestSense));
    std::printf("  multiple requests per unit %s, receive event %s\n", Yes(data.MultipleRequestPerLu),
                Yes(data.ReceiveEvent));
    std::printf("  entry points: initialize %s, start-io %s, interrupt %s, find-adapter %s, reset-bus %s,\n",
                data.HwInitialize ? "set" : "none", data.HwStartIo ? "set" : "none",
                data.HwInterrupt ? "set" : "none", data.HwFindAdapter ? "set" : "none",
                data.HwResetBus ? "set" : "none");
    std::printf("    adapter-control %s, build-io %s, dma-started %s, adapter-state %s\n",
                data.HwAdapterControl ? "set" : "none", data.HwBuildIo ? "set" : "none",
                data.HwDmaStarted ? "set" : "none", data.HwAdapterState ? "set" : "none");
}

std::string Describe(const RunOptions& options) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "zetrosim run: %s mode, %d-bit DMA, %u disks of %" PRIu64 " MiB, %s %" PRIu32
                  " bytes at depth %u, %" PRIu64 " requests per phase, verify %s, seed %" PRIu64 "%s",
                  options.dump_mode ? "dump" : "normal", options.dma64 ? 64 : 32, options.disks,
                  options.disk_size >> 20, PatternName(options.workload.rw), options.workload.bs,
                  options.workload.iodepth, options.workload.number_ios,
                  options.workload.verify ? "on" : "off", options.workload.seed,
                  options.full_duplex ? ", full duplex" : "");
    return text;
}

}  // namespace

int UsageError(const std::string& message) {
    std::fprintf(stderr, "zetrosim: %s\n", message.c_str());
    return kExitUsage;
}

int RunCommand(const std::vector<std::string>& args) {
    RunOptions options;
    if (auto error = ParseRunOptions(args, options)) {
        return UsageError(*error);
    }
    if (options.help) {
        std::fputs(kRunUsage, stdout);
        return kExitOk;
    }
    Output trace;
    Output json;
    if (!Open(options.trace, trace, "--trace") || !Open(options.json, json, "--json")) {
        return kExitUsage;
    }
    // With the JSON on standard output, the text report stays out of its way.
    FILE* text = json.file == stdout ? stderr : stdout;
    std::fprintf(text, "%s\n\nlife:\n", Describe(options).c_str());
    const RunReport report = RunLife(options, text, trace.file);
    WriteTextReport(report, text);
    if (json.file != nullptr) {
        const std::string document = JsonReport(report);
        std::fwrite(document.data(), 1, document.size(), json.file);
    }
    return report.passed() ? kExitOk : kExitFailed;
}

int TraceCommand(const std::vector<std::string>& args) {
    MachineConfig config;
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(kTraceUsage, stdout);
            return kExitOk;
        }
        if (arg == "--mode=normal" || arg == "--mode=dump") {
            config.dump_mode = arg == "--mode=dump";
        } else if (arg == "--dma=32" || arg == "--dma=64") {
            config.dma64 = arg == "--dma=64";
        } else if (arg == "--no-switch") {
            config.upstream_switch = false;
        } else if (arg.rfind("--mode", 0) == 0) {
            return UsageError("--mode must be normal or dump, got " + arg);
        } else if (arg.rfind("--dma", 0) == 0) {
            return UsageError("--dma must be 32 or 64, got " + arg);
        } else {
            return UsageError("trace: unknown option '" + arg + "'; see zetrosim trace --help");
        }
    }
    SimMachine sim(config);
    std::vector<LifeStep> steps;
    const bool up = BringUp(sim, steps);
    const std::vector<Registration> registrations = sim.machine().port().registrations();
    for (size_t i = 0; i < registrations.size(); ++i) {
        PrintRegistration(i, registrations[i]);
    }
    for (const LifeStep& step : steps) {
        std::printf("%s: %s\n", step.name.c_str(), step.detail.c_str());
    }
    std::printf("trace:\n");
    const std::string text = sim.machine().trace().text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!text.empty() && text.back() != '\n') {
        std::printf("\n");
    }
    const bool clean = sim.machine().verifier().violations().empty();
    for (const Violation& violation : sim.machine().verifier().violations()) {
        std::printf("verifier: %s: %s\n", violation.rule.c_str(), violation.detail.c_str());
    }
    return up && clean ? kExitOk : kExitFailed;
}

}  // namespace zsim::cli
