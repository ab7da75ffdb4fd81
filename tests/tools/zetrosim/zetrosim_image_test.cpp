// zetrosim on the Windows image of the driver (--driver zetro.sys) against
// zetrosim on the driver built into it: for one seed the two give the same
// trace, statuses, simulated figures and verification results, and `explore`
// walks the same seeded interleavings.
//
// The image is build/windows/zetro.sys (the `windows` preset), or the file
// ZETRO_DRIVER_IMAGE names. Without it these tests are skipped, unless
// ZETRO_REQUIRE_IMAGE is set (as CI sets it): then its absence fails them.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string ScratchPath(const std::string& what) {
    static int counter = 0;
    return std::string(ZETROSIM_TEST_DIR) + "/image" + std::to_string(getpid()) + "_" +
           std::to_string(counter++) + what;
}

// Runs zetrosim with `args`, standard input empty.
Outcome Zetrosim(const std::vector<std::string>& args) {
    const std::string base = ScratchPath("");
    const pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "r", stdin);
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
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    Outcome outcome;
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    outcome.out = ReadAll(base + ".out");
    outcome.err = ReadAll(base + ".err");
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return outcome;
}

std::string ImagePath() {
    const char* chosen = std::getenv("ZETRO_DRIVER_IMAGE");
    return chosen != nullptr && *chosen != '\0' ? chosen : ZETRO_DRIVER_IMAGE;
}

bool ImagePresent() {
    return std::ifstream(ImagePath()).good();
}

// A note for a failure when the image is older than a source it is built
// from: then the two builds differ because the image is stale.
std::string StaleNote() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_time_type built = fs::last_write_time(ImagePath(), error);
    if (error) {
        return "";
    }
    for (const char* folder : {"driver", "discovery", "controller", "io", "management", "platform"}) {
        for (const fs::directory_entry& entry :
             fs::directory_iterator(fs::path(ZETRO_SOURCE_DIR) / folder, error)) {
            if (entry.last_write_time(error) > built) {
                return "\n(the image is older than " + entry.path().string() +
                       ": cmake --workflow --preset windows rebuilds it)";
            }
        }
    }
    return "";
}

#define REQUIRE_IMAGE()                                                       \
    do {                                                                      \
        if (!ImagePresent()) {                                                \
            if (std::getenv("ZETRO_REQUIRE_IMAGE") != nullptr) {              \
                FAIL() << "no driver image at " << ImagePath();               \
            }                                                                 \
            GTEST_SKIP() << "no driver image at " << ImagePath()              \
                         << " (cmake --workflow --preset windows builds it)"; \
        }                                                                     \
    } while (0)

// Host time and what is derived from it differ from run to run; everything
// else in a report is a function of the seed.
// The report without what depends on the host: host-time figures, the
// wall-clock stamp, and the names of the run's own output files.
std::string WithoutHostTime(const std::string& report) {
    static const std::regex json_numbers(
        "\"(timestamp|runtime_ms|host_runtime_ms|iops|bw_bytes)\": [-0-9.e+]+");
    static const std::regex json_strings("\"(time|trace|json)\": \"[^\"]*\"");
    static const std::regex host_line("[^\n]*host time[^\n]*");
    std::string out = std::regex_replace(report, json_numbers, "\"$1\": host");
    out = std::regex_replace(out, json_strings, "\"$1\": host");
    return std::regex_replace(out, host_line, "host");
}

struct Agreement {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const Agreement& agreement, std::ostream* out) {
    *out << agreement.name;
}

class ImageAgreesWithNative : public ::testing::TestWithParam<Agreement> {};

