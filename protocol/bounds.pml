/*
 * Bounds of the model, and the encodings every other file shares.
 *
 * Two submitters on the start-I/O side, one per path: submitter 0 sends SCSI
 * requests on path 0, submitter 1 bounce-path pass-through requests on path
 * 1. Each issues NREQ requests one after the other; request id = path * NREQ
 * + n. The port driver hands each request one of NREC records.
 */
#define NREC   2   /* request records; record r's Context is r + 1 */
#define NSLOT  2   /* slots of the table of outstanding requests: one window */
#define NFRAME 1   /* reply frames lent to the controller */
#define NPATH  2
#define NREQ   2   /* requests per submitter */
#define NID    4   /* NPATH * NREQ */
#define QCAP   2   /* values the outbound queue holds */

#define FAULTS      1  /* hostile acts of the controller (drop, duplicate, stale,
                          foreign, re-posted frame, failed handshake) */
#define SLOW_RESETS 1  /* bus resets while the controller still holds the request */
#define STOPS       1  /* port-driver stop and restart (ZetroAdapterControl) */
#define DRAIN_POLLS 0  /* recovery's polls for posted requests before it stops */

#define NONE 255

/* Request kinds: submitter 0 sends SCSI I/O, submitter 1 pass-through. */
#define SCSI    0
#define PASS    1
#define ANYKIND 2  /* a bare Context claims a request of either kind */
#define PATH(id) ((id) / NREQ)
#define KIND(id) ((id) / NREQ)

/* Values the controller posts to the outbound queue. */
#define CTX(r)      ((r) + 1)       /* a record's Context: bit 31 clear */
#define FOREIGN     (NREC + 1)      /* a Context that names no record */
#define FRAMEBIT    64              /* stands for bit 31: a reply-frame value */
#define FRAMEVAL(f) (FRAMEBIT + (f))
#define BADFRAME    (FRAMEBIT + NFRAME)  /* reply-frame value of no frame */
#define POISON      127             /* what no record's Context is (bit 31 set) */
#define IS_CTX(v)   ((v) >= 1 && (v) <= NREC)
#define RECORD_OF(v) ((v) - 1)

/* Builder outcomes. */
#define POSTED_OK 0
#define BUSY      1

/* Every id-indexed condition below is written out for these bounds. */
#if NID != 4 || NREQ != 2 || NREC != 2 || NSLOT != 2 || NFRAME != 1
#error "bounds.pml: the written-out conditions assume NREQ 2, NREC 2, NSLOT 2, NFRAME 1"
#endif
