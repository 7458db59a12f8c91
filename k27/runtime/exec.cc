// The runner of outside programs. A program name is executed directly with
// pipes on its standard input and output. A command line is run by the
// shell: in pipe mode the same way, and when it names a temporary file
// ("%i", "%o") its input is written to a file in a private directory, the
// command runs to completion and its output is read back from a second file.
//
// Temporary paths are put into the command quoted for the shell in the
// quoting context where their sequence stands, so that no byte of a path
// (the base directory comes from the environment) can end a word or start
// a command of its own.
#include "exec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "options.h"
#include "util.h"

namespace {

bool dbg_extprog() { return (opt.debug & DBG_EXTPROG_VALUE) != 0; }

// Where the template's text stands for the shell at a given point.
enum class shell_quote { none, single, dbl };

// The quoting around each open command substitution "$(" or parenthesis:
// inside them the shell starts unquoted again, even within double quotes.
struct nesting {
  static constexpr int kMaxDepth = 32;  // deeper nesting reads as unquoted
  shell_quote outer[kMaxDepth];
  int depth = 0;

  void enter(shell_quote q) {
    if (depth < kMaxDepth) {
      outer[depth] = q;
    }
    depth++;
  }
  shell_quote leave() {
    depth--;
    return depth < kMaxDepth ? outer[depth] : shell_quote::none;
  }
};

void put_char(membuf_t *mb, char c) { put_membuf(mb, &c, 1); }
void put_str(membuf_t *mb, const char *s) { put_membuf(mb, s, std::strlen(s)); }

// Appends a path as one literal word for the shell, in the quoting context
// the template is in: outside quotes it is wrapped in single quotes, inside
// single quotes every quote in it closes, escapes and reopens, and inside
// double quotes the four bytes special there are escaped.
void put_shell_literal(membuf_t *mb, const char *s, shell_quote q) {
  if (q == shell_quote::none) {
    put_char(mb, '\'');
  }
  for (; *s; s++) {
    if (q != shell_quote::dbl && *s == '\'') {
      put_str(mb, "'\\''");
      continue;
    }
    if (q == shell_quote::dbl && std::strchr("$`\"\\", *s)) {
      put_char(mb, '\\');
    }
    put_char(mb, *s);
  }
  if (q == shell_quote::none) {
    put_char(mb, '\'');
  }
}

// The base of the temporary directory: --temp-directory, TMPDIR, TMP, /tmp.
const char *temp_base() {
  if (opt.temp_dir) {
    return opt.temp_dir;
  }
  for (const char *var : {"TMPDIR", "TMP"}) {
    const char *dir = std::getenv(var);
    if (dir && *dir) {
      return dir;
    }
  }
  return "/tmp";
}

// Makes the private directory of the run and names the two files in it.
int make_tempdir(struct exec_info *info) {
  const char *base = temp_base();
  char *tmpl = xstrconcat(base, "/ovx-XXXXXX", nullptr);
  if (!::mkdtemp(tmpl)) {
    const int err = errno;
    // The failed call may have filled in the template: report it as it was.
    std::strcpy(tmpl + std::strlen(tmpl) - 6, "XXXXXX");
    k27_log_error(_("can't create directory `%s': %s\n"), tmpl, std::strerror(err));
    xfree(tmpl);
    return K27ERR_GENERAL_ERROR;
  }
  info->tempdir = tmpl;
  info->flags.madedir = 1;
  const char *in = info->name ? info->name : info->flags.binary ? "tempin.bin" : "tempin.txt";
  info->tempfile_in = xstrconcat(info->tempdir, "/", in, nullptr);
  if (!info->flags.writeonly) {
    info->tempfile_out =
        xstrconcat(info->tempdir, "/", info->flags.binary ? "tempout.bin" : "tempout.txt", nullptr);
  }
  return 0;
}

// Expands the percent sequences of a command line into info->command; 0 or
// an error code (the temporary directory could not be made).
int expand_args(struct exec_info *info, const char *args_in) {
  info->flags.use_temp_files = 0;
  info->flags.keep_temp_files = 0;
  if (dbg_extprog()) {
    k27_log_debug("expanding string \"%s\"\n", args_in);
  }
  membuf_t mb;
  init_membuf(&mb, 100);
  shell_quote q = shell_quote::none;
  nesting ctx;
  bool escape_pending = false;
  for (const char *ch = args_in; *ch; ch++) {
    if (*ch == '%') {
      ch++;
      if (!*ch) {
        break;
      }
      const char *path = nullptr;
      switch (*ch) {
        case '%':
          put_char(&mb, '%');
          break;
        case 'I':
        case 'O':
          info->flags.keep_temp_files = 1;
          [[fallthrough]];
        case 'i':
        case 'o':
          if (!info->flags.madedir && make_tempdir(info)) {
            size_t n;
            xfree(get_membuf(&mb, &n));
            return K27ERR_GENERAL_ERROR;
          }
          info->flags.use_temp_files = 1;
          path = (*ch == 'i' || *ch == 'I') ? info->tempfile_in : info->tempfile_out;
          // A write-only run has no output file: the sequence stands for nothing.
          if (path) {
            if (escape_pending) {
              put_char(&mb, '\\');
            }
            put_shell_literal(&mb, path, q);
          }
          break;
        default:
          break;
      }
      escape_pending = false;
      continue;
    }
    // Follow the template's own quoting so that expansions match it. A
    // backslash right before a sequence would escape the expansion's first
    // byte: it is given a backslash of its own to escape instead.
    if (q != shell_quote::single && *ch == '\\' && ch[1]) {
      if (ch[1] == '%') {
        escape_pending = true;
        put_char(&mb, '\\');
        continue;
      }
      put_membuf(&mb, ch, 2);
      ch++;
      continue;
    }
    if (q != shell_quote::single && *ch == '$' && ch[1] == '(') {
      ctx.enter(q);
      q = shell_quote::none;
      put_membuf(&mb, ch, 2);
      ch++;
      continue;
    }
    if (*ch == '\'' && q != shell_quote::dbl) {
      q = q == shell_quote::single ? shell_quote::none : shell_quote::single;
    } else if (*ch == '"' && q != shell_quote::single) {
      q = q == shell_quote::dbl ? shell_quote::none : shell_quote::dbl;
    } else if (*ch == '(' && q == shell_quote::none) {
      ctx.enter(q);
    } else if (*ch == ')' && q == shell_quote::none && ctx.depth) {
      q = ctx.leave();
    }
    put_char(&mb, *ch);
  }
  put_char(&mb, 0);
  size_t n;
  info->command = static_cast<char *>(get_membuf(&mb, &n));
  if (dbg_extprog()) {
    k27_log_debug("args expanded to \"%s\", use %u, keep %u\n", info->command, info->flags.use_temp_files,
                  info->flags.keep_temp_files);
  }
  return 0;
}

// A name for the input file must stay inside the temporary directory.
bool plain_file_name(const char *name) {
  return *name && std::strcmp(name, ".") && std::strcmp(name, "..") && !std::strchr(name, '/');
}

// The child of a pipe-mode run: puts the pipes on its standard descriptors
// and executes the program or the shell. Never returns; _exit keeps the
// parent's exit handlers (lock files) and stdio buffers out of the child.
[[noreturn]] void run_child(const struct exec_info *info, const char *program, const int to[2],
                            const int from[2]) {
  const char *shell = std::getenv("SHELL");
  if (!shell || !*shell) {
    shell = "/bin/sh";
  }
  if (!info->flags.writeonly) {
    // The program's output is ours; its messages stay on the standard
    // error it inherits, ovx's own, so that they never mix into what ovx
    // writes on its standard output.
    ::close(from[0]);
    if (::dup2(from[1], STDOUT_FILENO) == -1) {
      ::_exit(1);
    }
    ::close(from[1]);
  }
  ::close(to[1]);
  if (::dup2(to[0], STDIN_FILENO) == -1) {
    ::_exit(1);
  }
  ::close(to[0]);
  if (program) {
    if (dbg_extprog()) {
      k27_log_debug("execlp: %s\n", program);
    }
    ::execlp(program, program, static_cast<char *>(nullptr));
  } else {
    if (dbg_extprog()) {
      k27_log_debug("execlp: %s -c %s\n", shell, info->command);
    }
    ::execlp(shell, shell, "-c", info->command, static_cast<char *>(nullptr));
  }
  const int err = errno;
  if (program) {
    k27_log_error(_("unable to execute program `%s': %s\n"), program, std::strerror(err));
  } else {
    k27_log_error(_("unable to execute shell `%s': %s\n"), shell, std::strerror(err));
  }
  std::fflush(log_stream());
  ::_exit(err == ENOENT ? 127 : 1);
}

void close_pair(int fds[2]) {
  for (int i = 0; i < 2; i++) {
    if (fds[i] != -1) {
      ::close(fds[i]);
      fds[i] = -1;
    }
  }
}

void remove_tempfile(const char *which, const char *path) {
  if (path && ::unlink(path)) {
    k27_log_info(_("WARNING: unable to remove tempfile (%s) `%s': %s\n"), which, path, std::strerror(errno));
  }
}

}  // namespace

