// The register-write fence: a locked OR of zero into a stack word, against
// MFENCE, which a sequentially consistent fence may compile to.
#include <atomic>

#include <benchmark/benchmark.h>

#include "platform/kernel.h"

static void BM_LockedOrFence(benchmark::State& state) {
    for (auto _ : state) {
        PlatformFullFence();
    }
}
BENCHMARK(BM_LockedOrFence);

static void BM_Mfence(benchmark::State& state) {
    for (auto _ : state) {
        __asm__ __volatile__("mfence" : : : "memory");
    }
}
BENCHMARK(BM_Mfence);

BENCHMARK_MAIN();
