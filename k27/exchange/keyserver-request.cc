// One keyserver request: the helper program chosen by the URI's scheme,
// the request written to it, its reply read back (keys go to the import,
// search results to the selection) and its exit status turned into a
// message and an error code.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "runtime/exec.h"
#include "export.h"
#include "filter/filter.h"
#include "import.h"
#include "keydb/keydb.h"
#include "keyserver.h"
#include "runtime/main.h"
#include "packet/owners.h"
#include "util.h"

namespace {

// Reply header lines longer than this are cut.
constexpr unsigned kMaxLine = 1024;

struct exec_finisher {
  void operator()(struct exec_info *ei) const noexcept { static_cast<void>(exec_finish(ei)); }
};

bool file_is_executable(const char *name) { return !::access(name, X_OK); }

// The helper file named base in the directories of the exec path (PATH,
// which --exec-path set), or null. Empty elements, which would mean the
// current directory, are passed over: a helper runs only from a directory
// the user named.
char *find_on_exec_path(const char *base) {
  const char *path = std::getenv("PATH");
  if (!path) {
    return nullptr;
  }
  for (const char *p = path;;) {
    const char *colon = std::strchr(p, ':');
    const size_t len = colon ? static_cast<size_t>(colon - p) : std::strlen(p);
    if (len) {
      std::string dir(p, len);
      char *name = xstrconcat(dir.c_str(), "/", base, nullptr);
      if (file_is_executable(name)) {
        return name;
      }
      xfree(name);
    }
    if (!colon) {
      return nullptr;
    }
    p = colon + 1;
  }
}

// The helper of a base name: on the exec path when one was set, else in
// the helper directory; null when there is none.
char *locate_helper(const char *base) {
  if (opt.exec_path_set) {
    return find_on_exec_path(base);
  }
  char *name = xstrconcat(get_libexecdir(), "/", base, nullptr);
  if (file_is_executable(name)) {
    return name;
  }
  xfree(name);
  return nullptr;
}

// A file name as one word for the shell, with "%" doubled for the runner's
// expansion: the helper's directory comes from the user's configuration.
std::string shell_word(const char *s) {
  std::string w = "'";
  for (; *s; s++) {
    if (*s == '\'') {
      w += "'\\''";
    } else if (*s == '%') {
      w += "%%";
    } else {
      w += *s;
    }
  }
  w += '\'';
  return w;
}

// The user ID as the SEND records carry it: UTF-8, with ":", "%", control
// bytes and every byte from 0x7F up as "%" and two hex digits.
void write_escaped_uid(FILE *fp, PKT_user_id *uid) {
  std::string name(uid->name, static_cast<size_t>(uid->len));
  char *utf8 = string_to_utf8(name.c_str());
  char *native = utf8_to_native(utf8, std::strlen(utf8), 0);
  char *back = native_to_utf8(native);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(back); *p; p++) {
    if (*p == ':' || *p == '%' || *p < 0x20 || *p >= 0x7F) {
      std::fprintf(fp, "%%%02X", *p);
    } else {
      std::fputc(*p, fp);
    }
  }
  xfree(back);
  xfree(native);
  xfree(utf8);
}

void write_key_record(FILE *fp, const char *word, PKT_public_key *pk) {
  u32 keyid[2];
  keyid_from_pk(pk, keyid);
  std::fprintf(fp, "%s:%08lX%08lX:%u:%u:%u:%u:", word, static_cast<unsigned long>(keyid[0]),
               static_cast<unsigned long>(keyid[1]), pk->pubkey_algo, nbits_from_pk(pk), pk->timestamp,
               pk->expiredate);
  if (pk->is_revoked) {
    std::fputc('r', fp);
  }
  if (pk->has_expired) {
    std::fputc('e', fp);
  }
  std::fputc('\n', fp);
}

