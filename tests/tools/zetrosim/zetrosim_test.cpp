// zetrosim from the outside: the built binary run as a child process, its
// exit status, standard output and standard error checked.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A zetrosim run of the tests: its files are `base` with .in, .out, .err.
struct Child {
    pid_t pid;
    std::string base;
};

// Starts zetrosim with `args` and `input` on standard input, its address
// space limited to `address_space` bytes when that is not 0.
Child StartZetrosim(const std::string& name, const std::vector<std::string>& args, const std::string& input,
                    rlim_t address_space) {
    static int counter = 0;
    const std::string base = std::string(ZETROSIM_TEST_DIR) + "/" + name + std::to_string(getpid()) + "_" +
                             std::to_string(counter++);
    std::ofstream(base + ".in") << input;
    const pid_t child = fork();
    if (child == 0) {
        if (address_space != 0) {
            const rlimit limit{address_space, address_space};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::freopen((base + ".in").c_str(), "r", stdin);
        std::freopen((base + ".out").c_str(), "w", stdout);
        std::freopen((base + ".err").c_str(), "w", stderr);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(ZETROSIM_PATH));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(ZETROSIM_PATH, argv.data());
        _exit(127);
    }
    return {child, base};
}

// Waits for the run and takes its outputs; a run killed by a signal has
// status `killed`, or minus the signal's number when `killed` is 0.
Outcome Finish(const Child& child, int killed) {
    int wstatus = 0;
    waitpid(child.pid, &wstatus, 0);
    Outcome outcome;
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : (killed != 0 ? killed : -WTERMSIG(wstatus));
    outcome.out = ReadAll(child.base + ".out");
    outcome.err = ReadAll(child.base + ".err");
    for (const char* suffix : {".in", ".out", ".err"}) {
        std::remove((child.base + suffix).c_str());
    }
    return outcome;
}

// Runs zetrosim with `args` (and `input` on standard input), its address
// space limited to `address_space` bytes when that is not 0.
Outcome Zetrosim(const std::vector<std::string>& args, const std::string& input = "",
                 rlim_t address_space = 0) {
    return Finish(StartZetrosim("run", args, input, address_space), -1);
}

// Waits until `pid` catches `signal` (/proc shows its handler installed);
// false when the process ended first.
bool WaitUntilCaught(pid_t pid, int signal) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    for (;;) {
        std::ifstream status(path);
        std::string line;
        bool found = false;
        while (std::getline(status, line)) {
            if (line.rfind("SigCgt:", 0) == 0) {
                found = true;
                if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0) {
                    return true;
                }
            }
            if (line.rfind("State:", 0) == 0 && line.find("zombie") != std::string::npos) {
                return false;
            }
        }
        if (!found) {
            return false;
        }
        std::this_thread::yield();
    }
}

// Runs zetrosim with `args` and `input`, and sends it `signal` as soon as it
// catches it (for the shell: once a workload runs).
Outcome ZetrosimSignalled(const std::vector<std::string>& args, const std::string& input, int signal) {
    const Child child = StartZetrosim("signalled", args, input, 0);
    if (WaitUntilCaught(child.pid, signal)) {
        kill(child.pid, signal);
    }
    return Finish(child, 0);
}

// The number after "key": in a JSON text, at its `nth` occurrence.
std::string JsonField(const std::string& json, const std::string& key, size_t nth = 0) {
    const std::regex pattern("\"" + key + "\": (\"[^\"]*\"|[-0-9.e+]+|true|false|null)");
    auto it = std::sregex_iterator(json.begin(), json.end(), pattern);
    for (size_t i = 0; i < nth && it != std::sregex_iterator(); ++i) {
        ++it;
    }
    return it == std::sregex_iterator() ? "<absent>" : (*it)[1].str();
}

