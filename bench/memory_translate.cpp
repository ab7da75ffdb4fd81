// Address translation of the bench's physical memory. The request path makes
// one host-to-physical translation per scatter/gather element, so it has to
// stay cheap with many blocks mapped and buffers of many 4 KiB pieces.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "sim/memory.h"

namespace {

constexpr size_t kPiece = 4096;

// A machine-like map: a shared area, `records` request records, and one data
// buffer of `pieces` 4 KiB pieces placed 64 KiB apart.
struct Layout {
    zsim::PhysicalMemory memory;
    uint8_t* buffer = nullptr;
    size_t size = 0;

    Layout(size_t pieces, size_t records) : size(pieces * kPiece) {
        memory.map_contiguous(0x10000000, 318080, "shared area");
        for (size_t i = 0; i < records; ++i) {
            memory.map_contiguous(0x20000000 + i * 0x2000, 7352, "record " + std::to_string(i));
        }
        buffer = static_cast<uint8_t*>(memory.map_scattered(size, kPiece, 0x100000000, 0x10000, "data"));
    }
};

void BM_ToPhysicalPerPiece(benchmark::State& state) {
    Layout layout(static_cast<size_t>(state.range(0)), 256);
    size_t offset = 0;
    for (auto _ : state) {
        auto t = layout.memory.to_physical(layout.buffer + offset);
        benchmark::DoNotOptimize(t);
        offset += kPiece;
        if (offset >= layout.size) {
            offset = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToPhysicalPerPiece)->Arg(16)->Arg(256)->Arg(4096);

void BM_ToHost(benchmark::State& state) {
    Layout layout(static_cast<size_t>(state.range(0)), 256);
    uint64_t piece = 0;
    const uint64_t pieces = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        void* host = layout.memory.to_host(0x100000000 + piece * 0x10000 + 0x18);
        benchmark::DoNotOptimize(host);
        piece = piece + 1 == pieces ? 0 : piece + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToHost)->Arg(256)->Arg(4096);

// A device reading one 512-byte message frame.
void BM_DmaReadFrame(benchmark::State& state) {
    Layout layout(16, 256);
    std::vector<uint8_t> frame(512);
    for (auto _ : state) {
        bool ok = layout.memory.dma_read(0x20000018, frame.data(), frame.size());
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DmaReadFrame);

}  // namespace

BENCHMARK_MAIN();
