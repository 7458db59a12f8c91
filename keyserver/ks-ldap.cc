// The LDAP helper's run: its options, the request header checks, the
// connection, the discovery of the key space, the bind and the work on the
// items of the request.
#include "ks-ldap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util.h"

namespace {

// The run whose OPTION lines are being read (the skeleton's option
// callback has no context of its own).
struct ldap_state *current;

FILE *console(struct ldap_state *st) { return st->run.console; }
FILE *output(struct ldap_state *st) { return st->run.output; }

// The password is overwritten before the block goes back to the heap, since freeing alone leaves
// its bytes readable. Clearing the pointer makes a second call harmless.
void release_password(struct ldap_state *st) {
  if (st->bindpw) {
    wipememory(st->bindpw, std::strlen(st->bindpw));
    xfree(st->bindpw);
    st->bindpw = nullptr;
  }
}

// Sets *field to a copy of value (removes it for NULL); false when memory
// is short.
bool set_text(char **field, const char *value, bool secret) {
  // The copy is made before the old value is touched, so a failed allocation leaves *field as it
  // was and the caller can still use it.
  char *copy = nullptr;
  if (value && !(copy = xtrystrdup(value))) {
    return false;
  }
  // A replaced secret is wiped first, as the heap would otherwise keep the old password after
  // xfree.
  if (secret && *field) {
    wipememory(*field, std::strlen(*field));
  }
  xfree(*field);
  *field = copy;
  return true;
}

// The helper's OPTION texts: tls, basedn, binddn and bindpw.
int ldap_option(const char *text, int no) {
  // The state arrives through the file's static pointer, so ldap_helper_main has to set that
  // before the skeleton reads any OPTION line.
  struct ldap_state *st = current;
  if (!ascii_strncasecmp(text, "tls", 3)) {
    if (no) {
      st->use_tls = 0;
    } else if (!text[3]) {
      st->use_tls = 1;
    } else if (text[3] == '=') {
      static constexpr struct {
        const char *value;
        int level;
      } kLevels[] = {{"no", 0}, {"try", 1}, {"warn", 2}, {"require", 3}};
      // A value outside the table leaves level 1, the same as plain "tls" or "tls=try". For
      // example, "tls=require" starts at 1 here and ends at 3.
      st->use_tls = 1;
      for (const auto &l : kLevels) {
        if (!ascii_strcasecmp(text + 4, l.value)) {
          st->use_tls = l.level;
        }
      }
    }
    return 0;
  }
  static constexpr struct {
    const char *name;
    char *ldap_state::*field;
    const char *what;
  } kTexts[] = {{"basedn", &ldap_state::basekeyspacedn, "base DN"},
                {"binddn", &ldap_state::binddn, "bind DN"},
                {"bindpw", &ldap_state::bindpw, "bind password"}};
  for (const auto &t : kTexts) {
    // All three names are six characters long, which is why 6 and 7 are fixed here:
    // "basedn=o=keys" has its "=" at index 6 and its value "o=keys" from index 7. A name added to
    // the table with another length would break both offsets. The negated form needs no "=".
    if (ascii_strncasecmp(text, t.name, 6) || (!no && text[6] != '=')) {
      continue;
    }
    const bool secret = t.field == &ldap_state::bindpw;
    if (!set_text(&(st->*t.field), no ? nullptr : text + 7, secret)) {
      std::fprintf(console(st), "ovxkeys: out of memory while creating %s\n", t.what);
      return KS_ERR_NO_MEMORY;
    }
    // Giving one of these values marks the server as a general directory, so work() sends keys
    // with send_key. A given base DN also makes connect_directory skip the discovery, which would
    // otherwise set this flag.
    if (!no) {
      st->real_ldap = 1;
    }
    return 0;
  }
  return 0;
}

constexpr struct ks_helper kHelper = {"ovxkeys_ldap", nullptr, nullptr, ldap_option};

// Whether a request line sets or removes the bind password.
bool is_bindpw_line(const char *line) {
  // The keyword is matched with its case, the option name without it. Blanks between them and a
  // "no-" prefix are skipped, so "OPTION no-bindpw" matches too.
  if (std::strncmp(line, "OPTION", 6)) {
    return false;
  }
  line += 6;
  line += std::strspn(line, " \t\r\f\v");
  if (!ascii_strncasecmp(line, "no-", 3)) {
    line += 3;
  }
  return !ascii_strncasecmp(line, "bindpw", 6);
}

// A request file that ovx keeps after the run must not hold the bind
// password: every bindpw line of the header becomes a comment of the same
// length, so that the rest of the file stays where it was for the reader.
void wipe_request_password(struct ldap_state *st) {
  const char *name = st->run.input_name;
  FILE *fp = std::fopen(name, "r+");
  if (!fp) {
    std::fprintf(console(st), "ovxkeys: WARNING: unable to remove the bind password from `%s': %s\n", name,
                 std::strerror(errno));
    return;
  }
  static constexpr char kNote[] = "# bind password removed";
  char *line = nullptr;
  size_t size = 0;
  ssize_t n;
  long pos = 0;
  bool failed = false;
  // The blank line ends the header, so key data after it is neither read nor changed here.
  while ((n = ::getline(&line, &size, fp)) > 0 && line[0] != '\n') {
    if (is_bindpw_line(line)) {
      // The newline is left out of the length, so it stays in place and the line count does not
      // change.
      const size_t len = static_cast<size_t>(n) - (line[n - 1] == '\n');
      // A short line cuts the note and a long one is padded with blanks. "OPTION bindpw=x" has 15
      // characters and becomes "# bind password"; a line of 30 gets the 23 characters of the note
      // and 7 blanks.
      for (size_t i = 0; i < len; i++) {
        line[i] = i < sizeof kNote - 1 ? kNote[i] : ' ';
      }
      // C requires a file positioning call when an update stream turns from reading to writing and
      // back. The first seek returns to the start of this line, the second goes to the start of
      // the next one, where getline continues.
      failed |= std::fseek(fp, pos, SEEK_SET) || std::fwrite(line, 1, len, fp) != len ||
                std::fseek(fp, pos + n, SEEK_SET);
    }
    pos += n;
  }
  if (line) {
    // The buffer may still hold the password text from a header line, so its whole allocated size
    // is wiped before it is freed.
    wipememory(line, size);
  }
  std::free(line);
  // fclose is tested as well because buffered writes may fail only when they are flushed. It
  // stands first in the condition so that the file is closed even when an earlier step failed.
  if (std::fclose(fp) || failed) {
    std::fprintf(console(st), "ovxkeys: WARNING: unable to remove the bind password from `%s': %s\n", name,
                 std::strerror(errno));
  } else if (st->run.opt->verbose) {
    std::fprintf(console(st), "ovxkeys: bind password removed from `%s'\n", name);
  }
}

// The first value of attr, copied, or NULL (also when memory is short).
char *first_value(struct ldap_state *st, LDAPMessage *entry, const char *attr) {
  // The value array belongs to the library and is released here, which is why the text is copied.
  // The caller owns the copy and frees it with xfree.
  char **vals = st->ops->get_values(st->ldap, entry, attr);
  char *copy = vals && vals[0] ? xtrystrdup(vals[0]) : nullptr;
  if (vals) {
    st->ops->value_free(vals);
  }
  return copy;
}

// Prints "LABEL\tVALUE" for the first value of attr, when there is one.
void show_value(struct ldap_state *st, LDAPMessage *entry, const char *attr, const char *label) {
  char *value = first_value(st, entry, attr);
  if (value) {
    std::fprintf(console(st), "%s\t%s\n", label, value);
  }
  xfree(value);
}

// Searches the one entry dn (scope base, any object class).
int search_base(struct ldap_state *st, const char *dn, const char *const *attrs, LDAPMessage **res) {
  *res = nullptr;
  // *res is cleared beforehand, so callers can hand it to free_result even when the search fails
  // without producing a message.
  return st->ops->search_s(st->ldap, dn, LDAP_SCOPE_BASE, "(objectClass=*)", const_cast<char **>(attrs), 0, res);
}

void free_result(struct ldap_state *st, LDAPMessage *res) {
  if (res) {
    st->ops->msgfree(res);
  }
}

// A general directory: the pgpServerInfo entry of the first naming context
// that has one names the key space.
int find_in_contexts(struct ldap_state *st, LDAPMessage *root) {
  // Returning 0 does not mean that a key space was found: with no naming contexts, or none with a
  // usable pgpServerInfo entry, basekeyspacedn stays NULL. The caller has to test both.
  LDAPMessage *entry = st->ops->first_entry(st->ldap, root);
  char **contexts = entry ? st->ops->get_values(st->ldap, entry, "namingContexts") : nullptr;
  if (!contexts) {
    return 0;
  }
  // Having naming contexts is what identifies a general directory, even if the loop below finds no
  // key space in them.
  st->real_ldap = 1;
  static const char *const kAttrs[] = {"pgpBaseKeySpaceDN", "pgpVersion", "pgpSoftware", nullptr};
  int rc = 0;
  // The loop stops at the first context that yields a base DN. For the context "o=keys" the entry
  // searched is "cn=pgpServerInfo,o=keys".
  for (char **ctx = contexts; *ctx && !st->basekeyspacedn; ctx++) {
    char *dn = xtryasprintf("cn=pgpServerInfo,%s", *ctx);
    if (!dn) {
      rc = LDAP_NO_MEMORY;
      break;
    }
    LDAPMessage *res;
    rc = search_base(st, dn, kAttrs, &res);
    xfree(dn);
    // A context without the entry is normal, so the code is reset and the next one is tried. Any
    // other error ends the search and is returned.
    if (rc == LDAP_NO_SUCH_OBJECT) {
      free_result(st, res);
      rc = 0;
      continue;
    }
    if (rc) {
      free_result(st, res);
      break;
    }
    LDAPMessage *info = st->ops->first_entry(st->ldap, res);
    if (info) {
      st->basekeyspacedn = first_value(st, info, "pgpBaseKeySpaceDN");
      if (st->run.opt->verbose > 1) {
        show_value(st, info, "pgpSoftware", "Server: ");
        show_value(st, info, "pgpVersion", "Version:");
      }
    }
    free_result(st, res);
  }
  st->ops->value_free(contexts);
  return rc;
}

// A dedicated keyserver keeps its pgpServerInfo at the top of its tree;
// version 2 and later keep keys in pgpKeyV2.
int find_on_keyserver(struct ldap_state *st) {
  // The entry's own attribute is baseKeySpaceDN; the general directory's
  // name is asked for as well.
  static const char *const kAttrs[] = {"pgpBaseKeySpaceDN", "baseKeySpaceDN", "version", "software", nullptr};
  LDAPMessage *res;
  const int rc = search_base(st, "cn=pgpServerInfo", kAttrs, &res);
  if (rc) {
    free_result(st, res);
    return rc;
  }
  LDAPMessage *info = st->ops->first_entry(st->ldap, res);
  if (info) {
    st->basekeyspacedn = first_value(st, info, "baseKeySpaceDN");
    if (st->run.opt->verbose > 1) {
      show_value(st, info, "software", "Server: ");
    }
    char *version = first_value(st, info, "version");
    if (version) {
      if (st->run.opt->verbose > 1) {
        std::fprintf(console(st), "Version:\t%s\n", version);
      }
      // Only the leading integer counts: "2.5" gives 2 and selects pgpKeyV2, while "1.9" gives 1
      // and keeps the pgpKey set by ldap_helper_main.
      if (std::atoi(version) > 1) {
        st->pgpkeystr = "pgpKeyV2";
      }
    }
    xfree(version);
  }
  free_result(st, res);
  return 0;
}

// Finds where the keys live; 0 or an LDAP result code.
int find_basekeyspacedn(struct ldap_state *st) {
  static const char *const kAttrs[] = {"namingContexts", nullptr};
  LDAPMessage *root;
  const int rc = st->ops->search_s(st->ldap, "", LDAP_SCOPE_BASE, "(objectClass=*)", const_cast<char **>(kAttrs),
                                   0, &root);
  // A root entry that can be read settles the matter: the dedicated layout is tried only when this
  // search fails, not when it succeeds without finding a key space.
  if (rc == LDAP_SUCCESS) {
    const int found = find_in_contexts(st, root);
    free_result(st, root);
    return found;
  }
  free_result(st, root);
  return find_on_keyserver(st);
}

// A search is one operation, so all its terms share a single FAILED line; other actions get one
// line per item. For SEND the list is empty, as keys are read later, and nothing is written.
void fail_all(struct ldap_state *st, STRLIST items, int code) {
  if (st->run.opt->action == KS_SEARCH) {
    std::fputs("SEARCH ", output(st));
    for (STRLIST sl = items; sl; sl = sl->next) {
      std::fprintf(output(st), "%s ", sl->d);
    }
    std::fprintf(output(st), "FAILED %d\n", code);
    return;
  }
  for (STRLIST sl = items; sl; sl = sl->next) {
    std::fprintf(output(st), "KEY %s FAILED %d\n", sl->d, code);
  }
}

// The connection, the key space, TLS and the bind; true when the run can
// go on, else the items have failed.
bool connect_directory(struct ldap_state *st, STRLIST items) {
  const struct ks_options *opt = st->run.opt;
  st->ldap = st->ops->init(opt->host, st->port);
  if (!st->ldap) {
    std::fprintf(console(st), "ovxkeys: internal LDAP init error: %s\n", std::strerror(errno));
    fail_all(st, items, KS_ERR_INTERNAL);
    return false;
  }
  // The limit is set before the first search, so that it covers the answers of the discovery as
  // well as those for keys.
  if (st->ops->limit_incoming(st->ldap, opt->max_fetch)) {
    std::fprintf(console(st), "ovxkeys: unable to bound the size of LDAP answers\n");
    fail_all(st, items, KS_ERR_INTERNAL);
    return false;
  }
  if (st->use_ssl) {
    std::fprintf(console(st), "ovxkeys: unable to make SSL connection: %s\n", "not built with LDAPS support");
    fail_all(st, items, KS_ERR_INTERNAL);
    return false;
  }
  // A base DN from the options saves the discovery. Otherwise it runs before the bind below, so
  // the directory must let an unbound client read these entries.
  if (!st->basekeyspacedn) {
    const int rc = find_basekeyspacedn(st);
    if (rc || !st->basekeyspacedn) {
      const char *why = "not found";
      // With rc 0 the search worked but gave no base DN; the text stays "not found" and the code
      // becomes KS_ERR_GENERAL.
      const int code = rc ? ldap_failure(st, rc, &why) : ldap_err_to_ovx_err(rc);
      std::fprintf(console(st), "ovxkeys: unable to retrieve LDAP base: %s\n", why);
      fail_all(st, items, code);
      return false;
    }
  }
  // TLS is never started.
  if (st->use_tls >= 2) {
    std::fprintf(console(st), "ovxkeys: unable to start TLS: %s\n",
                 st->real_ldap ? "not built with TLS support" : "the dedicated LDAP keyserver does not support TLS");
  }
  // Level 3 ends the run here. Level 2 goes on after the message above, and level 1 goes on
  // without one.
  if (st->use_tls == 3) {
    fail_all(st, items, KS_ERR_INTERNAL);
    return false;
  }
  if (!st->binddn) {
    return true;
  }
  const int version = LDAP_VERSION3;
  // The protocol version has to be chosen before the bind, which is the request that carries it to
  // the server.
  int rc = st->ops->set_option(st->ldap, LDAP_OPT_PROTOCOL_VERSION, &version);
  if (rc != LDAP_OPT_SUCCESS) {
    std::fprintf(console(st), "ovxkeys: unable to go to LDAP 3: %s\n", st->ops->err2string(rc));
    fail_all(st, items, ldap_err_to_ovx_err(rc));
    return false;
  }
  if (opt->verbose > 2) {
    std::fprintf(console(st), "ovxkeys: LDAP bind to %s, pw %s\n", st->binddn, st->bindpw ? ">not shown<" : ">none<");
  }
  if (st->bindpw && *st->bindpw) {
    std::fprintf(console(st), "ovxkeys: WARNING: the bind password is sent unencrypted (no TLS)\n");
  }
  rc = st->ops->simple_bind_s(st->ldap, st->binddn, st->bindpw);
  if (rc != LDAP_SUCCESS) {
    std::fprintf(console(st), "ovxkeys: internal LDAP bind error: %s\n", st->ops->err2string(rc));
    fail_all(st, items, ldap_err_to_ovx_err(rc));
    return false;
  }
  st->bound = true;
  return true;
}

// Every item with LDAP escapes, joined by "*"; NULL when memory is short.
char *join_search_terms(STRLIST items) {
  size_t len = 0;
  for (STRLIST sl = items; sl; sl = sl->next) {
    len += std::strlen(sl->d) + 1;
  }
  // An escaped byte such as "(" takes three characters, "\28", so three times the length is enough
  // in the worst case, plus the final null. The 1 added per item above is for its "*".
  char *text = static_cast<char *>(xtrymalloc(len * 3 + 1));
  if (!text) {
    return nullptr;
  }
  text[0] = 0;
  for (STRLIST sl = items; sl; sl = sl->next) {
    ldap_quote(text, sl->d);
    std::strcat(text, "*");
  }
  // The last "*" is cut off: "ann" and "lee" build "ann*lee*" and return "ann*lee". With no items
  // the text is empty and there is nothing to cut.
  const size_t n = std::strlen(text);
  if (n) {
    text[n - 1] = 0;
  }
  return text;
}

// The items of the request; the exit status.
int work(struct ldap_state *st, STRLIST items) {
  int failed = 0;
  switch (st->run.opt->action) {
    case KS_GET:
      for (STRLIST sl = items; sl; sl = sl->next) {
        // The timer is armed again for each item, so the limit applies to a single key and not to
        // the whole list.
        arm_timeout(st->run.opt);
        failed += get_key(st, sl->d) != 0;
      }
      break;
    case KS_GETNAME:
      for (STRLIST sl = items; sl; sl = sl->next) {
        arm_timeout(st->run.opt);
        failed += get_name(st, sl->d) != 0;
      }
      break;
    case KS_SEND: {
      bool eof = false;
      // The number of keys is not known in advance, so the send functions report the end through
      // eof. A key that fails without setting it does not stop the keys after it.
      do {
        arm_timeout(st->run.opt);
        failed += (st->real_ldap ? send_key(st, &eof) : send_key_keyserver(st, &eof)) != 0;
      } while (!eof);
      break;
    }
    case KS_SEARCH: {
      char *text = join_search_terms(items);
      if (!text) {
        fail_all(st, items, KS_ERR_NO_MEMORY);
        return KS_ERR_NO_MEMORY;
      }
      arm_timeout(st->run.opt);
      failed += search_key(st, text) != 0;
      xfree(text);
      break;
    }
    case KS_UNKNOWN:
      break;
  }
  // Single failures have already been reported in the reply; the exit status only tells whether
  // there was at least one.
  return failed ? KS_ERR_INTERNAL : KS_ERR_NONE;
}

// Everything after the request header; the exit status.
int run_helper(struct ldap_state *st) {
  const struct ks_options *opt = st->run.opt;
  // This comes before the checks below, so a run that they end early has still dealt with the kept
  // request file.
  if (st->bindpw && st->run.input_name) {
    wipe_request_password(st);
  }
  if (!opt->scheme) {
    std::fprintf(console(st), "ovxkeys: no scheme supplied!\n");
    return KS_ERR_NO_HANDLER;
  }
  if (!ascii_strcasecmp(opt->scheme, "ldaps")) {
    st->port = 636;
    st->use_ssl = true;
  }
  // An explicit port is applied after the scheme's and so overrides 636. With neither, the port
  // stays 0.
  if (opt->port) {
    st->port = std::atoi(opt->port);
  }
  if (!opt->host) {
    std::fprintf(console(st), "ovxkeys: no keyserver host provided\n");
    return KS_ERR_INTERNAL;
  }
  if (opt->timeout && register_timeout() == -1) {
    std::fprintf(console(st), "ovxkeys: unable to register timeout handler\n");
    return KS_ERR_INTERNAL;
  }
  if (st->use_ssl) {
    st->use_tls = 0;
  }
  STRLIST items = nullptr;
  if (opt->action == KS_SEND) {
    // The keys are read later, one at a time.
    char line[KS_MAX_LINE + 1];
    // The rest of the header is skipped up to its blank line, which leaves the input at the first
    // INFO or KEY block for the send functions.
    while (ks_read_line(st->run.input, line) && line[0] != '\n') {
    }
  } else if (opt->action == KS_GET || opt->action == KS_GETNAME || opt->action == KS_SEARCH) {
    if (ks_read_items(&st->run, &items)) {
      std::fprintf(console(st), "ovxkeys: out of memory while building key list\n");
      // The list may be partly built when memory runs out, so it is freed here too.
      free_strlist(items);
      return KS_ERR_NO_MEMORY;
    }
  } else {
    std::fprintf(console(st), "ovxkeys: no keyserver command specified\n");
    return KS_ERR_INTERNAL;
  }
  // The header has to precede the FAILED lines that connect_directory may write to the same
  // output.
  ks_write_reply_header(&st->run, nullptr);
  if (opt->verbose > 1) {
    std::fprintf(console(st), "Host:\t\t%s\n", opt->host);
    if (st->port) {
      std::fprintf(console(st), "Port:\t\t%d\n", st->port);
    }
    std::fprintf(console(st), "Command:\t%s\n", ks_action_to_string(opt->action));
  }
  if (opt->debug) {
    std::fprintf(console(st), "ovxkeys: not built with debugging support\n");
  }
  // This covers connecting, discovery and bind; work() arms the timer anew for its own steps.
  arm_timeout(st->run.opt);
  const int status = connect_directory(st, items) ? work(st, items) : KS_ERR_INTERNAL;
  free_strlist(items);
  return status;
}

}  // namespace

