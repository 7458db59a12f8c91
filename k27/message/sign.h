// Signing: the signing commands (inline, detached and clear-signed
// signatures, alone or with encryption), the signature-creation core they
// share with key signatures, and the key signatures of key generation and
// the key editor.
#ifndef ORVIX_K27_SIGN_H
#define ORVIX_K27_SIGN_H

#include "cipher.h"
#include "iobuf.h"
#include "keylists.h"
#include "packet/packet.h"
#include "types.h"

// ---- Commands (sign.cc) ---------------------------------------------------------
// encryptflag 0 signs only, 1 also encrypts to remusr, 2 to remusr and a
// passphrase; several files only for a detached signature (their names
// last first, as the command line dispatch hands them over). outfile null:
// named after the input.
int sign_file(STRLIST filenames, int detached, STRLIST locusr, int encryptflag, STRLIST remusr,
              const char *outfile);
int clearsign_file(const char *fname, STRLIST locusr, const char *outfile);
// Signs and encrypts with a passphrase.
int sign_symencrypt_file(const char *fname, STRLIST locusr);

// ---- Signature creation (sign-core.cc) ------------------------------------------
// The digest a key signs data with.
int hash_for(PKT_secret_key *sk);
// The digest that fits a DSA q of qbytes.
int match_dsa_hash(unsigned int qbytes);
// The digest a key signs with when no option or preference chooses one:
// SHA-256 wherever the key can carry it; SHA-1 for a DSA key with a 160-bit
// q (unless DSA2 truncation is on), an RSA key too small for a SHA-256
// frame, and a key on a card of the first version.
int default_digest_for(const PKT_secret_key *sk);
// 1 when sk lives on a card that signs SHA-2 digests (version 2 or later).
int card_signs_sha2(const PKT_secret_key *sk);
// 1 when the list holds only version 3 RSA keys (and is not empty).
int only_old_style(SK_LIST sk_list);
// Feeds the trailer of sig (RFC 4880, 5.2.4) into md.
void hash_sigversion_to_magic(MD_HANDLE md, const PKT_signature *sig);
// Adds the notations, policy URLs and (for data signatures) preferred
// keyserver URLs of the options, percent-expanded with pk and sk.
void mk_notation_policy_etc(PKT_signature *sig, PKT_public_key *pk, PKT_secret_key *sk);
// Signs the finished digest md (digest_algo 0: md's first) with sk into
// sig, for data and key signatures alike, and checks the result; 0 or an
// error code.
int do_message_sign(PKT_secret_key *sk, PKT_signature *sig, MD_HANDLE md, int digest_algo);
// Unprotects sk and signs.
int complete_sig(PKT_signature *sig, PKT_secret_key *sk, MD_HANDLE md);
// One one-pass packet per signer, the first signer's last and marked so.
int write_onepass_sig_packets(SK_LIST sk_list, IOBUF out, int sigclass);
// The literal packet of a signed message with the data of inp.
int write_plaintext_packet(IOBUF out, IOBUF inp, const char *fname, int ptmode, u32 timestamp);
// One signature per signer over hash; SIG_CREATED with status_letter.
int write_signature_packets(SK_LIST sk_list, IOBUF out, MD_HANDLE hash, int sigclass, u32 timestamp,
                            u32 duration, int status_letter);
void print_status_sig_created(PKT_secret_key *sk, PKT_signature *sig, int what);

// ---- Key signatures (keysig.cc) ---------------------------------------------------
// The subpacket callback of a key signature: adds the caller's subpackets
// to the new signature; 0 or an error code.
typedef int (*keysig_subpkt_fn)(PKT_signature *sig, void *opaque);

// A certification (0x10-0x13 over uid), binding (0x18, 0x19 over subpk),
// direct-key signature (0x1F) or revocation (0x20, 0x28, 0x30) of pk made
// with sk. digest_algo 0 chooses one; timestamp 0 is now; duration 0 never
// expires. The new signature goes to *ret_sig.
int make_keysig_packet(PKT_signature **ret_sig, PKT_public_key *pk, PKT_user_id *uid, PKT_public_key *subpk,
                       PKT_secret_key *sk, int sigclass, int digest_algo, int sigversion, u32 timestamp,
                       u32 duration, keysig_subpkt_fn mksubpkt, void *opaque);
// orig_sig made again, newer than it, with the callback's subpackets; the
// new signature goes to *ret_sig.
int update_keysig_packet(PKT_signature **ret_sig, PKT_signature *orig_sig, PKT_public_key *pk, PKT_user_id *uid,
                         PKT_public_key *subpk, PKT_secret_key *sk, keysig_subpkt_fn mksubpkt, void *opaque);
// Feeds a user ID or attribute packet as a key signature covers it.
void hash_uid(MD_HANDLE md, int sigversion, const PKT_user_id *uid);

#endif