TEST_P(ImageAgreesWithNative, SameTraceStatusesFiguresAndVerification) {
    REQUIRE_IMAGE();
    std::vector<std::string> native_args = GetParam().args;
    std::vector<std::string> image_args = {"--driver", ImagePath()};
    image_args.insert(image_args.end(), native_args.begin(), native_args.end());
    // A run also writes its trace and its JSON report to files.
    const bool run = native_args[0] == "run";
    const std::string files[] = {ScratchPath(".native.trace"), ScratchPath(".image.trace"),
                                 ScratchPath(".native.json"), ScratchPath(".image.json")};
    if (run) {
        native_args.insert(native_args.end(), {"--trace=" + files[0], "--json=" + files[2]});
        image_args.insert(image_args.end(), {"--trace=" + files[1], "--json=" + files[3]});
    }
    const Outcome native = Zetrosim(native_args);
    const Outcome image = Zetrosim(image_args);
    ASSERT_EQ(native.status, 0) << native.out << native.err;
    EXPECT_EQ(image.status, 0) << image.out << image.err;
    EXPECT_NE(image.err.find("zetrosim: driver image " + ImagePath()), std::string::npos) << image.err;
    EXPECT_EQ(WithoutHostTime(image.out), WithoutHostTime(native.out)) << StaleNote();
    if (run) {
        const std::string trace = ReadAll(files[0]);
        const std::string json = ReadAll(files[2]);
        EXPECT_NE(trace.find("->ZetroHwInitialize Leave...\n"), std::string::npos) << trace;
        EXPECT_NE(json.find("\"result\": \"pass\""), std::string::npos) << json;
        EXPECT_EQ(ReadAll(files[1]), trace) << StaleNote();
        EXPECT_EQ(WithoutHostTime(ReadAll(files[3])), WithoutHostTime(json)) << StaleNote();
        EXPECT_NE(image.out.find("result: PASS\n"), std::string::npos) << image.out;
    }
    for (const std::string& file : files) {
        std::remove(file.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ImageAgreesWithNative,
    ::testing::Values(
        Agreement{.name = "MainScenario", .args = {"run", "--number-ios=2000", "--seed=7"}},
        Agreement{.name = "DumpModeWith32BitAddressing",
                  .args = {"run", "--mode=dump", "--dma=32", "--number-ios=500", "--rw=randrw", "--seed=8"}},
        Agreement{
            .name = "InjectedFaults",
            .args = {"run", "--number-ios=2000",
                     "--faults=short=0.02,garbage=0.01,drop=0.001,dup=0.01,recovered=0.01", "--seed=9"}},
        Agreement{.name = "LargeSequentialWrites",
                  .args = {"run", "--rw=write", "--bs=64k", "--iodepth=8", "--number-ios=300", "--seed=10"}},
        Agreement{.name = "ManyDisksDeepQueue",
                  .args = {"run", "--disks=5", "--iodepth=128", "--number-ios=1500", "--seed=11"}},
        Agreement{.name = "Trace", .args = {"trace"}},
        Agreement{.name = "TraceDumpModeWithoutSwitch", .args = {"trace", "--mode=dump", "--no-switch"}},
        Agreement{.name = "ShellScenario", .args = {"shell", ZETROSIM_EXAMPLES "/device_change.zsh"}},
        // The seeded interleavings of full duplex: the same switch points, the same schedule.
        Agreement{.name = "ExploredFullDuplex", .args = {"explore", "--seeds=20", "--vary", "--seed=100"}}),
    [](const ::testing::TestParamInfo<Agreement>& param) { return std::string(param.param.name); });

// "Concurrency" in the name: the ThreadSanitizer build runs it too.
TEST(ImageRun, FullDuplexConcurrencyVerifies) {
    REQUIRE_IMAGE();
    const Outcome outcome = Zetrosim({"run", "--driver", ImagePath(), "--full-duplex", "--numjobs=3",
                                      "--number-ios=3000", "--faults=dup=0.01,short=0.01"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("verifier: no violations"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("result: PASS"), std::string::npos) << outcome.out;
}

TEST(ImageRun, ImageWithAnImportTheBenchLacksIsRefusedByName) {
    REQUIRE_IMAGE();
    std::string bytes = ReadAll(ImagePath());
    const std::string name = std::string("StorPortLogError") + '\0';
    const size_t at = bytes.find(name);
    ASSERT_NE(at, std::string::npos) << "the image imports StorPortLogError";
    bytes[at + name.size() - 2] = 'X';  // StorPortLogErroX
    const std::string patched = ScratchPath(".sys");
    std::ofstream(patched, std::ios::binary) << bytes;
    const Outcome outcome = Zetrosim({"--driver", patched, "run"});
    std::remove(patched.c_str());
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "zetrosim: --driver: " + patched +
                               ": imports storport.sys!StorPortLogErroX, which the bench does not provide\n");
    EXPECT_EQ(outcome.out, "");
}

// What a fault in the image looks like: a CR8 read turned into a CR0 read,
// a privileged instruction the bench does not emulate.
TEST(ImageRun, PrivilegedInstructionTheBenchDoesNotEmulateEndsTheRunWithItsPlace) {
    REQUIRE_IMAGE();
    std::string bytes = ReadAll(ImagePath());
    const std::string read_cr8 = "\x44\x0f\x20\xc0";  // mov rax, cr8
    const size_t at = bytes.find(read_cr8);
    ASSERT_NE(at, std::string::npos) << "the image reads CR8";
    bytes[at] = '\x90';  // nop; mov rax, cr0
    const std::string patched = ScratchPath(".sys");
    std::ofstream(patched, std::ios::binary) << bytes;
    const Outcome outcome = Zetrosim({"--driver", patched, "trace"});
    std::remove(patched.c_str());
    EXPECT_NE(outcome.status, 0);
    const std::regex report("fault in " + patched +
                            " at \\+0x[0-9a-f]+ \\(rip 0x[0-9a-f]+\\): general protection, not an "
                            "instruction the bench emulates \\(bytes 0f 20 c0");
    EXPECT_TRUE(std::regex_search(outcome.err, report)) << outcome.err;
}

TEST(ImageRun, FileThatIsNoDriverImageIsAUsageError) {
    const Outcome foreign = Zetrosim({"trace", "--driver", ZETROSIM_PATH});
    EXPECT_EQ(foreign.status, 2);
    EXPECT_EQ(foreign.err,
              std::string("zetrosim: --driver: ") + ZETROSIM_PATH + ": not a PE image (no MZ header)\n");
    const Outcome missing = Zetrosim({"run", "--driver"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "zetrosim: --driver needs the path of a driver image (zetro.sys)\n");
    const Outcome twice = Zetrosim({"--driver", "a.sys", "trace", "--driver=b.sys"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_EQ(twice.err, "zetrosim: --driver is given twice; give one driver image\n");
}

// The replay line of a seed that did not hold names the image too: without
// it, the replay ran the built-in driver and passed.
TEST(ImageRun, ReplayLineOfAnExploredSeedCarriesTheDriver) {
    REQUIRE_IMAGE();
    const Outcome first = Zetrosim({"--driver", ImagePath(), "explore", "--max-steps=50", "--seeds=2"});
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    const std::string replay =
        "zetrosim --driver " + ImagePath() + " explore --max-steps=50 --seed=1 --seeds=1";
    ASSERT_NE(first.out.find("replay: " + replay + "\n"), std::string::npos) << first.out;
    std::vector<std::string> words;
    std::istringstream split(replay.substr(std::string("zetrosim ").size()));
    for (std::string word; split >> word;) {
        words.push_back(word);
    }
    const Outcome again = Zetrosim(words);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, first.out);
    EXPECT_NE(again.err.find("zetrosim: driver image " + ImagePath()), std::string::npos) << again.err;
}

}  // namespace
