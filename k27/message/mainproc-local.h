// Private to the packet driver: the handlers of the packets that carry or
// use session keys, the tree processor and the list's release.
#ifndef ORVIX_K27_MAINPROC_LOCAL_H
#define ORVIX_K27_MAINPROC_LOCAL_H

#include "mainproc.h"
#include "packet/packet.h"
#include "secret/passphrase.h"

// Processes the collected message (proc_tree) and empties the list.
void release_list(CTX c);
// Keeps rc as the run's failure unless an earlier one is kept already.
void record_failure(CTX c, int rc);
// The outermost run around c (c included) whose encrypted packet is being
// decrypted, or null.
CTX outermost_decryption(CTX c);
// Wipes and frees a session key (null accepted).
void release_dek(DEK *dek);
void proc_tree(CTX c, KBNODE node);
// True (after the error message) when a packet at this depth may not open
// another stream inside it.
bool nested_too_deeply(CTX c);

// Each handler consumes its packet.
void proc_pubkey_enc(CTX c, PACKET *pkt);
void proc_symkey_enc(CTX c, PACKET *pkt);
void proc_encrypted(CTX c, PACKET *pkt);

// Checks the signature node against the message's digests (data
// signatures) or the key block the list holds (key signatures). The flags,
// each optional, receive whether it is a self-signature, whether the
// signing key has expired and whether it is revoked.
int do_check_sig(CTX c, KBNODE node, int *is_selfsig, int *is_expkey, int *is_revkey);
// Checks one signature of the collected message and reports it.
int check_sig_and_print(CTX c, KBNODE node);
// Prints a key block met in the input (and, for a primary key, what
// follows it).
void list_node(CTX c, KBNODE node);

// The digests of a literal packet that announces none (mainproc-replay.cc):
// RIPEMD-160, SHA-1 and MD5 over the data as they pass, or, when the input
// can be read again, the keyed check alone, and the three from a second
// reading once a signature needs them.
void enable_speculative_digests(MD_HANDLE md);
// At the start of a top-level run over a: keeps a second reading of its
// file when the first goes through nothing but armor.
void open_replay_source(CTX c, IOBUF a);
void close_replay_source(CTX c);
// At a literal packet, after c->mfx.md was opened: true when the data can
// be read again along the packets that lead to them, and the keyed check
// is enabled instead of the three digests.
bool defer_speculative_digests(CTX c);
// Before c->mfx.md serves a signature over the data: 0 once it holds the
// three digests (at once when nothing was put off), else the error that
// kept the second reading from giving them, after its message.
int resolve_deferred_digests(CTX c);
// Whenever c->mfx is released or replaced.
void drop_deferred_digests(CTX c);
// When the first reading of the data failed with rc: a signature over them
// is then reported with rc, unchecked.
void abandon_deferred_digests(CTX c, int rc);

// The callbacks of a compressed or decrypted stream: the two restricted
// modes and the driver itself (info is the enclosing run's CTX).
int proc_compressed_cb(IOBUF a, void *info);
int proc_encrypt_cb(IOBUF a, void *info);
int proc_packets_cb(IOBUF a, void *info);

#endif
