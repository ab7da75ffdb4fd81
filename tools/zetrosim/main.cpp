// zetrosim: runs the driver on the simulated machine.
//
//   zetrosim [run] [options]   the driver's whole life and a workload, then a report
//   zetrosim trace [options]   discovery and start-up, with the driver's trace
//   zetrosim shell [FILE]      the machine driven by commands, one a line
//   zetrosim explore [options] seeded interleavings of full duplex
//
// Subcommands are dispatched from a table.

#include <cstdio>
#include <string>
#include <vector>

#include "tools/zetrosim/commands.h"

namespace {

const char kUsage[] =
    "usage: zetrosim [COMMAND] [options]\n"
    "\n"
    "Runs the miniport driver on a simulated machine: one adapter of the RAID\n"
    "controller model with virtual disks, a port driver, PCI configuration space\n"
    "and a virtual clock.\n"
    "\n"
    "commands:\n"
    "  run      the driver's whole life with a verified workload, then a report\n"
    "           (the default command)\n"
    "  trace    discovery and start-up only, printing the driver's trace\n"
    "  shell    drive the machine with commands typed or read from a file\n"
    "  explore  seeded, replayable interleavings of the start-I/O side and the\n"
    "           interrupt routine, with every request checked\n"
    "  help     print this text\n"
    "\n"
    "zetrosim COMMAND --help describes each command. Exit status: 0 when\n"
    "everything held, 1 when verification or a check failed, 2 for a usage error.\n";

struct Command {
    const char* name;
    int (*handler)(const std::vector<std::string>&);
};

int Help(const std::vector<std::string>&) {
    std::fputs(kUsage, stdout);
    return zsim::cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    const Command commands[] = {{"run", zsim::cli::RunCommand},
                                {"trace", zsim::cli::TraceCommand},
                                {"shell", zsim::cli::ShellCommand},
                                {"explore", zsim::cli::ExploreCommand},
                                {"help", Help}};
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        return Help({});
    }
    // Without a command (or with options alone) zetrosim runs the main scenario.
    if (args.empty() || args[0].rfind("-", 0) == 0) {
        return zsim::cli::RunCommand(args);
    }
    const std::string name = args[0];
    args.erase(args.begin());
    for (const Command& command : commands) {
        if (name == command.name) {
            return command.handler(args);
        }
    }
    return zsim::cli::UsageError("unknown command '" + name +
                                 "'; the commands are run, trace, shell, explore, help");
}
