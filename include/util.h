// The support library: memory, logging and error codes, strings, file names,
// time strings and the other small services every program uses.
#ifndef ORVIX_UTIL_H
#define ORVIX_UTIL_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>

#include "types.h"

// ---- Message catalogue ----------------------------------------------------
#include <libintl.h>
#define _(s) gettext(s)
#define N_(s) (s)
// Binds the text domain "orvix" to the installed catalogues.
void i18n_init();

// ---- Process-wide debug switches (0 by default, set by the front end) -----
extern int iobuf_debug_mode;   // debug bit 0x10: the I/O buffers
extern int memory_debug_mode;  // debug bit 0x20: the big-integer allocator
extern int k27c_debug_mode;    // debug bit 4: the public-key algorithms

// ---- Memory and secure memory ---------------------------------------------
void *xmalloc(size_t n);
void *xtrymalloc(size_t n);
void *xmalloc_clear(size_t n);
// A block that starts on a page boundary, freed with xfree: the kernel
// copies file data into such a block at full speed, into one that starts
// off a cache line several times slower. For the blocks of bulk reads.
void *xmalloc_aligned(size_t n);
void *xcalloc(size_t n, size_t m);
void *xrealloc(void *a, size_t n);
void xfree(void *a);
char *xstrdup(const char *s);
char *xtrystrdup(const char *s);
void *xmalloc_secure(size_t n);
void *xmalloc_secure_clear(size_t n);
void *xcalloc_secure(size_t n, size_t m);
int m_is_secure(const void *p);
[[noreturn]] void out_of_core(size_t n, int secure);

void m_check(const void *p);
void m_print_stats(const char *prefix);
void m_dump_table(const char *prefix);
size_t m_size(const void *p);

int secmem_init(size_t n);
// The bits of secmem_set_flags and secmem_get_flags.
inline constexpr unsigned SECMEM_NO_WARNING = 1;       // no insecure-memory warning
inline constexpr unsigned SECMEM_SUSPEND_WARNING = 2;  // the warning waits
inline constexpr unsigned SECMEM_LOCKED_ONLY = 4;      // the pool grows only by regions that can be locked
void secmem_set_flags(unsigned flags);
unsigned secmem_get_flags(void);
void *secmem_malloc(size_t size);
void *secmexrealloc(void *p, size_t newsize);
void secmem_free(void *p);
void secmem_term(void);
void secmem_dump_stats(void);

// Overwrites len bytes so that the compiler cannot drop the stores.
void wipememory(void *p, size_t len);
// Overwrites with 0xFF, 0xAA, 0x55 and 0x00 in turn, as secure blocks are.
void wipememory_4pass(void *p, size_t len);
// Zeroes at least `bytes` bytes (rounded up to 64) of the stack just below
// the caller in one frame, with a clear the optimiser cannot drop: after
// work on secrets, the area their callees used.
[[gnu::noinline]] inline void burn_stack(int bytes) {
  const size_t n = bytes > 0 ? (static_cast<size_t>(bytes) + 63) & ~size_t{63} : 0;
  void *area = __builtin_alloca(n);
  ::explicit_bzero(area, n);
}

// ---- Owners ----------------------------------------------------------------
// Release on every path out of a scope; every release function accepts null.
struct xfree_deleter {
  void operator()(void *p) const noexcept { xfree(p); }
};
// Memory from the x*malloc family (ordinary or secure), freed with xfree.
template <typename T>
using xmalloc_ptr = std::unique_ptr<T, xfree_deleter>;

// A file descriptor, closed when its owner goes (-1 owns nothing).
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
  unique_fd &operator=(unique_fd &&o) noexcept {
    reset(o.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ != -1; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ != -1) {
      ::close(fd_);
    }
    fd_ = fd;
  }
  // Closes now and reports the result, for callers that must know it.
  int close() {
    const int fd = release();
    return fd == -1 ? 0 : ::close(fd);
  }

 private:
  int fd_ = -1;
};

