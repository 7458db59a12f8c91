// The LDAP helper's SEND: each key of the request becomes a directory
// entry named by its key ID, with attributes from its INFO records (a
// general directory), or is added whole under a fixed name (a dedicated
// keyserver, which derives the attributes itself).
#include <cstdlib>
#include <cstring>

#include "ks-ldap.h"
#include "util.h"

namespace {

FILE *console(struct ldap_state *st) { return st->run.console; }
FILE *output(struct ldap_state *st) { return st->run.output; }

// The attributes a stored key may carry: a replace of an existing entry
// clears them all before the new values are set.
constexpr const char *kKeyAttrs[] = {"pgpDisabled", "pgpKeyID",    "pgpKeyType",  "pgpUserID",
                                     "pgpKeyCreateTime", "pgpSignerID", "pgpRevoked", "pgpSubKeyID",
                                     "pgpKeySize", "pgpKeyExpireTime", "pgpCertID"};

// Matches "WORD", blanks, a key ID of up to 16 characters, blanks and a
// state of up to statelen characters; true for the given state.
bool marker_line(const char *line, const char *word, const char *state, char *keyid) {
  char fmt[40];
  char found[6];
  const size_t statelen = std::strlen(state);
  std::snprintf(fmt, sizeof fmt, "%s%%*[ ]%%16s%%*[ ]%%%zus", word, statelen);
  char id[17];
  if (std::sscanf(line, fmt, id, found) != 2 || std::strcmp(found, state)) {
    return false;
  }
  std::memcpy(keyid, id, sizeof id);
  return true;
}

// An empty modification list; NULL when memory is short.
LDAPMod **new_modlist() {
  auto **list = static_cast<LDAPMod **>(xtrymalloc(sizeof(LDAPMod *)));
  if (list) {
    list[0] = nullptr;
  }
  return list;
}

// Whether a value holds a control character: it is never stored, since it
// would come back inside another user's reply.
bool has_control(const char *value) {
  for (; *value; value++) {
    const unsigned char c = static_cast<unsigned char>(*value);
    if (c < 0x20 || c == 0x7F) {
      return true;
    }
  }
  return false;
}

// make_one_attr for a value from a request; 0, or KS_ERR_NO_MEMORY.
int add_attr(LDAPMod ***modlist, const char *attr, const char *value, FILE *console) {
  if (has_control(value)) {
    std::fprintf(console, "ovxkeys: a %s value with control characters is not stored\n", attr);
    return 0;
  }
  return make_one_attr(modlist, attr, value) ? 0 : KS_ERR_NO_MEMORY;
}

// Replaces every "%" with two more characters by the byte of those two hex
// digits ("?" when they are not hex), in place.
void decode_percent(char *text) {
  char *out = text;
  for (const char *in = text; *in;) {
    if (in[0] == '%' && in[1] && in[2]) {
      const int b = hextobyte(in + 1);
      *out++ = b < 0 ? '?' : static_cast<char>(b);
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = 0;
}

// The next ":"-separated field, or NULL when there is none.
char *next_field(char **rest) { return *rest ? strsep(rest, ":") : nullptr; }

// A number field of a record.
unsigned long field_number(const char *field) { return std::strtoul(field, nullptr, 10); }

int add_size(LDAPMod ***modlist, const char *field, FILE *console) {
  const unsigned long size = field_number(field);
  if (size == 0 || size >= 99999) {
    return 0;
  }
  char text[8];
  std::snprintf(text, sizeof text, "%05lu", size);
  return add_attr(modlist, "pgpKeySize", text, console);
}

int add_time(LDAPMod ***modlist, const char *attr, const char *field, FILE *console) {
  const unsigned long stamp = field_number(field);
  if (!stamp) {
    return 0;
  }
  char *text = epoch2ldaptime(static_cast<time_t>(static_cast<u32>(stamp)));
  if (!text) {
    return KS_ERR_NO_MEMORY;
  }
  const int rc = add_attr(modlist, attr, text, console);
  xfree(text);
  return rc;
}

int pub_attrs(LDAPMod ***modlist, char *rest, FILE *console) {
  const char *keyid = next_field(&rest);
  if (!keyid || std::strlen(keyid) != 16) {
    return 0;
  }
  int rc = add_attr(modlist, "pgpCertID", keyid, console);
  if (!rc) {
    rc = add_attr(modlist, "pgpKeyID", keyid + 8, console);
  }
  const char *f = next_field(&rest);
  if (rc || !f) {
    return rc;
  }
  const unsigned long algo = field_number(f);
  if (algo == 1 || algo == 17) {
    rc = add_attr(modlist, "pgpKeyType", algo == 1 ? "RSA" : "DSS/DH", console);
  }
  if (rc || !(f = next_field(&rest)) || (rc = add_size(modlist, f, console))) {
    return rc;
  }
  if (!(f = next_field(&rest)) || (rc = add_time(modlist, "pgpKeyCreateTime", f, console))) {
    return rc;
  }
  if (!(f = next_field(&rest)) || (rc = add_time(modlist, "pgpKeyExpireTime", f, console))) {
    return rc;
  }
  if (!(f = next_field(&rest))) {
    return 0;
  }
  rc = add_attr(modlist, "pgpDisabled", std::strpbrk(f, "dD") ? "1" : "0", console);
  return rc ? rc : add_attr(modlist, "pgpRevoked", std::strpbrk(f, "rR") ? "1" : "0", console);
}

// Whether a SEND reached the end of its request: *eof, and the result.
int end_of_request(bool *eof, int rc) {
  *eof = true;
  return rc;
}

// Collects the key text up to its KEY END line; 0, or the result code.
int read_key_text(struct ldap_state *st, const char *keyid, struct ks_keytext *key, bool *eof) {
  char line[KS_MAX_LINE + 1];
  char endid[17];
  size_t len;
  while ((len = ks_read_line(st->run.input, line))) {
    if (marker_line(line, "KEY", "END", endid)) {
      return 0;
    }
    const int rc = ks_keytext_append(key, console(st), line, len);
    if (rc) {
      return rc;
    }
  }
  std::fprintf(console(st), "ovxkeys: no KEY %s END found\n", keyid);
  return end_of_request(eof, KS_ERR_KEY_INCOMPLETE);
}

// Reads up to the next line of word and "BEGIN"; false at the end of input.
bool skip_to_begin(struct ldap_state *st, const char *word, char *keyid) {
  char line[KS_MAX_LINE + 1];
  while (ks_read_line(st->run.input, line)) {
    if (marker_line(line, word, "BEGIN", keyid)) {
      return true;
    }
  }
  return false;
}

void report_add_error(struct ldap_state *st, const char *keyid, int err) {
  std::fprintf(console(st), "ovxkeys: error adding key %s to keyserver: %s\n", keyid, st->ops->err2string(err));
}

}  // namespace

char *epoch2ldaptime(time_t stamp) {
  struct tm t;
  if (!::gmtime_r(&stamp, &t)) {
    return nullptr;
  }
  return xtryasprintf("%04d%02d%02d%02d%02d%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                      t.tm_sec);
}

int make_one_attr(LDAPMod ***modlist, const char *attr, const char *value) {
  size_t nummods = 0;
  for (LDAPMod **m = *modlist; m && m[nummods]; nummods++) {
    LDAPMod *mod = m[nummods];
    if (ascii_strcasecmp(mod->mod_type, attr)) {
      continue;
    }
    if (!value) {
      return 1;
    }
    size_t numvalues = 0;
    for (; mod->mod_values && mod->mod_values[numvalues]; numvalues++) {
      if (!std::strcmp(mod->mod_values[numvalues], value)) {
        return 1;
      }
    }
    auto **vals = static_cast<char **>(std::realloc(mod->mod_values, (numvalues + 2) * sizeof(char *)));
    if (!vals) {
      return 0;
    }
    mod->mod_values = vals;
    vals[numvalues] = nullptr;
    if (!(vals[numvalues] = xtrystrdup(value))) {
      return 0;
    }
    vals[numvalues + 1] = nullptr;
    return 1;
  }
  auto **list = static_cast<LDAPMod **>(std::realloc(*modlist, (nummods + 2) * sizeof(LDAPMod *)));
  if (!list) {
    return 0;
  }
  *modlist = list;
  list[nummods] = nullptr;
  auto *mod = static_cast<LDAPMod *>(xtrymalloc(sizeof(LDAPMod)));
  if (!mod) {
    return 0;
  }
  std::memset(mod, 0, sizeof *mod);
  mod->mod_op = LDAP_MOD_REPLACE;
  mod->mod_type = const_cast<char *>(attr);
  if (value) {
    mod->mod_values = static_cast<char **>(xtrymalloc(2 * sizeof(char *)));
    if (!mod->mod_values || !(mod->mod_values[0] = xtrystrdup(value))) {
      xfree(mod->mod_values);
      xfree(mod);
      return 0;
    }
    mod->mod_values[1] = nullptr;
  }
  list[nummods] = mod;
  list[nummods + 1] = nullptr;
  return 1;
}

int build_attrs(LDAPMod ***modlist, char *line, FILE *console) {
  trim_trailing_chars(reinterpret_cast<byte *>(line), static_cast<unsigned>(std::strlen(line)), " \n\r\t");
  char *rest = line;
  const char *record = next_field(&rest);
  if (!ascii_strcasecmp(record, "pub")) {
    return pub_attrs(modlist, rest, console);
  }
  const char *field = next_field(&rest);
  if (!field) {
    return 0;
  }
  if (!ascii_strcasecmp(record, "sub")) {
    if (std::strlen(field) != 16) {
      return 0;
    }
    int rc = add_attr(modlist, "pgpSubKeyID", field, console);
    if (!rc && next_field(&rest) && (field = next_field(&rest))) {
      rc = add_size(modlist, field, console);
    }
    return rc;
  }
  if (!ascii_strcasecmp(record, "uid")) {
    if (!*field) {
      return 0;
    }
    char *uid = const_cast<char *>(field);
    decode_percent(uid);
    return add_attr(modlist, "pgpUserID", uid, console);
  }
  if (!ascii_strcasecmp(record, "sig") && std::strlen(field) == 16) {
    return add_attr(modlist, "pgpSignerID", field, console);
  }
  return 0;
}

int join_two_modlists(LDAPMod ***dest, LDAPMod **src) {
  size_t n = 0;
  size_t m = 0;
  while (*dest && (*dest)[n]) {
    n++;
  }
  while (src && src[m]) {
    m++;
  }
  auto **list = static_cast<LDAPMod **>(std::realloc(*dest, (n + m + 1) * sizeof(LDAPMod *)));
  if (!list) {
    return 0;
  }
  std::memcpy(list + n, src, m * sizeof(LDAPMod *));
  list[n + m] = nullptr;
  *dest = list;
  return 1;
}

void free_mod_values(LDAPMod *mod) {
  for (char **v = mod->mod_values; v && *v; v++) {
    xfree(*v);
  }
  xfree(mod->mod_values);
  mod->mod_values = nullptr;
}

void free_modlist(LDAPMod **modlist) {
  for (LDAPMod **m = modlist; m && *m; m++) {
    free_mod_values(*m);
    xfree(*m);
  }
  xfree(modlist);
}

int send_key(struct ldap_state *st, bool *eof) {
  LDAPMod **modlist = new_modlist();
  LDAPMod **addlist = new_modlist();
  bool joined = false;
  bool begun = false;
  char keyid[17] = "";
  char *dn = nullptr;
  struct ks_keytext key = {};
  int rc = 0;
  if (!modlist || !addlist) {
    std::fprintf(console(st), "ovxkeys: can't allocate memory for keyserver record\n");
    // Nothing was read: going on would only fail the same way again.
    rc = end_of_request(eof, KS_ERR_NO_MEMORY);
    goto out;
  }
  for (const char *attr : kKeyAttrs) {
    if (!make_one_attr(&modlist, attr, nullptr)) {
      std::fprintf(console(st), "ovxkeys: can't allocate memory for keyserver record\n");
      rc = end_of_request(eof, KS_ERR_NO_MEMORY);
      goto out;
    }
  }
  if (!skip_to_begin(st, "INFO", keyid)) {
    rc = end_of_request(eof, 0);
    goto out;
  }
  begun = true;
  if (std::strlen(keyid) != 16) {
    rc = end_of_request(eof, KS_ERR_KEY_INCOMPLETE);
    goto out;
  }
  dn = xtryasprintf("pgpCertID=%s,%s", keyid, st->basekeyspacedn);
  if (!dn) {
    std::fprintf(console(st), "ovxkeys: can't allocate memory for keyserver record\n");
    rc = KS_ERR_NO_MEMORY;
    goto out;
  }
  {
    char line[KS_MAX_LINE + 1];
    char endid[17];
    bool ended = false;
    while (!rc && ks_read_line(st->run.input, line)) {
      if (marker_line(line, "INFO", "END", endid)) {
        ended = true;
        break;
      }
      rc = build_attrs(&addlist, line, console(st));
    }
    if (rc) {
      std::fprintf(console(st), "ovxkeys: can't allocate memory for keyserver record\n");
      goto out;
    }
    if (!ended) {
      std::fprintf(console(st), "ovxkeys: no INFO %s END found\n", keyid);
      rc = end_of_request(eof, KS_ERR_KEY_INCOMPLETE);
      goto out;
    }
  }
  if (!skip_to_begin(st, "KEY", keyid)) {
    // The INFO data goes without a key to store.
    rc = end_of_request(eof, 0);
    goto out;
  }
  if ((rc = read_key_text(st, keyid, &key, eof))) {
    goto out;
  }
  if (!make_one_attr(&addlist, "objectClass", "pgpKeyInfo") ||
      !make_one_attr(&addlist, "pgpKey", key.buf ? key.buf : "")) {
    std::fprintf(console(st), "ovxkeys: can't allocate memory for keyserver record\n");
    rc = KS_ERR_NO_MEMORY;
    goto out;
  }
  if (!join_two_modlists(&modlist, addlist)) {
    std::fprintf(console(st), "ovxkeys: unable to merge LDAP modification lists\n");
    rc = KS_ERR_NO_MEMORY;
    goto out;
  }
  joined = true;
  {
    // Replace an existing entry in one operation; create a missing one.
    int err = st->ops->modify_s(st->ldap, dn, modlist);
    if (err == LDAP_NO_SUCH_OBJECT) {
      err = st->ops->add_s(st->ldap, dn, addlist);
    }
    if (err != LDAP_SUCCESS) {
      report_add_error(st, keyid, err);
      rc = ldap_err_to_ovx_err(err);
    }
  }
out:
  // The joined lists share their records: they are freed once, with modlist.
  free_modlist(modlist);
  if (joined) {
    xfree(addlist);
  } else {
    free_modlist(addlist);
  }
  xfree(dn);
  ks_keytext_free(&key);
  if (rc && begun) {
    std::fprintf(output(st), "KEY %s FAILED %d\n", keyid, rc);
  }
  return rc;
}

int send_key_keyserver(struct ldap_state *st, bool *eof) {
  char keyid[17] = "";
  struct ks_keytext key = {};
  bool begun = false;
  int rc = 0;
  char *dn = xtryasprintf("pgpCertid=virtual,%s", st->basekeyspacedn);
  if (!dn) {
    std::fprintf(console(st), "ovxkeys: can't allocate memory for keyserver record\n");
    return end_of_request(eof, KS_ERR_NO_MEMORY);
  }
  if (!skip_to_begin(st, "KEY", keyid)) {
    rc = end_of_request(eof, 0);
  } else {
    begun = true;
    rc = read_key_text(st, keyid, &key, eof);
  }
  if (!rc && begun) {
    char *values[] = {key.buf ? key.buf : const_cast<char *>(""), nullptr};
    LDAPMod mod {};
    mod.mod_op = LDAP_MOD_ADD;
    mod.mod_type = const_cast<char *>(st->pgpkeystr);
    mod.mod_values = values;
    LDAPMod *mods[] = {&mod, nullptr};
    const int err = st->ops->add_s(st->ldap, dn, mods);
    if (err != LDAP_SUCCESS) {
      report_add_error(st, keyid, err);
      rc = ldap_err_to_ovx_err(err);
    }
  }
  xfree(dn);
  ks_keytext_free(&key);
  if (rc && begun) {
    std::fprintf(output(st), "KEY %s FAILED %d\n", keyid, rc);
  }
  // A key the keyserver already holds is no failure.
  return rc == KS_ERR_KEY_EXISTS ? 0 : rc;
}
