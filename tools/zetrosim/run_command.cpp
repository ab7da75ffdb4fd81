// `zetrosim run` and `zetrosim trace`.

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "sim/format.h"

#include "tools/zetrosim/commands.h"
#include "tools/zetrosim/life.h"
#include "tools/zetrosim/report.h"

namespace zsim::cli {

namespace {

// Runs the simulated machine through one whole life and reports on it, or brings it up once and
// prints what the driver registered and traced. A run parses its options, opens all its outputs
// before the machine starts, and then hands them to RunLife as plain FILE pointers. The signal
// handler and the rest of the code meet only in two stored values: the handler records the signal
// and raises the stop flag, and the exit status is worked out from the recorded signal. Outputs
// are closed before that status is chosen, since a failed write outranks both an interruption and
// a passed run.
const char kRunIntro[] =
    "usage: zetrosim run [options]\n"
    "\n"
    "The driver's whole life on a simulated machine: DriverEntry, discovery,\n"
    "start-up, a bus scan, a verified workload, an event round trip (a disk is\n"
    "added and the controller reports the change), a pass-through identify, a\n"
    "stop and a restart, the workload again; then a report in the style of fio.\n"
    "\n"
    "options:\n";

// The statuses promised here are those RunCommand returns, so the two change together. 130 and 143
// are SIGINT (2) and SIGTERM (15) on top of a base of 128.
const char kRunOutro[] =
    "\n"
    "Sizes take the suffixes k, m, g, t (powers of 1024). Options take their value\n"
    "after '=' or as the next argument; a switch (--verify, --full-duplex) takes\n"
    "one only after '='. Exit status: 0 when everything held, 1 when verification\n"
    "or a check failed or an output could not be written, 2 for a usage error,\n"
    "130 when interrupted (SIGINT; 143 for SIGTERM): the report then covers what ran.\n";

const char kTraceIntro[] =
    "usage: zetrosim trace [options]\n"
    "\n"
    "Loads the driver, lets the port driver find and start one adapter, and\n"
    "prints the registrations and the driver's trace exactly as a kernel\n"
    "debugger shows it.\n"
    "\n"
    "options:\n";

// The last stop signal received, 0 for none. The stop flag says only that a stop was asked for;
// the exit status needs to know by which signal.
std::atomic<int> g_stop_signal{0};

// Runs in signal context, so it does no more than two stores; printing or allocating here could
// deadlock with the code it interrupted. The number goes in before the flag, so whoever sees the
// flag finds the signal already recorded.
void OnStopSignal(int signal) {
    g_stop_signal.store(signal);
    g_stop_requested.store(true);
}

const char* Yes(BOOLEAN value) {
    return value ? "TRUE" : "FALSE";
}

// The index counts from 0 and is printed from 1. Entry points show as set or none, because their
// addresses could differ from one run to the next.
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

// Picks the largest unit that divides the size evenly: 1536 MiB fails the GiB test and prints as
// 1536 MiB, while 2048 MiB prints as 2 GiB. Zero passes the first test and prints as 0 GiB.
std::string SizeName(uint64_t bytes) {
    if (bytes % (1ull << 30) == 0) {
        return Format("%" PRIu64 " GiB", bytes >> 30);
    }
    if (bytes % (1ull << 20) == 0) {
        return Format("%" PRIu64 " MiB", bytes >> 20);
    }
    return Format("%" PRIu64 " KiB", bytes >> 10);
}

std::string Describe(const RunOptions& options) {
    const WorkloadOptions& workload = options.workload;
    // The full-duplex clause is a temporary string whose c_str() is valid only until this
    // statement ends, so the two Format calls have to stay in one expression.
    return Format(
        "zetrosim run: %s mode, %d-bit DMA, %u %s of %s, %s %" PRIu32 " bytes at depth %u, %" PRIu64
        " requests per phase, verify %s, seed %" PRIu64
        "%s\n"
        "device: read %" PRIu64 " us, write %" PRIu64 " us, jitter %" PRIu64 " us, %" PRIu64
        " MB/s shared, %u commands in service",
        options.dump_mode ? "dump" : "normal", options.dma64 ? 64 : 32, options.disks,
        options.disks == 1 ? "disk" : "disks", SizeName(options.disk_size).c_str(), PatternName(workload.rw),
        workload.bs, workload.iodepth, workload.number_ios, workload.verify ? "on" : "off", workload.seed,
        options.full_duplex ? Format(", full duplex with %u jobs of that depth", options.numjobs).c_str()
                            : "",
        options.timing.read_us, options.timing.write_us, options.timing.jitter_us,
        options.timing.bandwidth_mbs, options.timing.queue);
}

}  // namespace

// Both values outlive the object, so they are cleared first: a stop left over from one shell
// workload would otherwise still be set for the next. Clearing them after the handlers went in
// could lose a signal that had just arrived.
StopOnSignals::StopOnSignals() {
    g_stop_signal.store(0);
    g_stop_requested.store(false);
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
}

// Restores the default action, not an earlier handler, so from here on Ctrl-C ends the process.
// The recorded signal stays, which lets ExitStatus answer after the object is gone.
StopOnSignals::~StopOnSignals() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

int StopOnSignals::ExitStatus() {
    const int signal = g_stop_signal.load();
    return kExitSignalBase + (signal != 0 ? signal : SIGINT);
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "zetrosim: %s\n", message.c_str());
    return kExitUsage;
}

