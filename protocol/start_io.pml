/*
 * The start-I/O side: everything the port driver calls under its start-I/O
 * lock. Two submitters (ZetroStartIo), the port driver's bus resets of a path
 * (ZetroResetBus, when a request times out) and its stop and restart of the
 * adapter (ZetroAdapterControl). The driver's own timer (ZetroRecoveryTimer)
 * takes the same lock (recovery.pml).
 */

/* A submitter: the port driver's queue of one path, one request at a time.
 * A request answered BUSY keeps its record and is started again later. */
proctype Submitter(byte path) {
    byte n, id, r, st, s;
    for (n : 0 .. NREQ - 1) {
        id = path * NREQ + n;
        atomic { hand_out_record(id, r) };
        do
        :: ZetroStartIo(id, r, st, s);
           if
           :: st == BUSY -> st = 0
           :: else -> break
           fi
        od;
        st = 0;
        rstate[id] == R_DONE
    };
    id = 0; r = 0
}

/* ZetroResetBus(path): inside StorPortSynchronizeAccess the path's requests
 * are held (in the step that takes the lock, below); then the port driver completes every outstanding request of the
 * path with BUS_RESET; then the driver sets its recovery timer if it holds
 * anything. */
inline ZetroResetBus(p) {
    atomic { complete_path(p); arm_after_reset(); p = 0; sio_busy = false }
}

/* ZetroAdapterControl(ScsiStopAdapter) masks the controller's interrupt and
 * tells it the host is stopped; called with no request outstanding. Then
 * ZetroAdapterControl(ScsiRestartAdapter): the readiness handshake (after
 * which the controller holds nothing), what the driver releases at restart,
 * the reply frames lent afresh, host running, unmasked. Nothing else can run
 * in between (the controller is stopped, its interrupt masked, the lock
 * held): one step. */
inline ZetroAdapterControl_StopRestart() {
    controller_restarted();
    release_at_restart();
    lend_all_frames();
    host_running = true;
    masked = false
}

/* The port driver's other start-I/O side work: bus resets and the stop and
 * restart of the adapter. */
proctype PortDriver() {
    byte p, slow = SLOW_RESETS, stops = STOPS;
end_idle:
    do
    :: atomic { LOCK_FREE && !in_isr && (TIMED_OUT(0) || (slow > 0 && OUT_ON(0))) ->
           sio_busy = true; p = 0;
           if :: !TIMED_OUT(0) -> slow-- :: else fi;
           hold_path(p) };
       ZetroResetBus(p)
    :: atomic { LOCK_FREE && !in_isr && (TIMED_OUT(1) || (slow > 0 && OUT_ON(1))) ->
           sio_busy = true; p = 1;
           if :: !TIMED_OUT(1) -> slow-- :: else fi;
           hold_path(p) };
       ZetroResetBus(p)
    :: atomic { LOCK_FREE && !in_isr && stops > 0 && NOTHING_OUTSTANDING ->
           stops--;
           ZetroAdapterControl_StopRestart() }
    od
}
