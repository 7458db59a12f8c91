// Trust values and trust models: the start-up of the trust database, the
// ultimately trusted keys of the run, the words and letters of trust
// values, and the key items and key tables of validation. The per-key
// records are read and changed in trustdb-records.cc.
#include <cstring>

#include "keydb/keydb.h"
#include "runtime/options.h"
#include "trustdb-local.h"
#include "util.h"

// Starts the trust database once per run and keeps what the validation builds on. setup_trustdb
// only stores the level and name; the first init_trustdb call opens the database, settles the
// trust model and, at level 1, has verify_own_keys fill utk_list from the stored records and then
// from the registered keys. Keys must therefore be registered before that first call. The
// remaining functions convert trust values to and from text and manage the key lists and hash
// tables, which own their items.
struct key_item *utk_list;

namespace {

struct {
  int init;
  int level;
  char *dbname;  // as configured, or null
} trustdb_args;

// Key IDs given with --trusted-key (or by key generation), waiting to be
// merged into utk_list.
struct key_item *user_utk_list;

// Allocation, lookup and release all rely on this one size; a table made with another would be
// indexed or freed wrongly.
constexpr int kKeyHashTableSize = 1024;

void verify_own_keys();

// 1 when the key ID was added, 0 when it was there already.
int add_utk(u32 *kid) {
  // Both halves of the key ID must match. The return value lets verify_own_keys report a duplicate
  // record and skip a registered key that is already in the list.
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
  if (opt.verbose > 1) {
    k27_log_info(_("key %s: accepted as trusted key\n"), keystr(kid));
  }
  return 1;
}



}  // namespace

// ---- Shared with the other trust files -------------------------------------------------

bool trust_debug(void) { return opt.debug & DBG_TRUST_VALUE; }

void trustdb_fingerprint(PKT_public_key *pk, byte *fpr20) {
  size_t len;
  // Clears the whole buffer first, so a 16-byte fingerprint ends in zeros; verify_own_keys tells
  // the two lengths apart by those last four bytes. The caller's buffer must hold
  // MAX_FINGERPRINT_LEN bytes.
  std::memset(fpr20, 0, MAX_FINGERPRINT_LEN);
  fingerprint_from_pk(pk, fpr20, &len);
}

// ---- Key items and key tables -------------------------------------------------------------

struct key_item *new_key_item(void) {
  return static_cast<struct key_item *>(xmalloc_clear(sizeof(struct key_item)));
}

void release_key_items(struct key_item *k) {
  while (k) {
    // The successor is read before its item is freed. A null list is accepted and does nothing.
    struct key_item *next = k->next;
    xfree(k->trust_regexp);
    xfree(k);
    k = next;
  }
}

