// The command table of ovx: each row names a command, the number of
// arguments it takes with the usage text shown otherwise, and its handler,
// which hands the command to the module that owns it and logs its failure.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "secret/card.h"
#include "cardedit/cardedit.h"
#include "keyedit/delkey.h"
#include "message/encode.h"
#include "exchange/export.h"
#include "filter/filter.h"
#include "iobuf.h"
#include "keydb/keydb.h"
#include "keyedit/keyedit.h"
#include "exchange/keylist.h"
#include "keygen/keygen.h"
#include "runtime/main.h"
#include "message/mainproc.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "ovx-info.h"
#include "ovx-run.h"
#include "exchange/import.h"
#include "exchange/keyserver.h"
#include "keyedit/revoke.h"
#include "message/sign.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// The arguments as a string list in command-line order, or reversed; user
// IDs go through the --utf8-strings rule.
STRLIST list_in_order(int argc, char **argv, bool utf8_rule) {
  STRLIST sl = nullptr;
  for (; argc; argc--, argv++) {
    if (utf8_rule) {
      append_to_strlist2(&sl, *argv, utf8_strings);
    } else {
      append_to_strlist(&sl, *argv);
    }
  }
  return sl;
}

STRLIST list_reversed(int argc, char **argv, bool utf8_rule) {
  STRLIST sl = nullptr;
  for (; argc; argc--, argv++) {
    if (utf8_rule) {
      add_to_strlist2(&sl, *argv, utf8_strings);
    } else {
      add_to_strlist(&sl, *argv);
    }
  }
  return sl;
}

// A one-element list of the file name, or none.
STRLIST one_file(const char *fname) {
  STRLIST sl = nullptr;
  if (fname) {
    add_to_strlist(&sl, fname);
  }
  return sl;
}

// The combined symmetric commands need salted S2K and a mode that can read
// a message with both kinds of session key.
bool symmetric_combination_refused(const char *name) {
  if (opt.s2k_mode == 0) {
    k27_log_error(_("you cannot use %s with --s2k-mode 0\n"), name);
    return true;
  }
  if (rfc1991_style() || pgp6_mode() || pgp7_mode()) {
    k27_log_error(_("you cannot use %s while in %s mode\n"), name, compliance_option_string());
    return true;
  }
  return false;
}

// One command as its handler sees it; a list the handler builds in sl is
// released after it.
struct dispatch_call {
  ovx_run &run;
  const char *fname;  // the first argument, or none
  int argc;
  char **argv;
  STRLIST sl;
};

constexpr int USAGE_I18N = 1;  // the usage text goes through the message catalogue
// Rows that serve their command only with --encrypt-files, --decrypt-files
// or --verify-files; only with --detach-sign; only under --batch.
constexpr int WHEN_MULTIFILE = 2;
constexpr int WHEN_DETACHED = 4;
constexpr int WHEN_BATCH = 8;
constexpr int WHEN_MASK = WHEN_MULTIFILE | WHEN_DETACHED | WHEN_BATCH;

constexpr int kAnyNumber = -1;  // a command without an upper bound on its arguments

struct command_row {
  int cmd;
  int flags;
  int min_args;
  int max_args;       // or kAnyNumber
  const char *usage;  // shown for a number of arguments out of the range
  void (*handler)(dispatch_call &c);
};

// Runs a command on the arguments as names (in command-line order, through
// the --utf8-strings rule); failure logs the error text with the format.
void run_on_names(dispatch_call &c, int (*command)(STRLIST names), const char *failure) {
  c.sl = list_in_order(c.argc, c.argv, true);
  if (int rc = command(c.sl)) {
    k27_log_error(failure, k27_errstr(rc));
  }
}

// ---- Messages ----------------------------------------------------------------------

void run_store(dispatch_call &c) {
  if (int rc = encode_store(c.fname)) {
    k27_log_error("storing `%s' failed: %s\n", print_fname_stdin(c.fname), k27_errstr(rc));
  }
}

void run_symmetric(dispatch_call &c) {
  if (int rc = encode_symmetric(c.fname)) {
    k27_log_error(_("symmetric encryption of `%s' failed: %s\n"), print_fname_stdin(c.fname), k27_errstr(rc));
  }
}