// The simulated-time parts of a JSON report: every latency object and phase length.
std::vector<std::string> SimulatedFigures(const std::string& json) {
    std::vector<std::string> figures;
    const std::regex pattern("\"(lat_ns|sim_ns|sim_iops)\": (\\{[^}]*\\}|[0-9.e+]+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), pattern); it != std::sregex_iterator();
         ++it) {
        figures.push_back((*it)[0].str());
    }
    return figures;
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const UsageCase& usage, std::ostream* out) {
    *out << usage.name;
}

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, ExitTwoWithOneLineMessage) {
    const Outcome outcome = Zetrosim(GetParam().args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, std::string(GetParam().message) + "\n");
    EXPECT_EQ(outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, UsageErrors,
    ::testing::Values(
        UsageCase{"BsNotMultiple",
                  {"run", "--bs", "1000"},
                  "zetrosim: --bs must be a multiple of 512 between 512 and 131072, got 1000"},
        UsageCase{"BsTooLarge",
                  {"run", "--bs=256k"},
                  "zetrosim: --bs must be a multiple of 512 between 512 and 131072, got 256k"},
        UsageCase{"Rw",
                  {"run", "--rw=randtrim"},
                  "zetrosim: --rw must be one of read, write, randread, randwrite, randrw, got randtrim"},
        UsageCase{"IodepthZero", {"--iodepth", "0"}, "zetrosim: --iodepth must be between 1 and 256, got 0"},
        UsageCase{"Dma", {"run", "--dma", "48"}, "zetrosim: --dma must be 32 or 64, got 48"},
        UsageCase{"Mode", {"run", "--mode=crash"}, "zetrosim: --mode must be normal or dump, got crash"},
        UsageCase{"Disks", {"run", "--disks=64"}, "zetrosim: --disks must be between 1 and 63, got 64"},
        UsageCase{
            "FaultKind",
            {"run", "--faults", "short=0.01,melt=0.1"},
            "zetrosim: --faults: unknown fault 'melt'; the kinds are short, overrun, recovered, hold, drop, "
            "dup, garbage, delay"},
        UsageCase{"FaultRate",
                  {"run", "--faults=dup=2"},
                  "zetrosim: --faults: the rate of dup must be a number between 0 and 1, got 2"},
        UsageCase{
            "SizeNotMultiple",
            {"run", "--bs=4k", "--size=6k"},
            "zetrosim: --size must be a non-zero multiple of --bs (4096) of at most 100000000 requests, got "
            "6144"},
        UsageCase{
            "MissingValue", {"run", "--seed"}, "zetrosim: --seed needs a value; see zetrosim run --help"},
        UsageCase{"UnknownOption",
                  {"run", "--ioengine=libaio"},
                  "zetrosim: unknown option '--ioengine'; see zetrosim run --help"},
        UsageCase{"UnknownCommand",
                  {"format"},
                  "zetrosim: unknown command 'format'; the commands are run, trace, shell, explore, help"},
        UsageCase{"TraceOption", {"trace", "--dma=16"}, "zetrosim: --dma must be 32 or 64, got 16"},
        UsageCase{"UnknownIsNotMissingValue",
                  {"run", "--bogus"},
                  "zetrosim: unknown option '--bogus'; see zetrosim run --help"},
        // A directory used to run nothing and pass.
        UsageCase{"ShellOnADirectory", {"shell", "/"}, "zetrosim: shell: cannot read /: it is a directory"},
        // The seeds run takes, explore takes: every 64-bit number.
        UsageCase{"ExploreSeedsPastTheLast",
                  {"explore", "--seed=18446744073709551615", "--seeds=2"},
                  "zetrosim: --seed 18446744073709551615 with --seeds 2 runs past the last seed, "
                  "18446744073709551615"},
        UsageCase{"UnknownShellOptionPointsToShellHelp",
                  {"shell", "--bogus"},
                  "zetrosim: unknown option '--bogus'; see zetrosim shell --help"},
        UsageCase{
            "SwitchValueAfterASpace",
            {"run", "--verify", "off"},
            "zetrosim: unexpected argument 'off'; --verify takes its value after '=', as in --verify=off"},
        UsageCase{"FaultKindTwice",
                  {"run", "--faults=short=0.1", "--faults", "dup=0.1,short=0.2"},
                  "zetrosim: --faults: short is given twice; give each kind once"},
        UsageCase{"NumjobsWithoutFullDuplex",
                  {"run", "--numjobs=2"},
                  "zetrosim: --numjobs has no effect without --full-duplex"},
        UsageCase{"RwmixreadWithoutRandrw",
                  {"run", "--rw=read", "--rwmixread=30"},
                  "zetrosim: --rwmixread has no effect with --rw=read; it applies to randrw"},
        UsageCase{"TwoOutputsOnStandardOutput",
                  {"run", "--json", "-", "--trace", "-"},
                  "zetrosim: only one of --trace, --json, --regs-log and --io-log can write to standard "
                  "output (-); "
                  "give the others a file"},
        // These used to spin at 100 % CPU: no free range was left to draw.
        UsageCase{
            "DepthAboveWhatTheDisksHold",
            {"run", "--disks", "1", "--disk-size", "1m", "--bs", "128k", "--iodepth", "9", "--number-ios",
             "50"},
            "zetrosim: --iodepth 9 cannot be kept in flight: 1 disk of 1 MiB holds 8 requests of --bs 131072 "
            "that do not overlap; lower --iodepth or --bs, or raise --disks or --disk-size"},
        UsageCase{"DepthAboveWhatASmallDiskHolds",
                  {"run", "--disks", "1", "--disk-size", "128k", "--bs", "4k", "--iodepth", "33"},
                  "zetrosim: --iodepth 33 cannot be kept in flight: 1 disk of 128 KiB holds 32 requests of "
                  "--bs 4096 "
                  "that do not overlap; lower --iodepth or --bs, or raise --disks or --disk-size"},
        // Clashes that used to be settled silently, the last one winning.
        UsageCase{"TwoOutputsInOneFile",
                  {"run", "--json", "r.json", "--io-log=./r.json"},
                  "zetrosim: --json and --io-log both write ./r.json; give each its own file"},
        UsageCase{"NumberIosAndSize",
                  {"run", "--number-ios", "10", "--size", "64m"},
                  "zetrosim: --number-ios and --size both say how much a phase does; give one of them"},
        UsageCase{"VaryAndWhatItDraws",
                  {"explore", "--vary", "--submitters", "4"},
                  "zetrosim: --vary draws --submitters for each seed itself; give one or the other"},
        UsageCase{"DriverTwice",
                  {"--driver=a.sys", "explore", "--driver", "b.sys"},
                  "zetrosim: --driver is given twice; give one driver image"},
        // The transfers of a full queue outlast the request timeout: every
        // such run used to fail with bus resets blamed on the driver.
        UsageCase{
            "QueueOutlastsTheRequestTimeout",
            {"run", "--bandwidth", "1", "--bs", "128k", "--iodepth", "256", "--number-ios", "1000"},
            "zetrosim: --iodepth 256 of --bs 131072 at --bandwidth 1 MB/s queues 33.6 s of transfers, as "
            "long as the request timeout or longer (--timeout 10 s): lower --iodepth or --bs, or raise "
            "--bandwidth or --timeout"},
        UsageCase{"Timeout", {"run", "--timeout=0"}, "zetrosim: --timeout must be between 1 and 3600, got 0"},
        UsageCase{
            "JobsOfDepthAboveTheLimit",
            {"run", "--full-duplex", "--numjobs=16", "--iodepth=32"},
            "zetrosim: --numjobs 16 of --iodepth 32 keep 512 requests in flight, more than 256; --iodepth is "
            "per job"},
        // At rate 1 the interrupt thread never rests: every seed used to end
        // as a "livelock", blamed on the driver.
        UsageCase{"ExploreGarbageAtEveryStep",
                  {"explore", "--faults", "garbage=1"},
                  "zetrosim: --faults: the rate of garbage must be below 1 in explore: at 1 the hostile "
                  "controller posts a value at every step and the interrupt routine never rests, got '1'"},
        // One grammar of faults: explore takes every kind run takes, and
        // refuses what run refuses.
        UsageCase{"ExploreFaultKindTwice",
                  {"explore", "--faults=short=0.1,short=0.2"},
                  "zetrosim: --faults: short is given twice; give each kind once"},
        UsageCase{
            "ExploreFaultKind",
            {"explore", "--faults=melt=0.1"},
            "zetrosim: --faults: unknown fault 'melt'; the kinds are short, overrun, recovered, hold, drop, "
            "dup, garbage, delay"},
        UsageCase{
            "HelpOfAnUnknownCommand",
            {"help", "format"},
            "zetrosim: help: unknown command 'format'; the commands are run, trace, shell, explore, help"}),
    [](const ::testing::TestParamInfo<UsageCase>& param_info) { return std::string(param_info.param.name); });

TEST(Help, EveryCommandAnswersHelp) {
    for (const char* command : {"run", "trace", "shell"}) {
        const Outcome outcome = Zetrosim({command, "--help"});
        EXPECT_EQ(outcome.status, 0) << command;
        EXPECT_NE(outcome.out.find(std::string("usage: zetrosim ") + command), std::string::npos) << command;
    }
    const Outcome top = Zetrosim({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("usage: zetrosim [COMMAND] [options]"), std::string::npos);
    const Outcome help_run = Zetrosim({"help", "run"});
    EXPECT_EQ(help_run.status, 0);
    EXPECT_EQ(help_run.out.rfind("usage: zetrosim run [options]\n", 0), 0u) << help_run.out;
    // Every option with its default, from the one table.
    EXPECT_NE(help_run.out.find("  --bandwidth=MB/S"), std::string::npos) << help_run.out;
    EXPECT_NE(help_run.out.find("(default 2000)"), std::string::npos) << help_run.out;
    const Outcome version = Zetrosim({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("zetrosim [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
}

TEST(Output, AWriteErrorFailsTheRun) {
    const Outcome json = Zetrosim({"run", "--number-ios=50", "--json=/dev/full"});
    EXPECT_EQ(json.status, 1);
    EXPECT_NE(json.err.find("zetrosim: --json: cannot write /dev/full: No space left on device\n"),
              std::string::npos)
        << json.err;
    // explore's summary on a full disk used to be lost with status 0.
    const std::string explore = std::string(ZETROSIM_PATH) + " explore --seeds=2 >/dev/full 2>/dev/null";
    const int status = std::system(explore.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// A reader that goes away (head -1) is a failed write: one line naming the
// output, status 1, and the files complete; it used to be death by SIGPIPE
// with an empty JSON file.
TEST(Output, AClosedPipeIsAFailedWriteAndTheFilesAreComplete) {
    const std::string json_path = std::string(ZETROSIM_TEST_DIR) + "/piped.json";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"run", "--number-ios=300", "--json=" + json_path},
         "zetrosim: cannot write standard output: Broken pipe\n"},
        {{"run", "--number-ios=300", "--io-log=-", "--json=" + json_path},
         "zetrosim: --io-log: cannot write standard output: Broken pipe\n"},
    };
    for (const Case& c : cases) {
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        close(pipe_fds[0]);  // nobody reads
        const std::string err_path = json_path + ".err";
        const pid_t child = fork();
        if (child == 0) {
            dup2(pipe_fds[1], STDOUT_FILENO);
            std::freopen(err_path.c_str(), "w", stderr);
            std::vector<char*> argv{const_cast<char*>(ZETROSIM_PATH)};
            for (const std::string& arg : c.args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            execv(ZETROSIM_PATH, argv.data());
            _exit(127);
        }
        close(pipe_fds[1]);
        int wstatus = 0;
        waitpid(child, &wstatus, 0);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1) << wstatus;
        const std::string err = ReadAll(err_path);
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), std::strlen(c.message))), c.message) << err;
        EXPECT_EQ(err.find("cannot write"), err.rfind("cannot write")) << "one line: " << err;
        const std::string json = ReadAll(json_path);
        EXPECT_EQ(JsonField(json, "result"), "\"pass\"") << json;
        EXPECT_EQ(json.substr(json.size() - 2), "}\n");
        std::remove(json_path.c_str());
        std::remove(err_path.c_str());
    }
}

