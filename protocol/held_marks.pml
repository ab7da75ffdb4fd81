/*
 * Held state as the driver kept it before (the old rules, which the model
 * must show to fail).
 *
 * The table's slots hold only a record and its Context, filled at posting
 * and emptied when a completion for them arrives. "Held" lives in the
 * record's own first bytes: a mark (magic word, the reset epoch of its
 * posting, kind, path) written by the builder and cleared at completion. A
 * bus reset advances the path's epoch, which makes every mark of the path
 * written before it stale; here the epoch comparison is kept as a stale bit.
 * The builder answers BUSY only for a record whose mark is stale. The port
 * driver may rewrite a record's bytes between requests, and the mark goes
 * with them. Nothing releases a slot or a mark but a late completion: not a
 * restart, and there is no recovery. A restart frees the bounce buffer.
 */

#define FREE   0
#define POSTED 1

byte slot_st[NSLOT];             /* POSTED: Record pointer set */
byte slot_rec[NSLOT];
byte slot_ghost[NSLOT] = NONE;   /* the request the slot was filled for (not driver state) */
bool mk_on[NREC];                /* the mark's magic word */
bool mk_stale[NREC];             /* posted before the last reset of its path */
byte mk_kind[NREC];
byte mk_path[NREC];
byte bounce_owner = NONE;        /* BounceOwner: the request holding the bounce buffer */

#define TABLE_EMPTY (slot_st[0] == FREE && slot_st[1] == FREE && !mk_on[0] && !mk_on[1] && \
                     bounce_owner == NONE)
#define ANY_POSTED  (slot_st[0] == POSTED || slot_st[1] == POSTED)

/* The mark cleared, or the record's bytes rewritten by the port driver. */
inline record_bytes_rewritten(r) {
    mk_on[r] = false; mk_stale[r] = false; mk_kind[r] = 0; mk_path[r] = 0
}

/* RecordHeldAcrossReset: a stale mark; then Owner is written. */
inline held_refuses(r, st) {
    if
    :: mk_on[r] && mk_stale[r] -> st = BUSY
    :: else
    fi
}

/* FindFreeOutstandingSlot: a slot with no record. */
inline find_slot(id, r, s, st) {
    rowner[r] = id;
    if
    :: slot_st[0] == FREE -> s = 0
    :: slot_st[0] != FREE && slot_st[1] == FREE -> s = 1
    :: else -> st = BUSY
    fi
}

inline take_bounce(id, st) {
    if
    :: bounce_owner != NONE -> st = BUSY
    :: else -> check_bounce(); bounce_owner = id
    fi
}

/* MarkRequestOutstanding: the mark, then the slot. */
inline fill_slot(s, id, r) {
    check_record(r, id);
    check_slot(s);
    mk_kind[r] = KIND(id);
    mk_path[r] = PATH(id);
    mk_stale[r] = false;
    mk_on[r] = true;
    slot_ghost[s] = id;
    slot_rec[s] = r;
    slot_st[s] = POSTED
}

/* ClaimOutstandingRecord: the first slot of the window with the Context,
 * then the record's mark decides. */
inline claim(c, k, g, s, q) {
    s = NONE;
    if
    :: IS_CTX(c) && slot_st[0] != FREE && slot_rec[0] == RECORD_OF(c) -> s = 0
    :: IS_CTX(c) && !(slot_st[0] != FREE && slot_rec[0] == RECORD_OF(c)) &&
       slot_st[1] != FREE && slot_rec[1] == RECORD_OF(c) -> s = 1
    :: else
    fi;
    if
    :: s == NONE -> skip
    :: else ->
        q = rowner[slot_rec[s]];
        if
        :: !mk_on[slot_rec[s]] || (k != ANYKIND && mk_kind[slot_rec[s]] != k) || q == NONE -> skip
        :: else ->
            if
            :: mk_stale[slot_rec[s]] ->
                if :: bounce_owner == q -> bounce_owner = NONE :: else fi;
                record_bytes_rewritten(slot_rec[s]);
                slot_st[s] = FREE; slot_rec[s] = 0
            :: else ->
                if :: bounce_owner == q -> bounce_owner = NONE :: else fi;
                record_bytes_rewritten(slot_rec[s]);
                slot_st[s] = FREE; slot_rec[s] = 0;
                complete_by_interrupt(q, g)
            fi
        fi
    fi
}

/* No poisoning: the frame keeps its last reply. */
inline reply_frame_copied(f) {
    skip
}

inline frame_lent_afresh(f) {
    skip
}

/* NotePathReset: every mark of the path written before now is stale. */
inline hold_path(p) {
    if :: mk_on[0] && mk_path[0] == p -> mk_stale[0] = true :: else fi;
    if :: mk_on[1] && mk_path[1] == p -> mk_stale[1] = true :: else fi
}

/* ReleaseBounceBuffer at restart; the table and the marks stay. */
inline void_held_state() {
    bounce_owner = NONE
}
