// Latencies of one direction of one phase, kept as fio keeps them: exact
// minimum, maximum, mean and standard deviation, and a log-linear histogram
// (64 buckets per power of two, under 1.6 % error) for the percentiles and
// the distribution. Adding a value is a few instructions and never allocates.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace zsim::cli {

class LatencyStats {
public:
    static constexpr unsigned kBits = 6;
    static constexpr unsigned kPerGroup = 1u << kBits;
    static constexpr unsigned kGroups = 32;  // values up to 2^37 ns, about 137 s
    static constexpr unsigned kBuckets = kGroups * kPerGroup;

    void add(uint64_t ns) {
        ++count_;
        min_ = ns < min_ ? ns : min_;
        max_ = ns > max_ ? ns : max_;
        const double delta = static_cast<double>(ns) - mean_;
        mean_ += delta / static_cast<double>(count_);
        m2_ += delta * (static_cast<double>(ns) - mean_);
        ++buckets_[Bucket(ns)];
    }

    uint64_t count() const { return count_; }
    uint64_t min() const { return count_ == 0 ? 0 : min_; }
    uint64_t max() const { return max_; }
    double mean() const { return mean_; }
    double stddev() const;
    // The value below which `percent` of the latencies lie (fio's rule:
    // the first bucket where the running count reaches the share).
    uint64_t percentile(double percent) const;
    // Share (0..1) of the latencies in [low, high).
    double share(uint64_t low, uint64_t high) const;

    static unsigned Bucket(uint64_t ns);
    static uint64_t BucketValue(unsigned bucket);  // a representative value (its middle)
    static uint64_t BucketStart(unsigned bucket);

private:
    uint64_t count_ = 0;
    uint64_t min_ = UINT64_MAX;
    uint64_t max_ = 0;
    double mean_ = 0;
    double m2_ = 0;
    std::array<uint64_t, kBuckets> buckets_{};
};

// fio's default percentile list.
constexpr double kPercentiles[] = {1,  5,  10, 20, 30,   40,   50,    60,   70,
                                   80, 90, 95, 99, 99.5, 99.9, 99.95, 99.99};

}  // namespace zsim::cli
