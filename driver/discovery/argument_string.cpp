// Parser of the port driver's argument string.

#include "driver/discovery/argument_string.h"

#define ARG_ASSIGN '='
#define ARG_SEPARATOR ';'
#define ARG_SPACE ' '
#define ARG_TAB '\t'
#define ARG_HEX_PREFIX_0 '0'
#define ARG_HEX_PREFIX_X 'x'
#define ARG_DECIMAL_BASE 10
#define ARG_HEX_BASE 16
#define ARG_HEX_LETTER_VALUE 10  // value of 'a'

static BOOLEAN IsBlank(CHAR C) {
    return C == ARG_SPACE || C == ARG_TAB;
}

static BOOLEAN IsValueEnd(CHAR C) {
    return C == '\0' || IsBlank(C) || C == ARG_SEPARATOR;
}

static PCSTR SkipBlanks(PCSTR P) {
    while (IsBlank(*P)) {
        ++P;
    }
    return P;
}

// Digit value of C in Base, or Base when C is no digit of it. Only the
// lower-case letters count in hexadecimal.
static ULONG DigitValue(CHAR C, ULONG Base) {
    if (C >= '0' && C <= '9') {
        return (ULONG)(C - '0');
    }
    if (Base == ARG_HEX_BASE && C >= 'a' && C <= 'f') {
        return (ULONG)(C - 'a') + ARG_HEX_LETTER_VALUE;
    }
    return Base;
}

// TRUE when String holds at least as many characters before its NUL as Key.
// Counts no further than the key's length, so it stops at either NUL.
static BOOLEAN LongEnoughForKey(PCSTR String, PCSTR Key) {
    for (ULONG I = 0; Key[I] != '\0'; ++I) {
        if (String[I] == '\0') {
            return FALSE;
        }
    }
    return TRUE;
}

BOOLEAN ParseArgumentString(PCSTR String, PCSTR Key, ULONG* Value) {
    if (!LongEnoughForKey(String, Key)) {
        return FALSE;
    }

    PCSTR P = String;
    for (;;) {
        // Token start.
        P = SkipBlanks(P);
        if (*P == '\0') {
            return FALSE;
        }

        // Key. The comparison stops at the first difference, which is at
        // the latest the string's NUL.
        ULONG K = 0;
        while (Key[K] != '\0' && P[K] == Key[K]) {
            ++K;
        }
        BOOLEAN TokenIsUsable = FALSE;
        if (Key[K] != '\0') {
            P += K;  // the differing character
        } else {
            P += K;
            if (*P == '\0') {
                return FALSE;
            }
            P = SkipBlanks(P);
            if (*P == ARG_ASSIGN) {
                TokenIsUsable = TRUE;
            }
        }

        if (TokenIsUsable) {
            P = SkipBlanks(P + 1);
            if (*P == '\0') {
                return FALSE;
            }
            if (*P == ARG_SEPARATOR) {
                ++P;  // empty assignment: go on with the next token
                continue;
            }

            // The value begins here; the scan ends with it, good or bad.
            ULONG Base = ARG_DECIMAL_BASE;
            *Value = 0;
            if (P[0] == ARG_HEX_PREFIX_0 && P[1] == ARG_HEX_PREFIX_X) {
                Base = ARG_HEX_BASE;
                P += 2;
            }
            for (;; ++P) {
                if (IsValueEnd(*P)) {
                    return TRUE;
                }
                const ULONG Digit = DigitValue(*P, Base);
                if (Digit >= Base) {
                    return FALSE;
                }
                *Value = *Value * Base + Digit;  // unsigned: wraps modulo 2^32
            }
        }

        // Skip to the next token: past the next ';', from the current character.
        while (*P != ARG_SEPARATOR) {
            if (*P == '\0') {
                return FALSE;
            }
            ++P;
        }
        ++P;
    }
}
