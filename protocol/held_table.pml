/*
 * Held state in the driver's own memory (the rules the driver follows now).
 *
 * The table of outstanding requests: each slot FREE, POSTED (a live request
 * the controller may complete) or HELD (its request was completed by a bus
 * reset or by recovery, but the controller may still complete it or write to
 * its record), with its record, path, kind and whether it holds the bounce
 * buffer. HeldCount counts the HELD slots; BounceBusy says the single bounce
 * buffer is taken. Nothing here lives in the record: the port driver may
 * rewrite a record's bytes between requests and nothing is lost.
 */

#define FREE   0
#define POSTED 1
#define HELD   2

byte slot_st[NSLOT];
byte slot_rec[NSLOT];
byte slot_path[NSLOT];
byte slot_kind[NSLOT];
bool slot_bounce[NSLOT];
byte slot_ghost[NSLOT] = NONE;  /* the request the slot was filled for (not driver state) */
byte held_count;
bool bounce_busy;

#define IN_TABLE(r) ((slot_st[0] != FREE && slot_rec[0] == r) || (slot_st[1] != FREE && slot_rec[1] == r))
#define TABLE_EMPTY (slot_st[0] == FREE && slot_st[1] == FREE && held_count == 0 && !bounce_busy)
#define ANY_POSTED  (slot_st[0] == POSTED || slot_st[1] == POSTED)

/* The driver keeps nothing in the record's bytes between requests: the
 * model takes them as rewritten every time. */
#define REWRITE_ALWAYS
inline record_bytes_rewritten(r) {
    skip
}

inline free_slot(s) {
    if :: slot_bounce[s] -> bounce_busy = false :: else fi;
    /* Only a POSTED slot's record Owner is ever read, and only the slot's
     * last request may still be with the controller: what else stays is
     * forgotten, so that equal states compare equal. */
    rowner[slot_rec[s]] = NONE;
    if :: slot_ghost[s] != NONE && !ch[slot_ghost[s]] -> slot_ghost[s] = NONE :: else fi;
    slot_st[s] = FREE;
    slot_rec[s] = 0; slot_path[s] = 0; slot_kind[s] = 0; slot_bounce[s] = false
}

/* Builder, step 2: before touching the record, a Context that is in the
 * table while anything is held is never posted again. */
inline held_refuses(r, st) {
    if
    :: held_count != 0 && IN_TABLE(r) -> st = BUSY
    :: else
    fi
}

/* Builder, step 3: a free slot in the Context's window, or BUSY. The
 * record's Owner is written when the frame is built. */
inline find_slot(id, r, s, st) {
    if
    :: slot_st[0] == FREE -> s = 0
    :: slot_st[0] != FREE && slot_st[1] == FREE -> s = 1
    :: else -> st = BUSY
    fi
}

/* The bounce buffer, taken inside StorPortSynchronizeAccess. */
inline take_bounce(id, st) {
    if
    :: bounce_busy -> st = BUSY
    :: else -> check_bounce(); bounce_busy = true
    fi
}

/* Builder, step 4: the frame is built into the record, then the slot is
 * filled, the record pointer last. */
inline fill_slot(s, id, r) {
    check_record(r, id);
    rowner[r] = id;
    check_slot(s);
    slot_path[s] = PATH(id);
    slot_kind[s] = KIND(id);
    slot_bounce[s] = (KIND(id) == PASS);
    slot_ghost[s] = id;
    slot_rec[s] = r;
    slot_st[s] = POSTED
}

/* Claim(Context, kind), on the interrupt path, for a value posted for
 * request g: a HELD slot is freed and the value dropped (a late completion);
 * a POSTED slot of the wrong kind keeps its request; a POSTED slot is freed
 * and its record's request completed. Anything else is dropped. */
inline claim(c, k, g, s, q) {
    s = NONE;
    if
    :: IS_CTX(c) && slot_st[0] != FREE && slot_rec[0] == RECORD_OF(c) -> s = 0
    :: IS_CTX(c) && slot_st[1] != FREE && slot_rec[1] == RECORD_OF(c) -> s = 1
    :: else
    fi;
    if
    :: s == NONE -> skip
    :: s != NONE && slot_st[s] == HELD -> free_slot(s); held_count--
    :: s != NONE && slot_st[s] == POSTED && k != ANYKIND && slot_kind[s] != k -> skip
    :: else -> q = rowner[slot_rec[s]]; free_slot(s); complete_by_interrupt(q, g)
    fi
}

/* The frame's Context is poisoned once it has been copied, before the frame
 * is lent back: a frame the controller posts again without a new reply
 * names nothing. */
inline reply_frame_copied(f) {
    fctx[f] = POISON;
    fkind[f] = 0; fghost[f] = NONE  /* nothing reads them beside a poisoned Context */
}

/* Every frame lent afresh at start-up or restart is poisoned first: the
 * controller may have posted a reply in it that was never taken. */
inline frame_lent_afresh(f) {
    fctx[f] = POISON;
    fkind[f] = 0; fghost[f] = NONE
}

/* ZetroResetBus, inside StorPortSynchronizeAccess: every POSTED slot of the
 * path becomes HELD. */
inline hold_path(p) {
    if :: slot_st[0] == POSTED && slot_path[0] == p -> slot_st[0] = HELD; held_count++ :: else fi;
    if :: slot_st[1] == POSTED && slot_path[1] == p -> slot_st[1] = HELD; held_count++ :: else fi
}

/* Recovery's drain, inside StorPortSynchronizeAccess: every POSTED slot
 * becomes HELD and its request is completed with BUS_RESET. */
inline hold_all_and_complete() {
    if :: slot_st[0] == POSTED -> slot_st[0] = HELD; held_count++; hand_back_now(rowner[slot_rec[0]]) :: else fi;
    if :: slot_st[1] == POSTED -> slot_st[1] = HELD; held_count++; hand_back_now(rowner[slot_rec[1]]) :: else fi
}

/* After a handshake the controller passed: the table voided, the bounce
 * buffer free. */
inline void_held_state() {
    rowner[0] = NONE; rowner[1] = NONE;
    slot_ghost[0] = NONE; slot_ghost[1] = NONE;  /* the controller holds nothing now */
    slot_st[0] = FREE; slot_rec[0] = 0; slot_path[0] = 0; slot_kind[0] = 0; slot_bounce[0] = false;
    slot_st[1] = FREE; slot_rec[1] = 0; slot_path[1] = 0; slot_kind[1] = 0; slot_bounce[1] = false;
    held_count = 0;
    bounce_busy = false
}
