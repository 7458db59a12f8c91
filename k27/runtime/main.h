// Services of the ovx front end shared by every module: the exit path,
// small algorithm and compliance helpers, output files and the home
// directory, signals, and sub-option lists.
#ifndef ORVIX_K27_MAIN_H
#define ORVIX_K27_MAIN_H

#include <cstddef>

#include "iobuf.h"
#include "mpi.h"
#include "options.h"
#include "types.h"

// ---- The run and its end ----------------------------------------------------
// Set by the signature report when a signature's final result was not good.
extern int k27_errors_seen;

// Debug switches that start-up sets from opt.debug (the support library
// defines the others).
extern int memory_stat_debug_mode;
extern int mpi_debug_mode;

// Ends the run: runs the exit hooks (the card connection closes the card),
// writes the random seed file, wipes the secure pool and exits with rc when
// it is nonzero, else with 2 when an error was logged, 1 when a bad
// signature was seen, else 0.
[[noreturn]] void k27_exit(int rc);
// Has k27_exit run hook before anything else, once however often it is
// registered; hooks run in the reverse order of their registration.
void register_exit_hook(void (*hook)(void));
// Runs the registered hooks, each once, and forgets them.
void run_exit_hooks(void);

// ---- Checksums and numbers --------------------------------------------------
u16 checksum_u16(unsigned n);
u16 checksum(const byte *p, size_t n);
u16 checksum_mpi(MPI a);
u32 buffer_to_u32(const byte *buffer);
// The coded S2K count for an iteration count.
byte encode_s2k_iterations(int iterations);

// ---- Algorithm notes --------------------------------------------------------
void print_pubkey_algo_note(int algo);
void print_cipher_algo_note(int algo);
void print_digest_algo_note(int algo);
void idea_cipher_warn(int show);
void md5_digest_warn(int show);
void not_in_ovx1_notice(void);

// ---- Session marker and key usage -------------------------------------------
// Eight bytes that mark this process's own control packets; fixed for the
// whole run.
const byte *get_session_marker(size_t *rlen);
int openpgp_pk_algo_usage(int algo);

// ---- Deprecations -----------------------------------------------------------
void deprecated_warning(const char *configname, unsigned configlineno, const char *option,
                        const char *repl1, const char *repl2);
void deprecated_command(const char *name);

// ---- Compression and compliance ---------------------------------------------
const char *compress_algo_to_string(int algo);
int string_to_compress_algo(const char *string);
int check_compress_algo(int algo);
int default_cipher_algo(void);
int default_compress_algo(void);
const char *compliance_option_string(void);
// Notes that the output may not suit the current compliance mode and falls
// back to the native mode.
void compliance_failure(void);

// ---- Strings ----------------------------------------------------------------
char *unescape_percent_string(const unsigned char *s);
int has_invalid_email_chars(const char *s);
int is_valid_mailbox(const char *name);

// ---- Directories, paths and start-up ----------------------------------------
const char *default_homedir(void);
const char *get_libexecdir(void);
int path_access(const char *file, int mode);
int disable_core_dumps(void);

// The secured-file registry: nothing is ever reported as secured.
void register_secured_file(const char *fname);
void unregister_secured_file(const char *fname);
int is_secured_file(int fd);
int is_secured_filename(const char *fname);

// ---- Output files and the home directory -------------------------------------
int overwrite_filep(const char *fname);
char *make_outfile_name(const char *iname);
char *ask_outfile_name(const char *name, size_t namelen);
// mode 1 armored, 2 detached binary signature, else binary OpenPGP output.
int open_outfile(const char *iname, int mode, IOBUF *a);
// open_outfile for what only its owner may read (secret keys, revocation
// certificates): a file it creates, or one that existed, gets mode 0600.
int open_private_outfile(const char *iname, int mode, IOBUF *a);
void copy_options_file(const char *destdir);
void try_make_homedir(const char *fname);

// ---- Signals ----------------------------------------------------------------
void init_signals(void);
// Waits until SIGUSR1 has arrived (which must be 1).
void pause_on_sigusr(int which);

// ---- Sub-option lists -------------------------------------------------------
// One row of a sub-option table; a row whose name is null ends the table.
struct parse_options {
  const char *name;
  unsigned int bit;
  char **value;  // receives the text after "=", or null
  const char *help;
};

// Parses a comma- or blank-separated list (modified in place) into *options;
// 1 when every item was understood, else 0 (reported when noisy). The single
// item "help" lists the table and ends the program.
int parse_options(char *str, unsigned int *options, struct parse_options *opts, int noisy);
char *optsep(char **stringp);
char *argsplit(char *string);
int optlen(const char *s);

#endif