// ---- Logging ---------------------------------------------------------------
#define K27_PRINTF(f, a) __attribute__((format(printf, f, a)))
void log_set_logfile(const char *name, int fd);
FILE *log_stream(void);
void log_set_name(const char *name);
const char *log_get_name(void);
void log_set_pid(int pid);
int log_get_errorcount(int clear);
void log_inc_errorcount(void);
int log_set_strict(int val);
// Whether the fatal and internal-error levels add the secure-memory
// statistics line (off unless a debugging run asks for it).
void log_set_memstats(int on);
void k27_log_print_prefix(const char *text);
void k27_log_info(const char *fmt, ...) K27_PRINTF(1, 2);
void k27_log_warning(const char *fmt, ...) K27_PRINTF(1, 2);
void k27_log_error(const char *fmt, ...) K27_PRINTF(1, 2);
[[noreturn]] void k27_log_fatal(const char *fmt, ...) K27_PRINTF(1, 2);
[[noreturn]] void k27_log_bug(const char *fmt, ...) K27_PRINTF(1, 2);
[[noreturn]] void k27_log_bug0(const char *file, int line);
void k27_log_debug(const char *fmt, ...) K27_PRINTF(1, 2);
void k27_log_hexdump(const char *text, const void *buf, size_t len);

#define BUG() k27_log_bug0(__FILE__, __LINE__)

// Assertions on internal invariants: abort with the expression, file and line.
[[noreturn]] void k27_log_assert(const char *expr, const char *file, int line);
#define k27_assert(expr) ((expr) ? (void)0 : k27_log_assert(#expr, __FILE__, __LINE__))

// ---- Error codes -----------------------------------------------------------
enum {
  K27ERR_EOF = -1,
  K27ERR_OKAY = 0,
  K27ERR_GENERAL_ERROR = 1,
  K27ERR_UNKNOWN_PACKET_TYPE = 2,
  K27ERR_UNKNOWN_VERSION = 3,
  K27ERR_UNKNOWN_PUBKEY_ALGORITHM = 4,
  K27ERR_UNKNOWN_DIGEST_ALGORITHM = 5,
  K27ERR_BAD_PUBLIC_KEY = 6,
  K27ERR_BAD_SECRET_KEY = 7,
  K27ERR_BAD_SIGNATURE = 8,
  K27ERR_PUBLIC_KEY_NOT_FOUND = 9,
  K27ERR_CHECKSUM_ERROR = 10,
  K27ERR_BAD_PASSPHRASE = 11,
  K27ERR_UNKNOWN_CIPHER_ALGORITHM = 12,
  K27ERR_CANT_OPEN_THE_KEYRING = 13,
  K27ERR_INVALID_PACKET = 14,
  K27ERR_INVALID_ARMOR = 15,
  K27ERR_NO_SUCH_USER_ID = 16,
  K27ERR_SECRET_KEY_NOT_AVAILABLE = 17,
  K27ERR_WRONG_SECRET_KEY_USED = 18,
  K27ERR_NOT_SUPPORTED = 19,
  K27ERR_BAD_KEY = 20,
  K27ERR_FILE_READ_ERROR = 21,
  K27ERR_FILE_WRITE_ERROR = 22,
  K27ERR_UNKNOWN_COMPRESS_ALGORITHM = 23,
  K27ERR_FILE_OPEN_ERROR = 24,
  K27ERR_FILE_CREATE_ERROR = 25,
  K27ERR_INVALID_PASSPHRASE = 26,
  K27ERR_UNIMPLEMENTED_PUBKEY_ALGORITHM = 27,
  K27ERR_UNIMPLEMENTED_CIPHER_ALGORITHM = 28,
  K27ERR_UNKNOWN_SIGNATURE_CLASS = 29,
  K27ERR_BAD_MPI = 30,
  K27ERR_RESOURCE_LIMIT = 31,
  K27ERR_INVALID_KEYRING = 32,
  K27ERR_TRUST_DATABASE_ERROR = 33,
  K27ERR_BAD_CERTIFICATE = 34,
  K27ERR_MALFORMED_USER_ID = 35,
  K27ERR_FILE_CLOSE_ERROR = 36,
  K27ERR_FILE_RENAME_ERROR = 37,
  K27ERR_FILE_DELETE_ERROR = 38,
  K27ERR_UNEXPECTED_DATA = 39,
  K27ERR_TIMESTAMP_CONFLICT = 40,
  K27ERR_UNUSABLE_PUBKEY_ALGORITHM = 41,
  K27ERR_FILE_EXISTS = 42,
  K27ERR_WEAK_KEY = 43,
  K27ERR_WRONG_KEYLEN = 44,  // no text: prints as "k27err=44"
  K27ERR_INVALID_ARGUMENT = 45,
  K27ERR_BAD_URI = 46,
  K27ERR_UNSUPPORTED_URI = 47,
  K27ERR_NETWORK_ERROR = 48,
  K27ERR_SELFTEST_FAILED = 50,
  K27ERR_NOT_ENCRYPTED = 51,
  K27ERR_NOT_PROCESSED = 52,
  K27ERR_UNUSABLE_PUBLIC_KEY = 53,
  K27ERR_UNUSABLE_SECRET_KEY = 54,
  K27ERR_KEYSERVER_ERROR = 55,
  K27ERR_CANCELED = 56,
  K27ERR_NO_CARD = 57,
  K27ERR_NO_DATA = 58,
};
const char *k27_errstr(int err);

