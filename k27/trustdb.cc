// Trust values, trust models and ownertrust: the layer between the trust
// database file and the rest of the program. It starts the database up,
// keeps the ultimately trusted keys of the run, and reads and changes the
// per-key facts (ownertrust, the minimum ownertrust of trust signatures,
// the disabled flag) and the validity records that validation writes.
//
// Every change that reads a record, decides and writes runs between
// tdbio_begin_update and tdbio_end_update, so another process cannot
// change the records in between. A change that asks for a new validation
// marks the database first and then writes itself, so that a write that
// fails half-way leaves a database that is due for validation.
#include <cstring>

#include "keydb.h"
#include "main.h"
#include "options.h"
#include "trustdb-local.h"
#include "util.h"

// Runs the trust layer on top of the record calls of tdbio. setup_trustdb stores the level and
// file name, and init_trustdb uses them once, settling the trust model and, at level 1, building
// this list of ultimately trusted keys. Per-key calls run init_trustdb first, then look up the
// key's trust record, whose validlist field heads a chain of validity records, one for each user
// ID hash. Changes to ownertrust call revalidation_mark before they write, which sets both the due
// mark in the database and the pending flag in memory.
struct key_item *utk_list;

namespace {

// setup_trustdb fills level and dbname while init is 0. Once init_trustdb has set init, later
// calls to setup_trustdb change nothing, so the settings must arrive before the first use of the
// database.
struct {
  int init;
  int level;
  char *dbname;  // as configured, or null
} trustdb_args;

// Key IDs given with --trusted-key (or by key generation), waiting to be
// merged into utk_list.
struct key_item *user_utk_list;

// Nonzero when this process knows that a validation is due. init_trustdb sets it when the database
// does not match the options, and revalidation_mark sets it with each mark; it stays set until
// trustdb_clear_pending.
int pending_check_trustdb;

// Number of chains in a KeyHashTable. The table does not carry its own size, so allocation,
// lookup, insertion and release must all use this constant.
constexpr int kKeyHashTableSize = 1024;

// Declared here because init_trustdb calls it ahead of its definition below.
void verify_own_keys();

// 1 when the key ID was added, 0 when it was there already.
int add_utk(u32 *kid) {
  for (struct key_item *k = utk_list; k; k = k->next) {
    if (k->kid[0] == kid[0] && k->kid[1] == kid[1]) {
      return 0;
    }
  }
  struct key_item *k = new_key_item();
  k->kid[0] = kid[0];
  k->kid[1] = kid[1];
  k->ownertrust = TRUST_ULTIMATE;
  k->next = utk_list;
  utk_list = k;
  // A duplicate has returned by now, so this line appears once for each key that really joins the
  // list.
  if (opt.verbose > 1) {
    k27_log_info(_("key %s: accepted as trusted key\n"), keystr(kid));
  }
  return 1;
}

// A new, all-zero trust record for the key under a fresh record number.
void new_trust_record(PKT_public_key *pk, TRUSTREC *rec) {
  // The zeros matter: validlist 0 means an empty list to walk_validity_list, and ownertrust and
  // min_ownertrust start with no value and no flags.
  std::memset(rec, 0, sizeof *rec);
  rec->rectype = TDBREC_TRUST;
  // This only prepares the record in memory. The caller has to fill in its values and pass it to
  // write_record, inside its own update bracket.
  rec->recnum = tdbio_new_recnum();
  trustdb_fingerprint(pk, rec->r.trust.fingerprint);
}

// The key's trust record: 0, -1 when it has none; any other error is the
// corruption stop.
int trust_record_or_stop(PKT_public_key *pk, TRUSTREC *rec) {
  const int rc = read_trust_record(pk, rec);
  // A missing record is a normal answer, so -1 goes back to the caller. Callers can therefore
  // treat any nonzero result as "this key has no record yet".
  if (rc && rc != -1) {
    tdbio_invalid();
  }
  return rc;
}

}  // namespace

// ---- Shared with the other trust files -------------------------------------------------

