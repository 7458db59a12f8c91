// Start-up helpers of ovx: combining commands, usage errors, user strings,
// debug switches, the home directory and screen size, info files, the
// permission check, the options-file name and the standard descriptors.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/main.h"
#include "runtime/options.h"
#include "ovx-run.h"
#include "util.h"

// Prepares the process state that main in ovx.cc relies on before any command runs, mostly by
// filling the global opt. The order of calls matters: reopen_std comes first, set_homedir must
// follow the reset of opt, and get_default_configname and check_permissions read the home
// directory it stored. Examining the home directory leaves a verdict that later checks of files
// below it reuse. Misuse such as conflicting commands ends the run through k27_exit(2), and
// unusable standard descriptors end it through _exit(3).
int utf8_strings;
// Stays 1 until main has called secmem_init, then drops to 0 just before main checks that the real
// and effective user IDs agree.
int maybe_setuid = 1;

namespace {

// -1 until the home directory was examined, then its result.
int homedir_cache = -1;

bool either(int cmd, int new_cmd, int a, int b) {
  return (cmd == a && new_cmd == b) || (cmd == b && new_cmd == a);
}

}  // namespace

// Folds each new command into the one gathered so far, where 0 means none yet. Sign, encrypt and
// symmetric combine in whatever order they come: aSign then aEncr gives aSignEncr, and a following
// aSym gives aSignEncrSym. Repeating a command that is still the current value changes nothing.
void set_cmd(int *ret_cmd, int new_cmd) {
  int cmd = *ret_cmd;
  if (!cmd || cmd == new_cmd) {
    cmd = new_cmd;
  } else if (either(cmd, new_cmd, aSign, aEncr)) {
    cmd = aSignEncr;
  } else if (either(cmd, new_cmd, aSign, aSym)) {
    cmd = aSignSym;
  } else if (either(cmd, new_cmd, aSym, aEncr)) {
    // aKMode becomes aKModeC only when aSym comes after it; the opposite order is a conflict.
    cmd = aEncrSym;
  } else if (cmd == aKMode && new_cmd == aSym) {
    cmd = aKModeC;
  } else if ((cmd == aSignEncr && new_cmd == aSym) || (cmd == aSignSym && new_cmd == aEncr) ||
             (cmd == aEncrSym && new_cmd == aSign)) {
    cmd = aSignEncrSym;
  } else if (either(cmd, new_cmd, aSign, aClearsign)) {
    cmd = aClearsign;
  } else {
    k27_log_error(_("conflicting commands\n"));
    k27_exit(2);
  }
  *ret_cmd = cmd;
}

void wrong_args(const char *text) {
  std::fputs(_("usage: ovx [options] "), stderr);
  std::fputs(text, stderr);
  std::putc('\n', stderr);
  k27_exit(2);
}

// With utf8_strings set the text counts as UTF-8 already, so it is copied unconverted; converting
// it again would garble non-ASCII names.
char *make_username(const char *string) {
  return utf8_strings ? xstrdup(string) : native_to_utf8(string);
}

void set_debug(void) {
  // A debugging run also gets the secure-memory statistics when it dies,
  // as it gets them at its exit.
  log_set_memstats(opt.debug != 0);
  if (opt.debug & DBG_MEMORY_VALUE) {
    memory_debug_mode = 1;
  }
  if (opt.debug & DBG_MEMSTAT_VALUE) {
    memory_stat_debug_mode = 1;
  }
  if (opt.debug & DBG_MPI_VALUE) {
    mpi_debug_mode = 1;
  }
  if (opt.debug & DBG_CIPHER_VALUE) {
    k27c_debug_mode = 1;
  }
  if (opt.debug & DBG_IOBUF_VALUE) {
    iobuf_debug_mode = 1;
  }
}

// Keeps the pointer, not a copy, so the string must outlive its use through opt. Null becomes an
// empty string, so later path building has a string to work with.
void set_homedir(const char *dir) {
  if (!dir) {
    dir = "";
  }
  opt.homedir = dir;
  k27_opt_homedir = dir;
}

void set_screen_dimensions(void) {
  if (const char *str = std::getenv("COLUMNS")) {
    opt.screen_columns = static_cast<unsigned>(std::atoi(str));
  }
  if (const char *str = std::getenv("LINES")) {
    opt.screen_lines = static_cast<unsigned>(std::atoi(str));
  }
  // Out-of-range values fall back to the default instead of being clamped: COLUMNS=300 gives 80,
  // not 255. Text that is not a number reads as 0 and ends there too.
  if (opt.screen_columns < 80 || opt.screen_columns > 255) {
    opt.screen_columns = 80;
  }
  if (opt.screen_lines < 24 || opt.screen_lines > 255) {
    opt.screen_lines = 24;
  }
}

