// The driver built for this host and linked into the program: what the port
// driver loads unless a program loads the Windows image instead.
//
// Its own library (zetro_native), above both the driver and the simulated
// machine: the machine never names the driver's symbols, so the two
// libraries link one way only (the driver calls the platform services the
// machine defines) and a program that runs the native driver links this.
#pragma once

#include "sim/entry_point_caller.h"

namespace zsim {

// DriverEntry of the driver linked into this program, called as a function
// of this process.
DriverCode NativeDriver();

}  // namespace zsim
