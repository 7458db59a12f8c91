// Revocation certificates: the key revocations made ahead of time for one of
// the user's own keys (--gen-revoke) or, as a designated revoker, for someone
// else's key (--desig-revoke); the reason-for-revocation dialogue and the
// reason subpacket that the key editor's revocations use too; and the
// minimal key that travels with a certificate when the receiver needs it.
#ifndef ORVIX_K27_REVOKE_H
#define ORVIX_K27_REVOKE_H

#include "iobuf.h"
#include "packet/packet.h"
#include "types.h"

// A reason for revocation: the OpenPGP reason byte (RFC 4880, 5.2.3.23) and
// an optional description in the native character set, its lines joined by
// "\n" (null when none was given).
struct revocation_reason_info {
  int code;
  char *desc;
};

// The reason dialogue. key_rev offers the key reasons (compromised,
// superseded, no longer used), cert_rev the user-ID reason; hint (0: none)
// is the menu number suggested and taken for an empty answer. A new record,
// or null when the user cancels.
struct revocation_reason_info *ask_revocation_reason(int key_rev, int cert_rev, int hint);
void release_revocation_reason_info(struct revocation_reason_info *reason);
// Signature-subpacket callback: adds the reason subpacket of opaque (a
// revocation_reason_info, or null for none) to sig. Always 0.
int revocation_reason_build_cb(PKT_signature *sig, void *opaque);

// Writes one packet of the type with body to out: 0, or the error after
// its message.
int revoke_write_packet(IOBUF out, pkttype_t type, void *body);

// Writes the primary key of keyblock, revsig and revkey (each may be null),
// and one user ID with its self-signature. 0 or an error code.
int export_minimal_pk(IOBUF out, KBNODE keyblock, PKT_signature *revsig, PKT_signature *revkey);

// The commands: an armored revocation certificate to the output. 0 or an
// error code; a question declined ends with 0 and no output.
int gen_revoke(const char *uname);
int gen_desig_revoke(const char *uname, STRLIST locusr);

#endif
