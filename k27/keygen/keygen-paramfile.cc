// Unattended key generation: the parameter file of "keyword: value" lines
// in blocks that each describe one key, with the control lines %echo,
// %dry-run, %commit, %pubring and %secring.
#include <cctype>
#include <cerrno>
#include <cstring>

#include "keygen.h"
#include "util.h"

namespace {

// The longest line a parameter file may hold.
constexpr unsigned kMaxLine = 1024;

struct keyword_entry {
  const char *name;
  enum para_name key;
};

constexpr keyword_entry kKeywords[] = {
    {"Key-Type", pKEYTYPE},         {"Key-Length", pKEYLENGTH},       {"Key-Usage", pKEYUSAGE},
    {"Subkey-Type", pSUBKEYTYPE},   {"Subkey-Length", pSUBKEYLENGTH}, {"Subkey-Usage", pSUBKEYUSAGE},
    {"Name-Real", pNAMEREAL},       {"Name-Email", pNAMEEMAIL},       {"Name-Comment", pNAMECOMMENT},
    {"Expire-Date", pEXPIREDATE},   {"Creation-Date", pCREATIONDATE}, {"Passphrase", pPASSPHRASE},
    {"Preferences", pPREFERENCES},  {"Revoker", pREVOKER},            {"Handle", pHANDLE},
    {"Keyserver", pKEYSERVER},
};

bool is_space(char c) { return std::isspace(static_cast<byte>(c)); }

void trim_trailing(char *s) {
  size_t n = std::strlen(s);
  while (n && is_space(s[n - 1])) {
    s[--n] = 0;
  }
}

// Processes the open block (a "%commit", a new Key-Type, the end of the
// file) and releases it.
void finish_block(struct para_data_s **para, const char *fname, struct output_control_s *outctrl) {
  if (proc_parameter_file(*para, fname, outctrl, 0) == -1) {
    print_status_key_not_created(get_parameter_value(*para, pHANDLE));
  }
  release_parameter_list(*para);
  *para = nullptr;
}

// "%pubring" and "%secring": a name other than the open file's is opened
// by the next key's generation.
void set_output_name(struct output_file_s *out, const char *name, struct output_control_s *outctrl) {
  if (out->fname && !std::strcmp(out->fname, name)) {
    return;
  }
  xfree(out->newfname);
  out->newfname = xstrdup(name);
  outctrl->use_files = 1;
}

// A control line: every control is either known or skipped.
void control_line(char *line, int lnr, struct para_data_s **para, const char *fname,
                  struct output_control_s *outctrl) {
  char *keyword = line;
  char *value = keyword;
  while (*value && !is_space(*value)) {
    value++;
  }
  if (*value) {
    *value++ = 0;
    while (is_space(*value)) {
      value++;
    }
  }
  trim_trailing(value);

  if (!ascii_strcasecmp(keyword, "%echo")) {
    k27_log_info("%s\n", value);
  } else if (!ascii_strcasecmp(keyword, "%dry-run")) {
    outctrl->dryrun = 1;
  } else if (!ascii_strcasecmp(keyword, "%commit")) {
    outctrl->lnr = lnr;
    finish_block(para, fname, outctrl);
  } else if (!ascii_strcasecmp(keyword, "%pubring")) {
    set_output_name(&outctrl->pub, value, outctrl);
  } else if (!ascii_strcasecmp(keyword, "%secring")) {
    set_output_name(&outctrl->sec, value, outctrl);
  } else {
    k27_log_info(_("skipping control `%s' (%s)\n"), keyword, value);
  }
}

// A "keyword: value" line; the error text when the file cannot go on.
const char *parameter_line(char *line, int lnr, struct para_data_s **para, const char *fname,
                           struct output_control_s *outctrl) {
  char *colon = std::strchr(line, ':');
  if (!colon || colon == line) {
    return N_("missing colon");
  }
  *colon = 0;
  char *value = colon + 1;
  while (is_space(*value)) {
    value++;
  }
  if (!*value) {
    return N_("missing argument");
  }
  trim_trailing(value);

  const keyword_entry *found = nullptr;
  for (const auto &k : kKeywords) {
    if (!ascii_strcasecmp(k.name, line)) {
      found = &k;
      break;
    }
  }
  if (!found) {
    return N_("unknown keyword");
  }
  if (found->key != pKEYTYPE && !*para) {
    return N_("parameter block does not start with \"Key-Type\"");
  }
  if (found->key == pKEYTYPE && *para) {
    outctrl->lnr = lnr;
    finish_block(para, fname, outctrl);
  } else if (get_parameter(*para, found->key)) {
    return N_("duplicate keyword");
  }
  add_parameter(para, new_parameter(found->key, value, lnr));
  return nullptr;
}

void close_output(struct output_file_s *out) {
  // The keys are only complete in the file once it was closed.
  if (out->stream) {
    if (int rc = iobuf_close(out->stream)) {
      k27_log_error(_("error closing %s: %s\n"), out->fname, k27_errstr(rc));
    }
  }
  out->stream = nullptr;
  if (out->fname) {
    iobuf_ioctl(nullptr, 2, 0, out->fname);
  }
  release_armor_context(out->afx);
  out->afx = nullptr;
  xfree(out->fname);
  xfree(out->newfname);
  out->fname = out->newfname = nullptr;
}

}  // namespace

void read_parameter_file(const char *fname) {
  struct output_control_s outctrl = {};
  if (!fname || !*fname) {
    fname = "-";
  }
  IOBUF fp = iobuf_open(fname);
  if (!fp) {
    k27_log_error(_("can't open `%s': %s\n"), fname, std::strerror(errno));
    return;
  }
  iobuf_ioctl(fp, 3, 1, nullptr);

  struct para_data_s *para = nullptr;
  byte *line = nullptr;
  unsigned linesize = 0;
  int lnr = 0;
  const char *err = nullptr;
  for (;;) {
    unsigned maxlen = kMaxLine;
    if (!iobuf_read_line(fp, &line, &linesize, &maxlen)) {
      break;
    }
    lnr++;
    if (!maxlen) {
      err = N_("line too long");
      break;
    }
    char *p = reinterpret_cast<char *>(line);
    while (is_space(*p)) {
      p++;
    }
    if (!*p || *p == '#') {
      continue;
    }
    if (*p == '%') {
      control_line(p, lnr, &para, fname, &outctrl);
      continue;
    }
    if ((err = parameter_line(p, lnr, &para, fname, &outctrl))) {
      break;
    }
  }

  if (err) {
    k27_log_error("%s:%d: %s\n", fname, lnr, _(err));
  } else if (fp->error) {
    k27_log_error(_("%s:%d: read error\n"), fname, lnr);
  } else if (para) {
    outctrl.lnr = lnr;
    finish_block(&para, fname, &outctrl);
  }

  if (outctrl.use_files) {
    close_output(&outctrl.pub);
    close_output(&outctrl.sec);
  }
  release_parameter_list(para);
  // The lines may have held a passphrase.
  if (line) {
    wipememory(line, linesize);
  }
  xfree(line);
  (void)iobuf_close(fp);  // the parameter file was only read
}
