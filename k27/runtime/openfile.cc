// Output files: their names, the overwrite and new-name questions, and the
// creation of the home directory
// with its first options file.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "iobuf.h"
#include "main.h"
#include "options.h"
#include "status.h"
#include "util.h"

namespace {

// len must be the length of name. It has to exceed the suffix length, so a file called just ".ovx"
// does not match and no empty output name can result.
bool has_suffix(const char *name, size_t len, const char *suffix) {
  const size_t n = std::strlen(suffix);
  return len > n && !std::strcmp(name + len - n, suffix);
}

}  // namespace

// Returns 1 when fname may be written. The order of the tests matters: answer_yes comes before
// batch, so a batch run that was told yes overwrites, while one without it refuses instead of
// asking.
int overwrite_filep(const char *fname) {
  if (iobuf_is_pipe_filename(fname)) {
    return 1;
  }
  if (::access(fname, F_OK)) {
    return 1;
  }
  if (!std::strcmp(fname, "/dev/null")) {
    return 1;
  }
  if (opt.answer_yes) {
    return 1;
  }
  if (opt.answer_no || opt.batch) {
    return 0;
  }
  tty_printf(_("File `%s' exists. "), fname);
  if (cpr_enabled()) {
    tty_printf("\n");
  }
  return cpr_get_answer_is_yes("openfile.overwrite.okay", _("Overwrite? (y/N) ")) ? 1 : 0;
}

// Derives the output name by cutting a known suffix, so "a.tar.ovx" gives "a.tar". The caller
// frees the result and must expect null for an unknown suffix.
char *make_outfile_name(const char *iname) {
  if (iobuf_is_pipe_filename(iname)) {
    return xstrdup("-");
  }
  const size_t n = std::strlen(iname);
  if (has_suffix(iname, n, ".ovx") || has_suffix(iname, n, ".pgp") || has_suffix(iname, n, ".sig") ||
      has_suffix(iname, n, ".asc")) {
    char *buf = xstrdup(iname);
    buf[n - 4] = 0;
    return buf;
  }
  if (has_suffix(iname, n, ".sign")) {
    char *buf = xstrdup(iname);
    buf[n - 5] = 0;
    return buf;
  }
  k27_log_info(_("%s: unknown suffix\n"), iname);
  return nullptr;
}

// Returns a new name that the caller frees, or null in batch mode, at end of input, or when the
// reply is empty and there is no default.
char *ask_outfile_name(const char *name, size_t namelen) {
  if (opt.batch) {
    return nullptr;
  }
  char *defname = name && namelen ? make_printable_string(reinterpret_cast<const byte *>(name), namelen, 0)
                                  : nullptr;
  const char *s = _("Enter new filename");
  char *prompt = defname ? xasprintf("%s [%s]: ", s, defname) : xasprintf("%s: ", s);
  char *fname = cpr_get("openfile.askoutname", prompt);
  cpr_kill_prompt();
  xfree(prompt);
  // End of input is no answer, never a file name.
  if (fname[0] == CONTROL_D && !fname[1]) {
    xfree(fname);
    xfree(defname);
    return nullptr;
  }
  if (!*fname) {
    xfree(fname);
    // An empty reply takes the default. Ownership moves to fname, and clearing defname keeps the
    // free below from releasing the string that is returned.
    fname = defname;
    defname = nullptr;
  }
  xfree(defname);
  if (fname) {
    trim_spaces(fname);
  }
  return fname;
}

// On success *a is an open stream and the result is 0; on failure *a is null and an error code is
// returned. The caller must close the stream.
int open_outfile(const char *iname, int mode, IOBUF *a) {
  int rc = 0;
  *a = nullptr;
  if (iobuf_is_pipe_filename(iname) && !opt.outfile) {
    *a = iobuf_create(nullptr);
    if (!*a) {
      rc = K27ERR_FILE_CREATE_ERROR;
      k27_log_error(_("can't open `%s': %s\n"), "[stdout]", std::strerror(errno));
    } else if (opt.verbose) {
      k27_log_info(_("writing to stdout\n"));
    }
  } else {
    char *buf = nullptr;
    const char *name;
    // A dry run wins even over a named output file, and overwrite_filep accepts /dev/null without
    // asking.
    if (opt.dry_run) {
      name = "/dev/null";
    } else if (opt.outfile) {
      name = opt.outfile;
    } else {
      buf = xstrconcat(iname, mode == 1 ? ".asc" : mode == 2 ? ".sig" : ".ovx", nullptr);
      name = buf;
    }
    // Repeats until a name may be written, since the new name can exist too. In batch mode
    // ask_outfile_name returns null at once, so the loop ends with K27ERR_FILE_EXISTS.
    while (!overwrite_filep(name)) {
      char *tmp = ask_outfile_name(nullptr, 0);
      if (!tmp || !*tmp) {
        xfree(tmp);
        rc = K27ERR_FILE_EXISTS;
        break;
      }
      xfree(buf);
      // buf owns the name while name only points to it, so buf must live until the messages below
      // are printed. A name from opt.outfile is never freed, as buf is then null.
      name = buf = tmp;
    }
    if (!rc) {
      if (is_secured_filename(name)) {
        // Sets errno by hand because the shared error message below prints it.
        errno = EPERM;
      } else {
        *a = iobuf_create(name);
      }
      if (!*a) {
        k27_log_error(_("can't create `%s': %s\n"), name, std::strerror(errno));
        rc = K27ERR_FILE_CREATE_ERROR;
      } else if (opt.verbose) {
        k27_log_info(_("writing to `%s'\n"), name);
      }
    }
    xfree(buf);
  }
  if (*a) {
    iobuf_ioctl(*a, 3, 1, nullptr);
  }
  return rc;
}

