// The cost of one register access of the Windows image on the bench: a 32-bit
// move to a window mapped without access faults, and the bench's handler and
// stub carry it out (sim/image/privileged_emulation.h). Against it, the same
// target called directly, as the native build's register service is.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "sim/image/privileged_emulation.h"

namespace {

using zsim::image::EmulatedRange;
using zsim::image::EmulatedWindow;
using zsim::image::RegisterWindowTarget;

constexpr size_t kPage = 4096;

class CountingTarget final : public RegisterWindowTarget {
public:
    uint32_t read_register(uintptr_t address) override { return static_cast<uint32_t>(address) + ++reads_; }
    void write_register(uintptr_t address, uint32_t value) override { last_ = address ^ value; }

private:
    uint32_t reads_ = 0;
    uintptr_t last_ = 0;
};

// A code page holding `mov eax, [rdi]; ret` and `mov [rdi], esi; ret`, and a
// window, both registered for emulation.
class Fixture {
public:
    Fixture() {
        code_ = static_cast<uint8_t*>(
            mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        window_ = static_cast<uint8_t*>(
            mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (code_ == MAP_FAILED || window_ == MAP_FAILED) {
            throw std::runtime_error("mmap");
        }
        const uint8_t load[] = {0x8B, 0x07, 0xC3};
        const uint8_t store[] = {0x89, 0x37, 0xC3};
        std::memcpy(code_, load, sizeof(load));
        std::memcpy(code_ + 16, store, sizeof(store));
        mprotect(code_, kPage, PROT_READ | PROT_EXEC);
    }
    ~Fixture() {
        munmap(window_, kPage);
        munmap(code_, kPage);
    }
    uint32_t load(uintptr_t offset) {
        return reinterpret_cast<uint32_t (*)(uint8_t*)>(code_)(window_ + offset);
    }
    void store(uintptr_t offset, uint32_t value) {
        reinterpret_cast<void (*)(uint8_t*, uint32_t)>(code_ + 16)(window_ + offset, value);
    }
    uint8_t* code() const { return code_; }
    uint8_t* window() const { return window_; }

private:
    uint8_t* code_ = nullptr;
    uint8_t* window_ = nullptr;
};

void BM_TrappedLoad(benchmark::State& state) {
    Fixture fixture;
    CountingTarget target;
    EmulatedRange range(fixture.code(), kPage, "register window benchmark");
    EmulatedWindow window(fixture.window(), kPage, target);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fixture.load(0x44));
    }
}
BENCHMARK(BM_TrappedLoad);

void BM_TrappedStore(benchmark::State& state) {
    Fixture fixture;
    CountingTarget target;
    EmulatedRange range(fixture.code(), kPage, "register window benchmark");
    EmulatedWindow window(fixture.window(), kPage, target);
    uint32_t value = 0;
    for (auto _ : state) {
        fixture.store(0x40, ++value);
    }
}
BENCHMARK(BM_TrappedStore);

// The same target through a virtual call: what the access costs without the trap.
void BM_DirectCall(benchmark::State& state) {
    CountingTarget counting;
    RegisterWindowTarget* target = &counting;
    benchmark::DoNotOptimize(target);
    for (auto _ : state) {
        benchmark::DoNotOptimize(target);
        benchmark::DoNotOptimize(target->read_register(0x44));
    }
}
BENCHMARK(BM_DirectCall);

}  // namespace

BENCHMARK_MAIN();
