// The parameter list of key generation: its entries and accessors, and the
// check that completes a list (usage bits, user ID, preferences, keyserver,
// revoker, passphrase, times) before the key is made.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cipher.h"
#include "keygen.h"
#include "runtime/expire.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "exchange/keyserver.h"
#include "util.h"

namespace {

// The owned copy of a parameter file's Keyserver URL, which stays the
// default keyserver URL for the rest of the run.
char *keyserver_url_copy;

// Tells which entries keep a number or a pointer in u instead of characters, so that
// get_parameter_value never hands those out as a string. A new key whose entry is not text has to
// be listed here.
bool is_text_entry(enum para_name key) {
  switch (key) {
    case pKEYCREATIONDATE:
    case pKEYEXPIRE:
    case pSUBKEYEXPIRE:
    case pPASSPHRASE_DEK:
    case pPASSPHRASE_S2K:
      return false;
    default:
      return true;
  }
}

// The memory comes back cleared, so next is null and u is zero until the caller fills it. extra
// counts the bytes needed beyond the struct itself, and secure picks the secure allocator for
// passphrase text.
struct para_data_s *new_entry(enum para_name key, int lnr, size_t extra, bool secure) {
  const size_t n = sizeof(para_data_s) + extra;
  auto *r = static_cast<para_data_s *>(secure ? xmalloc_secure_clear(n) : xmalloc_clear(n));
  r->key = key;
  r->lnr = lnr;
  return r;
}

// Entries the program adds to a list it was handed go behind the head, so
// that the owner's pointer still reaches (and releases) them.
void add_behind_head(struct para_data_s *para, struct para_data_s *r) {
  r->next = para->next;
  para->next = r;
}

}  // namespace

// Only n extra bytes are requested although n + 1 are copied: the terminator takes the room that
// the struct itself has for the value. The text is copied, so the caller keeps ownership of its
// string.
struct para_data_s *new_parameter(enum para_name key, const char *value, int lnr) {
  const size_t n = std::strlen(value);
  struct para_data_s *r = new_entry(key, lnr, n, key == pPASSPHRASE);
  std::memcpy(r->u.value, value, n + 1);
  return r;
}

// Prepending makes the newest entry win: when two entries of one key are added, get_parameter
// finds the second.
void add_parameter(struct para_data_s **list, struct para_data_s *r) {
  r->next = *list;
  *list = r;
}

// Takes the whole list, and a null list is fine. The DEK and S2K entries own a separate allocation
// that goes first, and passphrase text is wiped before its memory is returned. Pointers from
// get_parameter_dek, get_parameter_s2k or get_parameter_value are dead afterwards.
void release_parameter_list(struct para_data_s *r) {
  while (r) {
    struct para_data_s *next = r->next;
    if (r->key == pPASSPHRASE_DEK || r->key == pPASSPHRASE_S2K) {
      xfree(r->key == pPASSPHRASE_DEK ? static_cast<void *>(r->u.dek) : static_cast<void *>(r->u.s2k));
    } else if (r->key == pPASSPHRASE) {
      wipememory(r->u.value, std::strlen(r->u.value));
    }
    xfree(r);
    r = next;
  }
}

struct para_data_s *get_parameter(struct para_data_s *para, enum para_name key) {
  for (struct para_data_s *r = para; r; r = r->next) {
    if (r->key == key) {
      return r;
    }
  }
  return nullptr;
}

// An absent entry, an empty text and a non-text entry all give null, so callers cannot tell them
// apart here. The pointer is into the entry and lives as long as it does.
const char *get_parameter_value(struct para_data_s *para, enum para_name key) {
  struct para_data_s *r = get_parameter(para, key);
  return r && is_text_entry(key) && *r->u.value ? r->u.value : nullptr;
}

// Accepts a number or a name: "17" goes through atoi and gives 17, while text not starting with a
// digit is looked up by name. A missing entry gives -1, and the two refused RSA variants give 0.
int get_parameter_algo(struct para_data_s *para, enum para_name key) {
  struct para_data_s *r = get_parameter(para, key);
  if (!r) {
    return -1;
  }
  // The cast keeps isdigit defined for characters above 127, which may be negative as plain char.
  const int algo = std::isdigit(static_cast<byte>(*r->u.value)) ? std::atoi(r->u.value)
                                                                 : string_to_pubkey_algo(r->u.value);
  // RSA encrypt-only and sign-only are never made.
  return algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S ? 0 : algo;
}