// The key records of a key block, in block order.
void write_key_records(FILE *fp, KBNODE keyblock) {
  for (KBNODE node = keyblock; node; node = node->next) {
    PACKET *pkt = node->pkt;
    if (pkt->pkttype == PKT_PUBLIC_KEY) {
      write_key_record(fp, "pub", pkt->pkt.public_key);
    } else if (pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      write_key_record(fp, "sub", pkt->pkt.public_key);
    } else if (pkt->pkttype == PKT_USER_ID && !pkt->pkt.user_id->attrib_data) {
      PKT_user_id *uid = pkt->pkt.user_id;
      std::fputs("uid:", fp);
      write_escaped_uid(fp, uid);
      std::fprintf(fp, ":%u:%u:", uid->created, uid->expiredate);
      if (uid->is_revoked) {
        std::fputc('r', fp);
      }
      if (uid->is_expired) {
        std::fputc('e', fp);
      }
      std::fputc('\n', fp);
    } else if (pkt->pkttype == PKT_SIGNATURE) {
      PKT_signature *sig = pkt->pkt.signature;
      if (sig->sig_class >= 0x10 && sig->sig_class <= 0x13) {
        std::fprintf(fp, "sig:%08lX%08lX:%X:%u:%u\n", static_cast<unsigned long>(sig->keyid[0]),
                     static_cast<unsigned long>(sig->keyid[1]), sig->sig_class, sig->timestamp,
                     sig->expiredate);
      }
    }
  }
}

// One key of a SEND request: its records and the armored key block.
// Nothing is written for a name that exports nothing.
void write_send_key(FILE *fp, const char *name, struct keyserver_spec *keyserver) {
  iobuf_ptr buffer(iobuf_temp());
  armor_filter_context_t *afx = new_armor_context();
  afx->what = ARMOR_PUBLIC_KEY;
  afx->eol[0] = '\n';
  afx->eol[1] = 0;
  KBNODE block = nullptr;
  int rc = push_armor_filter(afx, buffer.get());
  if (!rc) {
    STRLIST one = nullptr;
    append_to_strlist(&one, name);
    rc = export_pubkeys_stream(buffer.get(), one, &block, opt.keyserver_options.export_options);
    free_strlist(one);
  }
  kb_ptr keyblock(block);
  if (!keyblock) {
    // Nothing was exported: the armor has nothing to report about.
    afx->cancel = 1;
  }
  if (!rc) {
    rc = iobuf_flush_temp(buffer.get());
  }
  release_armor_context(afx);
  if (rc || !keyblock) {
    if (rc > 0) {
      k27_log_error(_("skipped \"%s\": %s\n"), name, k27_errstr(rc));
    }
    return;
  }
  merge_keys_and_selfsig(keyblock.get());
  PKT_public_key *pk = keyblock->pkt->pkt.public_key;
  u32 keyid[2];
  keyid_from_pk(pk, keyid);
  const unsigned long hi = keyid[0];
  const unsigned long lo = keyid[1];
  std::fprintf(fp, "INFO %08lX%08lX BEGIN\n", hi, lo);
  write_key_records(fp, keyblock.get());
  std::fprintf(fp, "INFO %08lX%08lX END\n", hi, lo);
  std::fprintf(fp, "KEY %08lX%08lX BEGIN\n", hi, lo);
  std::fwrite(buffer->d.buf, 1, buffer->d.len, fp);
  std::fprintf(fp, "KEY %08lX%08lX END\n", hi, lo);
  if (keyserver->host) {
    k27_log_info(_("sending key %s to %s server %s\n"), keystr(keyid), keyserver->scheme, keyserver->host);
  } else {
    k27_log_info(_("sending key %s to %s\n"), keystr(keyid), keyserver->uri);
  }
}

