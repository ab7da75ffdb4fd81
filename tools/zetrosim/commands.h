// The subcommands of zetrosim. Each takes the arguments after its name and
// returns the process's exit status.
#pragma once

#include <string>
#include <vector>

namespace zsim::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;         // verification or a check failed
constexpr int kExitUsage = 2;          // bad command line
constexpr int kExitSignalBase = 128;   // + the signal that stopped the work (StopOnSignals)
constexpr int kExitInterrupted = 130;  // SIGINT: a partial report was written

constexpr char kVersion[] = "0.2.0";

int RunCommand(const std::vector<std::string>& args);
int TraceCommand(const std::vector<std::string>& args);
int ShellCommand(const std::vector<std::string>& args);
int ExploreCommand(const std::vector<std::string>& args);

// While one lives, SIGINT and SIGTERM do not end the process: they set
// g_stop_requested (workload.h), which the work in progress polls to stop
// early with a partial report; their default actions are back after it.
class StopOnSignals {
public:
    StopOnSignals();
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;
    // 128 + the number of the signal that stopped the work, as a shell
    // reports a process the signal ended: 130 for SIGINT, 143 for SIGTERM.
    static int ExitStatus();
};

// "zetrosim: <message>\n" on standard error; returns kExitUsage.
int UsageError(const std::string& message);

// A FILE for an output option: stdout for "-", else the file opened for
// writing. close() flushes it and says, on standard error, when any write
// failed.
struct Output {
    FILE* file = nullptr;
    bool owned = false;
    const char* option = "";
    std::string name;
    bool close();
    ~Output();
};

struct RunOptions;

// The output options of a run.
struct OutputFiles {
    Output trace;
    Output json;
    Output regs_log;
    Output io_log;
    bool open(const RunOptions& options);  // false after a one-line message
    bool close();                          // false when a write failed
};

// Flushes standard output; false (after a message) when a write failed.
bool FinishStdout();

}  // namespace zsim::cli
