// Compiled for the kernel image's target only. Every structure the driver
// shares with the port driver, the kernel or the controller asserts its size
// and field offsets in its header; here they are all compiled under the
// Windows x64 ABI, which this file first proves is the one in force.

static_assert(sizeof(long) == 4, "LLP64: long is 32 bits under the Windows x64 ABI");
static_assert(sizeof(long long) == 8 && sizeof(void*) == 8, "64-bit pointers");
static_assert(sizeof(wchar_t) == 2, "wchar_t is 16 bits under the Windows ABI");
static_assert(alignof(long double) == 8 && sizeof(long double) == 8,
              "long double is double under the Windows ABI");

#include "driver/adapter_record.h"
#include "driver/discovery/link_state.h"
#include "driver/io/request_tracking.h"
#include "driver/management/pass_through.h"
#include "driver/messaging/message_formats.h"
#include "driver/request_extension.h"
#include "driver/shared_area.h"
#include "platform/kernel.h"
#include "platform/nt_types.h"
#include "platform/storport.h"