// Not a pure read: asking for pKEYCREATIONDATE may convert or add an entry, so the list must then
// have at least one. Other missing keys give 0.
u32 get_parameter_u32(struct para_data_s *para, enum para_name key) {
  struct para_data_s *r = get_parameter(para, key);
  if (!r && key == pKEYCREATIONDATE) {
    // The creation time is fixed on first use, so that every part of the
    // key gets the same one.
    if (struct para_data_s *text = get_parameter(para, pCREATIONDATE); text && *text->u.value) {
      const u32 seconds = parse_creation_string(text->u.value);
      if (seconds) {
        // The entry changes from text to a number in place. From now on a search for pCREATIONDATE
        // no longer finds it, and later calls return the stored seconds directly.
        text->key = pKEYCREATIONDATE;
        text->u.creation = seconds;
        return seconds;
      }
      // An unreadable date is only logged here and the current time is used instead, whereas
      // proc_parameter_file refuses the list for it.
      k27_log_error(_("invalid creation date in line %d\n"), text->lnr);
    }
    r = new_entry(pKEYCREATIONDATE, 0, 0, false);
    r->u.creation = make_timestamp();
    add_behind_head(para, r);
    return r->u.creation;
  }
  if (!r) {
    return 0;
  }
  switch (key) {
    case pKEYCREATIONDATE: return r->u.creation;
    case pKEYEXPIRE:
    case pSUBKEYEXPIRE: return r->u.expire;
    case pKEYUSAGE:
    case pSUBKEYUSAGE: return r->u.usage;
    // Remaining keys are read as decimal text, so "2048" gives 2048 and text without leading
    // digits gives 0.
    default: return static_cast<u32>(std::strtoul(r->u.value, nullptr, 10));
  }
}

unsigned get_parameter_uint(struct para_data_s *para, enum para_name key) {
  return get_parameter_u32(para, key);
}

// The DEK stays owned by the list; the caller must not free it.
DEK *get_parameter_dek(struct para_data_s *para, enum para_name key) {
  struct para_data_s *r = get_parameter(para, key);
  return r ? r->u.dek : nullptr;
}

STRING2KEY *get_parameter_s2k(struct para_data_s *para, enum para_name key) {
  struct para_data_s *r = get_parameter(para, key);
  return r ? r->u.s2k : nullptr;
}

struct revocation_key *get_parameter_revkey(struct para_data_s *para, enum para_name key) {
  struct para_data_s *r = get_parameter(para, key);
  return r ? &r->u.revkey : nullptr;
}

// Returns 0 when there is no such entry, 1 when the bits were stored and -1 after logging a bad
// word. The bits replace the text in the entry, so this can run only once for each entry.
int parse_parameter_usage(const char *fname, struct para_data_s *para, enum para_name key) {
  struct para_data_s *r = get_parameter(para, key);
  if (!r) {
    return 0;
  }
  unsigned use = 0;
  // strsep writes terminators into its input and moves cursor, so it works on a copy, and copy
  // keeps the address to free.
  char *copy = xstrdup(r->u.value);
  char *cursor = copy;
  bool bad = false;
  while (char *p = ::strsep(&cursor, " \t,")) {
    // Neighbouring separators give empty tokens: "sign, auth" splits into "sign", "" and "auth",
    // and the middle one is skipped.
    if (!*p) {
      continue;
    }
    if (!ascii_strcasecmp(p, "sign")) {
      use |= USAGE_SIGN;
    } else if (!ascii_strcasecmp(p, "encrypt")) {
      use |= USAGE_ENCRYPT;
    } else if (!ascii_strcasecmp(p, "auth")) {
      use |= USAGE_AUTH;
    } else {
      bad = true;
      break;
    }
  }
  xfree(copy);
  if (bad) {
    k27_log_error(_("%s:%d: invalid usage list\n"), fname, r->lnr);
    return -1;
  }
  r->u.usage = use;
  return 1;
}

