// The progress line: what is done of how much, the percentage, the rate
// and the time left, and nothing drawn where no terminal reads it.

#include "tools/zetrosim/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace zsim::cli {
namespace {

struct Case {
    uint64_t done;
    uint64_t total;
    double seconds;
    const char* text;
};

TEST(ProgressLine, TextHasPercentRateAndTimeLeft) {
    const Case cases[] = {
        {0, 200000, 0.0, "phase 1: 0/200000 requests (0.0%)"},
        {40960, 200000, 2.0, "phase 1: 40960/200000 requests (20.5%), 20.5k requests/s, 8 s left"},
        {500, 100000, 1.0, "phase 1: 500/100000 requests (0.5%), 500 requests/s, 3m19s left"},
        {10, 100000, 1.0, "phase 1: 10/100000 requests (0.0%), 10 requests/s, 2h46m left"},
        {3000000, 4000000, 1.0, "phase 1: 3000000/4000000 requests (75.0%), 3.0M requests/s, 0 s left"},
        {200000, 200000, 4.0, "phase 1: 200000/200000 requests (100.0%), 50.0k requests/s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressLine::Text("phase 1", "requests", c.done, c.total, c.seconds), c.text) << c.done;
    }
}

TEST(ProgressLine, NothingIsDrawnWhenNotShown) {
    testing::internal::CaptureStderr();
    {
        ProgressLine line("explore", "seeds", 10, false);
        line.update(5);
        line.update(10);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Drawn in place, and taken away when the work ends.
    testing::internal::CaptureStderr();
    {
        ProgressLine line("explore", "seeds", 10, true);
        line.update(10);
    }
    const std::string drawn = testing::internal::GetCapturedStderr();
    EXPECT_EQ(drawn.rfind("\r\033[Kexplore: 10/10 seeds (100.0%)", 0), 0u) << drawn;
    EXPECT_EQ(drawn.substr(drawn.size() - 4), "\r\033[K") << drawn;
}

}  // namespace
}  // namespace zsim::cli