void write_get_body(FILE *fp, KEYDB_SEARCH_DESC *desc, int count, struct keyserver_spec *keyserver) {
  for (int i = 0; i < count; i++) {
    KEYDB_SEARCH_DESC *d = &desc[i];
    switch (d->mode) {
      case KEYDB_SEARCH_MODE_FPR20:
      case KEYDB_SEARCH_MODE_FPR16:
        std::fputs("0x", fp);
        for (int f = 0; f < (d->mode == KEYDB_SEARCH_MODE_FPR20 ? 20 : 16); f++) {
          std::fprintf(fp, "%02X", d->u.fpr[f]);
        }
        std::fputc('\n', fp);
        break;
      case KEYDB_SEARCH_MODE_LONG_KID:
        std::fprintf(fp, "0x%08lX%08lX\n", static_cast<unsigned long>(d->u.kid[0]),
                     static_cast<unsigned long>(d->u.kid[1]));
        break;
      case KEYDB_SEARCH_MODE_SHORT_KID:
        std::fprintf(fp, "0x%08lX\n", static_cast<unsigned long>(d->u.kid[1]));
        break;
      case KEYDB_SEARCH_MODE_EXACT:
        std::fputs("0x0000000000000000\n", fp);
        continue;
      case KEYDB_SEARCH_MODE_NONE:
        continue;
      default:
        BUG();
    }
    if (keyserver->host) {
      k27_log_info(_("requesting key %s from %s server %s\n"), keystr_from_desc(d), keyserver->scheme,
                   keyserver->host);
    } else {
      k27_log_info(_("requesting key %s from %s\n"), keystr_from_desc(d), keyserver->uri);
    }
  }
  std::fputc('\n', fp);
}

// The request header and body; the search string (SEARCH only) is
// returned in *searchstr.
void write_request(FILE *fp, enum ks_action action, STRLIST list, KEYDB_SEARCH_DESC *desc, int count,
                   struct keyserver_spec *keyserver, char **searchstr) {
  std::fprintf(fp, "# This is a Orvix %s keyserver communications file\n", KS_PROGRAM_VERSION);
  std::fprintf(fp, "VERSION %d\n", KS_PROTOCOL_VERSION);
  std::fprintf(fp, "PROGRAM %s\n", KS_PROGRAM_VERSION);
  std::fprintf(fp, "SCHEME %s\n", keyserver->scheme);
  if (keyserver->opaque) {
    std::fprintf(fp, "OPAQUE %s\n", keyserver->opaque);
  } else {
    if (keyserver->auth) {
      std::fprintf(fp, "AUTH %s\n", keyserver->auth);
    }
    if (keyserver->host) {
      std::fprintf(fp, "HOST %s\n", keyserver->host);
    }
    if (keyserver->port) {
      std::fprintf(fp, "PORT %s\n", keyserver->port);
    }
    if (keyserver->path) {
      std::fprintf(fp, "PATH %s\n", keyserver->path);
    }
  }
  for (STRLIST o = opt.keyserver_options.other; o; o = o->next) {
    std::fprintf(fp, "OPTION %s\n", o->d);
  }
  for (STRLIST o = keyserver->options; o; o = o->next) {
    std::fprintf(fp, "OPTION %s\n", o->d);
  }

  switch (action) {
    case KS_GET:
      std::fputs("COMMAND GET\n\n", fp);
      write_get_body(fp, desc, count, keyserver);
      break;
    case KS_GETNAME:
      std::fputs("COMMAND GETNAME\n\n", fp);
      for (STRLIST k = list; k; k = k->next) {
        std::fprintf(fp, "%s\n", k->d);
      }
      std::fputc('\n', fp);
      if (keyserver->host) {
        k27_log_info(_("searching for names from %s server %s\n"), keyserver->scheme, keyserver->host);
      } else {
        k27_log_info(_("searching for names from %s\n"), keyserver->uri);
      }
      break;
    case KS_SEND:
      std::fputs("COMMAND SEND\n\n\n", fp);
      for (STRLIST k = list; k; k = k->next) {
        write_send_key(fp, k->d, keyserver);
      }
      break;
    case KS_SEARCH: {
      std::fputs("COMMAND SEARCH\n\n", fp);
      std::string joined;
      for (STRLIST k = list; k; k = k->next) {
        std::fprintf(fp, "%s\n", k->d);
        if (!joined.empty()) {
          joined += ' ';
        }
        joined += k->d;
      }
      std::fputc('\n', fp);
      *searchstr = xstrdup(joined.c_str());
      if (keyserver->host) {
        k27_log_info(_("searching for \"%s\" from %s server %s\n"), *searchstr, keyserver->scheme,
                     keyserver->host);
      } else {
        k27_log_info(_("searching for \"%s\" from %s\n"), *searchstr, keyserver->uri);
      }
      break;
    }
    default:
      k27_log_fatal(_("no keyserver action!\n"));
  }
}

