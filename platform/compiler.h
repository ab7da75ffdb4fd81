// The few constructs that differ between compilers, each behind a small named
// helper: the GNU/clang form and the Microsoft-compiler form side by side, so
// that the driver builds unchanged with either.
//
// ZETRO_MICROSOFT_COMPILER selects the Microsoft forms. It is on for the
// Microsoft compiler itself; clang, even when it targets Windows, takes the
// GNU forms. A build may ask for the Microsoft forms with clang
// (ZETRO_MICROSOFT_FORMS) to check that they compile.
//
// ZETRO_WINDOWS_KERNEL is on when the driver is built as the Windows x64
// kernel image rather than for the bench.
#pragma once

#include "platform/nt_types.h"

#if (defined(_MSC_VER) && !defined(__clang__)) || defined(ZETRO_MICROSOFT_FORMS)
#define ZETRO_MICROSOFT_COMPILER 1
#else
#define ZETRO_MICROSOFT_COMPILER 0
#endif

#if defined(_WIN64)
#define ZETRO_WINDOWS_KERNEL 1
#else
#define ZETRO_WINDOWS_KERNEL 0
#endif

#if ZETRO_MICROSOFT_COMPILER
// The compiler's own intrinsic declarations (shipped with the compiler).
#include <intrin.h>
#endif

// ---------------------------------------------------------------------------
// Byte order. Every target of the driver is little-endian x86-64.

#if ZETRO_MICROSOFT_COMPILER
#define ZETRO_LITTLE_ENDIAN 1
#else
#define ZETRO_LITTLE_ENDIAN (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
#endif

// ---------------------------------------------------------------------------
// Full memory fence: a locked read-modify-write that changes nothing, a locked
// OR of zero into a stack word. On x86-64 this orders every earlier load and
// store before every later one, as MFENCE does, at a fraction of its cost.

static inline VOID PlatformFullFence(VOID) {
#if ZETRO_MICROSOFT_COMPILER
    __faststorefence();
#else
    LONG Word = 0;
    __asm__ __volatile__("lock orl $0, %0" : "+m"(Word) : : "memory");
#endif
}

// ---------------------------------------------------------------------------
// Privileged processor access, for the kernel image only: the task priority
// register (CR8), which holds the interrupt request level on x86-64, and
// 32-bit port input and output.

static inline ULONG64 PlatformReadCr8(VOID) {
#if ZETRO_MICROSOFT_COMPILER
    return __readcr8();
#else
    ULONG64 Value;
    __asm__ __volatile__("movq %%cr8, %0" : "=r"(Value) : : "memory");
    return Value;
#endif
}

static inline VOID PlatformWriteCr8(ULONG64 Value) {
#if ZETRO_MICROSOFT_COMPILER
    __writecr8(Value);
#else
    __asm__ __volatile__("movq %0, %%cr8" : : "r"(Value) : "memory");
#endif
}

static inline ULONG PlatformInPortUlong(USHORT Port) {
#if ZETRO_MICROSOFT_COMPILER
    return __indword(Port);
#else
    ULONG Value;
    __asm__ __volatile__("inl %1, %0" : "=a"(Value) : "Nd"(Port) : "memory");
    return Value;
#endif
}

static inline VOID PlatformOutPortUlong(USHORT Port, ULONG Value) {
#if ZETRO_MICROSOFT_COMPILER
    __outdword(Port, Value);
#else
    __asm__ __volatile__("outl %0, %1" : : "a"(Value), "Nd"(Port) : "memory");
#endif
}

// ---------------------------------------------------------------------------
// One 32-bit load or store of a device register, for the kernel image only:
// exactly one MOV of 32 bits, never merged, split or moved across another
// memory access by the compiler (the instruction is fixed, and the compiler
// treats it as touching all memory). The processor keeps stores in program
// order; a caller that needs the store seen before later loads fences after it.

static inline ULONG PlatformReadRegisterUlong(const volatile ULONG* Register) {
#if ZETRO_MICROSOFT_COMPILER
    _ReadWriteBarrier();
    const ULONG Value = *Register;
    _ReadWriteBarrier();
    return Value;
#else
    ULONG Value;
    __asm__ __volatile__("movl %1, %0" : "=r"(Value) : "m"(*Register) : "memory");
    return Value;
#endif
}

static inline VOID PlatformWriteRegisterUlong(volatile ULONG* Register, ULONG Value) {
#if ZETRO_MICROSOFT_COMPILER
    _ReadWriteBarrier();
    *Register = Value;
    _ReadWriteBarrier();
#else
    __asm__ __volatile__("movl %1, %0" : "=m"(*Register) : "r"(Value) : "memory");
#endif
}

// ---------------------------------------------------------------------------
// Sixteen zero bytes written with one unaligned 16-byte store.

