// The port driver's argument string: assignments key=value separated by ';'.
#pragma once

#include "platform/nt_types.h"

// Looks for the first usable assignment to Key in String and converts its
// value (decimal, or hexadecimal after a lower-case "0x") to an unsigned
// 32-bit number, modulo 2^32.
//
// Called by ZetroFindAdapter at the level of discovery; calls nothing, keeps
// no state and writes no trace. Assumes String and Key are non-null and
// NUL-terminated and Key is not empty; never reads past either NUL.
//
// Returns TRUE when a value was read up to the NUL, a blank or a ';'. *Value
// is written only once a value begins and then after every digit, so on
// FALSE it holds the digits read before the offending character (0 if none)
// or, when no value began, whatever the caller preset.
BOOLEAN ParseArgumentString(PCSTR String, PCSTR Key, ULONG* Value);
