// The LDAP helper's GET, GETNAME and SEARCH: the search filters, the INFO
// blocks and key blocks of fetched keys, and the records of a search.
#include <cstdlib>
#include <cstring>

#include "ks-ldap.h"
#include "ks-strlist.h"
#include "util.h"

namespace {

// The longest text a key list node keeps.
constexpr size_t kMaxKeyText = KS_MAX_LINE;

FILE *console(struct ldap_state *st) { return st->run.console; }
FILE *output(struct ldap_state *st) { return st->run.output; }

// The attributes of a fetched key; with verbose 0 only the key and its ID.
// The expiration time is asked for too: the INFO block shows it.
struct fetch_attrs {
  const char *names[12];
  explicit fetch_attrs(const struct ldap_state *st)
      : names{st->pgpkeystr,        "pgpcertid",        "pgpuserid",       "pgpkeyid",
              "pgprevoked",        "pgpdisabled",      "pgpkeycreatetime", "pgpkeyexpiretime",
              "modifytimestamp",   "pgpkeysize",       "pgpkeytype",       nullptr} {
    if (!st->run.opt->verbose) {
      names[2] = nullptr;
    }
  }
  char **get() { return const_cast<char **>(names); }
};

bool key_in_keylist(const char *key, STRLIST list) {
  for (; list; list = list->next) {
    if (!ascii_strcasecmp(key, list->d)) {
      return true;
    }
  }
  return false;
}

// 0, or KS_ERR_NO_MEMORY after its message.
int add_key_to_keylist(struct ldap_state *st, const char *key, STRLIST *list) {
  char text[kMaxKeyText + 1];
  std::snprintf(text, sizeof text, "%s", key);
  STRLIST node = ks_try_strlist_node(text);
  if (!node) {
    std::fprintf(console(st), "ovxkeys: out of memory when deduping key list\n");
    return KS_ERR_NO_MEMORY;
  }
  node->next = *list;
  *list = node;
  return 0;
}

// The values of attr of an entry, freed with the owner.
struct values {
  struct ldap_state *st;
  char **v;
  values(struct ldap_state *s, LDAPMessage *entry, const char *attr)
      : st(s), v(s->ops->get_values(s->ldap, entry, attr)) {}
  ~values() {
    if (v) {
      st->ops->value_free(v);
    }
  }
  values(const values &) = delete;
  values &operator=(const values &) = delete;
  // The first value, or NULL.
  const char *first() const { return v && v[0] ? v[0] : nullptr; }
  int number() const { return first() ? std::atoi(first()) : 0; }
};

// A result chain, freed with the owner.
struct result {
  struct ldap_state *st;
  LDAPMessage *res = nullptr;
  explicit result(struct ldap_state *s) : st(s) {}
  ~result() {
    if (res) {
      st->ops->msgfree(res);
    }
  }
  result(const result &) = delete;
  result &operator=(const result &) = delete;
  LDAPMessage *first() const { return st->ops->first_entry(st->ldap, res); }
  LDAPMessage *next(LDAPMessage *entry) const { return st->ops->next_entry(st->ldap, entry); }
};

// A generalized time of exactly 15 characters as "%u"; nothing otherwise.
void print_time(FILE *fp, const char *t) {
  if (t && std::strlen(t) == 15) {
    std::fprintf(fp, "%u", static_cast<unsigned>(ldap2epochtime(t)));
  }
}

// Writes text with every byte below 0x20 as "%xx": a stored value must not
// be able to start a line of its own in the reply.
void print_noctrl(FILE *fp, const char *text) {
  for (; *text; text++) {
    if (static_cast<unsigned char>(*text) < 0x20) {
      std::fprintf(fp, "%%%02x", static_cast<unsigned char>(*text));
    } else {
      std::fputc(*text, fp);
    }
  }
}

// The key size, creation and expiry fields of a "pub:" record, each
// followed by its colon.
void print_size_and_times(struct ldap_state *st, LDAPMessage *entry, FILE *out) {
  values size(st, entry, "pgpkeysize");
  if (size.number() > 0) {
    std::fprintf(out, "%d", size.number());
  }
  std::fputc(':', out);
  values created(st, entry, "pgpkeycreatetime");
  print_time(out, created.first());
  std::fputc(':', out);
  values expires(st, entry, "pgpkeyexpiretime");
  print_time(out, expires.first());
  std::fputc(':', out);
}

// The INFO block written before every fetched key.
void build_info(struct ldap_state *st, const char *certid, LDAPMessage *entry) {
  FILE *out = output(st);
  std::fputs("INFO ", out);
  print_noctrl(out, certid);
  std::fputs(" BEGIN\npub:", out);
  print_noctrl(out, certid);
  std::fputc(':', out);
  {
    values type(st, entry, "pgpkeytype");
    if (type.first() && !std::strcmp(type.first(), "RSA")) {
      std::fputc('1', out);
    } else if (type.first() && !std::strcmp(type.first(), "DSS/DH")) {
      std::fputs("17", out);
    }
  }
  std::fputc(':', out);
  print_size_and_times(st, entry, out);
  {
    values revoked(st, entry, "pgprevoked");
    if (revoked.number() == 1) {
      std::fputc('r', out);
    }
  }
  std::fputc('\n', out);
  values uids(st, entry, "pgpuserid");
  for (char **u = uids.v; u && *u; u++) {
    std::fputs("uid:", out);
    print_noctrl(out, *u);
    std::fputc('\n', out);
  }
  std::fputs("INFO ", out);
  print_noctrl(out, certid);
  std::fputs(" END\n", out);
}

// Writes the public keys of the first key block of a stored key, only
// those that match spec when one is given (the directory is read over a
// plain connection, and others can store entries in it). 0, or the result
// code.
int write_key_value(struct ldap_state *st, const char *value, const struct ks_keyspec *spec, const char *label) {
  struct ks_capture cap;
  if (ks_capture_open(&cap)) {
    std::fprintf(console(st), "ovxkeys: out of memory\n");
    return KS_ERR_NO_MEMORY;
  }
  curl_writer(value, 1, std::strlen(value), &cap.ctx);
  int rc = ks_capture_close(&cap, true);
  if (rc) {
    std::fprintf(console(st), "ovxkeys: out of memory\n");
  } else if (!cap.ctx.flags.done) {
    std::fprintf(console(st), "ovxkeys: the keyserver's answer for %s holds no key block\n", label);
    rc = KS_ERR_KEY_NOT_FOUND;
  } else {
    rc = ks_deliver_block(output(st), console(st), cap.buf, cap.len, spec, label);
  }
  ks_capture_free(&cap);
  return rc;
}

// Appends the "(&" ... ")" frame of the disabled and revoked flags around
// the term that add writes.
template <typename Add>
void framed_filter(char *filter, const struct ks_options *opt, Add add) {
  const bool frame = !(opt->flags.include_disabled && opt->flags.include_revoked);
  filter[0] = 0;
  if (frame) {
    std::strcat(filter, "(&");
  }
  add(filter);
  if (!opt->flags.include_disabled) {
    std::strcat(filter, "(pgpDisabled=0)");
  }
  if (!opt->flags.include_revoked) {
    std::strcat(filter, "(pgpRevoked=0)");
  }
  if (frame) {
    std::strcat(filter, ")");
  }
}

// Room for the frame of framed_filter, an attribute and its decorations.
constexpr size_t kFilterFrame = 72;

}  // namespace