// Reads "algo:fingerprint", optionally followed by "sensitive". Unlike parse_parameter_usage it
// returns 0 both for a missing entry and for success; only -1 is a failure. The result is built in
// a local struct because pn still reads the entry's text until the end.
int parse_revocation_key(const char *fname, struct para_data_s *para, enum para_name key) {
  struct para_data_s *r = get_parameter(para, key);
  if (!r) {
    return 0;
  }
  struct revocation_key revkey = {};
  const char *pn = r->u.value;
  revkey.rclass = 0x80;
  revkey.algid = static_cast<byte>(std::atoi(pn));
  bool ok = revkey.algid != 0;
  size_t i = 0;
  if (ok) {
    pn = std::strchr(pn, ':');
    ok = pn != nullptr;
  }
  if (ok) {
    pn++;
    // Two hex digits make one byte, so a full fingerprint takes 40 digits. The loop ends at that
    // length or at the end of the text, and the check below tells the two apart by i.
    for (; *pn && i < MAX_FINGERPRINT_LEN; i++, pn += 2) {
      const int c = hextobyte(pn);
      if (c == -1) {
        ok = false;
        break;
      }
      revkey.fpr[i] = static_cast<byte>(c);
    }
  }
  // The rest of the program takes a revoker's fingerprint as 20 bytes: a
  // shorter one is refused, never padded.
  if (ok && i != MAX_FINGERPRINT_LEN) {
    ok = false;
  }
  if (!ok) {
    k27_log_error(_("%s:%d: invalid revocation key\n"), fname, r->lnr);
    return -1;
  }
  // pn now stands behind the fingerprint. The rest of the text from the first "s" must be exactly
  // "sensitive", in either case, to turn the class from 0x80 into 0xC0.
  pn = std::strpbrk(pn, "sS");
  if (pn && !ascii_strcasecmp(pn, "sensitive")) {
    revkey.rclass |= 0x40;
  }
  r->u.revkey = revkey;
  return 0;
}

namespace {

// Usage bits of a key of algo: parsed, or all the algorithm allows when
// none were named; false after logging a usage the algorithm cannot have.
bool check_usage(const char *fname, struct para_data_s *para, enum para_name key, int algo,
                 const char *message) {
  const int rc = parse_parameter_usage(fname, para, key);
  if (rc < 0) {
    return false;
  }
  const unsigned allowed = openpgp_pk_algo_usage(algo);
  // Nothing was named, so a new entry carries the full set of allowed bits and later readers of
  // the usage find it in the list.
  if (!rc) {
    struct para_data_s *r = new_entry(key, 0, 0, false);
    r->u.usage = allowed;
    add_behind_head(para, r);
    return true;
  }
  struct para_data_s *r = get_parameter(para, key);
  // Any bit outside the allowed set remains after the mask: asking for sign and encrypt where only
  // sign is allowed leaves the encrypt bit and is refused.
  if (r->u.usage & ~allowed) {
    k27_log_error(message, fname, r->lnr, algo);
    return false;
  }
  return true;
}

void add_user_id_from_parts(struct para_data_s *para) {
  const char *name = get_parameter_value(para, pNAMEREAL);
  const char *mail = get_parameter_value(para, pNAMEEMAIL);
  const char *comment = get_parameter_value(para, pNAMECOMMENT);
  if (!name && !mail && !comment) {
    return;
  }
  // Absent parts become empty strings because a null argument ends the list for xstrconcat. Name
  // "Test" with comment "x" and no mail gives "Test (x)".
  char *uid = xstrconcat(name ? name : "", comment ? " (" : "", comment ? comment : "", comment ? ")" : "",
                         mail ? " <" : "", mail ? mail : "", mail ? ">" : "", nullptr);
  add_behind_head(para, new_parameter(pUSERID, uid, 0));
  xfree(uid);
}

// Derives the passphrase key of the Passphrase entry without asking, and
// wipes the text.
void add_passphrase_key(struct para_data_s *para) {
  // Without a passphrase, or with an empty one, no DEK or S2K entry is added, so their getters
  // return null.
  struct para_data_s *r = get_parameter(para, pPASSPHRASE);
  if (!r || !*r->u.value) {
    return;
  }
  auto *s2k = static_cast<STRING2KEY *>(xmalloc_secure_clear(sizeof(STRING2KEY)));
  s2k->mode = opt.s2k_mode;
  s2k->hash_algo = static_cast<byte>(opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1);
  // The text is handed over just for this derivation and withdrawn right after, so that no later
  // passphrase request picks it up. The wipe has to wait until the key is derived.
  set_next_passphrase(r->u.value);
  DEK *dek = passphrase_to_dek(nullptr, 0, opt.s2k_cipher_algo, s2k, 2, nullptr, nullptr);
  set_next_passphrase(nullptr);
  wipememory(r->u.value, std::strlen(r->u.value));

  // From here on the list owns s2k and dek, and release_parameter_list frees them.
  struct para_data_s *e = new_entry(pPASSPHRASE_S2K, 0, 0, false);
  e->u.s2k = s2k;
  add_behind_head(para, e);
  e = new_entry(pPASSPHRASE_DEK, 0, 0, false);
  e->u.dek = dek;
  add_behind_head(para, e);
}

// The entry's text dies with the parameter list, hence the copy. The old copy is freed first, so
// url must not be the current default set here.
void set_keyserver_url(const char *url) {
  xfree(keyserver_url_copy);
  keyserver_url_copy = xstrdup(url);
  opt.def_keyserver_url = keyserver_url_copy;
}

}  // namespace