// An option that was not given leaves its file untouched, and callers take a null file as not
// asked for. The name - borrows stdout without owning it, so several outputs can share it. On
// failure the message is already printed, and files opened before it are closed by ~Output.
bool OutputFiles::open(const RunOptions& options) {
    struct Named {
        const std::optional<std::string>* name;
        const char* option;
        Output* out;
    };
    const Named all[] = {{&options.trace, "--trace", &trace},
                         {&options.json, "--json", &json},
                         {&options.regs_log, "--regs-log", &regs_log},
                         {&options.io_log, "--io-log", &io_log}};
    for (const Named& named : all) {
        named.out->option = named.option;
        if (!*named.name) {
            continue;
        }
        named.out->name = **named.name;
        if (**named.name == "-") {
            named.out->file = stdout;
            continue;
        }
        named.out->file = std::fopen((*named.name)->c_str(), "w");
        if (named.out->file == nullptr) {
            UsageError(std::string(named.option) + ": cannot write " + **named.name + ": " +
                       std::strerror(errno));
            return false;
        }
        // Set only for a file that fopen returned; it is what permits fclose later, which must not
        // happen to stdout.
        named.out->owned = true;
    }
    return true;
}

bool OutputFiles::close() {
    bool ok = true;
    for (Output* out : {&trace, &json, &regs_log, &io_log}) {
        // close() stands left of && so that it runs for every output; the other way round, the
        // first failure would leave the rest open.
        ok = out->close() && ok;
    }
    return ok;
}

// Clears the pointer before it returns, so a second call answers true at once and the destructor
// finds nothing left to close.
bool Output::close() {
    if (file == nullptr) {
        return true;
    }
    // The stream's error flag is sticky: it catches a write that failed long before, even if this
    // last flush succeeds.
    bool ok = std::fflush(file) == 0 && !std::ferror(file);
    // Saved before fclose can change errno. If it is 0, the message falls back to EIO instead of
    // naming no error.
    const int error = errno;
    if (owned) {
        ok = std::fclose(file) == 0 && ok;
    }
    file = nullptr;
    if (!ok) {
        std::fprintf(stderr, "zetrosim: %s: cannot write %s: %s\n", option,
                     name == "-" ? "standard output" : name.c_str(), std::strerror(error != 0 ? error : EIO));
    }
    return ok;
}

// Serves the early exits, such as open() failing on a later file; it reports no error.
Output::~Output() {
    if (owned && file != nullptr) {
        std::fclose(file);
    }
}