void run_encrypt_files(dispatch_call &c) {
  encode_crypt_files(c.argc, c.argv, c.run.remusr);
}

void run_encrypt(dispatch_call &c) {
  if (int rc = encode_crypt(c.fname, c.run.remusr, 0)) {
    k27_log_error("%s: encryption failed: %s\n", print_fname_stdin(c.fname), k27_errstr(rc));
  }
}

void run_encrypt_symmetric(dispatch_call &c) {
  if (symmetric_combination_refused("--symmetric --encrypt")) {
    return;
  }
  if (int rc = encode_crypt(c.fname, c.run.remusr, 1)) {
    k27_log_error("%s: encryption failed: %s\n", print_fname_stdin(c.fname), k27_errstr(rc));
  }
}

// --sign of one file, or --detach-sign of any number.
void run_sign(dispatch_call &c) {
  c.sl = c.run.detached_sig ? list_reversed(c.argc, c.argv, false) : one_file(c.fname);
  if (int rc = sign_file(c.sl, c.run.detached_sig, c.run.locusr, 0, nullptr, nullptr)) {
    k27_log_error("signing failed: %s\n", k27_errstr(rc));
  }
}

void run_sign_encrypt(dispatch_call &c) {
  c.sl = one_file(c.fname);
  if (int rc = sign_file(c.sl, c.run.detached_sig, c.run.locusr, 1, c.run.remusr, nullptr)) {
    k27_log_error("%s: sign+encrypt failed: %s\n", print_fname_stdin(c.fname), k27_errstr(rc));
  }
}

void run_sign_encrypt_symmetric(dispatch_call &c) {
  if (symmetric_combination_refused("--symmetric --sign --encrypt")) {
    return;
  }
  c.sl = one_file(c.fname);
  if (int rc = sign_file(c.sl, c.run.detached_sig, c.run.locusr, 2, c.run.remusr, nullptr)) {
    k27_log_error("%s: symmetric+sign+encrypt failed: %s\n", print_fname_stdin(c.fname), k27_errstr(rc));
  }
}

void run_sign_symmetric(dispatch_call &c) {
  if (int rc = sign_symencrypt_file(c.fname, c.run.locusr)) {
    k27_log_error("%s: sign+symmetric failed: %s\n", print_fname_stdin(c.fname), k27_errstr(rc));
  }
}

void run_clearsign(dispatch_call &c) {
  if (int rc = clearsign_file(c.fname, c.run.locusr, nullptr)) {
    k27_log_error("%s: clearsign failed: %s\n", print_fname_stdin(c.fname), k27_errstr(rc));
  }
}

void run_verify_files(dispatch_call &c) {
  if (int rc = verify_files(c.argc, c.argv)) {
    k27_log_error("verify files failed: %s\n", k27_errstr(rc));
  }
}

void run_verify(dispatch_call &c) {
  if (int rc = verify_signatures(c.argc, c.argv)) {
    k27_log_error("verify signatures failed: %s\n", k27_errstr(rc));
  }
}

void run_decrypt_files(dispatch_call &c) {
  decrypt_messages(c.argc, c.argv);
}

void run_decrypt(dispatch_call &c) {
  if (int rc = decrypt_message(c.fname)) {
    k27_log_error("decrypt_message failed: %s\n", k27_errstr(rc));
  }
}

// Without a command: whatever message the file (or standard input) holds;
// --list-packets lists its packets instead.
void run_default_operation(dispatch_call &c) {
  const char *fname = c.fname;
  if (!fname && !opt.outfile && ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO)) {
    k27_log_info(_("Go ahead and type your message ...\n"));
  }
  IOBUF a = iobuf_open(fname);
  if (a && is_secured_file(iobuf_get_fd(a))) {
    (void)iobuf_close(a);
    a = nullptr;
    errno = EPERM;
  }
  if (!a) {
    k27_log_error(_("can't open `%s': %s\n"), print_fname_stdin(fname), std::strerror(errno));
    return;
  }
  if (!opt.no_armor && use_armor_filter(a)) {
    armor_filter_context_t *afx = new_armor_context();
    const int rc = push_armor_filter(afx, a);
    release_armor_context(afx);
    if (rc) {
      (void)iobuf_close(a);  // an input stream: nothing is lost
      return;
    }
  }
  if (c.run.cmd == aListPackets) {
    set_packet_list_mode(1);
    opt.list_packets = 1;
  }
  const int rc = proc_packets(nullptr, a);
  if (rc) {
    k27_log_error("processing message failed: %s\n", k27_errstr(rc));
  }
  (void)iobuf_close(a);  // an input stream: nothing is lost when its close fails
}

