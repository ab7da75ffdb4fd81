// The subcommands of zetrosim. Each takes the arguments after its name and
// returns the process's exit status.
#pragma once

#include <string>
#include <vector>

namespace zsim::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // verification or a check failed
constexpr int kExitUsage = 2;   // bad command line

int RunCommand(const std::vector<std::string>& args);
int TraceCommand(const std::vector<std::string>& args);
int ShellCommand(const std::vector<std::string>& args);
int ExploreCommand(const std::vector<std::string>& args);

// "zetrosim: <message>\n" on standard error; returns kExitUsage.
int UsageError(const std::string& message);

}  // namespace zsim::cli