static inline VOID PlatformStoreZero16(PVOID Address) {
#if ZETRO_MICROSOFT_COMPILER
    _mm_storeu_si128((__m128i*)Address, _mm_setzero_si128());
#else
    typedef ULONG64 Chunk __attribute__((vector_size(16), aligned(1), may_alias));
    const Chunk Zero = {0, 0};
    *(Chunk*)Address = Zero;
#endif
}

// Put before a function that is to stay out of line: a path taken rarely,
// kept apart so that its callers' common path carries none of its state.
#if ZETRO_MICROSOFT_COMPILER
#define PLATFORM_NOINLINE __declspec(noinline)
#else
#define PLATFORM_NOINLINE __attribute__((noinline))
#endif

// Put before a loop of a constant, small count: the compiler writes out every
// pass (up to 64).
#if ZETRO_MICROSOFT_COMPILER
#define PLATFORM_UNROLL_FULLY
#else
#define PLATFORM_UNROLL_FULLY _Pragma("GCC unroll 64")
#endif

// Returns Address unchanged, but the compiler can no longer see where it came
// from: stores through it are not merged with stores through the address it
// was made from.
static inline PUCHAR PlatformOpaquePointer(PUCHAR Address) {
#if ZETRO_MICROSOFT_COMPILER
    PUCHAR volatile Hidden = Address;
    return Hidden;
#else
    __asm__("" : "+r"(Address));
    return Address;
#endif
}

// Copies the first Count bytes (at most 16) of the 16 bytes at From to To and
// zeroes the other bytes of To's 16: one 16-byte load, a mask, one 16-byte
// store. All 16 bytes at From are read. Neither address need be aligned.
static const UCHAR PlatformMaskBytes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

static inline VOID PlatformCopyMasked16(PVOID To, const VOID* From, ULONG Count) {
    const UCHAR* Mask = PlatformMaskBytes + 16 - Count;
#if ZETRO_MICROSOFT_COMPILER
    __m128i Bytes =
        _mm_and_si128(_mm_loadu_si128((const __m128i*)From), _mm_loadu_si128((const __m128i*)Mask));
    _mm_storeu_si128((__m128i*)To, Bytes);
#else
    typedef UCHAR Chunk __attribute__((vector_size(16), aligned(1), may_alias));
    *(Chunk*)To = *(const Chunk*)From & *(const Chunk*)Mask;
#endif
}

// ---------------------------------------------------------------------------
// Atomic access to naturally aligned words shared by the start-I/O and the
// interrupt paths. Relaxed accesses are single loads and stores that are never
// torn or merged; acquire and release order them against the accesses after
// and before them. On x86-64 every aligned load already has acquire and every
// aligned store release semantics in the processor, so the Microsoft forms need
// only keep the compiler from moving accesses across them.

static inline ULONG PlatformLoadRelaxedUlong(const ULONG* Address) {
#if ZETRO_MICROSOFT_COMPILER
    return *(const volatile ULONG*)Address;
#else
    return __atomic_load_n(Address, __ATOMIC_RELAXED);
#endif
}

static inline UCHAR PlatformLoadRelaxedUchar(const UCHAR* Address) {
#if ZETRO_MICROSOFT_COMPILER
    return *(const volatile UCHAR*)Address;
#else
    return __atomic_load_n(Address, __ATOMIC_RELAXED);
#endif
}

template <typename T>
static inline T* PlatformLoadRelaxedPointer(T* const* Address) {
#if ZETRO_MICROSOFT_COMPILER
    return *(T* const volatile*)Address;
#else
    return __atomic_load_n(Address, __ATOMIC_RELAXED);
#endif
}

template <typename T>
static inline T* PlatformLoadAcquirePointer(T* const* Address) {
#if ZETRO_MICROSOFT_COMPILER
    T* const Value = *(T* const volatile*)Address;
    _ReadWriteBarrier();
    return Value;
#else
    return __atomic_load_n(Address, __ATOMIC_ACQUIRE);
#endif
}

template <typename T>
static inline VOID PlatformStoreReleasePointer(T** Address, T* Value) {
#if ZETRO_MICROSOFT_COMPILER
    _ReadWriteBarrier();
    *(T* volatile*)Address = Value;
#else
    __atomic_store_n(Address, Value, __ATOMIC_RELEASE);
#endif
}

static inline VOID PlatformStoreRelaxedUlong(ULONG* Address, ULONG Value) {
#if ZETRO_MICROSOFT_COMPILER
    *(volatile ULONG*)Address = Value;
#else
    __atomic_store_n(Address, Value, __ATOMIC_RELAXED);
#endif
}

static inline VOID PlatformStoreRelaxedUchar(UCHAR* Address, UCHAR Value) {
#if ZETRO_MICROSOFT_COMPILER
    *(volatile UCHAR*)Address = Value;
#else
    __atomic_store_n(Address, Value, __ATOMIC_RELAXED);
#endif
}
