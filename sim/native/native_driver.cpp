/*
 * Pairs this program's linked DriverEntry with the native entry-point table.
 */
#include "sim/native/native_driver.h"

#include "driver/entry_points.h"

namespace zsim {

DriverCode NativeDriver() {
    return DriverCode{&DriverEntry, &NativeEntryPoints()};
}

}  // namespace zsim
