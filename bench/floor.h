// The floor the request benchmarks measure against: what any submission of
// a frame costs at least, clearing the 512-byte frame, the register-write
// fence and one physical address translation. Shared, so that the cost
// report and the timed benchmark measure the same yardstick.
#pragma once

#include <cstdint>

namespace zbench {

// 512 bytes cleared with 16-byte stores, four to a pass, the way the frame
// builder cleared a frame when the floor was set (a memset here becomes a
// string store, which is slower). Out of line, so that its cost is its own.
__attribute__((noinline)) inline void ClearFloorFrame(uint8_t* bytes) {
    typedef uint64_t Chunk __attribute__((vector_size(16), aligned(1), may_alias));
    const Chunk zero = {0, 0};
    for (uint32_t offset = 0; offset < 512; offset += 64) {
        __asm__("" : "+r"(offset));
        Chunk* chunk = reinterpret_cast<Chunk*>(bytes + offset);
        chunk[0] = zero;
        chunk[1] = zero;
        chunk[2] = zero;
        chunk[3] = zero;
    }
}

}  // namespace zbench
