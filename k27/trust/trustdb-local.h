// State of the trust layer shared by its files (trustdb*.cc, tdbdump.cc).
#ifndef ORVIX_K27_TRUSTDB_LOCAL_H
#define ORVIX_K27_TRUSTDB_LOCAL_H

#include "trustdb.h"

// The ultimately trusted keys of this run, built once at initialisation.
extern struct key_item *utk_list;

// Node flags of a validation (the flag word of each key-block node).
constexpr int kUidSigned = 1 << 0;    // user ID: a counted certification
constexpr int kUidMarginal = 1 << 1;  // user ID: some, but not enough
constexpr int kUidFull = 1 << 2;      // user ID: fully valid
constexpr int kSigCounts = 1 << 8;    // the signer's chosen, unexpired certification
constexpr int kSigGood = 1 << 9;      // verified good
constexpr int kSigCompared = 1 << 10;
constexpr int kSigRevokes = 1 << 11;  // the signer's latest word is a revocation
constexpr int kSigNoKey = 1 << 12;    // the signing key is not available
constexpr int kSigBits = kSigCounts | kSigGood | kSigCompared | kSigRevokes | kSigNoKey;

// The item of klist whose key issued sig, or null.
struct key_item *is_in_klist(struct key_item *k, PKT_signature *sig);

void trustdb_set_pending(void);
void trustdb_clear_pending(void);
// Trust debugging (debug bit 256) is on.
bool trust_debug(void);

// The fingerprint of a key as the database keeps it: 20 bytes, a shorter
// one padded with zeros.
void trustdb_fingerprint(PKT_public_key *pk, byte *fpr20);

// Walks a validity list from the file; the step bound turns a loop into
// the corruption stop. Calls f(rec) for each record until f returns true.
template <typename F>
void walk_validity_list(unsigned long recno, F f) {
  unsigned long steps = tdbio_record_count();
  while (recno) {
    if (!steps--) {
      tdbio_invalid();
    }
    TRUSTREC vrec;
    read_record(recno, &vrec, TDBREC_VALID);
    if (f(vrec)) {
      return;
    }
    recno = vrec.r.valid.next;
  }
}

#endif