void run_list_packets(dispatch_call &c) {
  opt.list_packets = 2;
  run_default_operation(c);
}

// ---- Keys --------------------------------------------------------------------------

// --sign-key and --lsign-key: the key editor with the one command and
// "save", without the secret key block.
void run_sign_key(dispatch_call &c) {
  append_to_strlist(&c.sl, c.run.cmd == aSignKey ? "sign" : "lsign");
  append_to_strlist(&c.sl, "save");
  char *username = make_username(c.fname);
  keyedit_menu(username, c.run.locusr, c.sl, 0, 0);
  xfree(username);
}

// --edit-key: the arguments after the name are the editor's commands.
void run_edit_key(dispatch_call &c) {
  char *username = make_username(c.fname);
  c.sl = list_in_order(c.argc - 1, c.argv + 1, false);
  keyedit_menu(username, c.run.locusr, c.sl, 0, 1);
  xfree(username);
}

void run_delete_keys(dispatch_call &c) {
  c.sl = list_in_order(c.argc, c.argv, true);
  delete_keys(c.sl, c.run.cmd == aDeleteSecretKeys, c.run.cmd == aDeleteSecretAndPublicKeys);
}

// --list-keys, and --list-sigs and --check-sigs with the signatures.
void run_list_keys(dispatch_call &c) {
  if (c.run.cmd == aCheckKeys) {
    opt.check_sigs = 1;
  }
  if (c.run.cmd == aCheckKeys || c.run.cmd == aListSigs) {
    opt.list_sigs = 1;
  }
  c.sl = list_reversed(c.argc, c.argv, true);
  public_key_list(c.sl);
}

void run_list_secret_keys(dispatch_call &c) {
  c.sl = list_reversed(c.argc, c.argv, true);
  secret_key_list(c.sl);
}

// -k: the keys of a user ID (all without one), from a keyring file when a
// second argument names one.
void run_k_mode(dispatch_call &c) {
  if (c.argc < 2) {
    if (c.argc && *c.fname) {
      add_to_strlist2(&c.sl, c.fname, utf8_strings);
    }
    public_key_list(c.sl);
    return;
  }
  if (::access(c.argv[1], R_OK)) {
    k27_log_error(_("can't open `%s': %s\n"), print_fname_stdin(c.argv[1]), std::strerror(errno));
    return;
  }
  keydb_add_resource(c.argv[1], 0, 0);
  if (**c.argv) {
    add_to_strlist2(&c.sl, *c.argv, utf8_strings);
  }
  public_key_list(c.sl);
}

// Under --batch from a parameter file or standard input, else by asking.
void run_keygen(dispatch_call &c) {
  generate_keypair(c.argc ? *c.argv : nullptr, nullptr, nullptr);
}

// --import, and --fast-import without the trust database checks.
void run_import(dispatch_call &c) {
  if (c.run.cmd == aFastImport) {
    opt.import_options |= IMPORT_FAST;
  }
  import_keys(c.argc ? c.argv : nullptr, c.argc, nullptr, opt.import_options);
}

int export_public_keys(STRLIST names) {
  return export_pubkeys(names, opt.export_options);
}

void run_export(dispatch_call &c) {
  run_on_names(c, export_public_keys, _("key export failed: %s\n"));
}

void run_export_secret(dispatch_call &c) {
  c.sl = list_reversed(c.argc, c.argv, true);
  if (c.run.cmd == aExportSecretSub) {
    export_secsubkeys(c.sl);
  } else {
    export_seckeys(c.sl);
  }
}

