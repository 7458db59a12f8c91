// Private to the packet driver: the handlers of the packets that carry or
// use session keys, the tree processor and the list's release.
#ifndef ORVIX_K27_MAINPROC_LOCAL_H
#define ORVIX_K27_MAINPROC_LOCAL_H

#include "mainproc.h"
#include "packet.h"
#include "passphrase.h"

// Processes the collected message (proc_tree) and empties the list.
void release_list(CTX c);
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

// The callbacks of a compressed packet in the two restricted modes.
int proc_compressed_cb(IOBUF a, void *info);
int proc_encrypt_cb(IOBUF a, void *info);

#endif