// SIGTERM (a timeout, a service manager) is taken as SIGINT is, as fio takes
// it: it used to end the run at once with an empty JSON file.
TEST(Output, InterruptWritesAPartialReportAndValidJson) {
    struct Case {
        int signal;
        int status;
    };
    for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
        const std::string json_path = std::string(ZETROSIM_TEST_DIR) + "/interrupted.json";
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        const pid_t child = fork();
        if (child == 0) {
            dup2(pipe_fds[1], STDOUT_FILENO);
            close(pipe_fds[0]);
            const std::string json = "--json=" + json_path;
            execl(ZETROSIM_PATH, ZETROSIM_PATH, "run", "--number-ios=50000000", json.c_str(), nullptr);
            _exit(127);
        }
        close(pipe_fds[1]);
        // The workload starts right after the scan's last line.
        std::string out;
        char buffer[4096];
        bool sent = false;
        for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) {
            out.append(buffer, static_cast<size_t>(got));
            if (!sent && out.find("scan target 2") != std::string::npos) {
                kill(child, c.signal);
                sent = true;
            }
        }
        close(pipe_fds[0]);
        int wstatus = 0;
        waitpid(child, &wstatus, 0);
        ASSERT_TRUE(sent) << out;
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == c.status) << wstatus;
        EXPECT_NE(out.find("(interrupted)"), std::string::npos) << out;
        EXPECT_NE(out.find("result: FAIL\n  interrupted: the run stopped early, its figures are partial\n"),
                  std::string::npos)
            << out;
        const std::string json = ReadAll(json_path);
        EXPECT_EQ(JsonField(json, "interrupted"), "true");
        EXPECT_EQ(JsonField(json, "result"), "\"fail\"");
        EXPECT_EQ(json.substr(json.size() - 2), "}\n");
        std::remove(json_path.c_str());
    }
}

// Ctrl-C stops the work in progress, never the process unseen: the shell's
// workload gives the prompt back, explore sums up the seeds it finished.
TEST(Output, InterruptStopsTheShellsWorkloadAndSumsUpExplore) {
    const Outcome shell = ZetrosimSignalled({"shell"}, "workload --number-ios=100000000\nstate\n", SIGINT);
    EXPECT_EQ(shell.status, 0) << shell.out << shell.err;
    EXPECT_TRUE(std::regex_search(shell.out, std::regex("workload 1: [0-9]+ of 100000000 requests completed "
                                                        "\\(interrupted\\)")))
        << shell.out;
    EXPECT_NE(shell.out.find("> state\n"), std::string::npos) << "the next command runs: " << shell.out;
    const Outcome explore = ZetrosimSignalled({"explore", "--seeds=100000000"}, "", SIGINT);
    EXPECT_EQ(explore.status, 130) << explore.out << explore.err;
    EXPECT_TRUE(std::regex_search(explore.out, std::regex("^explored [0-9]+ seeds? from 1 \\(interrupted, of "
                                                          "100000000\\): ")))
        << explore.out;
    EXPECT_NE(explore.out.find("result: FAIL\n  interrupted: "), std::string::npos) << explore.out;
}