void trustdb_set_pending(void) { pending_check_trustdb = 1; }

void trustdb_clear_pending(void) { pending_check_trustdb = 0; }

bool trust_debug(void) { return opt.debug & DBG_TRUST_VALUE; }

void trustdb_fingerprint(PKT_public_key *pk, byte *fpr20) {
  size_t len;
  // Clearing first gives a shorter fingerprint its zero padding; verify_own_keys relies on those
  // zeros to tell the two lengths apart.
  std::memset(fpr20, 0, MAX_FINGERPRINT_LEN);
  fingerprint_from_pk(pk, fpr20, &len);
}

// ---- Key items and key tables -------------------------------------------------------------

struct key_item *new_key_item(void) {
  // Memory comes back cleared, so next and trust_regexp are null and release_key_items can take an
  // item that had only its key ID set.
  return static_cast<struct key_item *>(xmalloc_clear(sizeof(struct key_item)));
}

void release_key_items(struct key_item *k) {
  while (k) {
    // The link is read before the item is freed, as it lives inside the item.
    struct key_item *next = k->next;
    xfree(k->trust_regexp);
    xfree(k);
    k = next;
  }
}

KeyHashTable new_key_hash_table(void) {
  // The zeroed slots are empty chains, which is what lookup and release expect of a slot nobody
  // has used.
  return static_cast<KeyHashTable>(xcalloc(kKeyHashTableSize, sizeof(struct key_item *)));
}

void release_key_hash_table(KeyHashTable tbl) {
  if (!tbl) {
    return;
  }
  for (int i = 0; i < kKeyHashTableSize; i++) {
    release_key_items(tbl[i]);
  }
  xfree(tbl);
}

// The low half of the key ID picks the chain, and both halves are compared within it. For example,
// a kid[1] of 1025 goes to chain 1 (1025 % 1024), together with a kid[1] of 1, and the comparison
// keeps the two apart.
int test_key_hash_table(KeyHashTable tbl, u32 *kid) {
  for (struct key_item *k = tbl[kid[1] % kKeyHashTableSize]; k; k = k->next) {
    if (k->kid[0] == kid[0] && k->kid[1] == kid[1]) {
      return 1;
    }
  }
  return 0;
}

void add_key_hash_table(KeyHashTable tbl, u32 *kid) {
  // Adding a key twice is harmless: the second call finds it and returns, so a key ID has at most
  // one item in the table.
  if (test_key_hash_table(tbl, kid)) {
    return;
  }
  struct key_item *k = new_key_item();
  k->kid[0] = kid[0];
  k->kid[1] = kid[1];
  // A reference to the table slot itself, so that the assignment below changes the head of the
  // chain and not a local copy.
  struct key_item *&chain = tbl[kid[1] % kKeyHashTableSize];
  k->next = chain;
  chain = k;
}

void release_key_array(key_array keys) {
  if (!keys) {
    return;
  }
  // The array ends with a null entry, and that entry is the only sign of its length. Each node
  // tree is released before the array that holds the pointers.
  for (KBNODE *k = keys; *k; k++) {
    release_kbnode(*k);
  }
  xfree(keys);
}

// ---- Start-up ---------------------------------------------------------------------------------

int setup_trustdb(int level, const char *dbname) {
  // Calls before start-up replace each other, with the old name freed and the new one copied, so
  // the caller may reuse its string.
  if (!trustdb_args.init) {
    trustdb_args.level = level;
    xfree(trustdb_args.dbname);
    trustdb_args.dbname = dbname ? xstrdup(dbname) : nullptr;
  }
  return 0;
}

const char *trustdb_configured_name(void) { return trustdb_args.dbname; }

