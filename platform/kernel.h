// Kernel services outside the port driver: the debug print, x86 port I/O,
// memory-mapped register access, the processor's interrupt request level and
// the full memory fence.
//
// In the Windows x64 kernel image, port I/O, register access and the interrupt
// request level are inline code, as the kernel provides them on x86-64: the
// level is the task priority register CR8, port I/O the IN and OUT
// instructions, a register access one 32-bit MOV. On the bench they are
// functions of the bench, which checks every use (the register access only in
// the port driver's form, StorPortReadRegisterUlong and
// StorPortWriteRegisterUlong).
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

// 32-bit access to a memory-mapped device register: one volatile load or
// store of 32 bits, in line. The driver kit's store form adds a store fence;
// this driver follows every register write with a full fence of its own
// (driver/messaging/messaging_unit.h), so the store here carries none.
static inline ULONG READ_REGISTER_ULONG(PULONG Register) {
    return PlatformReadRegisterUlong(Register);
}
static inline VOID WRITE_REGISTER_ULONG(PULONG Register, ULONG Value) {
    PlatformWriteRegisterUlong(Register, Value);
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
