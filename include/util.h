// The support library: memory, logging and error codes, strings, file names,
// time strings and the other small services every program uses.
#ifndef ORVIX_UTIL_H
#define ORVIX_UTIL_H

#include <cstdarg>
#include <cstdio>
#include <ctime>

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
// (section: strings)

// ---- Hex conversion and memory buffers ------------------------------------
// (section: hex and membuf)

// ---- File names, time strings and answer words ----------------------------
// (section: file names and time)

// ---- Command-line and options-file parser ---------------------------------
// (section: argparse)

// ---- Lock files ------------------------------------------------------------
// (section: dotlock)

// ---- Terminal input and output ---------------------------------------------
// (section: ttyio)

// ---- DNS lookups: SRV, CERT and PKA records (declared in srv.h) -------------

#endif
