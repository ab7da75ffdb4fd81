/*
 * What the properties are about: each flag is set, once and for good, at
 * the step where the fault happens. properties.pml states them.
 */

bool twice;           /* a request completed twice (the port driver's verifier) */
bool wrong;           /* a completion completed a request it was not posted for */
bool reused_record;   /* a record built into while the controller may write to it */
bool reused_slot;     /* a slot filled while its old request may still complete */
bool reused_bounce;   /* the bounce buffer taken while the controller may write to it */
bool lent_twice;      /* a reply frame lent while the controller holds it */

/* The builder writes the frame into record r for request id. */
inline check_record(r, id) {
    if
    :: (ch[0] && rrec[0] == r) || (ch[1] && rrec[1] == r) ||
       (ch[2] && rrec[2] == r) || (ch[3] && rrec[3] == r) -> reused_record = true
    :: else
    fi
}

/* The builder fills slot s; slot_ghost says which request it last held. */
inline check_slot(s) {
    if
    :: slot_ghost[s] != NONE && ch[slot_ghost[s]] -> reused_slot = true
    :: else
    fi
}

/* A pass-through takes the bounce buffer: no pass-through the controller
 * holds may still be using it. */
inline check_bounce() {
    if
    :: ch[2] || ch[3] -> reused_bounce = true
    :: else
    fi
}