void ldap_quote(char *buffer, const char *text) {
  char *p = buffer + std::strlen(buffer);
  for (; *text; text++) {
    if (*text == '*' || *text == '(' || *text == ')' || *text == '\\') {
      p += std::sprintf(p, "\\%02X", static_cast<unsigned char>(*text));
    } else {
      *p++ = *text;
    }
  }
  *p = 0;
}

void printquoted(FILE *fp, const char *text, char delim) {
  for (; *text; text++) {
    const unsigned char c = static_cast<unsigned char>(*text);
    if (c == static_cast<unsigned char>(delim) || c == '%' || c < 0x20) {
      std::fprintf(fp, "%%%02x", c);
    } else {
      std::fputc(c, fp);
    }
  }
}

time_t ldap2epochtime(const char *timestr) {
  struct tm t {};
  if (std::sscanf(timestr, "%4d%2d%2d%2d%2d%2d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec) != 6) {
    return 0;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = -1;
  return ::timegm(&t);
}

char *ldap_key_filter(const char *key, const struct ks_options *opt) {
  const size_t len = std::strlen(key);
  if (len <= 8) {
    return xtryasprintf("(pgpkeyid=%.8s)", key);
  }
  const char *id = len > 16 ? key + len - 16 : key;
  return opt->flags.include_subkeys ? xtryasprintf("(|(pgpcertid=%.16s)(pgpsubkeyid=%.16s))", id, id)
                                    : xtryasprintf("(pgpcertid=%.16s)", id);
}

char *ldap_name_filter(const char *name, const struct ks_options *opt) {
  char *filter = static_cast<char *>(xtrymalloc(std::strlen(name) * 3 + kFilterFrame));
  if (filter) {
    framed_filter(filter, opt, [name](char *f) {
      std::strcat(f, "(pgpUserID=*");
      ldap_quote(f, name);
      std::strcat(f, "*)");
    });
  }
  return filter;
}

char *ldap_search_filter(const char *text, const struct ks_options *opt, enum ks_search_type *type,
                         const char **classified) {
  char *filter = static_cast<char *>(xtrymalloc(std::strlen(text) + kFilterFrame));
  if (!filter) {
    return nullptr;
  }
  *type = classify_ks_search(&text);
  *classified = text;
  const char *attr = "pgpUserID";
  const char *prefix = "";
  const char *suffix = "";
  switch (*type) {
    case KS_SEARCH_KEYID_LONG:
      attr = "pgpCertID";
      break;
    case KS_SEARCH_KEYID_SHORT:
      attr = "pgpKeyID";
      break;
    case KS_SEARCH_SUBSTR:
      prefix = "*";
      suffix = "*";
      break;
    case KS_SEARCH_MAIL:
      prefix = "*<";
      suffix = ">*";
      break;
    case KS_SEARCH_MAILSUB:
      prefix = "*<*";
      suffix = "*>*";
      break;
    case KS_SEARCH_EXACT:
      break;
  }
  // A mail address keeps its closing ">", which the frame adds again.
  int len = static_cast<int>(std::strlen(text));
  if (*type == KS_SEARCH_MAIL && len && text[len - 1] == '>') {
    len--;
  }
  framed_filter(filter, opt, [&](char *f) {
    std::sprintf(f + std::strlen(f), "(%s=%s%.*s%s)", attr, prefix, len, text, suffix);
  });
  return filter;
}

namespace {

// The fetch of one item by the LDAP filter made for it (the filter is
// freed here; none means it could not be made): every entry found is
// written between "<tag><item> BEGIN" and "<tag><item> END", or marked
// FAILED with the error. tag is "KEY 0x" for a key ID or fingerprint,
// "NAME " for a name. With dedupe, an entry whose certificate ID was
// written already is skipped.
int fetch_by_filter(struct ldap_state *st, const char *tag, const char *item, char *filter,
                    const struct ks_keyspec *spec, bool dedupe) {
  FILE *out = output(st);
  if (!filter) {
    std::fprintf(console(st), "ovxkeys: out of memory\n");
    std::fprintf(out, "%s%s BEGIN\n%s%s FAILED %d\n", tag, item, tag, item, KS_ERR_NO_MEMORY);
    return KS_ERR_NO_MEMORY;
  }
  if (st->run.opt->verbose > 2) {
    std::fprintf(console(st), "ovxkeys: LDAP fetch for: %s\n", filter);
  }
  fetch_attrs attrs(st);
  result res(st);
  const int err = st->ops->search_s(st->ldap, st->basekeyspacedn, LDAP_SCOPE_SUBTREE, filter, attrs.get(), 0, &res.res);
  xfree(filter);
  if (err != LDAP_SUCCESS) {
    const char *why;
    const int code = ldap_failure(st, err, &why);
    std::fprintf(console(st), "ovxkeys: LDAP search error: %s\n", why);
    std::fprintf(out, "%s%s BEGIN\n%s%s FAILED %d\n", tag, item, tag, item, code);
    return code;
  }
  if (!st->ops->count_entries(st->ldap, res.res)) {
    std::fprintf(console(st), "ovxkeys: key %s not found on keyserver\n", item);
    std::fprintf(out, "%s%s BEGIN\n%s%s FAILED %d\n", tag, item, tag, item, KS_ERR_KEY_NOT_FOUND);
    return 0;
  }
  STRLIST dupelist = nullptr;
  int rc = 0;
  for (LDAPMessage *entry = res.first(); entry; entry = res.next(entry)) {
    values certid(st, entry, "pgpcertid");
    if (!certid.first() || (dedupe && key_in_keylist(certid.first(), dupelist))) {
      continue;
    }
    if (dedupe && (rc = add_key_to_keylist(st, certid.first(), &dupelist))) {
      break;
    }
    build_info(st, certid.first(), entry);
    std::fprintf(out, "%s%s BEGIN\n", tag, item);
    values keyval(st, entry, st->pgpkeystr);
    if (!keyval.first()) {
      std::fprintf(console(st), "ovxkeys: unable to retrieve key %s from keyserver\n", item);
      std::fprintf(out, "%s%s FAILED %d\n", tag, item, ldap_to_ovx_err(st));
    } else if (const int written = write_key_value(st, keyval.first(), spec, item)) {
      std::fprintf(out, "%s%s FAILED %d\n", tag, item, written);
    } else {
      std::fprintf(out, "\n%s%s END\n", tag, item);
    }
  }
  free_strlist(dupelist);
  return rc;
}

}  // namespace

int get_key(struct ldap_state *st, const char *key) {
  if (!std::strncmp(key, "0x", 2)) {
    key += 2;
  }
  if (std::strlen(key) == 32) {
    std::fprintf(console(st), "ovxkeys: LDAP keyservers do not support v3 fingerprints\n");
    std::fprintf(output(st), "KEY 0x%s BEGIN\nKEY 0x%s FAILED %d\n", key, key, KS_ERR_NOT_SUPPORTED);
    return KS_ERR_NOT_SUPPORTED;
  }
  struct ks_keyspec specbuf;
  const struct ks_keyspec *spec = ks_item_keyspec(key, &specbuf);
  return fetch_by_filter(st, "KEY 0x", key, ldap_key_filter(key, st->run.opt), spec, true);
}

int get_name(struct ldap_state *st, const char *name) {
  return fetch_by_filter(st, "NAME ", name, ldap_name_filter(name, st->run.opt), nullptr, false);
}

int search_key(struct ldap_state *st, const char *searchkey) {
  FILE *out = output(st);
  enum ks_search_type type;
  const char *search = searchkey;
  char *filter = ldap_search_filter(searchkey, st->run.opt, &type, &search);
  if (!filter) {
    std::fprintf(console(st), "ovxkeys: out of memory when building search list\n");
    std::fprintf(out, "SEARCH %s FAILED %d\n", searchkey, KS_ERR_NO_MEMORY);
    return KS_ERR_NO_MEMORY;
  }
  std::fprintf(out, "SEARCH %s BEGIN\n", searchkey);
  if (st->run.opt->debug) {
    std::fprintf(console(st), "search type is %d, and key is \"%s\"\n", type, search);
  }
  if (st->run.opt->verbose > 2) {
    std::fprintf(console(st), "ovxkeys: LDAP search for: %s\n", filter);
  }
  static const char *const kAttrs[] = {"pgpcertid",        "pgpuserid",        "pgprevoked",
                                       "pgpdisabled",      "pgpkeycreatetime", "pgpkeyexpiretime",
                                       "modifytimestamp",  "pgpkeysize",       "pgpkeytype",
                                       nullptr};
  result res(st);
  const int err = st->ops->search_s(st->ldap, st->basekeyspacedn, LDAP_SCOPE_SUBTREE, filter,
                                    const_cast<char **>(kAttrs), 0, &res.res);
  xfree(filter);
  if (err != LDAP_SUCCESS && err != LDAP_SIZELIMIT_EXCEEDED) {
    const char *why;
    const int code = ldap_failure(st, err, &why);
    std::fprintf(out, "SEARCH %s FAILED %d\n", search, code);
    std::fprintf(console(st), "ovxkeys: LDAP search error: %s\n", why);
    return code;
  }
  // The keys found: entries with distinct key IDs.
  STRLIST keys = nullptr;
  int count = 0;
  for (LDAPMessage *entry = res.first(); entry; entry = res.next(entry)) {
    values certid(st, entry, "pgpcertid");
    if (certid.first() && !key_in_keylist(certid.first(), keys)) {
      if (add_key_to_keylist(st, certid.first(), &keys)) {
        free_strlist(keys);
        std::fprintf(out, "SEARCH %s FAILED %d\n", search, KS_ERR_NO_MEMORY);
        return KS_ERR_NO_MEMORY;
      }
      count++;
    }
  }
  free_strlist(keys);
  keys = nullptr;
  if (err == LDAP_SIZELIMIT_EXCEEDED) {
    std::fprintf(console(st), count == 1 ? "ovxkeys: search results exceeded server limit.  First %d result shown.\n"
                                         : "ovxkeys: search results exceeded server limit.  First %d results shown.\n",
                 count);
  }
  std::fprintf(out, "info:1:%d\n", count);
  for (LDAPMessage *entry = res.first(); entry; entry = res.next(entry)) {
    values certid(st, entry, "pgpcertid");
    if (!certid.first() || key_in_keylist(certid.first(), keys)) {
      continue;
    }
    if (add_key_to_keylist(st, certid.first(), &keys)) {
      free_strlist(keys);
      std::fprintf(out, "SEARCH %s FAILED %d\n", search, KS_ERR_NO_MEMORY);
      return KS_ERR_NO_MEMORY;
    }
    std::fputs("pub:", out);
    printquoted(out, certid.first(), ':');
    std::fputc(':', out);
    {
      values type(st, entry, "pgpkeytype");
      if (type.first() && !ascii_strcasecmp(type.first(), "RSA")) {
        std::fputc('1', out);
      } else if (type.first() && !ascii_strcasecmp(type.first(), "DSS/DH")) {
        std::fputs("17", out);
      }
    }
    std::fputc(':', out);
    print_size_and_times(st, entry, out);
    {
      values revoked(st, entry, "pgprevoked");
      values disabled(st, entry, "pgpdisabled");
      if (revoked.number() == 1) {
        std::fputc('r', out);
      }
      if (disabled.number() == 1) {
        std::fputc('d', out);
      }
    }
    std::fputc('\n', out);
    // Every entry of this key, with its first user ID.
    for (LDAPMessage *e = res.first(); e; e = res.next(e)) {
      values other(st, e, "pgpcertid");
      values uid(st, e, "pgpuserid");
      if (other.first() && uid.first() && !ascii_strcasecmp(other.first(), certid.first())) {
        std::fputs("uid:", out);
        printquoted(out, uid.first(), ':');
        std::fputc('\n', out);
      }
    }
  }
  free_strlist(keys);
  std::fprintf(out, "SEARCH %s END\n", search);
  return 0;
}