int open_info_file(const char *fname, int for_write) {
  int fd;
  // Status, logger and attribute files may carry session keys and other
  // secrets: only the owner may read them.
  do {
    fd = for_write ? ::open(fname, O_CREAT | O_TRUNC | O_WRONLY, 0600) : ::open(fname, O_RDONLY);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) {
    // Saved at once, because the translation lookups in the log call could change errno before
    // strerror reads it.
    const int err = errno;
    k27_log_error(for_write ? _("can't create `%s': %s\n") : _("can't open `%s': %s\n"), fname,
                  std::strerror(err));
  }
  return fd;
}

// Returns 1 if something about the path is doubtful and 0 if not; item is 0 for the home
// directory, 1 for an options file, 2 for an extension. The caller acts on the result: for an
// options file it sets opt.exec_disable.
int check_permissions(const char *path, int item) {
  if (opt.no_perm_warn) {
    return 0;
  }
  k27_assert(item == 0 || item == 1 || item == 2);

  // The home directory may be written with a leading "~"; what is examined
  // is always the real path.
  char *tmppath;
  // An extension given without any slash is looked up in ORVIX_LIBDIR; one with a slash is taken
  // as a path.
  if (item == 2 && path[0] != '/') {
    tmppath = std::strchr(path, '/') ? make_filename(path, nullptr)
                                     : make_filename(ORVIX_LIBDIR, path, nullptr);
  } else {
    tmppath = make_filename(path, nullptr);
  }
  char *homedir = make_filename(opt.homedir, nullptr);
  char *dir = nullptr;
  int ret = 1;
  int ownership = 0, perm = 0, enc_dir_ownership = 0, enc_dir_perm = 0;
  struct stat statbuf, dirbuf;

  // Reuses the home directory's verdict for paths that begin with it, so the same finding is not
  // reported again for each file.
  if (item != 0 && homedir_cache > -1 &&
      !ascii_strncasecmp(homedir, tmppath, std::strlen(homedir))) {
    ret = homedir_cache;
    goto leave;
  }
  // A path that cannot be examined, such as a missing file, is no finding. Leaving here also keeps
  // homedir_cache at -1, so later items get their own examination.
  if (::stat(tmppath, &statbuf)) {
    ret = 0;
    goto leave;
  }
  dir = make_dirname(tmppath);
  if (::stat(dir, &dirbuf) || !S_ISDIR(dirbuf.st_mode)) {
    ret = 1;
    goto leave;
  }
  {
    const uid_t uid = ::getuid();
    const bool dir_owned = dirbuf.st_uid == 0 || dirbuf.st_uid == uid;
    if (item == 0) {
      if (!S_ISDIR(statbuf.st_mode)) {
        ret = 1;
        goto leave;
      }
      if (statbuf.st_uid != uid) {
        // The home directory must belong to the user, and any group or other bit counts: mode 0750
        // is a finding, 0700 is not.
        ownership = 1;
      } else if (statbuf.st_mode & (S_IRWXG | S_IRWXO)) {
        perm = 1;
      }
    } else {
      if (!S_ISREG(statbuf.st_mode)) {
        ret = 1;
        goto leave;
      }
      if (statbuf.st_uid != 0 && statbuf.st_uid != uid) {
        ownership = 1;
      } else if (!(statbuf.st_mode & (S_IWGRP | S_IWOTH))) {
        // The file itself is not writable by others, but whoever can write to its directory could
        // replace it. A 0644 file in a 0775 directory is therefore reported for the directory
        // alone.
        if (!dir_owned) {
          enc_dir_ownership = 1;
        } else if (dirbuf.st_mode & (S_IWGRP | S_IWOTH)) {
          enc_dir_perm = 1;
        }
      } else {
        // A file writable by others is tolerated if they cannot get into its directory: 0664
        // inside 0700 passes, while inside 0755 both the file and the directory are reported.
        if (!dir_owned) {
          enc_dir_ownership = 1;
        } else if (dirbuf.st_mode & (S_IRWXG | S_IRWXO)) {
          enc_dir_perm = 1;
          perm = 1;
        }
      }
    }
  }

  {
    // The warnings in their order, one text per finding and item.
    const char *const texts[4][3] = {
        {N_("WARNING: unsafe ownership on homedir `%s'\n"),
         N_("WARNING: unsafe ownership on configuration file `%s'\n"),
         N_("WARNING: unsafe ownership on extension `%s'\n")},
        {N_("WARNING: unsafe permissions on homedir `%s'\n"),
         N_("WARNING: unsafe permissions on configuration file `%s'\n"),
         N_("WARNING: unsafe permissions on extension `%s'\n")},
        {N_("WARNING: unsafe enclosing directory ownership on homedir `%s'\n"),
         N_("WARNING: unsafe enclosing directory ownership on configuration file `%s'\n"),
         N_("WARNING: unsafe enclosing directory ownership on extension `%s'\n")},
        {N_("WARNING: unsafe enclosing directory permissions on homedir `%s'\n"),
         N_("WARNING: unsafe enclosing directory permissions on configuration file `%s'\n"),
         N_("WARNING: unsafe enclosing directory permissions on extension `%s'\n")},
    };
    const int findings[4] = {ownership, perm, enc_dir_ownership, enc_dir_perm};
    for (int f = 0; f < 4; f++) {
      if (findings[f]) {
        k27_log_info(_(texts[f][item]), tmppath);
      }
    }
  }
  ret = ownership || perm || enc_dir_ownership || enc_dir_perm;
  if (item == 0) {
    homedir_cache = ret;
  }

leave:
  xfree(dir);
  xfree(homedir);
  xfree(tmppath);
  return ret;
}

