// The trust records of keys: record access that takes any failure for a
// corrupted database, ownertrust and its minimum, the disabled flag, the
// validity records that validation writes, and the scheduling of a
// validation.
//
// Every change that reads a record, decides and writes runs between
// tdbio_begin_update and tdbio_end_update, so another process cannot
// change the records in between. A change that asks for a new validation
// marks the database first and then writes itself, so that a write that
// fails half-way leaves a database that is due for validation.
#include <cstring>

#include "keydb/keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "trustdb-local.h"
#include "util.h"

namespace {

int pending_check_trustdb;

// A new, all-zero trust record for the key under a fresh record number.
void new_trust_record(PKT_public_key *pk, TRUSTREC *rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->rectype = TDBREC_TRUST;
  rec->recnum = tdbio_new_recnum();
  trustdb_fingerprint(pk, rec->r.trust.fingerprint);
}

// The key's trust record: 0, -1 when it has none; any other error is the
// corruption stop.
int trust_record_or_stop(PKT_public_key *pk, TRUSTREC *rec) {
  const int rc = read_trust_record(pk, rec);
  if (rc && rc != -1) {
    tdbio_invalid();
  }
  return rc;
}

}  // namespace

void trustdb_set_pending(void) { pending_check_trustdb = 1; }

void trustdb_clear_pending(void) { pending_check_trustdb = 0; }

// ---- Record access that cannot fail -------------------------------------------------------------------

void read_record(unsigned long recno, TRUSTREC *rec, int rectype) {
  const int rc = tdbio_read_record(recno, rec, rectype);
  if (rc) {
    k27_log_error(_("trust record %lu, req type %d: read failed: %s\n"), recno, rectype, k27_errstr(rc));
    tdbio_invalid();
  }
  if (rectype && rec->rectype != rectype) {
    k27_log_error(_("trust record %lu is not of requested type %d\n"), rec->recnum, rectype);
    tdbio_invalid();
  }
}

void write_record(TRUSTREC *rec) {
  const int rc = tdbio_write_record(rec);
  if (rc) {
    k27_log_error(_("trust record %lu, type %d: write failed: %s\n"), rec->recnum, rec->rectype,
                  k27_errstr(rc));
    // A write that failed was undone: the database is as it was, not
    // corrupted, and needs no repair.
    if (rc == K27ERR_FILE_WRITE_ERROR) {
      k27_exit(2);
    }
    tdbio_invalid();
  }
}

namespace {

// A sync or commit that failed has undone the change: the database is as
// it was before it, and the command goes no further.
void stop_unless_synced(int rc) {
  if (rc) {
    k27_log_error(_("trustdb: sync failed: %s\n"), k27_errstr(rc));
    k27_exit(2);
  }
}

}  // namespace

void do_sync(void) { stop_unless_synced(tdbio_sync()); }

void do_end_update(void) { stop_unless_synced(tdbio_end_update()); }

// ---- The trust record of a key --------------------------------------------------------------------------

void read_trust_options(byte *trust_model, unsigned long *created, unsigned long *nextcheck,
                        byte *marginals, byte *completes, byte *cert_depth) {
  init_trustdb();
  TRUSTREC opts;
  read_record(0, &opts, TDBREC_VERSION);
  if (trust_model) {
    *trust_model = opts.r.ver.trust_model;
  }
  if (created) {
    *created = opts.r.ver.created;
  }
  if (nextcheck) {
    *nextcheck = opts.r.ver.nextcheck;
  }
  if (marginals) {
    *marginals = opts.r.ver.marginals;
  }
  if (completes) {
    *completes = opts.r.ver.completes;
  }
  if (cert_depth) {
    *cert_depth = opts.r.ver.cert_depth;
  }
}

int read_trust_record(PKT_public_key *pk, TRUSTREC *rec) {
  init_trustdb();
  int rc = tdbio_search_trust_bypk(pk, rec);
  if (rc == -1) {
    return -1;
  }
  if (rc) {
    k27_log_error("trustdb: searching trust record failed: %s\n", k27_errstr(rc));
    return rc;
  }
  if (rec->rectype != TDBREC_TRUST) {
    k27_log_error("trustdb: record %lu is not a trust record\n", rec->recnum);
    return K27ERR_TRUST_DATABASE_ERROR;
  }
  return 0;
}

unsigned int get_ownertrust(PKT_public_key *pk) {
  TRUSTREC rec;
  return trust_record_or_stop(pk, &rec) ? 0 : rec.r.trust.ownertrust;
}

unsigned int get_min_ownertrust(PKT_public_key *pk) {
  TRUSTREC rec;
  return trust_record_or_stop(pk, &rec) ? 0 : rec.r.trust.min_ownertrust;
}

int get_ownertrust_with_min(PKT_public_key *pk) {
  const unsigned int otrust = get_ownertrust(pk) & TRUST_MASK;
  const unsigned int otrust_min = get_min_ownertrust(pk);
  return static_cast<int>(otrust < otrust_min ? otrust_min : otrust);
}

int get_ownertrust_info(PKT_public_key *pk) { return trust_letter(get_ownertrust_with_min(pk)); }

const char *get_ownertrust_string(PKT_public_key *pk) {
  return trust_value_to_string(get_ownertrust_with_min(pk));
}