// ---- Usage texts supplied by each program ---------------------------------
const char *strusage(int level);
const char *default_strusage(int level);

// ---- Strings, string lists and character sets -----------------------------
// String lists: every function that adds a node returns it.
void free_strlist(STRLIST sl);
STRLIST add_to_strlist(STRLIST *list, const char *string);
STRLIST add_to_strlist2(STRLIST *list, const char *string, int is_utf8);
STRLIST append_to_strlist(STRLIST *list, const char *string);
STRLIST append_to_strlist2(STRLIST *list, const char *string, int is_utf8);
STRLIST strlist_prev(STRLIST head, STRLIST node);
STRLIST strlist_last(STRLIST node);
char *pop_strlist(STRLIST *list);
struct strlist_freer {
  void operator()(STRLIST sl) const noexcept { free_strlist(sl); }
};
using strlist_ptr = std::unique_ptr<string_list, strlist_freer>;

const char *memistr(const char *buf, size_t buflen, const char *sub);
const char *ascii_memistr(const char *buf, size_t buflen, const char *sub);
char *mem2str(char *dest, const void *src, size_t n);
char *trim_spaces(char *str);
unsigned trim_trailing_chars(byte *line, unsigned len, const char *trimchars);
unsigned trim_trailing_ws(byte *line, unsigned len);
unsigned check_trailing_chars(const byte *line, unsigned len, const char *trimchars);
unsigned check_trailing_ws(const byte *line, unsigned len);
int string_count_chr(const char *string, int c);
char *strlwr(char *s);

// ASCII-only case mapping and comparison, independent of the locale.
int ascii_isupper(int c);
int ascii_islower(int c);
int ascii_toupper(int c);
int ascii_tolower(int c);
int ascii_strcasecmp(const char *a, const char *b);
int ascii_strncasecmp(const char *a, const char *b, size_t n);
int ascii_memcasecmp(const char *a, const char *b, size_t n);

// The native character set and its UTF-8 conversions.
int set_native_charset(const char *newset);
const char *get_native_charset(void);
char *native_to_utf8(const char *string);
char *utf8_to_native(const char *string, size_t length, int delim);
char *string_to_utf8(const char *string);

char *xasprintf(const char *fmt, ...) K27_PRINTF(1, 2);
char *xtryasprintf(const char *fmt, ...) K27_PRINTF(1, 2);
char *xstrconcat(const char *s1, ...) __attribute__((sentinel));

// ---- Hex conversion and memory buffers ------------------------------------
int hextobyte(const char *s);
int hex2bin(const char *string, void *buffer, size_t length);
int hexcolon2bin(const char *string, void *buffer, size_t length);
char *bin2hex(const void *buffer, size_t length, char *stringbuf);
char *bin2hexcolon(const void *buffer, size_t length, char *stringbuf);
char *do_bin2hex(const void *buffer, size_t length, char *stringbuf, int with_colon);
const char *hex2str(const char *hexstring, char *buffer, size_t bufsize, size_t *buflen);
char *hex2str_alloc(const char *hexstring, size_t *r_count);

// A growable buffer collecting bytes, owned by its caller.
typedef struct membuf_s {
  size_t len;       // bytes stored
  size_t size;      // bytes allocated
  char *buf;
  int out_of_core;  // 0 while usable, else an errno value
} membuf_t;

