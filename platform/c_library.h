// The C library routines the driver uses: memset, memcpy and memcmp, all
// exported by the Windows kernel. The kernel image has no C library headers,
// so the routines are declared here; on the bench they come from the host's.
#pragma once

#include "platform/compiler.h"
#include "platform/nt_types.h"

#if ZETRO_WINDOWS_KERNEL
ZETRO_EXTERN_C void* memset(void* Destination, int Value, size_t Count);
ZETRO_EXTERN_C void* memcpy(void* Destination, const void* Source, size_t Count);
ZETRO_EXTERN_C int memcmp(const void* Left, const void* Right, size_t Count);
#else
#include <string.h>
#endif
