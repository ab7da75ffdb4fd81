// Kernel services outside the port driver: the debug print, x86 port I/O,
// the processor's interrupt request level and the full memory fence.
#pragma once

#include "platform/nt_types.h"

// Kernel debug print. The driver passes a format and at most one 32-bit value.
ZETRO_EXTERN_C ULONG DbgPrint(PCSTR Format, ...);

// 32-bit x86 port I/O (IN/OUT on the Windows kernel).
ZETRO_EXTERN_C ULONG READ_PORT_ULONG(PULONG Port);
ZETRO_EXTERN_C VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value);

// The processor's interrupt request level (CR8 on x86-64). KeRaiseIrql must
// not be asked for a level below the current one, and KeLowerIrql must not go
// below the level that was current before the matching raise.
ZETRO_EXTERN_C KIRQL KeGetCurrentIrql(VOID);
ZETRO_EXTERN_C VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
ZETRO_EXTERN_C VOID KeLowerIrql(KIRQL NewIrql);

// Full memory fence: a locked read-modify-write that changes nothing, a
// locked OR of zero into a stack word. On x86-64 this orders every earlier
// load and store before every later one, as MFENCE does, at a fraction of
// its cost.
static inline VOID PlatformFullFence(VOID) {
    LONG Word = 0;
    __asm__ __volatile__("lock orl $0, %0" : "+m"(Word) : : "memory");
}
