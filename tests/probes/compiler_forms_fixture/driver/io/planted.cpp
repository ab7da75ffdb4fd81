// A driver source with every form the check refuses, one per line. Mentions
// in comments such as asm("") or __atomic_load_n are not counted.
#include <string.h>

typedef unsigned long long Chunk __attribute__((vector_size(16)));

unsigned Planted(unsigned* Word) {
    __asm__ __volatile__("" : : : "memory");
    unsigned Value = __atomic_load_n(Word, __ATOMIC_ACQUIRE);
    Value += __builtin_popcount(Value);
    const char* Text = "__sync_fetch_and_add in a string is not counted";
    (void)Text;
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian");
    _ReadWriteBarrier();
    return Value;
}