int open_private_outfile(const char *iname, int mode, IOBUF *a) {
  // The umask holds for the whole process, so it is put back right after the open, before rc is
  // examined. With 077 set, a new file gets no group or other permissions from the start.
  const mode_t oldmask = ::umask(077);
  int rc = open_outfile(iname, mode, a);
  ::umask(oldmask);
  if (rc) {
    return rc;
  }
  // An existing file that others may read is not good enough; standard
  // output and devices are the user's choice.
  struct stat st;
  const char *name = iobuf_get_real_fname(*a);
  if (name && !::fstat(iobuf_get_fd(*a), &st) && S_ISREG(st.st_mode) && (st.st_mode & 077) &&
      ::fchmod(iobuf_get_fd(*a), S_IRUSR | S_IWUSR)) {
    // Reported before the stream is cancelled, while errno still holds the fchmod failure.
    k27_log_error(_("can't create `%s': %s\n"), name, std::strerror(errno));
    (void)iobuf_cancel(*a);
    *a = nullptr;
    rc = K27ERR_FILE_CREATE_ERROR;
  }
  return rc;
}

// Failures are only logged, as the run can go on without an options file. Opening ovx.conf for
// writing empties one that exists; try_make_homedir calls this right after making the directory.
void copy_options_file(const char *destdir) {
  if (opt.dry_run) {
    return;
  }
  char *fname = make_filename(ORVIX_DATADIR, "options.skel", nullptr);
  // The skeleton is opened first, so that a missing one does not leave an empty ovx.conf behind.
  FILE *src = std::fopen(fname, "r");
  if (!src) {
    k27_log_info(_("can't open `%s': %s\n"), fname, std::strerror(errno));
    xfree(fname);
    return;
  }
  xfree(fname);
  fname = make_filename(destdir, "ovx.conf", nullptr);
  const mode_t oldmask = ::umask(077);
  FILE *dst = std::fopen(fname, "w");
  ::umask(oldmask);
  if (!dst) {
    k27_log_info(_("can't create `%s': %s\n"), fname, std::strerror(errno));
    std::fclose(src);
    xfree(fname);
    return;
  }

  // The skeleton's first three lines describe the skeleton itself.
  int linefeeds = 0;
  bool at_line_start = false;  // the first copied line is not examined
  // Set when a copied line's first character other than a blank or tab is not "#". An indented "#
  // note" leaves it false, while an indented option sets it.
  bool any_option = false;
  int c;
  while ((c = std::getc(src)) != EOF) {
    if (linefeeds < 3) {
      if (c == '\n') {
        linefeeds++;
      }
      continue;
    }
    std::putc(c, dst);
    if (c == '\n') {
      at_line_start = true;
    } else if (at_line_start && c != ' ' && c != '\t') {
      at_line_start = false;
      if (c != '#') {
        any_option = true;
      }
    }
  }
  std::fclose(src);
  // Buffered output may be written only at the close, so a full disk can show up here.
  if (std::fclose(dst)) {
    k27_log_info(_("can't create `%s': %s\n"), fname, std::strerror(errno));
    xfree(fname);
    return;
  }
  k27_log_info(_("new configuration file `%s' created\n"), fname);
  if (any_option) {
    k27_log_info(_("WARNING: options in `%s' are not yet active during this run\n"), fname);
  }
  xfree(fname);
}

void try_make_homedir(const char *fname) {
  static constexpr char kDefaultHome[] = "/.orvix";  // "~/.orvix" without the tilde
  if (opt.dry_run || opt.no_homedir_creation) {
    return;
  }
  const size_t n = std::strlen(fname);
  // Only a path ending in the default directory name is created; other home directories are left
  // to the user. For "/home/u/.orvix" the last 7 of 14 characters are compared. A trailing slash
  // prevents the match.
  if (n < sizeof kDefaultHome - 1 || std::strcmp(fname + n - (sizeof kDefaultHome - 1), kDefaultHome)) {
    return;
  }
  // The directory must not exist yet and its parent must, since mkdir fails otherwise. Mode 0700
  // keeps other users out.
  if (::mkdir(fname, 0700)) {
    k27_log_fatal(_("can't create directory `%s': %s\n"), fname, std::strerror(errno));
  }
  if (!opt.quiet) {
    k27_log_info(_("directory `%s' created\n"), fname);
  }
  copy_options_file(fname);
}
