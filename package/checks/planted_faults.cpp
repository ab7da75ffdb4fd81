// A kernel image with one planted fault for each image check that looks at the
// code: linked into planted.sys (without /CETCOMPAT), it must fail every one of
// them, each naming its planted function. Never part of the driver.

typedef void (*Routine)(void);

// A frame of more than a page, with no probe.
extern "C" __attribute__((noinline)) int PlantedLargeFrame(int Index) {
    volatile char Buffer[8192];
    Buffer[Index] = 1;
    return Buffer[Index / 2];
}

// AVX (VEX-encoded), x87 and MMX state, none of which the kernel saves for a driver.
extern "C" __attribute__((noinline)) void PlantedVex(void) {
    __asm__ __volatile__("vpxor %%xmm0, %%xmm0, %%xmm0" : : : "xmm0");
}
extern "C" __attribute__((noinline)) void PlantedX87(void) {
    __asm__ __volatile__("fld1\n\tfstp %%st(0)" : : : "memory");
}
extern "C" __attribute__((noinline)) void PlantedMmx(void) {
    __asm__ __volatile__("pxor %%mm0, %%mm0\n\temms" : : : "memory");
}

// A privileged instruction outside the configuration-port routine.
extern "C" __attribute__((noinline)) void PlantedPrivileged(void) {
    __asm__ __volatile__("cli\n\tsti" : : : "memory");
}

// A call through a pointer (not in tail position, so not a jump).
extern "C" __attribute__((noinline)) void PlantedIndirectCall(Routine volatile* Table) {
    Table[0]();
    __asm__ __volatile__("" : : : "memory");
}

static Routine volatile PlantedTable[1] = {PlantedVex};

extern "C" long DriverEntry(void*, void*) {
    PlantedVex();
    PlantedX87();
    PlantedMmx();
    PlantedPrivileged();
    PlantedIndirectCall(PlantedTable);
    return PlantedLargeFrame(100);
}