void init_membuf(membuf_t *mb, int initiallen);
void put_membuf(membuf_t *mb, const void *buf, size_t len);
void *get_membuf(membuf_t *mb, size_t *len);

// ---- File names, time strings and answer words ----------------------------
// File names; the results of make_* are freed with xfree.
char *make_filename(const char *first_part, ...) __attribute__((sentinel));
char *make_basename(const char *filepath, const char *inputpath);
char *make_dirname(const char *filepath);
int compare_filenames(const char *a, const char *b);
int same_file_p(const char *name1, const char *name2);
// Opens name with flags (O_RDONLY or O_RDWR) when it is a regular file,
// as a keyring or the trust database must be: the open never waits (as it
// would on a FIFO without a writer), and anything else is closed again at
// once. The descriptor, or -1 with errno set: EISDIR for a directory,
// EINVAL for any other kind of file.
int open_regular_file(const char *name, int flags);
// "not a regular file" (untranslated) when name exists and is something
// else (a directory, a FIFO, a device); null for a regular or missing file.
const char *not_regular_file_text(const char *name);
const char *print_fname_stdin(const char *s);
const char *print_fname_stdout(const char *s);
// 1 when the file starts with a bzip2, gzip or ZIP magic; open and read
// failures go to *ret_rc only.
int is_file_compressed(const char *s, int *ret_rc);

// Times: stamps are u32 seconds since 1970 in UTC. The printers return
// static buffers that their next call overwrites.
u32 make_timestamp(void);
u32 scan_isodatestr(const char *string);
u32 isotime2seconds(const char *string);
const char *strtimevalue(u32 value);
const char *strtimestamp(u32 stamp);
const char *isotimestamp(u32 stamp);
const char *asctimestamp(u32 stamp);

// Escaped printing of untrusted bytes.
void print_string2(FILE *fp, const byte *p, size_t n, int delim, int delim2);
void print_string(FILE *fp, const byte *p, size_t n, int delim);
void print_utf8_string2(FILE *fp, const byte *p, size_t n, int delim);
void print_utf8_string(FILE *fp, const byte *p, size_t n);
char *make_printable_string(const byte *p, size_t n, int delim);

// Answer words, translated with English fallbacks.
int match_multistr(const char *multistr, const char *match);
int answer_is_yes_no_default(const char *s, int def_answer);
int answer_is_yes(const char *s);
int answer_is_yes_no_quit(const char *s);
int answer_is_okay_cancel(const char *s, int def_answer);

// ---- Command-line and options-file parser ---------------------------------
// One row of an option table; a row whose short_opt is 0 ends the table.
typedef struct {
  int short_opt;            // result code; 1..255 is also the one-letter name
  const char *long_opt;     // long name and options-file keyword, or NULL
  unsigned flags;           // ARGPARSE_TYPE_* | ARGPARSE_OPT_* bits
  const char *description;  // help text: "|ARG|text", "@heading", "@" hides
} ARGPARSE_OPTS;

enum {
  ARGPARSE_TYPE_NONE = 0,
  ARGPARSE_TYPE_INT = 1,
  ARGPARSE_TYPE_STRING = 2,
  ARGPARSE_TYPE_LONG = 3,
  ARGPARSE_TYPE_ULONG = 4,
  ARGPARSE_TYPE_MASK = 7,
  ARGPARSE_OPT_OPTIONAL = 8,    // the argument may be left out
  ARGPARSE_OPT_PREFIX = 16,     // numbers take their base from 0x / 0 prefixes
  ARGPARSE_OPT_COMMAND = 256,   // a command row; on the end row: unknown = -7
};

// Caller switches of ARGPARSE_ARGS.flags.
enum {
  ARGPARSE_FLAG_KEEP = 1,          // set by every caller; arguments stay put
  ARGPARSE_FLAG_ALL = 2,           // after the options, return each argument as -1
  ARGPARSE_FLAG_MIXED = 4,         // return non-options where they stand, as -1
  ARGPARSE_FLAG_NOSTOP = 8,        // a bare "--" is an (invalid) option
  ARGPARSE_FLAG_ARG0 = 16,         // do not skip argv[0]
  ARGPARSE_FLAG_ONEDASH = 32,      // "-name" may stand for "--name"
  ARGPARSE_FLAG_NOVERSION = 64,    // no built-in help and version
  ARGPARSE_FLAG_INITIALIZED = 1u << 15,  // the parser's own mark
};

