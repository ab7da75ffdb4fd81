/*
 * ZetroStartIo and the builders (BuildScsiFrame for SCSI I/O, the
 * pass-through builder BuildPassThroughFrame), called with the start-I/O lock
 * held while ZetroInterrupt may run on another processor. The lock is taken
 * in the first step and let go in the last (nothing but the interrupt
 * routine runs in between, and it never takes that lock). Every check that
 * can answer BUSY is in the first step, the bounce buffer's too (it is taken
 * inside StorPortSynchronizeAccess, so the interrupt routine is not running):
 * a busy answer takes and gives back the lock in one step. st: POSTED_OK, or
 * BUSY: the port driver requeues the request and starts it again later.
 */
inline ZetroStartIo(id, r, st, s) {
    atomic { LOCK_FREE && !paused && hq[r] == 0 && (KIND(id) != PASS || !in_isr) ->
        sio_busy = true;
        st = POSTED_OK;
        recovery_refuses(st);                                        /* 1: recovering */
        if :: st == POSTED_OK -> held_refuses(r, st) :: else fi;       /* 2: held Context */
        if :: st == POSTED_OK -> find_slot(id, r, s, st) :: else fi;   /* 3: a free slot */
        if                                                           /* the bounce buffer, */
        :: st == POSTED_OK && KIND(id) == PASS -> take_bounce(id, st)  /* synchronised */
        :: else
        fi;
        if :: st == BUSY -> sio_busy = false :: else fi
    };
    if
    :: st == POSTED_OK ->
        atomic { fill_slot(s, id, r) };                             /* 4: frame built, slot filled */
        atomic { rstate[id] = R_OUT; ch[id] = true; sio_busy = false }  /* posted to the inbound queue */
    :: else
    fi;
    s = 0
}
