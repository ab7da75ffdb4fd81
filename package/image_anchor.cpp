// Linked into the kernel image only.
//
// The kernel never loads a driver at its preferred base: it always relocates
// the image, through the image's base-relocation table. The driver's code is
// position-independent and its read-only data holds no address, so without
// this pointer the image would have nothing to relocate and the linker would
// write no base-relocation section at all. This one absolute address, the
// entry point's, gives the image a real relocation entry and a .reloc section
// that the loader applies like any other.

#include "driver/entry_points.h"

ZETRO_EXTERN_C NTSTATUS (*const ZetroImageEntry)(PVOID, PVOID) = DriverEntry;
