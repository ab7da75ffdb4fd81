/*
 * The controller, hostile within what a correct driver can recognise.
 *
 * It takes the frames the builders post (ch[id]: it holds request id and may
 * still write to its record) and the reply frames the driver lends (cf[f]).
 * While the host runs it completes a request it holds, with a bare Context
 * (fast success) or through a reply frame it holds; and, FAULTS times at
 * most, it drops a request for good, duplicates a completion (the two values
 * back to back), posts a stale Context (of a record whose requests it no
 * longer holds), posts a foreign value or a reply-frame value it does not
 * hold, re-posts a reply frame it holds without writing a new reply, or fails
 * a restart handshake. It delays anything as long as it likes, past bus
 * resets too. After a successful handshake it holds nothing.
 *
 * What no driver can recognise stays out: a value that names a record whose
 * current request the controller does not hold, arriving while that request
 * is posted. So a stale value is posted only while its record carries no
 * request the port driver has yet to complete, a duplicate only back to back
 * with the completion it repeats and while the record carries that request
 * or none, and the port driver starts no request on a
 * record while such a value is on the queue (hq).
 */

bool ch[NID];            /* the controller holds request id */
bool cf[NFRAME] = true;  /* the controller holds reply frame f (all lent at start-up) */
byte inq[NID];           /* completions of request id on the outbound queue */
byte hq[NREC];           /* stale or duplicate Contexts of record r on the queue */
byte faults = FAULTS;
bool host_running = true;

/* A reply frame: driver memory the controller writes a reply into. */
byte fctx[NFRAME] = POISON;
byte fkind[NFRAME];
byte fghost[NFRAME] = NONE;  /* the request the reply was written for */

/* The outbound queue: value, the request it was posted for, hostile. */
chan outq = [QCAP] of { byte, byte, bool };

/* Nothing of record r is held by the controller, and the record carries no
 * request the port driver has yet to complete. */
#define RECORD_QUIET(r) \
    (!(ch[0] && rrec[0] == r) && !(ch[1] && rrec[1] == r) && !(ch[2] && rrec[2] == r) && \
     !(ch[3] && rrec[3] == r) && (owner[r] == NONE || rstate[owner[r]] == R_DPC))

#define CAN_POST(n) (host_running && len(outq) + (n) <= QCAP)

inline complete_bare(id) {
    outq!CTX(rrec[id]), id, false;
    inq[id]++;
    ch[id] = false
}

inline complete_by_frame(id) {
    fctx[0] = CTX(rrec[id]);
    fkind[0] = KIND(id);
    fghost[0] = id;
    cf[0] = false;
    outq!FRAMEVAL(0), id, false;
    inq[id]++;
    ch[id] = false
}

inline duplicate_bare(id) {
    outq!CTX(rrec[id]), id, false;
    outq!CTX(rrec[id]), id, true;
    inq[id]++;
    hq[rrec[id]]++;
    ch[id] = false;
    faults--
}

#define SERVE(id) \
    :: atomic { ch[id] && CAN_POST(1) -> complete_bare(id) } \
    :: atomic { ch[id] && cf[0] && CAN_POST(1) -> complete_by_frame(id) } \
    :: atomic { ch[id] && host_running && faults > 0 -> ch[id] = false; faults-- } \
    :: atomic { ch[id] && faults > 0 && CAN_POST(2) && \
                (owner[rrec[id]] == id || owner[rrec[id]] == NONE) -> duplicate_bare(id) }

#define STALE(r) \
    :: atomic { faults > 0 && CAN_POST(1) && RECORD_QUIET(r) -> \
           outq!CTX(r), NONE, true; hq[r]++; faults-- }

proctype Controller() {
end_idle:
    do
    SERVE(0)
    SERVE(1)
    SERVE(2)
    SERVE(3)
    STALE(0)
    STALE(1)
    :: atomic { faults > 0 && CAN_POST(1) -> outq!FOREIGN, NONE, true; faults-- }
    :: atomic { faults > 0 && !cf[0] && CAN_POST(1) -> outq!FRAMEVAL(0), NONE, true; faults-- }
    :: atomic { faults > 0 && cf[0] && CAN_POST(1) -> cf[0] = false; outq!FRAMEVAL(0), NONE, true; faults-- }
    od
}

/* The controller passed its readiness handshake: it holds nothing, and its
 * queue is empty. */
inline controller_restarted() {
    ch[0] = false; ch[1] = false; ch[2] = false; ch[3] = false;
    cf[0] = false;
    do
    :: outq?_, _, _
    :: empty(outq) -> break
    od;
    inq[0] = 0; inq[1] = 0; inq[2] = 0; inq[3] = 0;
    hq[0] = 0; hq[1] = 0
}
