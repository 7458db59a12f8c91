// File names: joining with "~" expansion, base and directory names, the
// same-file test, display names of the standard streams, the test for
// compressed content, and the opening of files that must be regular ones.
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "iobuf.h"
#include "util.h"

namespace {

struct compress_magic {
  size_t len;
  byte bytes[4];
};

// Tried in this order against the first bytes of a file.
constexpr compress_magic compress_magics[] = {
    {3, {0x42, 0x5a, 0x68}},        // bzip2 "BZh"
    {3, {0x1f, 0x8b, 0x08}},        // gzip with deflate
    {4, {0x50, 0x4b, 0x03, 0x04}},  // ZIP local header "PK\3\4"
};

// The home directory a leading "~" or "~user" stands for, and the length of
// that prefix; NULL when there is none.
const char *tilde_home(const char *first, size_t *prefix) {
  if (*first != '~') {
    return nullptr;
  }
  const char *name = first + 1;
  const size_t n = std::strcspn(name, "/");
  *prefix = 1 + n;
  if (!n) {
    if (const char *home = std::getenv("HOME")) {
      return home;
    }
    const struct passwd *pw = ::getpwuid(::getuid());
    return pw ? pw->pw_dir : nullptr;
  }
  char *user = static_cast<char *>(xmalloc(n + 1));
  std::memcpy(user, name, n);
  user[n] = 0;
  const struct passwd *pw = ::getpwnam(user);
  xfree(user);
  return pw ? pw->pw_dir : nullptr;
}

}  // namespace

char *make_filename(const char *first_part, ...) {
  va_list ap;
  size_t prefix = 0;
  const char *home = tilde_home(first_part, &prefix);
  const std::string_view head = home ? home : "";
  const std::string_view first = std::string_view(first_part).substr(home ? prefix : 0);

  size_t n = head.size() + first.size() + 1;
  va_start(ap, first_part);
  for (const char *s; (s = va_arg(ap, const char *));) {
    n += std::strlen(s) + 1;
  }
  va_end(ap);

  char *name = static_cast<char *>(xmalloc(n));
  char *p = name;
  std::memcpy(p, head.data(), head.size());
  p += head.size();
  std::memcpy(p, first.data(), first.size());
  p += first.size();
  va_start(ap, first_part);
  for (const char *s; (s = va_arg(ap, const char *));) {
    const size_t k = std::strlen(s);
    *p++ = '/';
    std::memcpy(p, s, k);
    p += k;
  }
  va_end(ap);
  *p = 0;
  return name;
}

char *make_basename(const char *filepath, const char * /*inputpath*/) {
  const char *p = std::strrchr(filepath, '/');
  return xstrdup(p ? p + 1 : filepath);
}

char *make_dirname(const char *filepath) {
  const char *p = std::strrchr(filepath, '/');
  if (!p) {
    return xstrdup(".");
  }
  const size_t n = static_cast<size_t>(p - filepath);
  char *dir = static_cast<char *>(xmalloc(n + 1));
  std::memcpy(dir, filepath, n);
  dir[n] = 0;
  return dir;
}

int compare_filenames(const char *a, const char *b) { return std::strcmp(a, b); }

int same_file_p(const char *name1, const char *name2) {
  if (!compare_filenames(name1, name2)) {
    return 1;
  }
  struct stat st1, st2;
  return !::stat(name1, &st1) && !::stat(name2, &st2) && st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

int open_regular_file(const char *name, int flags) {
  const int fd = ::open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd == -1) {
    return -1;
  }
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st)) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (err) {
    ::close(fd);
    errno = err;
    return -1;
  }
  // Reads and writes of a regular file never wait anyway; the flag goes so
  // that the descriptor behaves as any other.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

const char *not_regular_file_text(const char *name) {
  struct stat st;
  return !::stat(name, &st) && !S_ISREG(st.st_mode) ? N_("not a regular file") : nullptr;
}

const char *print_fname_stdin(const char *s) { return !s || !std::strcmp(s, "-") ? "[stdin]" : s; }

const char *print_fname_stdout(const char *s) { return !s || !std::strcmp(s, "-") ? "[stdout]" : s; }

int is_file_compressed(const char *s, int *ret_rc) {
  if (!ret_rc || iobuf_is_pipe_filename(s)) {
    return 0;
  }
  iobuf_ptr a(iobuf_open(s));
  if (!a) {
    *ret_rc = K27ERR_FILE_OPEN_ERROR;
    return 0;
  }
  int overflow = 0;
  if (iobuf_get_filelength(a.get(), &overflow) < 4 && !overflow) {
    *ret_rc = 0;
    return 0;
  }
  byte buf[4] = {0};
  if (iobuf_read(a.get(), buf, sizeof buf) == -1) {
    *ret_rc = K27ERR_FILE_READ_ERROR;
    return 0;
  }
  for (const compress_magic &m : compress_magics) {
    if (!std::memcmp(buf, m.bytes, m.len)) {
      *ret_rc = 0;
      return 1;
    }
  }
  return 0;
}