namespace {

// Stores one trust byte of a key, ownertrust or min_ownertrust, making the
// trust record when the key has none. Unchanged values write nothing.
void store_trust_byte(PKT_public_key *pk, bool minimum, unsigned int new_trust) {
  const char *name = minimum ? "min_ownertrust" : "ownertrust";
  init_trustdb();
  tdbio_begin_update();
  TRUSTREC rec;
  const bool found = !trust_record_or_stop(pk, &rec);
  if (found) {
    const unsigned int old = minimum ? rec.r.trust.min_ownertrust : rec.r.trust.ownertrust;
    if (trust_debug() && minimum) {
      u32 kid[2];
      keyid_from_pk(pk, kid);
      k27_log_debug("key %08lX%08lX: update %s from %u to %u\n", static_cast<unsigned long>(kid[0]),
                    static_cast<unsigned long>(kid[1]), name, old, new_trust);
    } else if (trust_debug()) {
      k27_log_debug("update %s from %u to %u\n", name, old, new_trust);
    }
  } else if (trust_debug()) {
    k27_log_debug("insert %s %u\n", name, new_trust);
  }
  if (!found || (minimum ? rec.r.trust.min_ownertrust : rec.r.trust.ownertrust) != new_trust) {
    revalidation_mark();
    if (!found) {
      new_trust_record(pk, &rec);
    }
    (minimum ? rec.r.trust.min_ownertrust : rec.r.trust.ownertrust) = static_cast<byte>(new_trust);
    write_record(&rec);
    do_sync();
  }
  do_end_update();
}

}  // namespace

void update_ownertrust(PKT_public_key *pk, unsigned int new_trust) { store_trust_byte(pk, false, new_trust); }

void update_min_ownertrust(u32 *kid, unsigned int new_trust) {
  init_trustdb();
  PKT_public_key *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
  const int rc = get_pubkey(pk, kid);
  if (rc) {
    k27_log_error(_("public key %s not found: %s\n"), keystr(kid), k27_errstr(rc));
  } else {
    store_trust_byte(pk, true, new_trust);
  }
  free_public_key(pk);
}

int clear_ownertrusts(PKT_public_key *pk) {
  init_trustdb();
  tdbio_begin_update();
  int changed = 0;
  TRUSTREC rec;
  if (!trust_record_or_stop(pk, &rec)) {
    if (trust_debug()) {
      k27_log_debug("clearing ownertrust (old value %u)\n", rec.r.trust.ownertrust);
      k27_log_debug("clearing min_ownertrust (old value %u)\n", rec.r.trust.min_ownertrust);
    }
    if (rec.r.trust.ownertrust || rec.r.trust.min_ownertrust) {
      revalidation_mark();
      rec.r.trust.ownertrust = 0;
      rec.r.trust.min_ownertrust = 0;
      write_record(&rec);
      do_sync();
      changed = 1;
    }
  }
  do_end_update();
  return changed;
}

int cache_disabled_value(PKT_public_key *pk) {
  if (pk->is_disabled) {
    return pk->is_disabled == 2;
  }
  init_trustdb();
  TRUSTREC rec;
  if (trust_record_or_stop(pk, &rec)) {
    return 0;
  }
  const int disabled = (rec.r.trust.ownertrust & TRUST_FLAG_DISABLED) != 0;
  pk->is_disabled = disabled ? 2 : 1;
  return disabled;
}

// ---- Validity records -------------------------------------------------------------------------------------

void update_validity(PKT_public_key *pk, PKT_user_id *uid, int depth, int validity) {
  const byte *namehash = namehash_from_uid(uid);
  init_trustdb();
  tdbio_begin_update();
  TRUSTREC trec;
  if (trust_record_or_stop(pk, &trec)) {
    new_trust_record(pk, &trec);
  }
  TRUSTREC vrec;
  unsigned long found = 0;
  walk_validity_list(trec.r.trust.validlist, [&](const TRUSTREC &rec) {
    if (!std::memcmp(rec.r.valid.namehash, namehash, 20)) {
      vrec = rec;
      found = rec.recnum;
    }
    return found != 0;
  });
  if (!found) {
    std::memset(&vrec, 0, sizeof vrec);
    vrec.rectype = TDBREC_VALID;
    vrec.recnum = tdbio_new_recnum();
    std::memcpy(vrec.r.valid.namehash, namehash, 20);
    vrec.r.valid.next = trec.r.trust.validlist;
    trec.r.trust.validlist = vrec.recnum;
  }
  vrec.r.valid.validity = static_cast<byte>(validity);
  vrec.r.valid.full_count = static_cast<byte>(uid->help_full_count);
  vrec.r.valid.marginal_count = static_cast<byte>(uid->help_marginal_count);
  write_record(&vrec);
  trec.r.trust.depth = static_cast<byte>(depth);
  write_record(&trec);
  do_end_update();
}

void get_validity_counts(PKT_public_key *pk, PKT_user_id *uid) {
  if (!pk || !uid) {
    BUG();
  }
  const byte *namehash = namehash_from_uid(uid);
  uid->help_full_count = uid->help_marginal_count = 0;
  init_trustdb();
  TRUSTREC trec;
  if (read_trust_record(pk, &trec)) {
    return;
  }
  walk_validity_list(trec.r.trust.validlist, [&](const TRUSTREC &rec) {
    if (std::memcmp(rec.r.valid.namehash, namehash, 20)) {
      return false;
    }
    uid->help_full_count = rec.r.valid.full_count;
    uid->help_marginal_count = rec.r.valid.marginal_count;
    return true;
  });
}

// ---- Scheduling a validation ----------------------------------------------------------------------------

void revalidation_mark(void) {
  init_trustdb();
  tdbio_begin_update();
  if (tdbio_write_nextcheck(1)) {
    do_sync();
  }
  pending_check_trustdb = 1;
  do_end_update();
}

int trustdb_pending_check(void) { return pending_check_trustdb; }
