// Private to the start-up of ovx: the state one run keeps besides opt, and
// the steps that main strings together.
#ifndef ORVIX_K27_OVX_RUN_H
#define ORVIX_K27_OVX_RUN_H

#include <cstdio>

#include "runtime/main.h"
#include "runtime/options.h"
#include "util.h"

struct ovx_run {
  int cmd = aNull;  // combined by set_cmd
  int detached_sig = 0;
  int multifile = 0;
  STRLIST remusr = nullptr;      // recipients; flags 1 encrypt-to, 2 hidden, 3 both
  STRLIST locusr = nullptr;      // signing keys
  STRLIST nrings = nullptr;      // extra public keyrings; flags 2 primary
  STRLIST sec_nrings = nullptr;  // extra secret keyrings
  char *configname = nullptr;          // options file being read or about to be
  char *save_configname = nullptr;     // the first options file read to its end
  char *default_configname = nullptr;  // the file get_default_configname chose
  unsigned configlineno = 0;
  int parse_debug = 0;
  int default_config = 1;
  int default_keyring = 1;
  int greeting = 0;
  int nogreeting = 0;
  int use_random_seed = 1;
  const char *trustdb_name = nullptr;
  char *def_cipher_string = nullptr;
  char *def_digest_string = nullptr;
  char *compress_algo_string = nullptr;
  char *cert_digest_string = nullptr;
  char *s2k_cipher_string = nullptr;
  char *s2k_digest_string = nullptr;
  const char *pers_cipher_list = nullptr;
  const char *pers_digest_list = nullptr;
  const char *pers_compress_list = nullptr;
  int eyes_only = 0;
  int pwfd = -1;
  int fpr_maybe_cmd = 0;
  int any_explicit_recipient = 0;
  int require_secmem = 0;
  int got_secmem = 0;
  int may_coredump = 0;  // switching core dumps off failed
  unsigned long requested_shm_size = 0;
  const char *argv0 = nullptr;  // the program name as main received it
  // The arguments left after the options.
  int argc = 0;
  char **argv = nullptr;
};

// --utf8-strings: user-supplied strings are already UTF-8.
extern int utf8_strings;
// 1 until the secure pool exists.
extern int maybe_setuid;

// The option table of ovx and the sub-option tables of --list-options and
// --verify-options (copied before use).
extern const ARGPARSE_OPTS ovx_opts[];
// Rows, each table's end row included.
constexpr size_t kListOptionRows = 14;
constexpr size_t kVerifyOptionRows = 13;
extern const struct parse_options ovx_list_options[kListOptionRows];
extern const struct parse_options ovx_verify_options[kVerifyOptionRows];

// ---- Start-up helpers (ovx-startup.cc) -------------------------------------------
// "usage: ovx [options] " and the text on standard error, then exit 2.
[[noreturn]] void wrong_args(const char *text);
// A new UTF-8 copy of a user-supplied string (--utf8-strings rule).
char *make_username(const char *string);
// Stores dir (or "" for none) as the home directory.
void set_homedir(const char *dir);
// Opens a status, logger, attribute, command or passphrase file; the
// descriptor, or -1 after logging why.
int open_info_file(const char *fname, int for_write);
// 0 when the path is safe to use, 1 when not (warning as it goes);
// item 0 the home directory, 1 an options file, 2 a cipher extension.
int check_permissions(const char *path, int item);
// The options file to read from the home directory (a new string).
char *get_default_configname(void);

// Combines a command with the one already chosen; a conflicting pair ends
// the run with status 2.
void set_cmd(int *ret_cmd, int new_cmd);
void set_debug(void);
void set_screen_dimensions(void);
// Reopens closed standard descriptors on /dev/null; exits 3 when it cannot.
void reopen_std(void);
char *collapse_args(int argc, char *argv[]);

// The options that act in both passes (permission warnings, strict mode,
// the status descriptor); false for any other.
bool apply_early_option(const ARGPARSE_ARGS &pargs);
// Applies one option of the second pass (read from configfp, or from the
// command line when it is null).
void apply_option(ovx_run &run, ARGPARSE_ARGS &pargs, FILE *configfp);

// One constant an option stores: into an int of the option record or of
// another module (field), or else into one of the run (run_field).
struct option_constant {
  int option;
  int *field;
  int ovx_run::*run_field;
  int value;
};
// The options whose whole effect is storing constants, a row per constant;
// apply_option stores the rows of an option in order.
extern const option_constant ovx_option_constants[];
extern const size_t kOptionConstantRows;

// The option routines of the record.
void parse_trust_model(const char *model);
int parse_list_options(char *str);
int parse_subpacket_list(char *list);
void add_group(char *string);
void rm_group(char *name);
void add_notation_data(const char *string, int which);
void add_policy_url(const char *string, int which);
void add_keyserver_url(const char *string, int which);

// Validation and adjustments after the options are read, up to the key
// resources (step by step as main calls them).
void check_and_adjust_options(ovx_run &run);
void register_key_resources(ovx_run &run);
void setup_trustdb_for_command(ovx_run &run);

// Runs the one command.
void dispatch_command(ovx_run &run, const char *fname);
// The commands --dearmor and --enarmor (dearmor.cc).
int dearmor_file(const char *fname);
int enarmor_file(const char *fname);

#endif