void run_gen_revoke(dispatch_call &c) {
  char *username = make_username(*c.argv);
  gen_revoke(username);
  xfree(username);
}

void run_desig_revoke(dispatch_call &c) {
  char *username = make_username(*c.argv);
  gen_desig_revoke(username, c.run.locusr);
  xfree(username);
}

// ---- Keyservers ----------------------------------------------------------------------

void run_send_keys(dispatch_call &c) {
  run_on_names(c, keyserver_export, _("keyserver send failed: %s\n"));
}

void run_recv_keys(dispatch_call &c) {
  run_on_names(c, keyserver_import, _("keyserver receive failed: %s\n"));
}

void run_search_keys(dispatch_call &c) {
  run_on_names(c, keyserver_search, _("keyserver search failed: %s\n"));
}

void run_refresh_keys(dispatch_call &c) {
  run_on_names(c, keyserver_refresh, _("keyserver refresh failed: %s\n"));
}

void run_fetch_keys(dispatch_call &c) {
  run_on_names(c, keyserver_fetch, "key fetch failed: %s\n");
}

// ---- Armor, small outputs ------------------------------------------------------------

void run_dearmor(dispatch_call &c) {
  if (int rc = dearmor_file(c.argc ? *c.argv : nullptr)) {
    k27_log_error(_("dearmoring failed: %s\n"), k27_errstr(rc));
  }
}

void run_enarmor(dispatch_call &c) {
  if (int rc = enarmor_file(c.argc ? *c.argv : nullptr)) {
    k27_log_error(_("enarmoring failed: %s\n"), k27_errstr(rc));
  }
}

void run_gen_prime(dispatch_call &c) {
  cmd_gen_prime(c.argc, c.argv);
}

void run_gen_random(dispatch_call &c) {
  cmd_gen_random(c.argc, c.argv);
}

void run_print_md(dispatch_call &c) {
  cmd_print_md(c.argc, c.argv);
}

void run_print_mds(dispatch_call &c) {
  cmd_print_mds(c.argc, c.argv);
}

void run_list_config(dispatch_call &c) {
  char *items = collapse_args(c.argc, c.argv);
  list_config(items);
  xfree(items);
}

// ---- Trust database --------------------------------------------------------------------

// The whole database, or the records of each argument.
void run_list_trustdb(dispatch_call &c) {
  if (!c.argc) {
    list_trustdb(nullptr);
  }
  for (int i = 0; i < c.argc; i++) {
    list_trustdb(c.argv[i]);
  }
}

void run_update_trustdb(dispatch_call &) {
  update_trustdb();
}

void run_check_trustdb(dispatch_call &) {
  check_trustdb();  // arguments are ignored
}

void run_fix_trustdb(dispatch_call &) {
  how_to_fix_the_trustdb();
}

void run_export_ownertrust(dispatch_call &) {
  export_ownertrust();
}

void run_import_ownertrust(dispatch_call &c) {
  import_ownertrust(c.argc ? *c.argv : nullptr);
}

void run_pipemode(dispatch_call &) {
  run_in_pipemode();
}

void run_rebuild_caches(dispatch_call &) {
  keydb_rebuild_caches(1);
}

// ---- Cards -----------------------------------------------------------------------------

void run_card_status(dispatch_call &) {
  card_status(stdout, nullptr, 0);
}

void run_card_edit(dispatch_call &c) {
  c.sl = list_in_order(c.argc, c.argv, false);
  card_edit(c.sl);
}

// Without an argument the PIN menu; with one, the number of the PIN to
// unblock.
void run_change_pin(dispatch_call &c) {
  change_pin(c.argc ? std::atoi(*c.argv) : 0, 1);
}

// ---- The table -------------------------------------------------------------------------

