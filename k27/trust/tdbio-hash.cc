// The fingerprint hash table of the trust database. A table is 29
// consecutive hash-table records; byte b of the fingerprint selects record
// b / 9 and its slot b % 9. A slot is empty, names the one trust record of
// that slot, the head of a chain of hash lists, or a nested table that the
// next fingerprint byte indexes. Links come from the file, so every walk
// is bounded and a link to a record of the wrong kind is an error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tdbio-local.h"
#include "trustdb.h"

namespace {

constexpr size_t kKeyLen = 20;

typedef int (*cmp_fnc)(const void *data, const TRUSTREC *rec);

int cmp_trec_fpr(const void *fpr, const TRUSTREC *rec) {
  return rec->rectype == TDBREC_TRUST && !std::memcmp(rec->r.trust.fingerprint, fpr, kKeyLen);
}

// Reads a record named by a link: a link past the end of the file is as
// broken as one to a record of the wrong type.
int read_linked(unsigned long recnum, TRUSTREC *rec, int expected) {
  const int rc = tdbio_read_record(recnum, rec, expected);
  return rc == -1 ? K27ERR_TRUST_DATABASE_ERROR : rc;
}

void zero_record(TRUSTREC *rec, int type, unsigned long recnum) {
  std::memset(rec, 0, sizeof *rec);
  rec->rectype = type;
  rec->recnum = recnum;
}

unsigned long get_trusthashrec() {
  if (!tdb.trusthashtbl) {
    TRUSTREC vr;
    const int rc = tdbio_read_record(0, &vr, TDBREC_VERSION);
    if (rc) {
      k27_log_fatal(_("%s: error reading version record: %s\n"), tdb.db_name, k27_errstr(rc));
    }
    if (!vr.r.ver.trusthashtbl) {
      create_hashtable();
    } else {
      tdb.trusthashtbl = vr.r.ver.trusthashtbl;
    }
  }
  return tdb.trusthashtbl;
}

// Reads the hash-table record that the key byte b selects in the table
// that starts at table; *slot receives the slot number.
int read_slot(unsigned long table, byte b, TRUSTREC *htbl, int *slot, const char *failure) {
  *slot = b % ITEMS_PER_HTBL_RECORD;
  const int rc = read_linked(table + b / ITEMS_PER_HTBL_RECORD, htbl, TDBREC_HTBL);
  if (rc) {
    k27_log_error(failure, k27_errstr(rc));
  }
  return rc;
}

int lookup_hashtable(unsigned long table, const byte *key, size_t keylen, cmp_fnc cmp,
                     const void *cmpdata, TRUSTREC *rec) {
  size_t level = 0;
  for (;;) {
    TRUSTREC htbl;
    int slot;
    int rc = read_slot(table, key[level], &htbl, &slot, "lookup_hashtable failed: %s\n");
    if (rc) {
      return rc;
    }
    const unsigned long item = htbl.r.htbl.item[slot];
    if (!item) {
      return -1;
    }
    rc = read_linked(item, rec, 0);
    if (rc) {
      k27_log_error("hashtable read failed: %s\n", k27_errstr(rc));
      return rc;
    }
    if (rec->rectype == TDBREC_HTBL) {
      table = item;
      if (++level >= keylen) {
        k27_log_error("hashtable has invalid indirections\n");
        return K27ERR_TRUST_DATABASE_ERROR;
      }
      continue;
    }
    if (rec->rectype != TDBREC_HLST) {
      return cmp(cmpdata, rec) ? 0 : -1;
    }
    TRUSTREC hlst = *rec;
    // A chain can hold no more list records than the file has records.
    for (unsigned long steps = tdbio_record_count();;) {
      for (unsigned long rnum : hlst.r.hlst.rnum) {
        if (!rnum) {
          continue;
        }
        TRUSTREC tmp;
        rc = read_linked(rnum, &tmp, 0);
        if (rc) {
          k27_log_error("lookup_hashtable: read item failed: %s\n", k27_errstr(rc));
          return rc;
        }
        if (cmp(cmpdata, &tmp)) {
          *rec = tmp;
          return 0;
        }
      }
      if (!hlst.r.hlst.next) {
        return -1;
      }
      rc = steps-- ? read_linked(hlst.r.hlst.next, &hlst, TDBREC_HLST) : K27ERR_TRUST_DATABASE_ERROR;
      if (rc) {
        k27_log_error("lookup_hashtable: read hlst failed: %s\n", k27_errstr(rc));
        return rc;
      }
    }
  }
}

// Appends newrecnum to the chain of hash lists that starts with hlst.
int add_to_hash_list(TRUSTREC *hlst, unsigned long newrecnum) {
  TRUSTREC last = *hlst;
  for (unsigned long steps = tdbio_record_count();;) {
    for (unsigned long rnum : last.r.hlst.rnum) {
      if (rnum == newrecnum) {
        return 0;
      }
    }
    if (!last.r.hlst.next) {
      break;
    }
    const int rc =
        steps-- ? read_linked(last.r.hlst.next, &last, TDBREC_HLST) : K27ERR_TRUST_DATABASE_ERROR;
    if (rc) {
      k27_log_error("upd_hashtable: read hlst failed: %s\n", k27_errstr(rc));
      return rc;
    }
  }
  for (unsigned long &rnum : last.r.hlst.rnum) {
    if (!rnum) {
      rnum = newrecnum;
      const int rc = tdbio_write_record(&last);
      if (rc) {
        k27_log_error("upd_hashtable: write hlst failed: %s\n", k27_errstr(rc));
      }
      return rc;
    }
  }
  // The last list record is full: chain a new one behind it.
  const unsigned long extrec = tdbio_new_recnum();
  last.r.hlst.next = extrec;
  int rc = tdbio_write_record(&last);
  if (rc) {
    k27_log_error("upd_hashtable: write hlst failed: %s\n", k27_errstr(rc));
    return rc;
  }
  TRUSTREC ext;
  zero_record(&ext, TDBREC_HLST, extrec);
  ext.r.hlst.rnum[0] = newrecnum;
  rc = tdbio_write_record(&ext);
  if (rc) {
    k27_log_error("upd_hashtable: write ext hlst failed: %s\n", k27_errstr(rc));
  }
  return rc;
}

int upd_hashtable(unsigned long table, const byte *key, size_t keylen, unsigned long newrecnum) {
  const unsigned long top = table;
  size_t level = 0;
  for (;;) {
    TRUSTREC htbl;
    int slot;
    int rc = read_slot(table, key[level], &htbl, &slot, "upd_hashtable: read failed: %s\n");
    if (rc) {
      return rc;
    }
    const unsigned long item = htbl.r.htbl.item[slot];
    if (!item) {
      htbl.r.htbl.item[slot] = newrecnum;
      rc = tdbio_write_record(&htbl);
      if (rc) {
        k27_log_error("upd_hashtable: write htbl failed: %s\n", k27_errstr(rc));
      }
      return rc;
    }
    if (item == newrecnum) {
      return 0;
    }
    TRUSTREC rec;
    rc = read_linked(item, &rec, 0);
    if (rc) {
      k27_log_error("upd_hashtable: read item failed: %s\n", k27_errstr(rc));
      return rc;
    }
    switch (rec.rectype) {
      case TDBREC_HTBL:
        table = item;
        if (++level >= keylen) {
          k27_log_error("hashtable has invalid indirections.\n");
          return K27ERR_TRUST_DATABASE_ERROR;
        }
        continue;
      case TDBREC_HLST:
        return add_to_hash_list(&rec, newrecnum);
      case TDBREC_TRUST: {
        // A second key in this slot: both go into a new hash list.
        TRUSTREC hlst;
        zero_record(&hlst, TDBREC_HLST, tdbio_new_recnum());
        hlst.r.hlst.rnum[0] = item;
        hlst.r.hlst.rnum[1] = newrecnum;
        rc = tdbio_write_record(&hlst);
        if (rc) {
          k27_log_error("upd_hashtable: write new hlst failed: %s\n", k27_errstr(rc));
          return rc;
        }
        htbl.r.htbl.item[slot] = hlst.recnum;
        rc = tdbio_write_record(&htbl);
        if (rc) {
          k27_log_error("upd_hashtable: update htbl failed: %s\n", k27_errstr(rc));
        }
        return rc;
      }
      default:
        k27_log_error("hashtbl %lu: %lu/%d points to an invalid record %lu\n", top, htbl.recnum, slot, item);
        list_trustdb(nullptr);
        return K27ERR_TRUST_DATABASE_ERROR;
    }
  }
}

}  // namespace

