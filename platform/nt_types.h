// Windows kernel integer and pointer types with their Windows (LLP64) widths.
//
// The driver is written against these names so that the same sources build
// for the Windows kernel and for the Linux bench. On Linux `unsigned long` is
// 64 bits wide, so ULONG is spelled as a fixed-width type here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZETRO_EXTERN_C extern "C"
#else
#define ZETRO_EXTERN_C
#endif

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef char CCHAR;
typedef const char* PCSTR;
typedef char* PCHAR;
typedef uint8_t UCHAR;
typedef uint8_t* PUCHAR;
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef uint16_t USHORT;
typedef uint16_t* PUSHORT;
typedef int16_t SHORT;
typedef uint32_t ULONG;
typedef uint32_t* PULONG;
typedef int32_t LONG;
typedef int32_t* PLONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t ULONG64;
typedef uintptr_t ULONG_PTR;
typedef LONG NTSTATUS;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)

// Interrupt request levels used by this driver.
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

// A 64-bit physical address, as the kernel declares it: a union of the two
// 32-bit halves and the whole quantity.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef PHYSICAL_ADDRESS STOR_PHYSICAL_ADDRESS;

static_assert(sizeof(ULONG) == 4, "ULONG is 32 bits on Windows");
static_assert(sizeof(LONG) == 4, "LONG is 32 bits on Windows");
static_assert(sizeof(USHORT) == 2, "USHORT is 16 bits");
static_assert(sizeof(PVOID) == 8, "the driver is built for x86-64");
static_assert(sizeof(PHYSICAL_ADDRESS) == 8, "physical addresses are 64 bits");
static_assert(offsetof(PHYSICAL_ADDRESS, LowPart) == 0, "little-endian: low half first");
static_assert(offsetof(PHYSICAL_ADDRESS, HighPart) == 4, "little-endian: high half second");
