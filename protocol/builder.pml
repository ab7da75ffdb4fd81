/*
 * ZetroStartIo and the builders (BuildScsiFrame for SCSI I/O, the
 * pass-through builder BuildPassThroughFrame), called with the start-I/O lock
 * held while ZetroInterrupt may run on another processor. The lock is taken
 * in the first step and let go in the last (nothing but the interrupt
 * routine runs in between, and it never takes that lock). st: POSTED_OK, or
 * BUSY: the port driver requeues the request and starts it again later.
 */
inline ZetroStartIo(id, r, st, s) {
    atomic { LOCK_FREE && !paused && hq[r] == 0 ->
        sio_busy = true;
        st = POSTED_OK;
        recovery_refuses(st);                                        /* 1: recovering */
        if :: st == POSTED_OK -> held_refuses(r, st) :: else fi;       /* 2: held Context */
        if :: st == POSTED_OK -> find_slot(id, r, s, st) :: else fi;   /* 3: a free slot */
        if :: st == BUSY -> sio_busy = false :: else fi
    };
    if
    :: st == POSTED_OK && KIND(id) == PASS ->
        atomic { !in_isr ->                                          /* StorPortSynchronizeAccess */
            take_bounce(id, st);
            if :: st == BUSY -> sio_busy = false :: else fi }
    :: else
    fi;
    if
    :: st == POSTED_OK ->
        atomic { fill_slot(s, id, r) };                             /* 4: frame built, slot filled */
        atomic { rstate[id] = R_OUT; ch[id] = true; sio_busy = false }  /* posted to the inbound queue */
    :: else
    fi;
    s = 0
}
