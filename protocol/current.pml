/*
 * The hold-and-complete protocol under the rules the driver follows: held
 * state in the driver's own memory, released by a late completion, a
 * restart or the driver's own recovery. See README.md.
 */
#include "bounds.pml"
#include "checks.pml"
#include "port_driver.pml"
#include "controller.pml"
#include "held_table.pml"
#include "interrupt.pml"
#include "recovery.pml"
#include "builder.pml"
#include "start_io.pml"
#include "properties.pml"

init {
    atomic {
        run Submitter(0);
        run Submitter(1);
        run PortDriver();
        run Controller();
        run Interrupt();
        run Recovery()
    }
}
