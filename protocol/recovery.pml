/*
 * The driver's own recovery of the controller: ZetroRecoveryTimer, one step
 * per timer call, on the start-I/O side (under the start-I/O lock), never a
 * busy wait. Time is abstract: a set timer fires at any later point, and
 * weak fairness makes it fire (a busy answer takes and gives back the lock
 * in one step, so retries never keep the timer from the lock).
 */

#define REC_IDLE       0
#define REC_ARMED      1  /* timer set for the age check (2 s) */
#define REC_DRAINING   2  /* adapter paused; polls for posted requests (100 ms, at most 2 s) */
#define REC_STOPPING   3  /* controller masked and told the host stopped (2.5 s) */
#define REC_RESTARTING 4  /* 15 s, then the readiness handshake, polled */
/* SETTLING (handshake passed, 2.5 s, then unmask and resume) ends the
 * handshake's step here. */

byte rec_state = REC_IDLE;
byte polls;

/* Builder, step 1: while the driver recovers the controller, BUSY. */
inline recovery_refuses(st) {
    if
    :: rec_state != REC_IDLE && rec_state != REC_ARMED -> st = BUSY
    :: else
    fi
}

/* ZetroResetBus, after the port driver completed the path: if anything is
 * held, the timer is set (at once when HeldCount reaches its bound, else
 * after 2 s; one step either way here). */
inline arm_after_reset() {
    if
    :: held_count > 0 && rec_state == REC_IDLE -> rec_state = REC_ARMED
    :: else
    fi
}

/* A successful start-up or port-driver restart voids the table and cancels
 * recovery, resuming the adapter if recovery had paused it. */
inline release_at_restart() {
    void_held_state();
    rec_state = REC_IDLE;
    polls = 0;
    paused = false
}

/* One call of the timer routine: one step (it holds the start-I/O lock, and
 * its synchronised parts exclude the interrupt routine). */
proctype Recovery() {
end_idle:
    do
    :: atomic { rec_state != REC_IDLE && !sio_busy && !in_isr ->
       /* ZetroRecoveryTimer */
       if
       :: rec_state == REC_ARMED && held_count == 0 ->
           rec_state = REC_IDLE                       /* everything came back late */
       :: rec_state == REC_ARMED && held_count != 0 ->
           paused = true;                              /* StorPortPause */
           rec_state = REC_DRAINING
       :: rec_state == REC_DRAINING && ANY_POSTED && polls < DRAIN_POLLS ->
           polls++
       :: rec_state == REC_DRAINING && (!ANY_POSTED || polls == DRAIN_POLLS) ->
           /* StorPortSynchronizeAccess: mask, hold and complete what is
            * posted, host state STOPPED. */
           masked = true;
           hold_all_and_complete();
           host_running = false;
           polls = 0;
           rec_state = REC_STOPPING
       :: (rec_state == REC_STOPPING || rec_state == REC_RESTARTING) && faults > 0 ->
           /* 2.5 s, then 15 s: the readiness handshake failed, tried again */
           faults--;
           rec_state = REC_RESTARTING
       :: rec_state == REC_STOPPING || rec_state == REC_RESTARTING ->
           /* The handshake passed. StorPortSynchronizeAccess: table voided,
            * every reply frame lent afresh, host state RUNNING; after
            * SETTLING's 2.5 s (nothing the controller can do reaches the
            * driver meanwhile: masked, paused), unmask and StorPortResume. */
           controller_restarted();
           void_held_state();
           lend_all_frames();
           host_running = true;
           masked = false;
           paused = false;
           rec_state = REC_IDLE
       fi }
    od
}
