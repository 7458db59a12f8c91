// The services of key generation that the signing commands use: expiry
// questions and their parsing, and the notation subpackets of a new
// signature.
#ifndef ORVIX_K27_KEYGEN_H
#define ORVIX_K27_KEYGEN_H

#include "packet.h"
#include "types.h"

// Seconds from timestamp until the expiry the text gives: "" is 0 (never),
// "seconds=N", an ISO date after timestamp, or N with an optional unit d,
// w, m or y; (u32)-1 for anything else, also for a span that does not fit.
u32 parse_expire_string(u32 timestamp, const char *string);
// Asks how long a key (object 0) or a signature (object 1, default answer
// def_expire) should be valid; the seconds, 0 for never.
u32 ask_expire_interval(u32 timestamp, int object, const char *def_expire);
// Subpacket callback: replaces the notations of sig by the list opaque (a
// struct notation), its expanded values preferred; always 0.
int keygen_add_notations(PKT_signature *sig, void *opaque);

#endif
