// The progress line of long work, as storage tools show it: how much is
// done of how much, the percentage, the rate and the time left, redrawn in
// place on standard error when that is a terminal, and nothing at all
// otherwise (a log or a pipe gets the report alone).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zsim::cli {

class ProgressLine {
public:
    // `what` leads the line ("phase 1", "explore"); `unit` names what is
    // counted ("requests", "seeds"). Shown only when standard error is a
    // terminal, or when `shown` says so.
    ProgressLine(std::string what, std::string unit, uint64_t total);
    ProgressLine(std::string what, std::string unit, uint64_t total, bool shown);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool shown() const { return shown_; }
    // `done` of the total so far; redraws at most every tenth of a second.
    void update(uint64_t done);
    // Takes the line away, so that what follows starts on a clean line.
    void clear();

    // The line for `done` of `total` after `seconds`: "phase 1: 40960/200000
    // requests (20.5%), 12.3k requests/s, 13 s left".
    static std::string Text(const std::string& what, const std::string& unit, uint64_t done, uint64_t total,
                            double seconds);

private:
    std::string what_;
    std::string unit_;
    uint64_t total_;
    bool shown_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace zsim::cli