void init_trustdb(void) {
  if (trustdb_args.init) {
    return;
  }
  // Set before the work below, not after it: verify_own_keys can reach update_ownertrust and
  // get_ownertrust, which call init_trustdb again. With the flag already set, those inner calls
  // return at once instead of recursing.
  trustdb_args.init = 1;
  const int level = trustdb_args.level;
  if (level != 0 && level != 1) {
    BUG();
  }
  const int rc = tdbio_set_dbname(trustdb_args.dbname, level == 1);
  if (rc) {
    k27_log_fatal(_("can't init trustdb: %s\n"), k27_errstr(rc));
  }
  // Automatic mode takes the model recorded in the database. Only classic, PGP and external are
  // accepted from there; any other value falls back to PGP, so opt.trust_model is no longer
  // TM_AUTO after this block. The checks below depend on that, since they test the settled model.
  if (opt.trust_model == TM_AUTO) {
    const byte model = tdbio_read_model();
    if (model == TM_CLASSIC || model == TM_PGP || model == TM_EXTERNAL) {
      opt.trust_model = model;
    } else {
      k27_log_info(_("unable to use unknown trust model (%d) - assuming %s trust model\n"), model, "PGP");
      opt.trust_model = TM_PGP;
    }
    if (opt.verbose) {
      k27_log_info(_("using %s trust model\n"), trust_model_string());
    }
  }
  // The other models skip this block, so under them start-up neither builds utk_list nor compares
  // the database with the options.
  if (opt.trust_model == TM_CLASSIC || opt.trust_model == TM_PGP) {
    if (level == 1) {
      verify_own_keys();
    }
    if (!tdbio_db_matches_options()) {
      pending_check_trustdb = 1;
    }
  }
}

// ---- Values and models ----------------------------------------------------------------------------

const char *trust_model_string(void) {
  switch (opt.trust_model) {
    case TM_CLASSIC:
      return "classic";
    case TM_PGP:
      return "PGP";
    case TM_EXTERNAL:
      return "external";
    case TM_ALWAYS:
      return "always";
    case TM_DIRECT:
      return "direct";
    default:
      return "unknown";
  }
}

// Maps a trust value to its one-letter form. The mask drops flag bits such as the disabled flag,
// so 4 gives 'm' with or without flags. The size less one leaves out the terminating zero, so the
// valid indexes are 0 to 6 and anything above gives '?'.
int trust_letter(unsigned int value) {
  static constexpr char kLetters[] = "-eqnmfu";
  value &= TRUST_MASK;
  return value < sizeof kLetters - 1 ? kLetters[value] : '?';
}

const char *trust_value_to_string(unsigned int value) {
  // The position in the array is the trust value, so the order must stay in step with kLetters in
  // trust_letter: index 4 is "marginal" here and 'm' there. N_ only marks the words for
  // translation; _ translates them on return.
  static const char *const kWords[] = {N_("unknown"),  N_("expired"), N_("undefined"), N_("never"),
                                       N_("marginal"), N_("full"),    N_("ultimate")};
  value &= TRUST_MASK;
  return value < DIM(kWords) ? _(kWords[value]) : "err";
}

// Matches without regard to ASCII case and against the untranslated words, so input does not
// depend on the language in use. "unknown" and "expired" cannot be entered: they give -1, like any
// other unlisted word.
int string_to_trust_value(const char *str) {
  static constexpr struct {
    const char *word;
    int value;
  } kWords[] = {{"undefined", TRUST_UNDEFINED},
                {"never", TRUST_NEVER},
                {"marginal", TRUST_MARGINAL},
                {"full", TRUST_FULLY},
                {"ultimate", TRUST_ULTIMATE}};
  for (const auto &w : kWords) {
    if (!ascii_strcasecmp(str, w.word)) {
      return w.value;
    }
  }
  return -1;
}

// ---- Ultimately trusted keys ----------------------------------------------------------------------

void register_trusted_key(const char *string) {
  KEYDB_SEARCH_DESC desc;
  // Only a long key ID passes; any other form of user ID is reported and left out, and the run
  // goes on.
  if (classify_user_id(string, &desc) != KEYDB_SEARCH_MODE_LONG_KID) {
    k27_log_error(_("`%s' is not a valid long keyID\n"), string);
    return;
  }
  register_trusted_keyid(desc.u.kid);
}