int set_exec_path(const char *path) {
  // putenv keeps the string itself: it stays allocated for the process.
  char *p = xstrconcat("PATH=", path, nullptr);
  if (dbg_extprog()) {
    k27_log_debug("set_exec_path: %s\n", p);
  }
  if (::putenv(p)) {
    xfree(p);
    return 1;
  }
  return 0;
}

int exec_write(struct exec_info **info, const char *program, const char *args_in, const char *name,
               int writeonly, int binary) {
  *info = nullptr;
  if (opt.exec_disable && !opt.no_perm_warn) {
    k27_log_info(_("external program calls are disabled due to unsafe options file permissions\n"));
    return K27ERR_GENERAL_ERROR;
  }
  if (::getuid() != ::geteuid() || (!program && !args_in)) {
    BUG();
  }
  if (name && !plain_file_name(name)) {
    k27_log_error(_("invalid temporary file name `%s'\n"), name);
    return K27ERR_GENERAL_ERROR;
  }
  auto *ei = static_cast<struct exec_info *>(xmalloc_clear(sizeof(struct exec_info)));
  *info = ei;
  if (name) {
    ei->name = xstrdup(name);
  }
  ei->flags.binary = binary ? 1 : 0;
  ei->flags.writeonly = writeonly ? 1 : 0;

  if (args_in && expand_args(ei, args_in)) {
    return K27ERR_GENERAL_ERROR;
  }

  if (ei->flags.use_temp_files) {
    if (dbg_extprog()) {
      k27_log_debug("using temp file `%s'\n", ei->tempfile_in);
    }
    // The directory is private; the file is made new and private too.
    const int fd = ::open(ei->tempfile_in, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    ei->tochild = fd == -1 ? nullptr : ::fdopen(fd, binary ? "wb" : "w");
    if (!ei->tochild) {
      const int err = errno;
      if (fd != -1) {
        ::close(fd);
      }
      k27_log_error(_("can't create `%s': %s\n"), ei->tempfile_in, std::strerror(err));
      return K27ERR_FILE_WRITE_ERROR;
    }
    return 0;
  }

  int to[2] = {-1, -1};
  int from[2] = {-1, -1};
  if (::pipe(to) || (!ei->flags.writeonly && ::pipe(from))) {
    k27_log_error(_("unable to create pipe: %s\n"), std::strerror(errno));
    close_pair(to);
    close_pair(from);
    return K27ERR_GENERAL_ERROR;
  }
  // What is buffered now must not reach the terminal after the child's output.
  std::fflush(stdout);
  std::fflush(log_stream());
  ei->child = ::fork();
  if (ei->child == -1) {
    k27_log_error(_("unable to fork: %s\n"), std::strerror(errno));
    ei->child = 0;
    close_pair(to);
    close_pair(from);
    return K27ERR_GENERAL_ERROR;
  }
  if (!ei->child) {
    run_child(ei, program, to, from);
  }

  ::close(to[0]);
  ei->tochild = ::fdopen(to[1], binary ? "wb" : "w");
  if (!ei->tochild) {
    k27_log_error(_("can't fdopen pipe for writing: %s\n"), std::strerror(errno));
    ::close(to[1]);
    close_pair(from);
    return K27ERR_FILE_WRITE_ERROR;
  }
  if (!ei->flags.writeonly) {
    ::close(from[1]);
    ei->fromchild = iobuf_fdopen(from[0], "r");
    if (!ei->fromchild) {
      k27_log_error(_("can't fdopen pipe for reading: %s\n"), std::strerror(errno));
      ::close(from[0]);
      return K27ERR_FILE_READ_ERROR;
    }
    iobuf_ioctl(ei->fromchild, 3, 1, nullptr);
  }
  return 0;
}

int exec_read(struct exec_info *info) {
  bool wrote = true;
  if (info->tochild) {
    // An earlier failed write leaves only the stream's error flag.
    wrote = !std::ferror(info->tochild);
    wrote = std::fclose(info->tochild) == 0 && wrote;
  }
  info->tochild = nullptr;
  if (!info->flags.use_temp_files) {
    return 0;
  }
  // A short input file would hand the program data cut short.
  if (!wrote) {
    k27_log_error(_("can't write `%s': %s\n"), info->tempfile_in, std::strerror(errno));
    info->progreturn = 127;
    return K27ERR_FILE_WRITE_ERROR;
  }
  if (dbg_extprog()) {
    k27_log_debug("system() command is %s\n", info->command);
  }
  std::fflush(stdout);
  std::fflush(log_stream());
  const int status = std::system(info->command);
  if (status == -1) {
    k27_log_error(_("system error while calling external program: %s\n"), std::strerror(errno));
    info->progreturn = 127;
    return K27ERR_GENERAL_ERROR;
  }
  if (!WIFEXITED(status)) {
    k27_log_error(_("unnatural exit of external program\n"));
    info->progreturn = 127;
    return K27ERR_GENERAL_ERROR;
  }
  info->progreturn = WEXITSTATUS(status);
  if (info->progreturn == 127) {
    k27_log_error(_("unable to execute external program\n"));
    return K27ERR_GENERAL_ERROR;
  }
  if (!info->flags.writeonly) {
    info->fromchild = iobuf_open(info->tempfile_out);
    if (!info->fromchild) {
      k27_log_error(_("unable to read external program response: %s\n"), std::strerror(errno));
      return K27ERR_FILE_READ_ERROR;
    }
    iobuf_ioctl(info->fromchild, 3, 1, nullptr);
  }
  return 0;
}

int exec_finish(struct exec_info *info) {
  if (!info) {
    return 127;
  }
  int ret = info->progreturn;
  if (info->fromchild) {
    static_cast<void>(iobuf_close(info->fromchild));
  }
  if (info->tochild) {
    std::fclose(info->tochild);
  }
  if (info->child > 0) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(info->child, &status, 0);
    } while (r == -1 && errno == EINTR);
    if (r == -1) {
      k27_log_error(_("waiting for external program failed: %s\n"), std::strerror(errno));
      ret = 127;
    } else if (WIFEXITED(status)) {
      ret = WEXITSTATUS(status);
    } else {
      k27_log_error(_("unnatural exit of external program\n"));
      ret = 127;
    }
  }
  if (info->flags.madedir && !info->flags.keep_temp_files) {
    remove_tempfile("in", info->tempfile_in);
    remove_tempfile("out", info->tempfile_out);
    if (::rmdir(info->tempdir)) {
      k27_log_info(_("WARNING: unable to remove temp directory `%s': %s\n"), info->tempdir,
                   std::strerror(errno));
    }
  }
  xfree(info->command);
  xfree(info->name);
  xfree(info->tempdir);
  xfree(info->tempfile_in);
  xfree(info->tempfile_out);
  xfree(info);
  return ret;
}