// Cuts trailing blanks, line feeds, carriage returns and tabs.
void trim_line_end(char *line) {
  size_t n = std::strlen(line);
  while (n && std::strchr(" \n\r\t", line[n - 1])) {
    line[--n] = 0;
  }
}

// Reads the reply header and acts on the rest of the reply; 0 or an error
// code. A bad header is logged and abandons the reply. Keys are taken only
// as public key blocks, and for a GET only those that desc names.
int read_reply(IOBUF reply, enum ks_action action, KEYDB_SEARCH_DESC *desc, int count, unsigned char **fpr,
               size_t *fpr_len, const char *searchstr) {
  byte *line = nullptr;
  unsigned buflen = 0;
  bool gotversion = false;
  bool outofband = false;
  int rc = 0;
  for (;;) {
    unsigned maxlen = kMaxLine;
    if (!iobuf_read_line(reply, &line, &buflen, &maxlen)) {
      rc = K27ERR_FILE_READ_ERROR;
      break;
    }
    char *text = reinterpret_cast<char *>(line);
    trim_line_end(text);
    if (!*text) {
      break;
    }
    if (!ascii_strncasecmp(text, "VERSION ", 8)) {
      gotversion = true;
      const int version = std::atoi(text + 8);
      if (version != KS_PROTOCOL_VERSION) {
        k27_log_error(_("invalid keyserver protocol (us %d!=handler %d)\n"), KS_PROTOCOL_VERSION, version);
        xfree(line);
        return 0;
      }
    } else if (!ascii_strncasecmp(text, "PROGRAM ", 8)) {
      if (std::strncmp(text + 8, KS_PROGRAM_VERSION, std::strlen(KS_PROGRAM_VERSION))) {
        k27_log_info(_("WARNING: keyserver handler from a different version of Orvix (%s)\n"), text + 8);
      }
    } else if (!ascii_strncasecmp(text, "OPTION OUTOFBAND", 16)) {
      outofband = true;
    }
  }
  xfree(line);
  if (rc) {
    return rc;
  }
  if (!gotversion) {
    k27_log_error(_("keyserver did not send VERSION\n"));
    return 0;
  }
  if (outofband) {
    return 0;
  }
  switch (action) {
    case KS_GET:
    case KS_GETNAME: {
      void *stats = import_new_stats_handle();
      rc = import_keyserver_reply(reply, stats, fpr, fpr_len, opt.keyserver_options.import_options,
                                  action == KS_GET ? desc : nullptr, count);
      import_print_stats(stats);
      import_release_stats_handle(stats);
      break;
    }
    case KS_SEARCH:
      keyserver_search_prompt(reply, searchstr);
      break;
    default:
      break;
  }
  return rc;
}

// Where the helper of a keyserver was looked for, and what to do about it.
void report_helper_places(struct keyserver_spec *keyserver) {
  const char *scheme = keyserver_typemap(keyserver->scheme);
  if (!keyserver_scheme_is_safe(scheme)) {
    return;
  }
  if (opt.exec_path_set) {
    const char *path = std::getenv("PATH");
    k27_log_info(_("the helper ovxkeys_%s was looked for in the folders of --exec-path (%s)\n"), scheme,
                 path ? path : "");
  } else {
    k27_log_info(_("the helper ovxkeys_%s was looked for in %s: install the helpers there (cmake --install), "
                   "or name the folder that holds them with --exec-path\n"),
                 scheme, get_libexecdir());
  }
}

}  // namespace

const char *keyserver_typemap(const char *type) {
  if (!std::strcmp(type, "ldaps")) {
    return "ldap";
  }
  if (!std::strcmp(type, "hkps")) {
    return "hkp";
  }
  return type;
}

int direct_uri_map(const char *scheme, unsigned int is_direct) {
  return is_direct && !std::strcmp(scheme, "ldap") ? 1 : 0;
}

