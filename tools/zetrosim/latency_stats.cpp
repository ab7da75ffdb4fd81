/*
 * Maps nanosecond latencies to histogram buckets that are exact for small values and coarser with
 * each power of two, then answers percentiles and shares from the bucket counts. BucketStart
 * inverts Bucket, so the two must change together.
 */
#include "tools/zetrosim/latency_stats.h"

#include <cmath>

namespace zsim::cli {

unsigned LatencyStats::Bucket(uint64_t ns) {
    if (ns < 2 * kPerGroup) {
        return static_cast<unsigned>(ns);
    }
    const unsigned msb = 63u - static_cast<unsigned>(__builtin_clzll(ns));
    const unsigned error_bits = msb - kBits;
    // Each power of two gets kPerGroup buckets, taken as 1 << kBits: 2 * kPerGroup has error_bits
    // 1 and lands in bucket 2 * kPerGroup, right after the exact ones.
    const unsigned bucket =
        (error_bits + 1) * kPerGroup + static_cast<unsigned>((ns >> error_bits) - kPerGroup);
    return bucket < kBuckets ? bucket : kBuckets - 1;
}

uint64_t LatencyStats::BucketStart(unsigned bucket) {
    if (bucket < 2 * kPerGroup) {
        return bucket;
    }
    const unsigned error_bits = bucket / kPerGroup - 1;
    return (static_cast<uint64_t>(kPerGroup) + bucket % kPerGroup) << error_bits;
}

uint64_t LatencyStats::BucketValue(unsigned bucket) {
    if (bucket < 2 * kPerGroup) {
        return bucket;
    }
    const unsigned error_bits = bucket / kPerGroup - 1;
    return BucketStart(bucket) + (1ull << error_bits) / 2;
}

double LatencyStats::stddev() const {
    return count_ > 1 ? std::sqrt(m2_ / static_cast<double>(count_ - 1)) : 0.0;
}

uint64_t LatencyStats::percentile(double percent) const {
    if (count_ == 0) {
        return 0;
    }
    const double wanted = percent / 100.0 * static_cast<double>(count_);
    uint64_t running = 0;
    for (unsigned bucket = 0; bucket < kBuckets; ++bucket) {
        running += buckets_[bucket];
        // Skipping empty buckets keeps percent 0, where wanted is 0, from stopping at an empty
        // bucket 0. The clamp below holds a bucket's midpoint between min_ and max_.
        if (buckets_[bucket] != 0 && static_cast<double>(running) >= wanted) {
            const uint64_t value = BucketValue(bucket);
            return value < min_ ? min_ : (value > max_ ? max_ : value);
        }
    }
    return max_;
}

double LatencyStats::share(uint64_t low, uint64_t high) const {
    if (count_ == 0) {
        return 0;
    }
    uint64_t inside = 0;
    for (unsigned bucket = 0; bucket < kBuckets; ++bucket) {
        const uint64_t start = BucketStart(bucket);
        // A bucket counts whole by its start, so adjoining ranges never count it twice.
        if (start >= low && start < high) {
            inside += buckets_[bucket];
        }
    }
    return static_cast<double>(inside) / static_cast<double>(count_);
}

}  // namespace zsim::cli
