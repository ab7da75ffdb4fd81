// The services a loaded driver image imports, listed once: each with the
// module that exports it on Windows, the bench's own function (what the
// native build links against) and its entry point on the Microsoft calling
// convention (what the image's import is bound to). The Microsoft entry
// calls the bench's function, so both builds meet the same port driver,
// trace, verifier and device models.
//
// Also the caller of the image's own code: its DriverEntry, the entry points
// it registers and its synchronized routines are Microsoft-convention
// functions.
#pragma once

#include <span>
#include <string_view>

#include "sim/entry_point_caller.h"

namespace zsim::image {

inline constexpr char kStorPortModule[] = "storport.sys";
inline constexpr char kKernelModule[] = "ntoskrnl.exe";

struct ServiceEntry {
    const char* module;
    const char* name;
    void* native;  // the bench's function
    void* ms_abi;  // its Microsoft-convention entry
};

std::span<const ServiceEntry> Services();

// The Microsoft-convention entry of `module`!`name`; nullptr when the bench
// does not provide it.
void* MsAbiService(std::string_view module, std::string_view name);

const EntryPointCaller& MsAbiEntryPoints();

}  // namespace zsim::image
