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

// The callbacks of a compressed or decrypted stream: the two restricted
// modes and the driver itself (info is the enclosing run's CTX).
int proc_compressed_cb(IOBUF a, void *info);
int proc_encrypt_cb(IOBUF a, void *info);
int proc_packets_cb(IOBUF a, void *info);

#endif