// Writes the 29 records of an empty table at the end of the file and links
// them from the version record, all under the lock; a table that another
// process made in the meantime is taken instead.
void create_hashtable(void) {
  const int took = tdbio_lock_and_refresh();
  TRUSTREC vr;
  int rc = tdbio_read_record(0, &vr, TDBREC_VERSION);
  if (rc) {
    k27_log_fatal(_("%s: error reading version record: %s\n"), tdb.db_name, k27_errstr(rc));
  }
  if (!vr.r.ver.trusthashtbl) {
    const off_t end = ::lseek(tdb.db_fd, 0, SEEK_END);
    if (end == -1) {
      k27_log_fatal(_("trustdb: lseek to end failed: %s\n"), std::strerror(errno));
    }
    const unsigned long first = static_cast<unsigned long>(end / TRUST_RECORD_LEN);
    byte records[HTBL_RECORDS * TRUST_RECORD_LEN];
    for (int i = 0; i < HTBL_RECORDS; i++) {
      TRUSTREC rec;
      zero_record(&rec, TDBREC_HTBL, first + i);
      tdbio_encode(&rec, records + i * TRUST_RECORD_LEN);
    }
    rc = tdbio_append_raw(first, records, sizeof records);
    if (rc) {
      k27_log_fatal(_("%s: failed to create hashtable: %s\n"), tdb.db_name, k27_errstr(rc));
    }
    vr.r.ver.trusthashtbl = first;
    rc = tdbio_write_record(&vr);
    if (!rc) {
      rc = tdbio_sync();
    }
    if (rc) {
      k27_log_fatal(_("%s: error updating version record: %s\n"), tdb.db_name, k27_errstr(rc));
    }
  }
  tdb.trusthashtbl = vr.r.ver.trusthashtbl;
  if (took) {
    tdbio_release_lock();
  }
}

int update_trusthashtbl(TRUSTREC *tr) {
  return upd_hashtable(get_trusthashrec(), tr->r.trust.fingerprint, kKeyLen, tr->recnum);
}

int tdbio_search_trust_byfpr(const byte *fingerprint, TRUSTREC *rec) {
  tdbio_open_if_needed();
  return lookup_hashtable(get_trusthashrec(), fingerprint, kKeyLen, cmp_trec_fpr, fingerprint, rec);
}

int tdbio_search_trust_bypk(PKT_public_key *pk, TRUSTREC *rec) {
  byte fingerprint[MAX_FINGERPRINT_LEN] = {};
  size_t fingerlen;
  fingerprint_from_pk(pk, fingerprint, &fingerlen);
  std::memset(fingerprint + fingerlen, 0, MAX_FINGERPRINT_LEN - fingerlen);
  return tdbio_search_trust_byfpr(fingerprint, rec);
}
