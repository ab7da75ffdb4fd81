// zetrosim: runs the driver on the simulated machine.
//
//   zetrosim [run] [--no-driver-object] [--trace]
//                                         load the driver and report what it registered
//   zetrosim --help                       usage
//
// Subcommands are dispatched from a table so that new ones slot in beside `run`.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/port_driver.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: zetrosim [command] [options]\n"
    "\n"
    "commands:\n"
    "  run      load the driver on a simulated machine and print its registrations\n"
    "           and its trace (the default command)\n"
    "  help     print this text\n"
    "\n"
    "options of run:\n"
    "  --no-driver-object   load as the crash-dump path does, without a driver object\n"
    "  --trace              echo the driver's trace to standard error as it is written\n"
    "  --help               print this text\n";

struct RunOptions {
    bool driver_object = true;
    bool echo_trace = false;
};

const char* Yes(BOOLEAN value) {
    return value ? "TRUE" : "FALSE";
}

void PrintRegistration(size_t index, const zsim::Registration& registration) {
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

int Run(const RunOptions& options) {
    static char driver_object[16];
    static char registry_path[16];
    zsim::Machine machine;
    zsim::MachineScope scope(machine);
    if (options.echo_trace) {
        machine.trace().set_echo(stderr);
    }

    const NTSTATUS status = machine.port().load_driver(options.driver_object ? driver_object : nullptr,
                                                       options.driver_object ? registry_path : nullptr);
    std::printf("DriverEntry returned 0x%08" PRIx32 "\n", static_cast<uint32_t>(status));
    const std::vector<zsim::Registration> registrations = machine.port().registrations();
    for (size_t i = 0; i < registrations.size(); ++i) {
        PrintRegistration(i, registrations[i]);
    }
    std::printf("trace:\n");
    const std::string text = machine.trace().text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
}

int RunCommand(const std::vector<std::string>& args) {
    RunOptions options;
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (arg == "--no-driver-object") {
            options.driver_object = false;
            continue;
        }
        if (arg == "--trace") {
            options.echo_trace = true;
            continue;
        }
        std::fprintf(stderr, "zetrosim run: unknown option '%s'\n%s", arg.c_str(), kUsage);
        return kExitUsage;
    }
    return Run(options);
}

int HelpCommand(const std::vector<std::string>&) {
    std::fputs(kUsage, stdout);
    return kExitOk;
}

struct Command {
    const char* name;
    std::function<int(const std::vector<std::string>&)> handler;
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Command> commands = {{"run", RunCommand}, {"help", HelpCommand}};
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string name = "run";
    if (!args.empty() && args[0] == "--help") {
        return HelpCommand({});
    }
    if (!args.empty() && args[0].rfind("-", 0) != 0) {
        name = args[0];
        args.erase(args.begin());
    }
    for (const Command& command : commands) {
        if (name == command.name) {
            return command.handler(args);
        }
    }
    std::fprintf(stderr, "zetrosim: unknown command '%s'\n%s", name.c_str(), kUsage);
    return kExitUsage;
}