// The parser state for one pass over one argument source.
typedef struct {
  int *argc;
  char ***argv;
  unsigned flags;
  int err;    // set after an error: 1 report and go on, else report and exit 2
  int r_opt;  // result: option code, 0 end, -1 plain argument, -2..-10 errors
  int r_type; // ARGPARSE_TYPE_* of r
  union {
    int ret_int;
    long ret_long;
    unsigned long ret_ulong;
    char *ret_str;
  } r;
  struct {
    int idx;
    int inarg;
    int stopped;
    const char *last;
    void *aliases;
    const void *cur_alias;
  } internal;
} ARGPARSE_ARGS;

int arg_parse(ARGPARSE_ARGS *arg, const ARGPARSE_OPTS *opts);
int optfile_parse(FILE *fp, const char *filename, unsigned *lineno, ARGPARSE_ARGS *arg,
                  const ARGPARSE_OPTS *opts);
// 0: short version line on stderr; 1: usage line, exit 2; 2: syntax, exit 0.
void usage(int level);

// ---- Lock files ------------------------------------------------------------
// A lock on a file: "<file>.lock", a hard link to the handle's temporary
// file that names the owning process and host.
typedef struct dotlock_handle *DOTLOCK;
struct dotlock_handle {
  DOTLOCK next;         // next handle on the list of all handles
  char *tname;          // the handle's temporary file
  char *lockname;       // the lock file
  int locked;           // this handle holds the lock
  int disable;          // locking is switched off for this handle
  size_t nodename_off;  // offset of the host name in tname
  size_t nodename_len;  // length of the host name
};

void disable_dotlock(void);
// NULL registers the clean-up at exit only; otherwise a new handle or NULL.
DOTLOCK create_dotlock(const char *file_to_lock);
// timeout -1 waits as long as it takes; any other value fails at once.
int make_dotlock(DOTLOCK h, long timeout);
int release_dotlock(DOTLOCK h);
void destroy_dotlock(DOTLOCK h);
// Destroys every handle; runs at exit and from the fatal-signal handler.
void remove_lockfiles(void);
// Replaces the timed wait between two tries (NULL: the real wait).
void dotlock_set_wait_function(void (*wait)(unsigned seconds));

// ---- Terminal input and output ---------------------------------------------
// Input and output on the controlling terminal, never on stdin/stdout.
// A reply of the one byte CONTROL_D means end of input (the user cancelled).
constexpr char CONTROL_D = 0x04;
const char *tty_get_ttyname(void);
// Return the previous setting; -1 only queries the batch mode.
int tty_batchmode(int onoff);
int tty_no_terminal(int onoff);
// 0 when tty_no_terminal switched the terminal off, 1 when the controlling
// terminal is open or can be opened, -1 when there is none.
int tty_available(void);
void tty_printf(const char *fmt, ...) K27_PRINTF(1, 2);
void tty_fprintf(FILE *fp, const char *fmt, ...) K27_PRINTF(2, 3);
void tty_print_string(const byte *p, size_t n);
void tty_print_utf8_string(const byte *p, size_t n);
void tty_print_utf8_string2(const byte *p, size_t n, size_t max_n);
// The typed line, allocated with xmalloc; hidden input is read with echo
// off into secure memory.  Free both with xfree.
char *tty_get(const char *prompt);
char *tty_get_hidden(const char *prompt);
void tty_kill_prompt(void);
int tty_get_answer_is_yes(const char *prompt);
void tty_cleanup_after_signal(void);

// ---- Clean-up from a fatal-signal handler ----------------------------------
// Async-signal-safe: no allocation, no stdio, no locks. They leave the state
// as it is, since the process is about to die.
void secmem_wipe_on_signal(void);       // wipes the pool in place
void remove_lockfiles_on_signal(void);  // unlinks every lock file this process holds
void tty_restore_on_signal(void);       // restores the terminal after a hidden prompt

// ---- DNS lookups: SRV, CERT and PKA records (declared in srv.h) -------------

#endif
