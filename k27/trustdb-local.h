// State of the trust layer shared by its files (trustdb*.cc, tdbdump.cc).
#ifndef ORVIX_K27_TRUSTDB_LOCAL_H
#define ORVIX_K27_TRUSTDB_LOCAL_H

#include "trustdb.h"

// The ultimately trusted keys of this run, built once at initialisation.
extern struct key_item *utk_list;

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
