// The logger: one stream, a prefix naming the program and the level, and a
// count of the errors logged so that the exit status can reflect them.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "util.h"

namespace {

// Stays null until a stream is chosen or the first message is printed, when stream() settles on
// stderr.
FILE *logfp;
char *pgm_name;
// Holds "[pid]" or an empty string: ten digits, two brackets and the final zero take 13 of the 15
// bytes.
char pidstring[15];
int errorcount;
int strict;
int memstats;

FILE *stream() {
  if (!logfp) {
    logfp = stderr;
  }
  return logfp;
}

void print_prefix(const char *text) {
  if (pgm_name) {
    std::fprintf(stream(), "%s%s: %s", pgm_name, pidstring, text);
  } else {
    std::fprintf(stream(), "?%s: %s", pidstring, text);
  }
}

// Adds no line feed, so the caller's format must bring its own. The prefix and the message are
// separate writes to the same stream.
void vlog(const char *level, const char *fmt, va_list ap) {
  print_prefix(level);
  std::vfprintf(stream(), fmt, ap);
}

}  // namespace

// Only descriptors are supported: name must be null. The stream being replaced is closed unless it
// is stdout or stderr, and closing it also closes its descriptor.
void log_set_logfile(const char *name, int fd) {
  if (name) {
    BUG();
  }
  if (logfp && logfp != stdout && logfp != stderr) {
    std::fclose(logfp);
  }
  if (fd == 1) {
    logfp = stdout;
  } else if (fd == 2) {
    logfp = stderr;
  } else {
    logfp = ::fdopen(fd, "a");
    if (!logfp) {
      logfp = stderr;
      k27_log_fatal("can't open fd %d for logging: %s\n", fd, std::strerror(errno));
    }
  }
}

FILE *log_stream(void) { return stream(); }

// Keeps a private copy; a pointer from an earlier log_get_name is dead after this call.
void log_set_name(const char *name) {
  xfree(pgm_name);
  pgm_name = name ? xstrdup(name) : nullptr;
}

const char *log_get_name(void) { return pgm_name ? pgm_name : ""; }

// With the name "prog" and pid 4711 a prefix starts "prog[4711]: "; pid 0 removes the bracketed
// part.
void log_set_pid(int pid) {
  if (pid) {
    std::snprintf(pidstring, sizeof pidstring, "[%u]", (unsigned)pid);
  } else {
    pidstring[0] = 0;
  }
}

// Returns the count as it stood before any clearing.
int log_get_errorcount(int clear) {
  int n = errorcount;
  if (clear) {
    errorcount = 0;
  }
  return n;
}

void log_inc_errorcount(void) { errorcount++; }

// Returns the previous setting so that a caller can restore it.
int log_set_strict(int val) {
  int old = strict;
  strict = val;
  return old;
}

void log_set_memstats(int on) { memstats = on; }

void k27_log_print_prefix(const char *text) { print_prefix(text); }

void k27_log_info(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog("", fmt, ap);
  va_end(ap);
}

// In strict mode a warning is labelled as an error and counted as one, but the program still
// continues.
void k27_log_warning(const char *fmt, ...) {
  const char *level;
  if (strict) {
    errorcount++;
    level = _("ERROR: ");
  } else {
    level = _("WARNING: ");
  }
  va_list ap;
  va_start(ap, fmt);
  vlog(level, fmt, ap);
  va_end(ap);
}

void k27_log_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog("", fmt, ap);
  va_end(ap);
  errorcount++;
}

void k27_log_fatal(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog("fatal: ", fmt, ap);
  va_end(ap);
  // Flushed here so that the message precedes the statistics and whatever exit handlers print.
  std::fflush(stream());
  if (memstats) {
    secmem_dump_stats();
  }
  ::exit(2);
}

void k27_log_bug(const char *fmt, ...) {
  std::fputc('\n', stderr);
  print_prefix("Ohhhh jeeee: ");
  std::fflush(stream());
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  // abort need not flush stdio buffers, so the text is pushed out first.
  std::fflush(stderr);
  if (memstats) {
    secmem_dump_stats();
  }
  std::abort();
}

void k27_log_bug0(const char *file, int line) {
  k27_log_bug(_("you found a bug ... (%s:%d)\n"), file, line);
}

void k27_log_assert(const char *expr, const char *file, int line) {
  k27_log_bug("Assertion \"%s\" failed (%s:%d)\n", expr, file, line);
}

void k27_log_debug(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog("DBG: ", fmt, ap);
  va_end(ap);
}

// The bytes 0x0a 0xff print as " 0A FF" after the text; with len 0 only the prefix and the line
// feed appear.
void k27_log_hexdump(const char *text, const void *buf, size_t len) {
  const byte *p = static_cast<const byte *>(buf);
  print_prefix(text);
  for (size_t i = 0; i < len; i++) {
    std::fprintf(stream(), " %02X", p[i]);
  }
  std::fputc('\n', stream());
}
