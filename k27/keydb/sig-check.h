// Signature checking: a signature over data hashed by the caller, and the
// key signatures of a key block (self-signatures, bindings, revocations and
// certifications) with their cached results.
#ifndef ORVIX_K27_SIG_CHECK_H
#define ORVIX_K27_SIG_CHECK_H

#include "packet/packet.h"

// Results: 0 good, K27ERR_BAD_SIGNATURE, K27ERR_PUBLIC_KEY_NOT_FOUND,
// K27ERR_BAD_PUBLIC_KEY, K27ERR_TIMESTAMP_CONFLICT,
// K27ERR_UNKNOWN_SIGNATURE_CLASS, K27ERR_GENERAL_ERROR or an algorithm
// error. The digest context passed in is finalised, never closed.
int signature_check(PKT_signature *sig, MD_HANDLE digest);
// Optional outputs (each may be null): the signing key's expiry time,
// whether it has expired, whether it is revoked, and a copy of it when the
// signature is good.
int signature_check2(PKT_signature *sig, MD_HANDLE digest, u32 *r_expiredate, int *r_expired,
                     int *r_revoked, PKT_public_key *ret_pk);

// The signature node of the key block whose first node root is a public
// primary key; the result is kept in the signature's cache bits.
int check_key_signature(KBNODE root, KBNODE node, int *is_selfsig);
// check_pk, when given, verifies a certification instead of a lookup of
// its issuer.
int check_key_signature2(KBNODE root, KBNODE node, PKT_public_key *check_pk, PKT_public_key *ret_pk,
                         int *is_selfsig, u32 *r_expiredate, int *r_expired);
// A primary-key binding (class 0x19) made by sub_pk over main_pk and sub_pk.
int check_backsig(PKT_public_key *main_pk, PKT_public_key *sub_pk, PKT_signature *backsig);
// A key revocation (class 0x20) by another key, against pk's designated
// revokers.
int check_revocation_keys(PKT_public_key *pk, PKT_signature *sig);
// Hashes a user ID or attribute packet as a certification covers it.
void hash_uid_node(KBNODE unode, MD_HANDLE md, PKT_signature *sig);

#endif
