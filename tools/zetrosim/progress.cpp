#include "tools/zetrosim/progress.h"

#include <unistd.h>

#include <cstdio>

#include "sim/format.h"

namespace zsim::cli {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr double kThousand = 1000.0;

// 950, 12.3k, 1.2M: three figures at most, as fio shows rates.
std::string Figure(double value) {
    if (value >= kThousand * kThousand) {
        return Format("%.1fM", value / (kThousand * kThousand));
    }
    if (value >= kThousand) {
        return Format("%.1fk", value / kThousand);
    }
    return Format("%.0f", value);
}

// 45 s, 3m05s, 2h10m.
std::string Left(double seconds) {
    const auto whole = static_cast<uint64_t>(seconds + 0.5);
    if (whole < 60) {
        return Format("%llu s", static_cast<unsigned long long>(whole));
    }
    if (whole < 3600) {
        return Format("%llum%02llus", static_cast<unsigned long long>(whole / 60),
                      static_cast<unsigned long long>(whole % 60));
    }
    return Format("%lluh%02llum", static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole % 3600 / 60));
}

}  // namespace

ProgressLine::ProgressLine(std::string what, std::string unit, uint64_t total)
    : ProgressLine(std::move(what), std::move(unit), total, isatty(STDERR_FILENO) != 0) {}

ProgressLine::ProgressLine(std::string what, std::string unit, uint64_t total, bool shown)
    : what_(std::move(what)),
      unit_(std::move(unit)),
      total_(total),
      shown_(shown),
      started_(std::chrono::steady_clock::now()),
      last_(started_) {}

ProgressLine::~ProgressLine() {
    clear();
}

void ProgressLine::update(uint64_t done) {
    if (!shown_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < kRedrawEvery && done < total_) {
        return;
    }
    last_ = now;
    drawn_ = true;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    std::fprintf(stderr, "\r\033[K%s", Text(what_, unit_, done, total_, seconds).c_str());
    std::fflush(stderr);
}

void ProgressLine::clear() {
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}

std::string ProgressLine::Text(const std::string& what, const std::string& unit, uint64_t done,
                               uint64_t total, double seconds) {
    const double percent =
        total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
    std::string text =
        Format("%s: %llu/%llu %s (%.1f%%)", what.c_str(), static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(total), unit.c_str(), percent);
    if (seconds <= 0 || done == 0) {
        return text;  // no rate yet, and so no time left
    }
    const double rate = static_cast<double>(done) / seconds;
    text += ", " + Figure(rate) + " " + unit + "/s";
    if (done < total) {
        text += ", " + Left(static_cast<double>(total - done) / rate) + " left";
    }
    return text;
}

}  // namespace zsim::cli