int ldap_err_to_ovx_err(int err) {
  switch (err) {
    case LDAP_ALREADY_EXISTS:
      return KS_ERR_KEY_EXISTS;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
      return KS_ERR_UNREACHABLE;
    default:
      return KS_ERR_GENERAL;
  }
}

// Tells an answer over the size limit from a lost connection by errno, so call it right after the
// failing operation, before another call can change errno. For a too large answer *text points
// into st->errtext, which the next such failure overwrites.
int ldap_failure(struct ldap_state *st, int err, const char **text) {
  if (err == LDAP_SERVER_DOWN && errno == ERANGE) {
    std::snprintf(st->errtext, sizeof st->errtext, "answer too large (more than %zu bytes)", st->run.opt->max_fetch);
    *text = st->errtext;
    return KS_ERR_TOO_LARGE;
  }
  *text = st->ops->err2string(err);
  return ldap_err_to_ovx_err(err);
}

// For operations that do not return their result code: it is fetched from the connection handle
// instead.
int ldap_to_ovx_err(struct ldap_state *st) {
  int err;
  if (st->ops->get_option(st->ldap, LDAP_OPT_RESULT_CODE, &err) != LDAP_OPT_SUCCESS) {
    return KS_ERR_GENERAL;
  }
  return ldap_err_to_ovx_err(err);
}

int ldap_helper_main(int argc, char **argv, const struct ks_ldap_ops *ops) {
  struct ldap_state st {};
  st.ops = ops;
  st.pgpkeystr = "pgpKey";
  current = &st;
  // A negative status means that the run should go on; any other value is already the exit status,
  // and the helper's work is skipped. The cleanup below is done in both cases.
  int status = ks_helper_start(argc, argv, &kHelper, &st.run);
  if (status < 0) {
    status = ks_helper_finish(&st.run, run_helper(&st));
  }
  if (st.bound) {
    ops->unbind_s(st.ldap);
  }
  release_password(&st);
  xfree(st.binddn);
  xfree(st.basekeyspacedn);
  current = nullptr;
  return status;
}
