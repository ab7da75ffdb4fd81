/*
 * ZetroInterrupt: drains the outbound queue, one value per step, while the
 * start-I/O side runs on another processor (only StorPortSynchronizeAccess
 * waits for it). Requests it completes are handed back by the port driver's
 * completion DPC when it returns; the reply frames it took back are lent
 * back only then, when the queue has been drained.
 */

bool lent[NFRAME] = true;  /* HeldReplyFrames: the driver's bitmap of frames the controller holds */
bool taken[NFRAME];        /* taken back in this call, lent back at its end */

/* StorPortNotification(RequestComplete) for the request on the record the
 * claim found, for a value posted for request g. */
inline complete_by_interrupt(q, g) {
    if
    :: q == NONE -> skip
    :: else ->
        if :: rstate[q] != R_OUT -> twice = true :: else fi;
        if :: q != g -> wrong = true :: else fi;
        rstate[q] = R_DPC
    fi
}

/* LendReplyFrame: the held-frames bit set just before the lend write. */
inline lend_frame(f) {
    if :: cf[f] -> lent_twice = true :: else fi;
    lent[f] = true;
    cf[f] = true
}

/* ForgetLentReplyFrames and every frame lent: start-up and restart, after a
 * handshake the controller passed. A frame whose value the controller posted
 * but the driver never took (it was masked, then the controller restarted)
 * still holds that reply, so its Context is poisoned before it is lent. */
inline lend_all_frames() {
    taken[0] = false;
    frame_lent_afresh(0);
    lend_frame(0)
}

/* The port driver's completion DPC: requests completed in this call go back
 * to their requesters, their records free for new requests. */
inline hand_back_completed(i) {
    for (i : 0 .. NID - 1) {
        if
        :: rstate[i] == R_DPC -> rstate[i] = R_DONE; owner[rrec[i]] = NONE
        :: else
        fi
    };
    i = 0
}

/* One value per step; the step that takes the last value also ends the call
 * (the read that finds the queue empty follows at once). */
proctype Interrupt() {
    byte v, g, c, k, s, q, i;
    bool h;
end_idle:
    do
    :: atomic { !masked && len(outq) > 0 -> in_isr = true };
       do
       :: atomic {
              outq?v, g, h;
              if :: h && IS_CTX(v) -> hq[RECORD_OF(v)]-- :: else fi;
              if :: !h && g != NONE -> inq[g]-- :: else fi;
              if
              :: v >= FRAMEBIT ->
                  /* A reply-frame value: only a frame the controller holds
                   * (TakeBackReplyFrame); copied once, then claimed. */
                  if
                  :: v < FRAMEBIT + NFRAME && lent[v - FRAMEBIT] ->
                      lent[0] = false;
                      taken[0] = true;
                      c = fctx[0]; k = fkind[0]; g = fghost[0];
                      reply_frame_copied(0);
                      claim(c, k, g, s, q)
                  :: else
                  fi
              :: else ->
                  /* A bare Context: fast success, either kind. */
                  claim(v, ANYKIND, g, s, q)
              fi;
              v = 0; g = 0; h = false; c = 0; k = 0; s = 0; q = 0;
              if
              :: len(outq) == 0 ->
                  /* The queue is drained: frames lent back, completions
                   * handed back by the port driver's DPC. */
                  if :: taken[0] -> taken[0] = false; lend_frame(0) :: else fi;
                  hand_back_completed(i);
                  in_isr = false;
                  break
              :: len(outq) > 0
              fi }
       od
    od
}