TEST(Trace, OptionsTakeTheirValueAfterASpace) {
    const Outcome outcome = Zetrosim({"trace", "--mode", "dump", "--dma", "32"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("->ZetroHwInitialize Leave...\n"), std::string::npos);
}

TEST(Run, DefaultLifeVerifiesAndShowsEveryStep) {
    const Outcome outcome = Zetrosim({"run", "--number-ios=600"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const std::string& out = outcome.out;
    for (const char* expected :
         {"ZetroFindAdapter           SP_RETURN_FOUND: normal mode, 512 reply frames, 64-bit elements, link "
          "state "
          "0x10830040\n",
          "scan target 0              REPORT LUNS SUCCESS (1 LUN), \"ZETRO VIRTUAL DISK 1.0\", 2097152 "
          "blocks of 512 "
          "(1 GiB)",
          "scan target 2              no device (REPORT LUNS: SELECTION_TIMEOUT)\n",
          "event wait                 completed SUCCESS\n", "bus change notification    1 on path 0\n",
          "event get                  SUCCESS, ReturnCode 1, event code 0x14\n",
          "added disk                 target 2 seen by the rescan\n",
          "pass-through identify      SUCCESS, ReturnCode 0x00000000, model \"Kesta 9\", link speed 3 (8.0 "
          "GT/s), "
          "width x8\n",
          "ScsiRestartAdapter         success after 20.5 s of virtual time, event notification on\n",
          "driver: DroppedControllerValues=0, BusyAnswers=0, error log entries=0\n",
          "verifier: no violations\n", "result: PASS\n"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << "missing: " << expected << "\n" << out;
    }
    // Both phases verified blocks and found none wrong.
    const std::regex verify("verify: ([0-9]+) blocks checked, 0 skipped, 0 mismatches");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), verify), std::sregex_iterator()), 2);
}

// A sanitizer's runtime reserves far more address space than any limit
// here leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(Run, OutOfHostMemoryIsAClearFailure) {
    if (kSanitized) {
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit the limit";
    }
    // 1 GiB of stamped data written to a 2 TiB disk in 600 MB of address
    // space: this used to end in an uncaught std::bad_alloc and an abort.
    const Outcome outcome = Zetrosim(
        {"run", "--disks=1", "--disk-size=2t", "--rw=write", "--bs=128k", "--size=1g"}, "", 600u << 20);
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    EXPECT_NE((outcome.out + outcome.err).find("out of host memory"), std::string::npos)
        << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err.find("terminate called"), std::string::npos) << outcome.err;
}

