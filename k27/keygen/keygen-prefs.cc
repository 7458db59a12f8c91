// Preference lists: the defaults that new self-signatures announce, and the
// user's personal cipher, digest and compression lists.
#include <cstring>
#include <utility>

#include "cipher.h"
#include "keygen.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "util.h"

namespace {

// Limit for each list, not for the sum of the three. set_one_pref checks against it, so any buffer
// passed there needs room for this many bytes.
constexpr int kMaxPrefs = 30;

struct pref_list {
  byte items[kMaxPrefs];
  int n = 0;
};

// The key-generation defaults.
struct {
  int initialized;
  pref_list sym, hash, zip;
  int mdc_available;
  int ks_modify;
} defaults;

// Returns 0 when val was appended, or -1 when it was a duplicate or the list was full.
int add_pref(int val, int type, const char *item, pref_list &list) {
  return set_one_pref(val, type, item, list.items, &list.n);
}

// The built-in default: every available algorithm in order of strength.
char *builtin_default_prefs() {
  // With every algorithm available the string takes 43 characters, well inside the buffer; strcat
  // does not check, so keep the sum in mind when adding items. The caller frees the returned copy.
  char buf[100] = "";
  auto add = [&buf](const char *item) { std::strcat(buf, item); };
  if (!check_cipher_algo(CIPHER_ALGO_AES256)) add("S9 ");
  if (!check_cipher_algo(CIPHER_ALGO_AES192)) add("S8 ");
  if (!check_cipher_algo(CIPHER_ALGO_AES)) add("S7 ");
  if (!check_cipher_algo(CIPHER_ALGO_CAST5)) add("S3 ");
  add("S2 ");  // 3DES is always there
  if (!check_cipher_algo(CIPHER_ALGO_IDEA)) add("S1 ");
  if (!check_digest_algo(DIGEST_ALGO_SHA256)) add("H8 ");
  add("H2 ");  // SHA-1 is always there
  if (!check_digest_algo(DIGEST_ALGO_SHA384)) add("H9 ");
  if (!check_digest_algo(DIGEST_ALGO_SHA512)) add("H10 ");
  if (!check_digest_algo(DIGEST_ALGO_SHA224)) add("H11 ");
  add("Z2 ");
  if (!check_compress_algo(COMPRESS_ALGO_BZIP2)) add("Z3 ");
  add("Z1");
  return xstrdup(buf);
}

// A new list of the items with the given type, or null when empty.
prefitem_t *make_personal_list(const pref_list &list, preftype_t type) {
  if (!list.n) {
    return nullptr;
  }
  // One extra item holds the PREFTYPE_NONE terminator, which is how readers find the end, as no
  // count is stored.
  prefitem_t *items = static_cast<prefitem_t *>(xmalloc(sizeof(prefitem_t) * (list.n + 1)));
  for (int i = 0; i < list.n; i++) {
    items[i].type = static_cast<byte>(type);
    items[i].value = list.items[i];
  }
  items[list.n].type = PREFTYPE_NONE;
  items[list.n].value = 0;
  return items;
}

// Loads the defaults on first use. Every reader of defaults goes through here, so an earlier
// explicit setting is kept.
void ensure_defaults() {
  if (!defaults.initialized) {
    keygen_set_std_prefs(nullptr, 0);
  }
}

// The old list is freed, so pointers read from the field before this call are dead. An empty new
// list leaves null there.
void replace_personal(prefitem_t **field, const pref_list &list, preftype_t type) {
  xfree(*field);
  *field = make_personal_list(list, type);
}

}  // namespace

// Appends val to buf and advances *nbuf, or logs and returns -1 with both unchanged. Duplicates
// are looked for first, so a repeated item in a full list is reported as a duplicate.
int set_one_pref(int val, int type, const char *item, byte *buf, int *nbuf) {
  for (int i = 0; i < *nbuf; i++) {
    if (buf[i] == val) {
      k27_log_info(_("preference `%s' duplicated\n"), item);
      return -1;
    }
  }
  if (*nbuf >= kMaxPrefs) {
    switch (type) {
      case PREFTYPE_SYM: k27_log_info(_("too many cipher preferences\n")); break;
      case PREFTYPE_HASH: k27_log_info(_("too many digest preferences\n")); break;
      case PREFTYPE_ZIP: k27_log_info(_("too many compression preferences\n")); break;
      default: BUG();
    }
    return -1;
  }
  buf[(*nbuf)++] = static_cast<byte>(val);
  return 0;
}