KeyHashTable new_key_hash_table(void) {
  // The zeroed memory makes every chain an empty list from the start.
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

int test_key_hash_table(KeyHashTable tbl, u32 *kid) {
  // The low half of the key ID picks the chain: 0x12345678 modulo 1024 is 632. Different keys can
  // share a chain, so both halves are compared. The table must not be null.
  for (struct key_item *k = tbl[kid[1] % kKeyHashTableSize]; k; k = k->next) {
    if (k->kid[0] == kid[0] && k->kid[1] == kid[1]) {
      return 1;
    }
  }
  return 0;
}

void add_key_hash_table(KeyHashTable tbl, u32 *kid) {
  if (test_key_hash_table(tbl, kid)) {
    return;
  }
  struct key_item *k = new_key_item();
  k->kid[0] = kid[0];
  k->kid[1] = kid[1];
  // A reference to the slot itself, so that putting the item in front works the same for an empty
  // and a filled chain. A key ID already present leaves the table unchanged.
  struct key_item *&chain = tbl[kid[1] % kKeyHashTableSize];
  k->next = chain;
  chain = k;
}

void release_key_array(key_array keys) {
  if (!keys) {
    return;
  }
  // Relies on the closing null entry to find the end; without it the loop would run past the
  // array.
  for (KBNODE *k = keys; *k; k++) {
    release_kbnode(*k);
  }
  xfree(keys);
}

// ---- Start-up ---------------------------------------------------------------------------------

int setup_trustdb(int level, const char *dbname) {
  // The key lookup asks through these from now on; the database opens on
  // the first question.
  static constexpr keydb_trust_hooks kHooks = {cache_disabled_value, get_ownertrust};
  keydb_set_trust_hooks(&kHooks);
  // After initialisation the level and name are left alone, while the hooks are set on each call.
  // Before it, a later call replaces the earlier settings.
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
  // Set before the work below, because verify_own_keys calls ownertrust functions that come back
  // to init_trustdb; they must find it done and not start it again.
  trustdb_args.init = 1;
  const int level = trustdb_args.level;
  if (level != 0 && level != 1) {
    BUG();
  }
  const int rc = tdbio_set_dbname(trustdb_args.dbname, level == 1);
  if (rc) {
    k27_log_fatal(_("can't init trustdb: %s\n"), k27_errstr(rc));
  }
  // An automatic model takes the one stored in the database, so this must follow the opening and
  // precede the web-of-trust test below. A stored model other than classic, PGP or external falls
  // back to PGP.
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
  if (opt.trust_model == TM_CLASSIC || opt.trust_model == TM_PGP) {
    if (level == 1) {
      verify_own_keys();
    }
    // Validity computed under other options no longer fits the present ones, so a check is marked
    // as pending.
    if (!tdbio_db_matches_options()) {
      trustdb_set_pending();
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
    // An automatic model also ends here as long as init_trustdb has not replaced it.
    default:
      return "unknown";
  }
}

int trust_letter(unsigned int value) {
  static constexpr char kLetters[] = "-eqnmfu";
  value &= TRUST_MASK;
  // The closing null byte is not counted, leaving letters for 0 to 6. Flags are masked off first,
  // so 32 + 5 gives 'f', while 7 gives '?'.
  return value < sizeof kLetters - 1 ? kLetters[value] : '?';
}

const char *trust_value_to_string(unsigned int value) {
  static const char *const kWords[] = {N_("unknown"),  N_("expired"), N_("undefined"), N_("never"),
                                       N_("marginal"), N_("full"),    N_("ultimate")};
  value &= TRUST_MASK;
  // The table holds untranslated words, and the translation is looked up at each call.
  return value < DIM(kWords) ? _(kWords[value]) : "err";
}

int string_to_trust_value(const char *str) {
  static constexpr struct {
    const char *word;
    int value;
  } kWords[] = {{"undefined", TRUST_UNDEFINED},
                {"never", TRUST_NEVER},
                {"marginal", TRUST_MARGINAL},
                {"full", TRUST_FULLY},
                {"ultimate", TRUST_ULTIMATE}};
  // "unknown" and "expired" are not accepted as input and give -1 like any other word.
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
  // Only a long key ID is accepted; anything else is logged and dropped, and the run goes on.
  if (classify_user_id(string, &desc) != KEYDB_SEARCH_MODE_LONG_KID) {
    k27_log_error(_("`%s' is not a valid long keyID\n"), string);
    return;
  }
  register_trusted_keyid(desc.u.kid);
}

void register_trusted_keyid(u32 *keyid) {
  // Duplicates are not looked for here; add_utk drops them when the list is merged.
  struct key_item *k = new_key_item();
  k->kid[0] = keyid[0];
  k->kid[1] = keyid[1];
  k->next = user_utk_list;
  user_utk_list = k;
}

namespace {

void verify_own_keys() {
  if (utk_list) {
    return;
  }
  TRUSTREC rec;
  // Reads upwards from record 1 until a read fails, which is taken as the end of the database.
  for (unsigned long recnum = 1; !tdbio_read_record(recnum, &rec, 0); recnum++) {
    if (rec.rectype != TDBREC_TRUST || (rec.r.trust.ownertrust & TRUST_MASK) != TRUST_ULTIMATE) {
      continue;
    }
    const byte *fpr = rec.r.trust.fingerprint;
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
    // A key already found in the records, or registered twice, needs no further work.
    if (!add_utk(k->kid)) {
      continue;
    }
    PKT_public_key pk;
    std::memset(&pk, 0, sizeof pk);
    if (get_pubkey(&pk, k->kid)) {
      k27_log_info(_("key %s: no public key for trusted key - skipped\n"), keystr(k->kid));
    } else {
      // Only the trust value is raised and the other bits survive: a disabled key with full trust,
      // 128 + 5, becomes 128 + 6.
      update_ownertrust(&pk, (get_ownertrust(&pk) & ~TRUST_MASK) | TRUST_ULTIMATE);
      release_public_key_parts(&pk);
    }
    k27_log_info(_("key %s marked as ultimately trusted\n"), keystr(k->kid));
  }
  release_key_items(user_utk_list);
  user_utk_list = nullptr;
}

}  // namespace