char *get_default_configname(void) {
  static constexpr char kPrefix[] = "ovx.conf-";
  char *name = xstrconcat(kPrefix, ORVIX_VERSION, nullptr);
  // The search for cut points starts behind the prefix, so its own "-" and "." are never cut. A
  // version 1.2.3-4 would try 1.2.3-4, 1.2.3, 1.2 and 1.
  char *ver = name + sizeof kPrefix - 1;
  char *configname = nullptr;
  // ovx.conf-<version>, then that name cut back at its last "-" or "."
  // one step at a time.
  for (;;) {
    configname = make_filename(opt.homedir, name, nullptr);
    if (!::access(configname, R_OK)) {
      break;
    }
    xfree(configname);
    configname = nullptr;
    char *tok = std::strrchr(ver, '-');
    if (!tok) {
      tok = std::strrchr(ver, '.');
    }
    if (!tok) {
      break;
    }
    *tok = 0;
  }
  xfree(name);
  if (!configname) {
    // The result is never null: with no readable candidate this name is returned anyway, and the
    // caller owns it.
    configname = make_filename(opt.homedir, "ovx.conf", nullptr);
  }
  char *old = make_filename(opt.homedir, "options", nullptr);
  if (!::access(configname, R_OK)) {
    if (!::access(old, R_OK)) {
      k27_log_info(_("NOTE: old default options file `%s' ignored\n"), old);
    }
    xfree(old);
  } else if (!::access(old, R_OK)) {
    xfree(configname);
    configname = old;
  } else {
    xfree(old);
  }
  return configname;
}

void reopen_std(void) {
  // 0 open, 1 reopened on /dev/null, 2 could not be reopened.
  int did[3] = {0, 0, 0};
  for (int fd = 0; fd < 3; fd++) {
    struct stat st;
    if (::fstat(fd, &st) == -1 && errno == EBADF) {
      // Open returns the lowest free descriptor, so going upwards from 0 makes each closed one
      // come back under its own number; another number means failure.
      did[fd] = ::open("/dev/null", fd ? O_WRONLY : O_RDONLY) == fd ? 1 : 2;
    }
  }
  // Picks a stream that was open from the start, since one just reopened leads to /dev/null.
  FILE *complain = !did[2] ? stderr : !did[1] ? stdout : nullptr;
  if (complain) {
    static constexpr const char *names[] = {"input", "output", "error"};
    for (int fd = 0; fd < 3; fd++) {
      if (did[fd] == 1) {
        std::fprintf(complain, "ovx: WARNING: standard %s reopened\n", names[fd]);
      }
    }
  }
  if (did[0] == 2 || did[1] == 2 || did[2] == 2) {
    if (complain) {
      std::fputs("ovx: fatal: unable to reopen standard input, output, or error\n", complain);
      // _exit does not flush stdio buffers, so text waiting on stdout would be lost.
      std::fflush(complain);
    }
    ::_exit(3);
  }
}

char *collapse_args(int argc, char *argv[]) {
  if (argc <= 0) {
    return nullptr;
  }
  size_t len = 0;
  for (int i = 0; i < argc; i++) {
    // The extra byte holds the space after each argument, or the final zero after the last: "a"
    // and "bc" need 2 + 3 = 5 bytes for "a bc".
    len += std::strlen(argv[i]) + 1;
  }
  char *str = static_cast<char *>(xmalloc(len));
  char *p = str;
  for (int i = 0; i < argc; i++) {
    const size_t n = std::strlen(argv[i]);
    std::memcpy(p, argv[i], n);
    p += n;
    *p++ = i + 1 < argc ? ' ' : 0;
  }
  return str;
}