// The first row of the command whose conditions hold serves it; a command
// without a row runs the default operation.
constexpr command_row commands[] = {
    {aStore, USAGE_I18N, 0, 1, N_("--store [filename]"), run_store},
    {aSym, USAGE_I18N, 0, 1, N_("--symmetric [filename]"), run_symmetric},
    {aEncr, WHEN_MULTIFILE, 0, kAnyNumber, nullptr, run_encrypt_files},
    {aEncr, USAGE_I18N, 0, 1, N_("--encrypt [filename]"), run_encrypt},
    {aEncrSym, USAGE_I18N, 0, 1, N_("--symmetric --encrypt [filename]"), run_encrypt_symmetric},
    {aSign, WHEN_DETACHED, 0, kAnyNumber, nullptr, run_sign},
    {aSign, USAGE_I18N, 0, 1, N_("--sign [filename]"), run_sign},
    {aSignEncr, USAGE_I18N, 0, 1, N_("--sign --encrypt [filename]"), run_sign_encrypt},
    {aSignEncrSym, USAGE_I18N, 0, 1, N_("--symmetric --sign --encrypt [filename]"), run_sign_encrypt_symmetric},
    {aSignSym, USAGE_I18N, 0, 1, N_("--sign --symmetric [filename]"), run_sign_symmetric},
    {aClearsign, USAGE_I18N, 0, 1, N_("--clearsign [filename]"), run_clearsign},
    {aVerify, WHEN_MULTIFILE, 0, kAnyNumber, nullptr, run_verify_files},
    {aVerify, 0, 0, kAnyNumber, nullptr, run_verify},
    {aDecrypt, WHEN_MULTIFILE, 0, kAnyNumber, nullptr, run_decrypt_files},
    {aDecrypt, USAGE_I18N, 0, 1, N_("--decrypt [filename]"), run_decrypt},
    {aSignKey, USAGE_I18N, 1, 1, N_("--sign-key user-id"), run_sign_key},
    {aLSignKey, USAGE_I18N, 1, 1, N_("--lsign-key user-id"), run_sign_key},
    {aEditKey, USAGE_I18N, 1, kAnyNumber, N_("--edit-key user-id [commands]"), run_edit_key},
    {aDeleteKeys, 0, 0, kAnyNumber, nullptr, run_delete_keys},
    {aDeleteSecretKeys, 0, 0, kAnyNumber, nullptr, run_delete_keys},
    {aDeleteSecretAndPublicKeys, 0, 0, kAnyNumber, nullptr, run_delete_keys},
    {aCheckKeys, 0, 0, kAnyNumber, nullptr, run_list_keys},
    {aListSigs, 0, 0, kAnyNumber, nullptr, run_list_keys},
    {aListKeys, 0, 0, kAnyNumber, nullptr, run_list_keys},
    {aListSecretKeys, 0, 0, kAnyNumber, nullptr, run_list_secret_keys},
    {aKMode, USAGE_I18N, 0, 2, N_("-k[v][v][v][c] [user-id] [keyring]"), run_k_mode},
    {aKeygen, WHEN_BATCH, 0, 1, "--gen-key [parameterfile]", run_keygen},
    {aKeygen, 0, 0, 0, "--gen-key", run_keygen},
    {aFastImport, 0, 0, kAnyNumber, nullptr, run_import},
    {aImport, 0, 0, kAnyNumber, nullptr, run_import},
    {aExport, 0, 0, kAnyNumber, nullptr, run_export},
    {aSendKeys, 0, 0, kAnyNumber, nullptr, run_send_keys},
    {aRecvKeys, 0, 0, kAnyNumber, nullptr, run_recv_keys},
    {aSearchKeys, 0, 0, kAnyNumber, nullptr, run_search_keys},
    {aRefreshKeys, 0, 0, kAnyNumber, nullptr, run_refresh_keys},
    {aFetchKeys, 0, 0, kAnyNumber, nullptr, run_fetch_keys},
    {aExportSecret, 0, 0, kAnyNumber, nullptr, run_export_secret},
    {aExportSecretSub, 0, 0, kAnyNumber, nullptr, run_export_secret},
    {aGenRevoke, 0, 1, 1, "--gen-revoke user-id", run_gen_revoke},
    {aDesigRevoke, 0, 1, 1, "--desig-revoke user-id", run_desig_revoke},
    {aDeArmor, 0, 0, 1, "--dearmor [file]", run_dearmor},
    {aEnArmor, 0, 0, 1, "--enarmor [file]", run_enarmor},
    {aPrimegen, 0, 0, kAnyNumber, nullptr, run_gen_prime},
    {aGenRandom, 0, 0, kAnyNumber, nullptr, run_gen_random},
    {aPrintMD, 0, 0, kAnyNumber, nullptr, run_print_md},
    {aPrintMDs, 0, 0, kAnyNumber, nullptr, run_print_mds},
    {aListConfig, 0, 0, kAnyNumber, nullptr, run_list_config},
    {aListTrustDB, 0, 0, kAnyNumber, nullptr, run_list_trustdb},
    {aUpdateTrustDB, 0, 0, 0, "--update-trustdb", run_update_trustdb},
    {aCheckTrustDB, 0, 0, kAnyNumber, nullptr, run_check_trustdb},
    {aFixTrustDB, 0, 0, kAnyNumber, nullptr, run_fix_trustdb},
    {aExportOwnerTrust, 0, 0, 0, "--export-ownertrust", run_export_ownertrust},
    {aImportOwnerTrust, 0, 0, 1, "--import-ownertrust [file]", run_import_ownertrust},
    {aPipeMode, 0, 0, 0, "--pipemode", run_pipemode},
    {aRebuildKeydbCaches, 0, 0, 0, "--rebuild-keydb-caches", run_rebuild_caches},
    {aCardStatus, 0, 0, 0, "--card-status", run_card_status},
    {aCardEdit, 0, 0, kAnyNumber, nullptr, run_card_edit},
    {aChangePIN, 0, 0, 1, "--change-pin [no]", run_change_pin},
    {aListPackets, USAGE_I18N, 0, 1, N_("[filename]"), run_list_packets},
};
constexpr command_row default_operation = {aNull, USAGE_I18N, 0, 1, N_("[filename]"), run_default_operation};

