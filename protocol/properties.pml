/*
 * The properties, over the flags of checks.pml and the final state.
 *
 * safety:      no request completed twice; a completion only completes the
 *              request it was posted for; no record, slot or bounce buffer
 *              handed to a new request while the controller may still write
 *              to it; no reply frame lent while the controller holds it.
 * own_request: the second alone (what the old rules break first).
 * liveness:    again and again, every request has completed and nothing is
 *              held: no slot, no held Context, no bounce buffer, the reply
 *              frame with the controller, recovery idle, the adapter running.
 *              The controller's faults are bounded (FAULTS), so in every run
 *              it stops losing values; checked under weak fairness (pan -f).
 */

#define ALL_DONE (rstate[0] == R_DONE && rstate[1] == R_DONE && rstate[2] == R_DONE && rstate[3] == R_DONE)
#define SETTLED  (ALL_DONE && TABLE_EMPTY && cf[0] && lent[0] && !paused && !masked && rec_state == REC_IDLE)

ltl safety { [] !(twice || wrong || reused_record || reused_slot || reused_bounce || lent_twice) }
ltl own_request { [] !wrong }
ltl liveness { [] <> SETTLED }