// Parses into local lists and installs them only if the whole string was good, so a failure
// changes nothing. personal 0 sets the key-generation defaults; a PREFTYPE value replaces that one
// personal list and drops items of other types: "S9 H8" with PREFTYPE_SYM installs just S9. Any
// other value only checks the string.
int keygen_set_std_prefs(const char *string, int personal) {
  pref_list sym, hash, zip;
  int mdc = 1, modify = 0, rc = 0;
  char *owned = nullptr;

  if (!string || !ascii_strcasecmp(string, "default")) {
    if (opt.def_preference_list) {
      string = opt.def_preference_list;
    } else {
      string = owned = builtin_default_prefs();
    }
  } else if (!ascii_strcasecmp(string, "none")) {
    // "none" is a valid empty list: the loop is skipped and rc stays 0, so the empty lists are
    // installed.
    string = "";
  }

  if (*string) {
    char *copy = xstrdup(string);
    char *cursor = copy;
    // Blanks and commas separate; two in a row give an empty (invalid) item.
    while (char *tok = ::strsep(&cursor, " ,")) {
      int val;
      // Ciphers and digests signal an unknown name with 0, but 0 is a real compression algorithm
      // (uncompressed), so that lookup is tested against -1.
      if ((val = string_to_cipher_algo(tok))) {
        if (add_pref(val, PREFTYPE_SYM, tok, sym)) {
          rc = -1;
        }
      } else if ((val = string_to_digest_algo(tok))) {
        if (add_pref(val, PREFTYPE_HASH, tok, hash)) {
          rc = -1;
        }
      } else if ((val = string_to_compress_algo(tok)) > -1) {
        if (add_pref(val, PREFTYPE_ZIP, tok, zip)) {
          rc = -1;
        }
      } else if (!ascii_strcasecmp(tok, "mdc")) {
        mdc = 1;
      } else if (!ascii_strcasecmp(tok, "no-mdc")) {
        mdc = 0;
      } else if (!ascii_strcasecmp(tok, "ks-modify")) {
        modify = 1;
      } else if (!ascii_strcasecmp(tok, "no-ks-modify")) {
        modify = 0;
      } else {
        k27_log_info(_("invalid item `%s' in preference string\n"), tok);
        if (!ascii_strcasecmp(tok, "s1") || !ascii_strcasecmp(tok, "idea")) {
          idea_cipher_warn(1);
        }
        // Parsing goes on after a bad item, so one run reports all of them.
        rc = -1;
      }
    }
    xfree(copy);
  }
  // string may point into owned, so it can go only after parsing is done.
  xfree(owned);

  if (!rc) {
    switch (personal) {
      case 0:
        defaults.sym = sym;
        defaults.hash = hash;
        defaults.zip = zip;
        defaults.mdc_available = mdc;
        defaults.ks_modify = modify;
        defaults.initialized = 1;
        break;
      case PREFTYPE_SYM:
        replace_personal(&opt.personal_cipher_prefs, sym, PREFTYPE_SYM);
        break;
      case PREFTYPE_HASH:
        replace_personal(&opt.personal_digest_prefs, hash, PREFTYPE_HASH);
        break;
      case PREFTYPE_ZIP:
        replace_personal(&opt.personal_compress_prefs, zip, PREFTYPE_ZIP);
        break;
      default:
        break;
    }
  }
  return rc;
}

// The list pointers refer to the static defaults, not to copies. A later keygen_set_std_prefs with
// personal 0 changes what they show.
struct keygen_prefs_view keygen_current_prefs(void) {
  ensure_defaults();
  return {defaults.sym.items, defaults.sym.n,   defaults.hash.items,      defaults.hash.n,
          defaults.zip.items, defaults.zip.n,   defaults.mdc_available, defaults.ks_modify};
}

// Returns a new user ID packet without a name that only carries preferences and flags; the caller
// owns it and its one reference.
PKT_user_id *keygen_get_std_prefs(void) {
  ensure_defaults();
  auto *uid = static_cast<PKT_user_id *>(xmalloc_clear(sizeof(PKT_user_id)));
  uid->ref = 1;
  const int n = defaults.sym.n + defaults.hash.n + defaults.zip.n;
  uid->prefs = static_cast<prefitem_t *>(xmalloc(sizeof(prefitem_t) * (n + 1)));
  int j = 0;
  // The three lists are joined in the order cipher, digest, compression, each keeping its own
  // ranking. Every item carries its type, so the joined list can be split again.
  for (const auto &[list, type] : {std::pair{&defaults.sym, PREFTYPE_SYM}, std::pair{&defaults.hash, PREFTYPE_HASH},
                                   std::pair{&defaults.zip, PREFTYPE_ZIP}}) {
    for (int i = 0; i < list->n; i++) {
      uid->prefs[j].type = static_cast<byte>(type);
      uid->prefs[j++].value = list->items[i];
    }
  }
  uid->prefs[j].type = PREFTYPE_NONE;
  uid->prefs[j].value = 0;
  uid->flags.mdc = defaults.mdc_available ? 1 : 0;
  uid->flags.ks_modify = defaults.ks_modify ? 1 : 0;
  return uid;
}