// The results of the printf calls are not checked one by one, so this is where output lost to a
// full disk turns into a failure.
bool FinishStdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "zetrosim: cannot write standard output: %s\n",
                     std::strerror(errno != 0 ? errno : EIO));
        return false;
    }
    return true;
}

std::string RunUsage() {
    return std::string(kRunIntro) + OptionsHelp(kScopeRun) + "\nfault kinds (--faults):\n" +
           FaultKindsHelp("  ") + kRunOutro;
}

int RunCommand(const std::vector<std::string>& args) {
    RunOptions options;
    if (auto error = ParseOptions(args, kScopeRun, "run", options)) {
        return UsageError(*error);
    }
    if (options.help) {
        std::fputs(RunUsage().c_str(), stdout);
        return FinishStdout() ? kExitOk : kExitFailed;
    }
    OutputFiles files;
    if (!files.open(options)) {
        return kExitUsage;
    }
    // An optional, so that reset() can take the handlers off at a chosen point and not at the end
    // of the scope.
    std::optional<StopOnSignals> stop_on_signals;
    stop_on_signals.emplace();
    // With a log or the JSON on standard output, the text report stays out of its way.
    const bool stdout_taken =
        options.json == "-" || options.trace == "-" || options.regs_log == "-" || options.io_log == "-";
    FILE* text = stdout_taken ? stderr : stdout;
    std::fprintf(text, "%s\n\nlife:\n", Describe(options).c_str());
    if (files.io_log.file != nullptr) {
        // Written before RunLife gets the file, so that the header is the first line of the log.
        std::fputs(kIoLogHeader, files.io_log.file);
    }
    RunOutputs outputs;
    outputs.live = text;
    outputs.trace = files.trace.file;
    outputs.regs_log = files.regs_log.file;
    outputs.io_log = files.io_log.file;
    const RunReport report = RunLife(options, outputs);
    WriteTextReport(report, text);
    if (files.json.file != nullptr) {
        const std::string document = JsonReport(report);
        std::fwrite(document.data(), 1, document.size(), files.json.file);
    }
    // Off before the files are closed: should a flush block, Ctrl-C then ends the process instead
    // of setting a flag that is no longer read.
    stop_on_signals.reset();
    // A failed output says so in one line, naming it (the first that failed).
    const bool written = files.close() && FinishStdout();
    if (!written) {
        return kExitFailed;
    }
    // Comes ahead of the verdict, because the checks of an interrupted run cover only the part
    // that ran.
    if (report.interrupted) {
        return StopOnSignals::ExitStatus();
    }
    return report.passed() ? kExitOk : kExitFailed;
}

// Prints registrations and steps even when bring-up failed, since they show how far it got. The
// status is 0 only if bring-up succeeded, the verifier recorded no violation and stdout took all
// the output.
int TraceCommand(const std::vector<std::string>& args) {
    RunOptions options;
    if (auto error = ParseOptions(args, kScopeTrace, "trace", options)) {
        return UsageError(*error);
    }
    if (options.help) {
        std::fputs((std::string(kTraceIntro) + OptionsHelp(kScopeTrace)).c_str(), stdout);
        return FinishStdout() ? kExitOk : kExitFailed;
    }
    const MachineConfig config = MachineConfigOf(options);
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
    // Ends an unfinished last line so that the verifier's lines start on their own. The empty test
    // comes first because back() on an empty string is undefined.
    if (!text.empty() && text.back() != '\n') {
        std::printf("\n");
    }
    const bool clean = sim.machine().verifier().violations().empty();
    for (const Violation& violation : sim.machine().verifier().violations()) {
        std::printf("verifier: %s: %s\n", violation.rule.c_str(), violation.detail.c_str());
    }
    if (!FinishStdout()) {
        return kExitFailed;
    }
    return up && clean ? kExitOk : kExitFailed;
}

}  // namespace zsim::cli
