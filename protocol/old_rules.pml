/*
 * The same protocol under the old rules: held state in the record's bytes,
 * which the port driver may rewrite; no release at restart but the bounce
 * buffer's; no recovery; no poisoned reply frames. Expected to fail
 * own_request and liveness. See README.md.
 */
#include "bounds.pml"
#include "checks.pml"
#include "port_driver.pml"
#include "controller.pml"
#include "held_marks.pml"
#include "interrupt.pml"

/* No recovery: the state stays idle, and nothing is ever armed. */
#define REC_IDLE 0
byte rec_state = REC_IDLE;
inline recovery_refuses(st) { skip }
inline arm_after_reset() { skip }
inline release_at_restart() { void_held_state() }

#include "builder.pml"
#include "start_io.pml"
#include "properties.pml"

init {
    atomic {
        run Submitter(0);
        run Submitter(1);
        run PortDriver();
        run Controller();
        run Interrupt()
    }
}