char *keyserver_helper_name(struct keyserver_spec *keyserver) {
  const char *scheme = keyserver_typemap(keyserver->scheme);
  // Every spec comes from the URI parser, which admits only such schemes.
  if (!keyserver_scheme_is_safe(scheme)) {
    return nullptr;
  }
  char *base = xstrconcat("ovxkeys_", scheme, direct_uri_map(scheme, keyserver->flags.direct_uri) ? "_uri" : "",
                          nullptr);
  char *name = locate_helper(base);
  xfree(base);
  if (!name) {
    // Schemes without a helper of their own go to the URL helper.
    name = locate_helper("ovxkeys_curl");
  }
  return name;
}

int keyserver_spawn(enum ks_action action, STRLIST list, KEYDB_SEARCH_DESC *desc, int count, int *prog,
                    unsigned char **fpr, size_t *fpr_len, struct keyserver_spec *keyserver) {
  if (!keyserver) {
    BUG();
  }
  char *command = keyserver_helper_name(keyserver);
  if (!command) {
    // Nothing to run: as the runner reports a program it cannot start.
    if (opt.verbose) {
      k27_log_info(_("no helper program for keyserver scheme `%s'\n"), keyserver->scheme);
    }
    *prog = KS_ERR_NO_HANDLER;
    return 0;
  }
  struct exec_info *raw = nullptr;
  int rc;
  if (opt.keyserver_options.options & KEYSERVER_USE_TEMP_FILES) {
    const bool keep = (opt.keyserver_options.options & KEYSERVER_KEEP_TEMP_FILES) != 0;
    std::string args = shell_word(command) + (keep ? " -o \"%O\" \"%I\"" : " -o \"%o\" \"%i\"");
    rc = exec_write(&raw, nullptr, args.c_str(), nullptr, 0, 0);
  } else {
    rc = exec_write(&raw, command, nullptr, nullptr, 0, 0);
  }
  xfree(command);
  std::unique_ptr<struct exec_info, exec_finisher> spawn(raw);
  if (rc) {
    return rc;
  }

  char *searchstr = nullptr;
  write_request(spawn->tochild, action, list, desc, count, keyserver, &searchstr);
  // A helper that went away leaves the request cut short; its exit status
  // tells why.
  if (std::fflush(spawn->tochild) || std::ferror(spawn->tochild)) {
    if (opt.verbose) {
      k27_log_info(_("error writing keyserver request: %s\n"), std::strerror(errno));
    }
  }
  rc = exec_read(spawn.get());
  if (!rc) {
    rc = read_reply(spawn->fromchild, action, desc, count, fpr, fpr_len, searchstr);
  }
  xfree(searchstr);
  *prog = exec_finish(spawn.release());
  return rc;
}

int keyserver_work(enum ks_action action, STRLIST list, KEYDB_SEARCH_DESC *desc, int count,
                   unsigned char **fpr, size_t *fpr_len, struct keyserver_spec *keyserver) {
  if (!keyserver) {
    k27_log_error(_("no keyserver known (use option --keyserver)\n"));
    return K27ERR_BAD_URI;
  }
  int ret = 0;
  const int rc = keyserver_spawn(action, list, desc, count, &ret, fpr, fpr_len, keyserver);
  if (ret) {
    switch (ret) {
      case KS_ERR_NOT_SUPPORTED: {
        const char *name = action == KS_GET      ? "get"
                           : action == KS_SEND   ? "send"
                           : action == KS_SEARCH ? "search"
                                                 : "unknown";
        k27_log_error(_("action `%s' not supported with keyserver scheme `%s'\n"), name, keyserver->scheme);
        break;
      }
      case KS_ERR_VERSION:
        k27_log_error(_("ovxkeys_%s does not support handler version %d\n"), keyserver_typemap(keyserver->scheme),
                      KS_PROTOCOL_VERSION);
        break;
      case KS_ERR_TIMEOUT:
        k27_log_error(_("keyserver timed out\n"));
        break;
      case KS_ERR_NO_HANDLER:
        k27_log_error(_("no handler for keyserver scheme `%s'\n"), keyserver->scheme);
        report_helper_places(keyserver);
        break;
      default:
        k27_log_error(_("keyserver internal error\n"));
        break;
    }
    return K27ERR_KEYSERVER_ERROR;
  }
  if (rc) {
    k27_log_error(_("keyserver communications error: %s\n"), k27_errstr(rc));
    return rc;
  }
  return 0;
}
