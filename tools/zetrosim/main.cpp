// zetrosim: runs the driver on the simulated machine.
//
//   zetrosim [run] [options]   the driver's whole life and a workload, then a report
//   zetrosim trace [options]   discovery and start-up, with the driver's trace
//   zetrosim shell [FILE]      the machine driven by commands, one a line
//   zetrosim explore [options] seeded interleavings of full duplex
//
// Commands are dispatched from kCommands: a new command is one row there.

#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "sim/disks/chunk_table.h"
#include "tools/zetrosim/commands.h"
#include "tools/zetrosim/driver_option.h"

namespace {

struct Command {
    const char* name;
    int (*handler)(const std::vector<std::string>& args);
    const char* summary;  // for the top-level help; the first line, then continuation lines
};

int Help(const std::vector<std::string>& args);

const Command kCommands[] = {
    {"run", zsim::cli::RunCommand,
     "the driver's whole life with a verified workload, then a report\n(the default command)"},
    {"trace", zsim::cli::TraceCommand, "discovery and start-up only, printing the driver's trace"},
    {"shell", zsim::cli::ShellCommand, "drive the machine with commands typed or read from a file"},
    {"explore", zsim::cli::ExploreCommand,
     "seeded, replayable interleavings of the start-I/O side and the\ninterrupt routine, with every request "
     "checked"},
    {"help", Help, "this text, or zetrosim help COMMAND for a command's"},
};

std::string CommandNames() {
    std::string names;
    for (const Command& command : kCommands) {
        names += (names.empty() ? "" : ", ") + std::string(command.name);
    }
    return names;
}

int Help(const std::vector<std::string>& args) {
    if (!args.empty()) {
        for (const Command& command : kCommands) {
            if (args[0] == command.name && command.handler != Help) {
                return command.handler({"--help"});
            }
        }
        return zsim::cli::UsageError("help: unknown command '" + args[0] + "'; the commands are " +
                                     CommandNames());
    }
    std::fputs(
        "usage: zetrosim [COMMAND] [options]\n"
        "\n"
        "Runs the miniport driver on a simulated machine: one adapter of the RAID\n"
        "controller model with virtual disks, a port driver, PCI configuration space\n"
        "and a virtual clock.\n"
        "\n"
        "commands:\n",
        stdout);
    for (const Command& command : kCommands) {
        std::string summary = command.summary;
        for (size_t at = summary.find('\n'); at != std::string::npos; at = summary.find('\n', at + 1)) {
            summary.replace(at, 1, "\n           ");
        }
        std::printf("  %-8s %s\n", command.name, summary.c_str());
    }
    std::fputs(
        "\n"
        "--driver PATH, with any command, runs the Windows image of the driver at\n"
        "PATH (zetro.sys) on the machine instead of the driver built into zetrosim.\n"
        "\n"
        "zetrosim COMMAND --help describes each command; zetrosim --version prints the\n"
        "version. Exit status: 0 when everything held, 1 when verification or a check\n"
        "failed (or an output could not be written), 2 for a usage error, 130 when\n"
        "interrupted (the report written so far is complete and valid).\n",
        stdout);
    return zsim::cli::kExitOk;
}

int Dispatch(std::vector<std::string> args) {
    if (auto error = zsim::cli::TakeDriverOption(args)) {
        return zsim::cli::UsageError(*error);
    }
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        return Help({});
    }
    if (!args.empty() && args[0] == "--version") {
        std::printf("zetrosim %s\n", zsim::cli::kVersion);
        return zsim::cli::kExitOk;
    }
    // Without a command (or with options alone) zetrosim runs the main scenario.
    if (args.empty() || args[0].rfind("-", 0) == 0) {
        return zsim::cli::RunCommand(args);
    }
    const std::string name = args[0];
    args.erase(args.begin());
    for (const Command& command : kCommands) {
        if (name == command.name) {
            return command.handler(args);
        }
    }
    return zsim::cli::UsageError("unknown command '" + name + "'; the commands are " + CommandNames());
}

// Room kept under a limited address space for what is not the disks'
// contents: the workload's record of every block written, logs, threads.
constexpr uint64_t kHeadroom = uint64_t{256} << 20;

int Run(int argc, char** argv) {
    zsim::DiskMemory::limit_to_address_space(kHeadroom);
    // A closed pipe is a failed write, reported as such with the run's
    // outputs completed, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return Dispatch(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::bad_alloc&) {
        // Anywhere else than a disk's contents (whose writes fail one by one
        // with their own sense): nothing sensible is left to do.
        std::fputs("zetrosim: out of host memory; give the run less to hold or the process more memory\n",
                   stderr);
        return zsim::cli::kExitFailed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    return Run(argc, argv);
}
