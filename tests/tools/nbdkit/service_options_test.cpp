/*
 * Checks how key=value parameters become service options. ApplyParameter judges one parameter at a
 * time, and FinishOptions then judges the combination, since parameters may come in any order and
 * some conflicts show up only at the end. Both return nullopt on success and otherwise the message
 * for the user, which the tests compare word for word.
 */
#include "tools/nbdkit/service_options.h"

#include <gtest/gtest.h>

namespace zsim::nbd {
namespace {

// A repeated file key adds an image instead of replacing the one before. The two images and the
// two disks in memory make 4 targets, 0 to 3, so export=3 is the highest that FinishOptions can
// accept here.
TEST(ServiceOptions, ParametersSetTheMachine) {
    ServiceOptions options;
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"file", "a.img"},
                                                          {"file", "b.img"},
                                                          {"disks", "2"},
                                                          {"size", "64m"},
                                                          {"mode", "dump"},
                                                          {"dma", "32"},
                                                          {"faults", "short=0.01,hold=0.001"},
                                                          {"seed", "0x10"},
                                                          {"trace", "-"},
                                                          {"report", "r.txt"},
                                                          {"export", "3"}}) {
        EXPECT_EQ(ApplyParameter(key, value, options), std::nullopt) << key;
    }
    EXPECT_EQ(FinishOptions(options), std::nullopt);
    EXPECT_EQ(options.files, (std::vector<std::string>{"a.img", "b.img"}));
    EXPECT_EQ(options.total_disks(), 4u);
    EXPECT_EQ(options.disk_size, 64u << 20);
    EXPECT_TRUE(options.dump_mode);
    EXPECT_FALSE(options.dma64);
    // Faults keep the order in which they were given: short first, then hold.
    ASSERT_EQ(options.faults.size(), 2u);
    EXPECT_EQ(options.faults[0].kind, cli::Fault::Short);
    EXPECT_DOUBLE_EQ(options.faults[1].rate, 0.001);
    // The seed may be written in hexadecimal; 0x10 is 16.
    EXPECT_EQ(options.seed, 16u);
    EXPECT_EQ(options.default_export, 3u);
}

// A list gives each disk in memory its own size and, without a disks key, also sets their number.
TEST(ServiceOptions, SizesOneByOne) {
    ServiceOptions options;
    ASSERT_EQ(ApplyParameter("size", "64m,1g,4k", options), std::nullopt);
    EXPECT_EQ(FinishOptions(options), std::nullopt);
    EXPECT_EQ(options.total_disks(), 3u);
    EXPECT_EQ(options.memory_disk_size(0), 64u << 20);
    EXPECT_EQ(options.memory_disk_size(1), 1u << 30);
    EXPECT_EQ(options.memory_disk_size(2), 4096u);
    // ApplyParameter takes this value, as 2 is valid by itself; the clash with three sizes is
    // found by FinishOptions.
    ASSERT_EQ(ApplyParameter("disks", "2", options), std::nullopt);
    EXPECT_EQ(FinishOptions(options), std::optional<std::string>("size names 3 disks but disks=2"));
    // The message quotes the faulty item, here the empty one between the commas, not the whole
    // list.
    EXPECT_EQ(ApplyParameter("size", "64m,,1g", options),
              std::optional<std::string>("size must be a non-zero multiple of 512 up to 2t, got ''"));
}

// The default count already holds before FinishOptions is called. Naming an image removes the
// default disk in memory instead of adding to it.
TEST(ServiceOptions, DefaultDisks) {
    ServiceOptions none;
    EXPECT_EQ(none.total_disks(), 1u);  // one disk in memory
    ServiceOptions image;
    ASSERT_EQ(ApplyParameter("file", "x.img", image), std::nullopt);
    EXPECT_EQ(image.total_disks(), 1u);  // the image alone
}

TEST(ServiceOptions, BadInputIsNamed) {
    struct Case {
        const char* key;
        const char* value;
        const char* message;
    } cases[] = {
        {"disks", "64", "disks must be a number between 0 and 63, got '64'"},
        {"size", "1000", "size must be a non-zero multiple of 512 up to 2t, got '1000'"},
        // The messages of zetrosim's own table, with the key for the option.
        {"mode", "fast", "mode must be normal or dump, got fast"},
        {"dma", "48", "dma must be 32 or 64, got 48"},
        {"faults", "slow=0.1",
         "faults: unknown fault 'slow'; the kinds are short, overrun, recovered, hold, drop, "
         "dup, garbage, delay"},
        {"faults", "short", "faults: short needs a rate, as in short=0.01"},
        {"faults", "short=2", "faults: the rate of short must be a number between 0 and 1, got 2"},
        // The grammar of run and explore: each kind once (this used to be
        // taken, the last rate winning).
        {"faults", "short=0.1,short=0.2", "faults: short is given twice; give each kind once"},
        {"seed", "x", "seed must be an unsigned 64-bit number, got x"},
        {"export", "63", "export must be a target number between 0 and 62, got '63'"},
        {"colour", "red",
         "unknown parameter 'colour'; the parameters are file, disks, size, mode, dma, faults, "
         "seed, trace, report, export"},
    };
    for (const Case& c : cases) {
        // Fresh options for each case, so that a value left by one cannot affect the next.
        ServiceOptions options;
        EXPECT_EQ(ApplyParameter(c.key, c.value, options), std::optional<std::string>(c.message));
    }
    // disks=0 is accepted by itself because an image could still supply a disk; with no image
    // either, nothing is left to serve.
    ServiceOptions empty;
    ASSERT_EQ(ApplyParameter("disks", "0", empty), std::nullopt);
    EXPECT_EQ(FinishOptions(empty),
              std::optional<std::string>("no disk to serve: give file=IMAGE or disks=N"));
    // 2 lies within the allowed 0 to 62, so it passes at first. Only the finished options show
    // that the single default disk is target 0.
    ServiceOptions beyond;
    ASSERT_EQ(ApplyParameter("export", "2", beyond), std::nullopt);
    EXPECT_EQ(FinishOptions(beyond),
              std::optional<std::string>("export=2 names no disk; the targets are 0..0"));
}

}  // namespace
}  // namespace zsim::nbd