// Returns -1 after logging the first problem, otherwise the result of do_generate_keypair. The
// list stays with the caller in either case, but its entries are converted from text to binary on
// the way, so a list must not be passed through twice.
int proc_parameter_file(struct para_data_s *para, const char *fname, struct output_control_s *outctrl, int card) {
  struct para_data_s *r = get_parameter(para, pKEYTYPE);
  if (!r) {
    k27_log_error(_("%s: no Key-Type specified\n"), fname);
    return -1;
  }
  const int algo = get_parameter_algo(para, pKEYTYPE);
  // The primary key must be able to sign, since it makes the self-signatures and bindings. A
  // subkey, checked below, has no such demand.
  if (check_pubkey_algo2(algo, USAGE_SIGN)) {
    k27_log_error(_("%s:%d: invalid algorithm\n"), fname, r->lnr);
    return -1;
  }
  if (!check_usage(fname, para, pKEYUSAGE, algo, _("%s:%d: specified Key-Usage not allowed for algo %d\n"))) {
    return -1;
  }

  // A subkey is optional; without this entry its usage is not looked at.
  if ((r = get_parameter(para, pSUBKEYTYPE))) {
    const int subalgo = get_parameter_algo(para, pSUBKEYTYPE);
    if (check_pubkey_algo(subalgo)) {
      k27_log_error(_("%s:%d: invalid algorithm\n"), fname, r->lnr);
      return -1;
    }
    if (!check_usage(fname, para, pSUBKEYUSAGE, subalgo,
                     _("%s:%d: specified Subkey-Usage not allowed for algo %d\n"))) {
      return -1;
    }
  }

  // An explicit user ID wins over the name, comment and mail parts. The second lookup catches a
  // list that had neither.
  if (!get_parameter(para, pUSERID)) {
    add_user_id_from_parts(para);
  }
  if (!get_parameter(para, pUSERID)) {
    k27_log_error(_("%s: no User-ID specified\n"), fname);
    return -1;
  }

  // A bad preference string leaves the previous preferences in force.
  keygen_set_std_prefs(get_parameter_value(para, pPREFERENCES), 0);

  if ((r = get_parameter(para, pKEYSERVER))) {
    // The URL is parsed only to validate it; what gets stored is the original text.
    struct keyserver_spec *spec = parse_keyserver_uri(r->u.value, 1, nullptr, 0);
    if (!spec) {
      k27_log_error(_("%s:%d: invalid keyserver url\n"), fname, r->lnr);
      return -1;
    }
    free_keyserver_spec(spec);
    set_keyserver_url(r->u.value);
  }

  if (parse_revocation_key(fname, para, pREVOKER) == -1) {
    return -1;
  }

  add_passphrase_key(para);

  // The creation date must be settled before the expiry below, which is computed from it. Here a
  // bad date ends the run.
  if ((r = get_parameter(para, pCREATIONDATE)) && *r->u.value) {
    const u32 seconds = parse_creation_string(r->u.value);
    if (!seconds) {
      k27_log_error(_("%s:%d: invalid creation date\n"), fname, r->lnr);
      return -1;
    }
    r->key = pKEYCREATIONDATE;
    r->u.creation = seconds;
  }

  if ((r = get_parameter(para, pEXPIREDATE)) && *r->u.value) {
    // Without a given creation date this call fixes the current time in the list, so the expiry
    // and the key are based on the same moment.
    const u32 seconds = parse_expire_string(get_parameter_u32(para, pKEYCREATIONDATE), r->u.value);
    if (seconds == static_cast<u32>(-1)) {
      k27_log_error(_("%s:%d: invalid expire date\n"), fname, r->lnr);
      return -1;
    }
    r->key = pKEYEXPIRE;
    r->u.expire = seconds;
    // One expiry date serves both keys: the converted entry covers the primary key and this copy
    // the subkey.
    struct para_data_s *sub = new_entry(pSUBKEYEXPIRE, 0, 0, false);
    sub->u.expire = seconds;
    add_behind_head(para, sub);
  }

  // The double negation turns each pointer into 0 or 1, so the test fires when exactly one name is
  // set; both or neither pass.
  if (!!outctrl->pub.newfname ^ !!outctrl->sec.newfname) {
    k27_log_error(_("%s:%d: only one ring name is set\n"), fname, outctrl->lnr);
    return -1;
  }

  return do_generate_keypair(para, outctrl, card);
}
