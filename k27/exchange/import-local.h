// The steps of a public-key import shared by the import modules: the checks
// and repairs of an imported block and the merge into a stored block.
#ifndef ORVIX_K27_IMPORT_LOCAL_H
#define ORVIX_K27_IMPORT_LOCAL_H

#include "keydb/keydb.h"
#include "packet/packet.h"
#include "types.h"

// Flag-word marks of an import: a valid user ID or subkey, or a node copied
// between the blocks; a signature to be dropped.
enum { NODE_FLAG_VALID = 1, NODE_FLAG_DROP = 4 };

// Moves a lone binding that stands last behind the first of several
// consecutive subkeys when it verifies there; 1 when repaired.
int fix_pks_corruption(KBNODE keyblock);
// Marks valid user IDs and subkeys and the bindings to drop; 0, or -1 when
// a user-ID signature has no user ID before it.
int chk_self_sigs(const char *fname, KBNODE keyblock, PKT_public_key *pk, u32 *keyid, int *non_self);
// Removes invalid and misplaced parts; the number of valid user IDs left.
int delete_inv_parts(const char *fname, KBNODE keyblock, u32 *keyid, unsigned int options);
// Copies what is new in the imported block into the stored one, counting
// it; the copies share packets with the imported block.
int merge_blocks(const char *fname, KBNODE keyblock_orig, KBNODE keyblock, u32 *keyid, int *n_uids,
                 int *n_sigs, int *n_subk);

// New keys of an input may be written together (one rewrite of the keyring
// for many keys); flush writes the pending ones and reports them, 0 or the
// write error. The import driver enables the batch per input and flushes
// it before anything else changes a keyring and at the end. Under the
// keyring locks, commit writes them and report, once the locks are given
// back, reports them.
void import_batch_enable(int yes);
int import_batch_flush(struct stats_s *stats, unsigned char **fpr, size_t *fpr_len);
int import_batch_commit(struct stats_s *stats);
void import_batch_report(struct stats_s *stats, unsigned char **fpr, size_t *fpr_len);

// The write locks of every writable keyring, held from take() to
// give_back() or the end of the scope: what an import decides from the
// keyrings (whether a key is stored, what a stored block holds) and what
// it writes from that happen under them.
struct keyring_locks {
  keydb_ptr hd;
  int take() {
    hd.reset(keydb_new(0));
    return keydb_lock(hd.get());
  }
  void give_back() { hd.reset(); }
};

// A key whose algorithm ovx does not have cannot be checked: says so for
// the key named by who, counts it as not imported and returns true; false
// for an algorithm that is there.
bool refused_unsupported_algo(const char *who, int algo, struct stats_s *stats);

// The primary key's node of an imported block (which the import reader
// begins with one of pkttype), with the first user ID after it in *uidnode.
KBNODE import_primary(KBNODE keyblock, int pkttype, KBNODE *uidnode);
// Ends the line of a key on stderr that --verbose shows with the user ID
// uidnode (none: the line ends bare).
void end_key_line(KBNODE uidnode);
// Reports rc, when it is an error, as a failed write of the keyring that hd
// writes to; rc.
int report_keyring_write(KEYDB_HANDLE hd, int rc);

// The fingerprint padded with zero bytes to 20, for a database search.
void padded_fingerprint(PKT_public_key *pk, byte *afp);
// Finds the stored block of pk through hd and reads it; 0 or an error
// code (never -1), reported.
int read_stored_keyblock(KEYDB_HANDLE hd, PKT_public_key *pk, u32 *keyid, KBNODE *ret_kb);

#endif