// A row with conditions is followed by its command's row without them, and
// every row that can refuse its arguments has a usage text.
constexpr bool rows_complete() {
  for (size_t i = 0; i < DIM(commands); i++) {
    const command_row &r = commands[i];
    if (!r.handler || (r.min_args > 0 || r.max_args != kAnyNumber) != (r.usage != nullptr)) {
      return false;
    }
    if ((r.flags & WHEN_MASK) && (i + 1 == DIM(commands) || commands[i + 1].cmd != r.cmd)) {
      return false;
    }
  }
  return true;
}
static_assert(rows_complete());

// The row that serves the run's command.
const command_row &command_row_for(const ovx_run &run) {
  for (const command_row &r : commands) {
    if (r.cmd == run.cmd && (!(r.flags & WHEN_MULTIFILE) || run.multifile) &&
        (!(r.flags & WHEN_DETACHED) || run.detached_sig) && (!(r.flags & WHEN_BATCH) || opt.batch)) {
      return r;
    }
  }
  return default_operation;
}

// Ends the run with the row's usage text (status 2) when the number of
// arguments is out of its range.
void check_arguments(const command_row &row, int argc) {
  if (argc < row.min_args || (row.max_args != kAnyNumber && argc > row.max_args)) {
    wrong_args(row.flags & USAGE_I18N ? _(row.usage) : row.usage);
  }
}

// Own keys an import of the command flagged for outdated preferences: the
// key editor renews them on each key, signing with that key alone.
void update_outdated_prefs() {
  STRLIST keys = import_take_outdated_prefs();
  for (STRLIST sl = keys; sl; sl = sl->next) {
    STRLIST locusr = nullptr;
    STRLIST commands = nullptr;
    add_to_strlist(&locusr, sl->d);
    append_to_strlist(&commands, "updpref");
    append_to_strlist(&commands, "save");
    keyedit_menu(sl->d, locusr, commands, 1, 1);
    free_strlist(commands);
    free_strlist(locusr);
  }
  free_strlist(keys);
}

}  // namespace

void dispatch_command(ovx_run &run, const char *fname) {
  const command_row &row = command_row_for(run);
  check_arguments(row, run.argc);
  dispatch_call c{run, fname, run.argc, run.argv, nullptr};
  row.handler(c);
  free_strlist(c.sl);
  update_outdated_prefs();
}