// Puts the key ID in the waiting list without looking for duplicates, as add_utk drops them later.
// The list is merged by verify_own_keys during init_trustdb, so keys have to be registered before
// that happens.
void register_trusted_keyid(u32 *keyid) {
  struct key_item *k = new_key_item();
  k->kid[0] = keyid[0];
  k->kid[1] = keyid[1];
  k->next = user_utk_list;
  user_utk_list = k;
}

namespace {

// Builds utk_list from two sources: the trust records marked ultimate, then the waiting
// user_utk_list. The database goes first so that a waiting key already stored as ultimate is
// recognised by add_utk and causes no write.
void verify_own_keys() {
  if (utk_list) {
    return;
  }
  TRUSTREC rec;
  // Reads from record 1, since record 0 is the version record, and takes records of any type
  // (request type 0). The first read that returns an error ends the scan.
  for (unsigned long recnum = 1; !tdbio_read_record(recnum, &rec, 0); recnum++) {
    if (rec.rectype != TDBREC_TRUST || (rec.r.trust.ownertrust & TRUST_MASK) != TRUST_ULTIMATE) {
      continue;
    }
    const byte *fpr = rec.r.trust.fingerprint;
    // Works out the length from the padding of trustdb_fingerprint: if bytes 16 to 19 are all zero
    // the fingerprint counts as 16 bytes long, otherwise as 20. The key ID is derived differently
    // for the two lengths.
    const size_t fprlen = fpr[16] || fpr[17] || fpr[18] || fpr[19] ? 20 : 16;
    u32 kid[2];
    keyid_from_fingerprint(fpr, fprlen, kid);
    if (!add_utk(kid)) {
      k27_log_info(_("key %s occurs more than once in the trustdb\n"), keystr(kid));
    }
  }
  // Then the keys given with --trusted-key; one without a public key still
  // counts as ultimately trusted in this run.
  for (struct key_item *k = user_utk_list; k; k = k->next) {
    if (!add_utk(k->kid)) {
      continue;
    }
    PKT_public_key pk;
    std::memset(&pk, 0, sizeof pk);
    if (get_pubkey(&pk, k->kid)) {
      k27_log_info(_("key %s: no public key for trusted key - skipped\n"), keystr(k->kid));
    } else {
      // Replaces only the trust value and carries over the flag bits outside TRUST_MASK, so a
      // disabled key stays disabled when it becomes ultimately trusted.
      update_ownertrust(&pk, (get_ownertrust(&pk) & ~TRUST_MASK) | TRUST_ULTIMATE);
      release_public_key_parts(&pk);
    }
    k27_log_info(_("key %s marked as ultimately trusted\n"), keystr(k->kid));
  }
  // add_utk made its own items, so the waiting list can go. Resetting the pointer keeps a later
  // register_trusted_keyid from linking to freed items.
  release_key_items(user_utk_list);
  user_utk_list = nullptr;
}

}  // namespace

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
    tdbio_invalid();
  }
}

// Unlike a failed read or write, a failed sync does not go through tdbio_invalid; it ends the
// program with exit code 2.
void do_sync(void) {
  const int rc = tdbio_sync();
  if (rc) {
    k27_log_error(_("trustdb: sync failed: %s\n"), k27_errstr(rc));
    k27_exit(2);
  }
}

// ---- The trust record of a key --------------------------------------------------------------------------