TEST(Run, DumpModeWithThirtyTwoBitAddressing) {
    const Outcome outcome = Zetrosim({"run", "--mode=dump", "--dma=32", "--number-ios=300", "--rw=write"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("SP_RETURN_FOUND: dump mode, 16 reply frames, 32-bit elements"),
              std::string::npos);
    EXPECT_NE(outcome.out.find("event round trip           skipped: dump mode has no event notification"),
              std::string::npos);
    EXPECT_NE(outcome.out.find("statuses: SUCCESS=300\n"), std::string::npos) << outcome.out;
}

TEST(Run, JsonReportParsesAndOneSeedReplaysTheSimulatedFigures) {
    const std::vector<std::string> args = {"run", "--number-ios=400", "--bs=8k", "--json=-", "--seed=42"};
    const Outcome first = Zetrosim(args);
    const Outcome second = Zetrosim(args);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    const std::string& json = first.out;
    ASSERT_EQ(json.front(), '{');
    EXPECT_EQ(JsonField(json, "result"), "\"pass\"");
    EXPECT_EQ(JsonField(json, "bs"), "8192");
    EXPECT_EQ(JsonField(json, "seed"), "42");
    EXPECT_EQ(JsonField(json, "dropped_controller_values"), "0");
    EXPECT_EQ(JsonField(json, "rwmixread"), "50");
    EXPECT_EQ(JsonField(json, "numjobs"), "4");
    EXPECT_EQ(JsonField(json, "mismatches", 0), "0");
    EXPECT_EQ(JsonField(json, "mismatches", 1), "0");
    // No faults given: none is named under a phase, and the shared kinds
    // have no count of their own.
    EXPECT_EQ(JsonField(json, "observed", 3), "null") << "hold";
    EXPECT_EQ(JsonField(json, "observed", 0), "0") << "short";
    EXPECT_NE(JsonField(json, "zetrosim_version"), "<absent>");
    EXPECT_NE(JsonField(json, "timestamp"), "<absent>");
    EXPECT_NE(JsonField(json, "runtime_ms"), "<absent>");
    EXPECT_NE(json.find("\"percentile\": {\"1.000000\": "), std::string::npos);
    EXPECT_EQ(std::stoull(JsonField(json, "total_ios", 0)) + std::stoull(JsonField(json, "total_ios", 1)),
              400u);
    EXPECT_EQ(std::stoull(JsonField(json, "io_bytes", 0)) + std::stoull(JsonField(json, "io_bytes", 1)),
              400u * 8192);
    // Steps carry their values as fields.
    EXPECT_NE(json.find("{\"name\": \"ZetroFindAdapter\", \"ok\": true"), std::string::npos);
    EXPECT_NE(json.find("\"reply_frames\": 512"), std::string::npos);
    // Simulated time (latencies, phase lengths) is a function of the seed.
    EXPECT_EQ(SimulatedFigures(first.out), SimulatedFigures(second.out));
    const Outcome other = Zetrosim({"run", "--number-ios=400", "--bs=8k", "--json=-", "--seed=43"});
    EXPECT_NE(SimulatedFigures(first.out), SimulatedFigures(other.out));
}

TEST(Run, InjectedFaultsAreRecoveredAndCounted) {
    const Outcome outcome =
        Zetrosim({"run", "--number-ios=2000", "--faults=short=0.02,garbage=0.01,drop=0.001,recovered=0.02"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("DATA_OVERRUN="), std::string::npos);
    EXPECT_NE(outcome.out.find("BUS_RESET="), std::string::npos);
    // Each kind injected is counted and its effect seen in the completions.
    for (const char* kind : {"short", "recovered"}) {
        const std::regex line(std::string(kind) + " +rate 0.02 +injected ([0-9]+), observed ([0-9]+)");
        std::smatch counts;
        ASSERT_TRUE(std::regex_search(outcome.out, counts, line)) << outcome.out;
        EXPECT_GT(std::stoul(counts[1]), 0u) << kind;
        EXPECT_EQ(counts[1], counts[2]) << kind;
    }
    EXPECT_NE(outcome.out.find("sense: key 1h RECOVERED ERROR, ASC/ASCQ 18h/00h recovered data with error "
                               "correction applied: "),
              std::string::npos);
    // A symptom several kinds share is counted once, on a line of its own,
    // never as one kind's: a reset completes every request outstanding, and
    // a late completion and a stray value are both a value dropped.
    for (const char* kind : {"garbage", "drop"}) {
        EXPECT_TRUE(
            std::regex_search(outcome.out, std::regex(std::string("\n    ") + kind +
                                                      " +rate [0-9.]+ +injected [0-9]+, observed only with "
                                                      "others: ")))
            << kind << "\n"
            << outcome.out;
    }
    EXPECT_TRUE(std::regex_search(
        outcome.out, std::regex("\n  recovery: [0-9]+ bus resets, [0-9]+ requests completed BUS_RESET "
                                "\\(drop\\), [0-9]+ controller values dropped by the driver "
                                "\\(garbage\\)\n")))
        << outcome.out;
    const std::regex dropped("DroppedControllerValues=([0-9]+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(outcome.out, match, dropped));
    EXPECT_GT(std::stoul(match[1]), 0u);
}

TEST(Run, FiguresCountCompletedRequestsOnly) {
    // Every request dropped: all end BUS_RESET, none may count as I/O, and a
    // run that measured nothing does not pass.
    const Outcome outcome =
        Zetrosim({"run", "--number-ios=64", "--iodepth=8", "--rw=read", "--faults=drop=1", "--json=-"});
    ASSERT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find(
                  "result: FAIL\n  phase 1: no request completed with SUCCESS (64 failed): nothing was "
                  "measured or verified\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(JsonField(outcome.out, "total_ios"), "0");
    EXPECT_EQ(JsonField(outcome.out, "iops"), "0");
    EXPECT_EQ(JsonField(outcome.out, "error_ios"), "64");
    EXPECT_NE(outcome.err.find("   read: IOPS=0, BW=0B/s (0B/s)"), std::string::npos) << outcome.err;
    EXPECT_NE(
        outcome.err.find("drop      rate 1      injected 64, observed only with others: requests completed "
                         "BUS_RESET (recovery)\n"),
        std::string::npos)
        << outcome.err;
}

// Every number after "key": in a JSON text, in order.
std::vector<uint64_t> JsonCounts(const std::string& json, const std::string& key) {
    std::vector<uint64_t> counts;
    const std::regex pattern("\"" + key + "\": ([0-9]+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), pattern); it != std::sregex_iterator();
         ++it) {
        counts.push_back(std::stoull((*it)[1].str()));
    }
    return counts;
}

// A controller that loses completions: the driver brings it back by itself,
// so that every phase, the one after the stop and restart included, posts
// and completes its requests; the only failures are the requests the
// controller lost, and nothing stays held. These used to pass with phase 2
// answering 49,977 of 50,000 requests BUSY.
struct LostCase {
    const char* name;
    std::vector<std::string> args;
    uint64_t requests;  // per phase
};

void PrintTo(const LostCase& lost, std::ostream* out) {
    *out << lost.name;
}

class LostCompletions : public ::testing::TestWithParam<LostCase> {};

TEST_P(LostCompletions, EveryPhasePostsAndCompletesItsRequests) {
    std::vector<std::string> args = GetParam().args;
    args.push_back("--json=-");
    const Outcome outcome = Zetrosim(args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string& json = outcome.out;
    EXPECT_EQ(JsonField(json, "result"), "\"pass\"") << outcome.err;
    // Successes and failures per phase and direction: read, write, read, write.
    const std::vector<uint64_t> ok = JsonCounts(json, "total_ios");
    const std::vector<uint64_t> failed = JsonCounts(json, "error_ios");
    const std::vector<uint64_t> injected = JsonCounts(json, "injected");  // per phase, every kind in order
    ASSERT_EQ(ok.size(), 4u);
    ASSERT_EQ(failed.size(), 4u);
    for (size_t phase = 0; phase < 2; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase + 1));
        const uint64_t succeeded = ok[2 * phase] + ok[2 * phase + 1];
        const uint64_t lost = failed[2 * phase] + failed[2 * phase + 1];
        EXPECT_EQ(succeeded + lost, GetParam().requests);
        EXPECT_GT(succeeded, GetParam().requests * 9 / 10);
        // Exactly the requests the controller dropped failed (BUS_RESET).
        uint64_t dropped = 0;
        for (uint64_t count :
             std::vector<uint64_t>(injected.begin() + 7 * phase, injected.begin() + 7 * phase + 7)) {
            dropped += count;
        }
        EXPECT_EQ(lost, dropped);
    }
    EXPECT_EQ(json.find("\"BUSY\""), std::string::npos) << "a request ended BUSY";
    EXPECT_EQ(JsonCounts(json, "never_completed"), (std::vector<uint64_t>{0, 0}));
    // Held entries were released by the driver after each phase.
    EXPECT_EQ(JsonCounts(json, "after_settle"), (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ(json.find("\"settled\": false"), std::string::npos);
    // The driver recovered the controller in each phase, and phase 2 served
    // requests after its first recovery.
    const std::vector<uint64_t> recoveries = JsonCounts(json, "recoveries");
    ASSERT_GE(recoveries.size(), 3u);
    EXPECT_GT(recoveries[0], 0u);
    EXPECT_GT(recoveries[1], 0u);
    EXPECT_EQ(JsonCounts(json, "recovery_failures").back(), 0u);
    EXPECT_EQ(JsonCounts(json, "busy_exhausted"), (std::vector<uint64_t>{0}));
}

INSTANTIATE_TEST_SUITE_P(
    Run, LostCompletions,
    ::testing::Values(
        LostCase{"DropFivePercentVerifyOff",
                 {"run", "--faults=drop=0.05", "--number-ios=50000", "--verify=off"},
                 50000},
        LostCase{"DropOnePercentVerified", {"run", "--faults=drop=0.01", "--number-ios=50000"}, 50000},
        LostCase{"DropAndHoldShallowQueue",
                 {"run", "--faults=drop=0.02,hold=0.02", "--number-ios=5000", "--iodepth=4"},
                 5000}),
    [](const ::testing::TestParamInfo<LostCase>& param_info) { return std::string(param_info.param.name); });

// Runs whose requests cannot progress fail, with the reason. A port driver
// that hands BUSY back at once (no retries) turns every record the
// controller still holds into failed requests until the driver's recovery.
TEST(Run, PhaseWhoseRequestsCannotProgressFailsWithItsReason) {
    const Outcome outcome =
        Zetrosim({"run", "--faults=drop=0.05", "--number-ios=5000", "--busy-retries=0", "--verify=off"});
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    const std::regex reason(
        "\n  phase 1: only [0-9]+ of [0-9]+ requests that no fault hit completed with SUCCESS "
        "\\([0-9.]+%\\), "
        "below --min-success=90%: requests are not progressing\n");
    EXPECT_TRUE(std::regex_search(outcome.out, reason)) << outcome.out;
    EXPECT_NE(outcome.out.find("result: FAIL\n"), std::string::npos);
    // The same run against a threshold it clears passes: the threshold is the reason.
    const Outcome lenient = Zetrosim({"run", "--faults=drop=0.05", "--number-ios=5000", "--busy-retries=0",
                                      "--verify=off", "--min-success=0"});
    EXPECT_EQ(lenient.status, 0) << lenient.out;
}

TEST(Shell, FaultFreeWorkloadAfterALostCompletionSucceedsThroughTheRecovery) {
    // A read the controller drops leaves its record's Context held. The
    // workload after it has no fault: with the port driver's retries every
    // request succeeds (the driver's recovery releases the held Context);
    // without them the requests on that record end BUSY, and a phase
    // without faults in which requests fail fails.
    const std::string script =
        "inject fault drop\nread 0 0 8\nexpect status BUS_RESET\nworkload --number-ios=200\n"
        "expect status SUCCESS\n";
    const Outcome retried = Zetrosim({"shell"}, script);
    EXPECT_EQ(retried.status, 0) << retried.out;
    EXPECT_NE(retried.out.find("statuses: SUCCESS="), std::string::npos) << retried.out;
    EXPECT_EQ(retried.out.find("BUSY="), std::string::npos) << retried.out;
    EXPECT_NE(retried.out.find(" 1 recoveries (0 failed"), std::string::npos) << retried.out;

    const Outcome unretried = Zetrosim({"shell", "--busy-retries=0"}, script);
    EXPECT_EQ(unretried.status, 1) << unretried.out;
    EXPECT_TRUE(
        std::regex_search(unretried.out, std::regex("workload 1: [0-9]+ (reads|writes) ended BUSY without "
                                                    "a fault injected\n")))
        << unretried.out;
    EXPECT_NE(unretried.out.find("line 5: expected status SUCCESS, got ERROR\n"), std::string::npos)
        << unretried.out;
}

TEST(Shell, TimeThatPassesCarriesTheDriversRecoveryThrough) {
    // A dropped read leaves its Context held; the driver's own recovery,
    // driven by its timer as virtual time passes, releases it, step by step
    // within one long advance.
    const Outcome outcome =
        Zetrosim({"shell"}, "inject fault drop\nread 0 0 8\nstate\nadvance 30000000\nstate\n");
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_NE(outcome.out.find("HeldRequests 1, Recoveries 0,"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("HeldRequests 0, Recoveries 1,"), std::string::npos) << outcome.out;
}

TEST(Run, LatencyFollowsTransferTimeAndQueueing) {
    // A 128 KiB read: 60 us of service and 65.5 us on a 2 GB/s link.
    const Outcome one = Zetrosim(
        {"run", "--number-ios=50", "--rw=read", "--bs=128k", "--iodepth=1", "--jitter-us=0", "--json=-"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(JsonField(one.out, "min"), "125536") << one.out;
    // Four commands in service at once: beyond depth 4 throughput stays, latency grows.
    auto figures = [](const char* depth) {
        const Outcome run = Zetrosim({"run", "--number-ios=2000", "--rw=randread", "--device-queue=4",
                                      "--jitter-us=0", std::string("--iodepth=") + depth, "--json=-"});
        EXPECT_EQ(run.status, 0) << run.err;
        return std::make_pair(std::stod(JsonField(run.out, "sim_iops")),
                              std::stod(JsonField(run.out, "mean")));
    };
    const auto [iops4, mean4] = figures("4");
    const auto [iops16, mean16] = figures("16");
    const auto [iops1, mean1] = figures("1");
    EXPECT_NEAR(iops4, 4 * iops1, iops1 * 0.1);
    EXPECT_NEAR(iops16, iops4, iops4 * 0.02);
    EXPECT_NEAR(mean16, 4 * mean4, mean4 * 0.1);
}

TEST(Run, FullDuplexConcurrencyWithoutFaultsTimesNothingOut) {
    // This used to report BUS_RESET in about one run of five: a completion the
    // interrupt thread had taken off the queue looked late.
    for (int i = 0; i < 4; ++i) {
        const Outcome outcome = Zetrosim({"run", "--full-duplex", "--numjobs", "8", "--iodepth", "8",
                                          "--seed", "6", "--number-ios", "2000", "--mode", "dump", "--dma",
                                          "32", "--rw", "read", "--bs", "16k"});
        ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        EXPECT_EQ(outcome.out.find("BUS_RESET"), std::string::npos) << outcome.out;
    }
}

TEST(Run, LogsOfRegistersRequestsAndTrace) {
    const std::string regs = std::string(ZETROSIM_TEST_DIR) + "/regs.jsonl";
    const std::string io = std::string(ZETROSIM_TEST_DIR) + "/io.csv";
    const Outcome outcome = Zetrosim({"run", "--number-ios=20", "--iodepth=4", "--regs-log=" + regs,
                                      "--regs-json", "--io-log=" + io, "--trace=-"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out.rfind("[    0.000000] ->DriverEntry Enter...\n", 0), 0u)
        << outcome.out.substr(0, 200);
    EXPECT_NE(outcome.out.find("] ->ZetroHwInitialize Leave...\n"), std::string::npos);
    const std::string lines = ReadAll(regs);
    // Start-up begins by masking the interrupt; the first command is REPORT LUNS of target 0.
    EXPECT_NE(lines.find("\"kind\":\"write\",\"offset\":52,\"register\":\"OutboundIntMask\""),
              std::string::npos);
    EXPECT_NE(lines.find("\"function\":\"scsi\","), std::string::npos);
    EXPECT_NE(lines.find("\"function\":\"event-control\","), std::string::npos)
        << "start-up switches events on";
    EXPECT_NE(lines.find("\"target\":0,"), std::string::npos);
    EXPECT_NE(lines.find("\"cdb\":\"a00000000000000000100000\""), std::string::npos) << lines.substr(0, 2000);
    std::istringstream each(lines);
    for (std::string line; std::getline(each, line);) {
        ASSERT_EQ(line.rfind("{\"time_ns\":", 0), 0u) << line;
        ASSERT_EQ(line.back(), '}') << line;
    }
    const std::string requests = ReadAll(io);
    EXPECT_EQ(requests.rfind(
                  "# start_ns,complete_ns,latency_ns,direction,target,offset,bytes,transferred,status\n", 0),
              0u);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 41) << "a header and two phases of 20";
    EXPECT_NE(requests.find(",4096,4096,SUCCESS\n"), std::string::npos);
    std::remove(regs.c_str());
    std::remove(io.c_str());
}

TEST(Run, FullDuplexConcurrencyOfSeveralSubmittersVerifies) {
    const Outcome outcome = Zetrosim(
        {"run", "--full-duplex", "--numjobs=3", "--number-ios=3000", "--faults=dup=0.01,short=0.01"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("verifier: no violations"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find(" 0 mismatches"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("result: PASS"), std::string::npos) << outcome.out;
    // --iodepth is per job, as fio means it: more jobs than depth used to be
    // refused, the depth being shared by them all.
    const Outcome per_job =
        Zetrosim({"run", "--full-duplex", "--numjobs=6", "--iodepth=4", "--number-ios=600", "--json=-"});
    ASSERT_EQ(per_job.status, 0) << per_job.err;
    EXPECT_EQ(JsonField(per_job.out, "iodepth"), "4");
    EXPECT_EQ(JsonField(per_job.out, "numjobs"), "6");
    EXPECT_NE(
        per_job.err.find("at depth 4, 600 requests per phase, verify on, seed 1, full duplex with 6 jobs of "
                         "that depth\n"),
        std::string::npos)
        << per_job.err;
}

TEST(Trace, DiscoveryAndStartUpAsTheDebuggerShowsThem) {
    const Outcome outcome = Zetrosim({"trace"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string expected =
        "trace:\n"
        "->DriverEntry Enter...\n"
        "->DriverEntry Leave...\n"
        "->ZetroFindAdapter Enter...\n"
        "->CheckAdapter Enter\n"
        "pValue = 0x851810b5pValue = 0x40brg_bus_number = 0x1\n"
        "Search PCIe Cap\n"
        "pValue = 0x20010pcie_cap.Pcie_CapID = 0x10\n"
        "pValue = 0x20010pValue = 0x0pValue = 0x0pValue = 0x0pValue = 0x10830040pValue = 0x0pValue = "
        "0x0pValue = "
        "0x0pcie_cap.Pcie_LinkSts = 0x1083\n"
        "pcie_cap.Pcie_LinkCtrl = 0x40\n"
        "DeviceExtension->LinkCtrlSts = 0x10830040->CheckAdapter Leave\n"
        "->ZetroFindAdapter Leave...\n"
        "->ZetroHwInitialize Enter...\n"
        "->ZetroHwInitialize Leave...\n";
    const size_t at = outcome.out.find("trace:\n");
    ASSERT_NE(at, std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.substr(at), expected);
    EXPECT_NE(outcome.out.find("registration 1: vendor \"1AB6\" device \"6201\""), std::string::npos)
        << outcome.out;
}

// The explorer's own step limit is named as such, with its option; the
// replay line carries every option and replays the same seed.
TEST(Explore, TheExplorersLimitIsNamedAndTheReplayLineReplaysIt) {
    const Outcome first =
        Zetrosim({"explore", "--max-steps", "50", "--faults=short=0.1", "--seeds=3", "--seed=4"});
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    EXPECT_NE(
        first.out.find("seed 4 stopped at the explorer's limit (normal mode, 64-bit elements, 2 submitters "
                       "of depth 2):\n  fault short at 0.10\n  phase 0: stopped at the explorer's limit of "
                       "50 switch points in one phase (--max-steps)"),
        std::string::npos)
        << first.out;
    const std::string replay = "zetrosim explore --max-steps=50 --faults=short=0.1 --seed=4 --seeds=1";
    ASSERT_NE(first.out.find("replay: " + replay + "\n"), std::string::npos) << first.out;
    const Outcome again =
        Zetrosim({"explore", "--max-steps=50", "--faults=short=0.1", "--seed=4", "--seeds=1"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, first.out);
}

TEST(Shell, ExampleScenarioHolds) {
    const Outcome outcome = Zetrosim({"shell", ZETROSIM_EXAMPLES "/device_change.zsh"});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("    0060: 03 08 00 00"), std::string::npos)
        << "link speed and width in identify data";
    EXPECT_NE(outcome.out.find("event 0x14 injected; bus change notifications: 1\n"), std::string::npos);
}

TEST(Shell, ExpectationThatFailsStopsTheScenarioWithOne) {
    const Outcome outcome = Zetrosim({"shell"},
                                     "events-off\nexpect status SUCCESS\nevents-off\nexpect status SUCCESS\n"
                                     "echo not reached\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.out.find("events-off: INVALID_REQUEST"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("line 4: expected status SUCCESS, got INVALID_REQUEST\n"), std::string::npos);
    EXPECT_EQ(outcome.out.find("not reached"), std::string::npos);
}

TEST(Shell, ExtraWordsUnknownStatusesAndRawBytesAreUsageErrors) {
    struct Case {
        std::string input;
        const char* err;
    };
    const Case cases[] = {
        {"read 0 1 1 9\n",
         "zetrosim shell: line 1: read needs TARGET (0..63) LBA [BLOCKS] (1..128, default 1)\n"},
        // What followed a NUL byte used to be ignored.
        {std::string("read 0 0 1\0junk\n", 16),
         "zetrosim shell: line 1: read needs TARGET (0..63) LBA [BLOCKS] (1..128, default 1)\n"},
        {"state now\n", "zetrosim shell: line 1: state takes no arguments, got 'now'\n"},
        {"read 0 1\nexpect status SUCESS\n",
         "zetrosim shell: line 2: expect status: unknown status 'SUCESS'; give a name such as SUCCESS or "
         "DATA_OVERRUN, or a hex value such as 0x12\n"},
        {"fo\x01rmat\n", "zetrosim shell: line 1: unknown command 'fo\\x01rmat'; type help for the list\n"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Zetrosim({"shell"}, c.input);
        EXPECT_EQ(outcome.status, 2) << c.input;
        EXPECT_EQ(outcome.err, c.err) << c.input;
    }
    const Outcome sense = Zetrosim({"shell"}, "read 0 99999999 1\ninject fault recovered 0\nread 0 5 1\n");
    EXPECT_NE(
        sense.out.find("read: ERROR+AUTOSENSE, 512 bytes\n  sense: key 5h ILLEGAL REQUEST, ASC/ASCQ 21h/00h "
                       "logical block address out of range\n"),
        std::string::npos)
        << sense.out;
    EXPECT_NE(sense.out.find("read: SUCCESS, 512 bytes\n  sense: key 1h RECOVERED ERROR, ASC/ASCQ 18h/00h"),
              std::string::npos)
        << sense.out;
    const Outcome scan = Zetrosim({"shell"}, "scan 1\n");
    EXPECT_EQ(scan.status, 0) << scan.err;
    EXPECT_NE(scan.out.find("scan target 1: REPORT LUNS SUCCESS"), std::string::npos) << scan.out;
    EXPECT_EQ(scan.out.find("scan target 0:"), std::string::npos) << scan.out;
    // A disk run and the plugin refuse is refused here too (a 3 TiB disk used
    // to be added and scanned as 2048 GiB); the largest is scanned whole,
    // through READ CAPACITY(16).
    const Outcome large = Zetrosim({"shell"}, "disk add 2 3t\ndisk add 2 2t\nscan 2\n");
    EXPECT_EQ(large.status, 0) << large.err;
    EXPECT_NE(
        large.out.find("disk add 2: refused (the size must be between 128 KiB and 2 TiB, as --disk-size)\n"
                       "> disk add 2 2t\ndisk add 2: done\n"),
        std::string::npos)
        << large.out;
    EXPECT_NE(large.out.find("4294967296 blocks of 512 (2048 GiB), READ CAPACITY(16), MODE SENSE"),
              std::string::npos)
        << large.out;
}

TEST(Shell, WorkloadFindsBlocksThatDoNotVerify) {
    // Blocks written without stamps read back where the workload expects zeros.
    const Outcome outcome =
        Zetrosim({"shell", "--disks", "1", "--disk-size", "128k"},
                 "write 0 8 1 5a\nworkload --rw=read --bs=512 --number-ios=256 --iodepth=4\n"
                 "expect status SUCCESS\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.out.find(
                  "verify: 256 blocks checked, 0 skipped, 1 mismatches\n    first mismatch: target 0 lba 8: "
                  "never written, expected zeros, byte 0 is 0x5a\n  workload 1: 1 blocks did not verify\n"),
              std::string::npos)
        << outcome.out;
}

// The workload runs on the disks there are now: it used to address the
// disks the shell started with, and blamed the driver for the LBAs out of
// range on a smaller disk added since.
TEST(Shell, WorkloadRunsOnTheDisksThereAreNow) {
    const Outcome outcome = Zetrosim({"shell"},
                                     "workload --number-ios=200 --rw=write\n"
                                     "disk remove 0\ndisk add 0 64m\ndisk remove 1\ndisk add 5 1m\n"
                                     "workload --number-ios=2000 --rw=randrw\n"
                                     "disk remove 0\ndisk remove 5\nworkload --number-ios=10\n");
    EXPECT_EQ(outcome.status, 2) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out.find("without a fault injected"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("ERROR"), std::string::npos) << outcome.out;
    // What the first workload wrote on the removed disk is not expected of the new one.
    const std::regex verify("verify: [0-9]+ blocks checked, 0 skipped, 0 mismatches\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(outcome.out.begin(), outcome.out.end(), verify),
                            std::sregex_iterator()),
              2)
        << outcome.out;
    EXPECT_EQ(outcome.err, "zetrosim shell: line 9: workload: there is no disk; disk add one first\n");
}

TEST(Shell, WorkloadTakesFaultsFullDuplexAndJson) {
    const std::string json_path = std::string(ZETROSIM_TEST_DIR) + "/workload.json";
    const Outcome outcome = Zetrosim({"shell"},
                                     "workload --number-ios=400 --faults=short=0.1 --full-duplex "
                                     "--numjobs=2 --json=" +
                                         json_path + "\n");
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("DATA_OVERRUN="), std::string::npos) << outcome.out;
    const std::string json = ReadAll(json_path);
    EXPECT_EQ(JsonField(json, "full_duplex"), "true");
    EXPECT_EQ(JsonField(json, "numjobs"), "2");
    EXPECT_GT(std::stoull(JsonField(json, "injected")), 0u);  // short is the first kind
    std::remove(json_path.c_str());
}

TEST(Shell, BadCommandIsAUsageError) {
    const Outcome outcome = Zetrosim({"shell"}, "# a comment\n\nread 0\n");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err,
              "zetrosim shell: line 3: read needs TARGET (0..63) LBA [BLOCKS] (1..128, default 1)\n");
    const Outcome unknown = Zetrosim({"shell"}, "format c:\n");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "zetrosim shell: line 1: unknown command 'format c:'; type help for the list\n");
}

}  // namespace
