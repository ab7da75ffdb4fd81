// Kernel services outside the port driver: the debug print, x86 port I/O,
// the processor's interrupt request level and the full memory fence.
//
// In the Windows x64 kernel image, port I/O and the interrupt request level are
// inline code, as the kernel provides them on x86-64: the level is the task
// priority register CR8, port I/O the IN and OUT instructions. On the bench
// they are functions of the bench, which checks every use.
#pragma once

#include "platform/compiler.h"
#include "platform/nt_types.h"

// Kernel debug print. The driver passes a format and at most one 32-bit value.
ZETRO_EXTERN_C ULONG DbgPrint(PCSTR Format, ...);

#if ZETRO_WINDOWS_KERNEL

// 32-bit x86 port I/O; the port number is the low 16 bits of the address.
static inline ULONG READ_PORT_ULONG(PULONG Port) {
    return PlatformInPortUlong((USHORT)(ULONG_PTR)Port);
}
static inline VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value) {
    PlatformOutPortUlong((USHORT)(ULONG_PTR)Port, Value);
}

// The processor's interrupt request level, held in CR8. KeRaiseIrql must not
// be asked for a level below the current one, and KeLowerIrql must not go
// below the level that was current before the matching raise.
static inline KIRQL KeGetCurrentIrql(VOID) {
    return (KIRQL)PlatformReadCr8();
}
static inline VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    *OldIrql = (KIRQL)PlatformReadCr8();
    PlatformWriteCr8(NewIrql);
}
static inline VOID KeLowerIrql(KIRQL NewIrql) {
    PlatformWriteCr8(NewIrql);
}

#else

// 32-bit x86 port I/O (IN/OUT on the Windows kernel).
ZETRO_EXTERN_C ULONG READ_PORT_ULONG(PULONG Port);
ZETRO_EXTERN_C VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value);

// The processor's interrupt request level (CR8 on x86-64). KeRaiseIrql must
// not be asked for a level below the current one, and KeLowerIrql must not go
// below the level that was current before the matching raise.
ZETRO_EXTERN_C KIRQL KeGetCurrentIrql(VOID);
ZETRO_EXTERN_C VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
ZETRO_EXTERN_C VOID KeLowerIrql(KIRQL NewIrql);

#endif
