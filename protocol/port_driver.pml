/*
 * The port driver: its view of each request, the pool of records it hands
 * out, the start-I/O lock that serialises the start-I/O side, and how it
 * hands requests back. Its callers of the driver are in start_io.pml.
 */

/* A request, as the port driver sees it. */
#define R_NEW     0  /* not issued yet */
#define R_QUEUED  1  /* holds a record; waits to be started, or retried after BUSY */
#define R_OUT     2  /* left pending by ZetroStartIo: outstanding */
#define R_DPC     3  /* completed by ZetroInterrupt; handed back when it returns */
#define R_DONE    4  /* handed back to its requester; its record is free */

byte rstate[NID];       /* R_* */
byte rrec[NID];         /* the record the port driver gave the request */
byte owner[NREC] = NONE;  /* the request holding each record, as the port driver sees it */
byte rowner[NREC] = NONE; /* the record's Owner field: record bytes, written by the builder */

/* The start-I/O lock: ZetroStartIo, ZetroResetBus, ZetroRecoveryTimer and
 * ZetroAdapterControl never overlap. */
bool sio_busy;
/* StorPortPause in force: the port driver starts no request. */
bool paused;
/* ZetroInterrupt is running (its lock held): StorPortSynchronizeAccess waits. */
bool in_isr;
/* The controller's interrupt is masked. */
bool masked;

#define LOCK_FREE (!sio_busy)

/* The port driver hands request id a record whose last request it has
 * completed. It may rewrite the record's bytes in between: the record's
 * Owner field and whatever else the driver keeps there are lost. */
inline hand_out_record(id, r) {
    if
    :: owner[0] == NONE -> r = 0
    :: owner[1] == NONE -> r = 1
    fi;
    owner[r] = id;
    rrec[id] = r;
    rstate[id] = R_QUEUED;
#ifdef REWRITE_ALWAYS
    rowner[r] = NONE
#else
    if
    :: true
    :: true -> rowner[r] = NONE; record_bytes_rewritten(r)
    fi
#endif
}

/* Completed by the driver on the start-I/O side (recovery's drain) or by
 * the port driver itself (bus reset): handed back at once. */
inline hand_back_now(id) {
    if
    :: rstate[id] != R_OUT -> twice = true
    :: else
    fi;
    rstate[id] = R_DONE;
    owner[rrec[id]] = NONE
}

/* StorPortCompleteRequest(path, SRB_STATUS_BUS_RESET): every outstanding
 * request of the path. */
inline complete_path(p) {
    if :: rstate[p * NREQ] == R_OUT -> hand_back_now(p * NREQ) :: else fi;
    if :: rstate[p * NREQ + 1] == R_OUT -> hand_back_now(p * NREQ + 1) :: else fi
}

/* A request the controller has lost: outstanding, not held by the
 * controller, and no value for it on the outbound queue. The port driver's
 * timer for it runs out and it resets the path. */
#define LOST(id) (rstate[id] == R_OUT && !ch[id] && inq[id] == 0)
#define TIMED_OUT(p) (LOST(p * NREQ) || LOST(p * NREQ + 1))
#define OUT_ON(p) (rstate[p * NREQ] == R_OUT || rstate[p * NREQ + 1] == R_OUT)
#define NOTHING_OUTSTANDING \
    (rstate[0] != R_OUT && rstate[0] != R_DPC && rstate[1] != R_OUT && rstate[1] != R_DPC && \
     rstate[2] != R_OUT && rstate[2] != R_DPC && rstate[3] != R_OUT && rstate[3] != R_DPC)