void read_trust_options(byte *trust_model, unsigned long *created, unsigned long *nextcheck,
                        byte *marginals, byte *completes, byte *cert_depth) {
  // Every output pointer may be null, which lets a caller ask for just the fields it wants from
  // the version record.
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

// Returns 0 with rec filled, -1 when the key has no record, or another error after logging it. It
// leaves the choice of stopping to the caller: trust_record_or_stop stops, while
// get_validity_counts simply goes without the record.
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

// Returns the whole byte, flag bits included, so callers that compare trust values must apply
// TRUST_MASK. A key without a record gives 0.
unsigned int get_ownertrust(PKT_public_key *pk) {
  TRUSTREC rec;
  return trust_record_or_stop(pk, &rec) ? 0 : rec.r.trust.ownertrust;
}

unsigned int get_min_ownertrust(PKT_public_key *pk) {
  TRUSTREC rec;
  return trust_record_or_stop(pk, &rec) ? 0 : rec.r.trust.min_ownertrust;
}

// The minimum acts as a floor: ownertrust 4 (marginal) with a minimum of 5 (full) gives 5, and
// ownertrust 6 with the same minimum stays 6. Flags are masked off the ownertrust first, as a set
// flag bit would otherwise distort the comparison.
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
  // Opened before the lookup, so that the value compared below is still the stored one when the
  // record is written.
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
  // A key without a record gets one even when new_trust is 0, as the comparison only applies to a
  // record that was found.
  if (!found || (minimum ? rec.r.trust.min_ownertrust : rec.r.trust.ownertrust) != new_trust) {
    // Must come before write_record: if the program stops between the two, the database asks for
    // one validation too many instead of keeping results that no longer fit.
    revalidation_mark();
    if (!found) {
      new_trust_record(pk, &rec);
    }
    (minimum ? rec.r.trust.min_ownertrust : rec.r.trust.ownertrust) = static_cast<byte>(new_trust);
    write_record(&rec);
    do_sync();
  }
  tdbio_end_update();
}

}  // namespace

// Replaces the whole byte, flags included. A caller that wants to keep the disabled flag has to
// merge it into new_trust, as verify_own_keys does.
void update_ownertrust(PKT_public_key *pk, unsigned int new_trust) { store_trust_byte(pk, false, new_trust); }

// Starts from a key ID and fetches the public key first, because records are found by fingerprint.
// Without the public key nothing is stored, only logged.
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

// Returns 1 only if something was reset. Both bytes go to 0, flags included, but the record and
// its validity list stay. A key with no record, or with both bytes already 0, causes no write and
// no new validation.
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
  tdbio_end_update();
  return changed;
}

int cache_disabled_value(PKT_public_key *pk) {
  // is_disabled holds three states: 0 not looked up yet, 1 enabled, 2 disabled. Both known states
  // are answered here without reading the database.
  if (pk->is_disabled) {
    return pk->is_disabled == 2;
  }
  init_trustdb();
  TRUSTREC rec;
  if (trust_record_or_stop(pk, &rec)) {
    // The answer is not cached for a key without a record, so a later call looks again and sees a
    // record made in the meantime.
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
  // A new record has an empty validity list, so the walk below ends at once and the branch for a
  // missing validity record runs.
  if (trust_record_or_stop(pk, &trec)) {
    new_trust_record(pk, &trec);
  }
  TRUSTREC vrec;
  unsigned long found = 0;
  // The callback copies the matching record and returns true to end the walk. Its record number
  // serves as the found mark; 0 can stand for "none" because it is the version record and also
  // ends a list.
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
    // The new record goes to the front of the list: it points to the old head, and the trust
    // record then points to it. Only these two records need writing, whatever the length of the
    // list.
    vrec.r.valid.next = trec.r.trust.validlist;
    trec.r.trust.validlist = vrec.recnum;
  }
  vrec.r.valid.validity = static_cast<byte>(validity);
  vrec.r.valid.full_count = static_cast<byte>(uid->help_full_count);
  vrec.r.valid.marginal_count = static_cast<byte>(uid->help_marginal_count);
  // Written before the trust record, so that a new validity record exists in the file before the
  // list head refers to it.
  write_record(&vrec);
  trec.r.trust.depth = static_cast<byte>(depth);
  write_record(&trec);
  tdbio_end_update();
}

void get_validity_counts(PKT_public_key *pk, PKT_user_id *uid) {
  if (!pk || !uid) {
    BUG();
  }
  const byte *namehash = namehash_from_uid(uid);
  // Cleared before the lookup, so a key without a trust record, a failed search or a user ID
  // without a validity record leaves both counts at 0 and not at values from earlier use.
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
  tdbio_end_update();
}

int trustdb_pending_check(void) { return pending_check_trustdb; }
