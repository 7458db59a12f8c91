// The effect of every option of the second pass on the option record and
// on the run's own state.
#include <cctype>
#include <cstring>

#include "secret/card.h"
#include "cipher.h"
#include "runtime/exec.h"
#include "exchange/export.h"
#include "iobuf.h"
#include "keydb/keydb.h"
#include "exchange/keylist.h"
#include "keygen/keygen.h"
#include "runtime/expire.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "ovx-run.h"
#include "secret/passphrase.h"
#include "exchange/import.h"
#include "exchange/keyserver.h"
#include "trust/trustdb.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// The fields that --rfc2440, --rfc4880 and --openpgp all set.
void standard_preset() {
  // The preset overwrites these fields with no regard for what came before. An option such as
  // oForceV3Sigs given ahead of the preset is lost, while one given after it wins, because options
  // take effect in the order they are read.
  opt.allow_non_selfsigned_uid = 1;
  opt.allow_freeform_uid = 1;
  opt.pgp2_workarounds = 0;
  opt.force_v3_sigs = 0;
  opt.compress_keys = 0;
  opt.compress_sigs = 0;
  opt.not_dash_escaped = 0;
  opt.def_cipher_algo = 0;
  opt.def_digest_algo = 0;
  opt.cert_digest_algo = 0;
  // The unset mark is -1 here and not 0 as in the fields above, because 0 is a real algorithm
  // number in OpenPGP: uncompressed.
  opt.compress_algo = -1;
  // Mode 3 is the iterated and salted key derivation of OpenPGP. SHA-1 and Triple-DES below are
  // the algorithms that RFC 2440 and RFC 4880 require of every implementation.
  opt.s2k_mode = 3;
  opt.s2k_digest_algo = DIGEST_ALGO_SHA1;
  opt.s2k_cipher_algo = CIPHER_ALGO_TRIPLEDES;
}

// The field owns its string: the old one is freed and a fresh copy stored, so a repeated option
// leaks nothing and the last value wins. The value must not point into the old string, which is
// gone before the copy is made.
void replace_string(char **field, const char *value) {
  xfree(*field);
  *field = xstrdup(value);
}

// A sub-option list that failed: with file and line when it came from the
// options file.
void invalid_list(const ovx_run &run, FILE *configfp, const char *what) {
  // A non-null stream is the sign that the options file is being read. Only then do configname and
  // configlineno describe where the bad list stands.
  if (configfp) {
    k27_log_error(_("%s:%d: invalid %s options\n"), run.configname, static_cast<int>(run.configlineno),
                  what);
  } else {
    k27_log_error(_("invalid %s options\n"), what);
  }
}

// A deprecated option that now sets or clears bits of both the list and
// the verify options.
void deprecated_show_option(const ovx_run &run, FILE *configfp, const char *option,
                            const char *replacement, unsigned bits, bool set) {
  // A null name tells deprecated_warning that the option did not come from the options file.
  const char *cfg = configfp ? run.configname : nullptr;
  // There are two warnings because one old option maps to a sub-option in each of two lists, and
  // the user has to set both to get the same effect.
  deprecated_warning(cfg, run.configlineno, option, "--list-options ", replacement);
  deprecated_warning(cfg, run.configlineno, option, "--verify-options ", replacement);
  if (set) {
    // One mask serves both words, so a display setting must have the same bit value among the list
    // options and the verify options. With bits 0xC, a field holding 0x1 becomes 0xD, and clearing
    // the same bits brings it back to 0x1.
    opt.list_options |= bits;
    opt.verify_options |= bits;
  } else {
    opt.list_options &= ~bits;
    opt.verify_options &= ~bits;
  }
}

void release_groups() {
  while (struct groupitem *item = opt.grouplist) {
    // The list must move on before the item is freed, since next is read from the item itself.
    opt.grouplist = item->next;
    // The item owns its list of values and its name, so both are released before the item.
    free_strlist(item->values);
    xfree(item->name);
    xfree(item);
  }
}

// Puts a name on the one list that holds all kinds of recipients and marks its kind in flags.
// Judging by the callers, bit 0 marks an encrypt-to key and bit 1 a hidden one, so a hidden
// encrypt-to key gets 3. The name is added under the utf8_strings setting of this moment, so a
// character set option affects only the names that follow it.
void add_recipient(ovx_run &run, const char *name, unsigned flags) {
  STRLIST sl = add_to_strlist2(&run.remusr, name, utf8_strings);
  sl->flags = flags;
}

}  // namespace

// Needs only the parsed argument and not the run, so it can be used before a run is set up. It is
// also the first step of apply_option, so an option handled here reaches neither the table nor the
// groups.
bool apply_early_option(const ARGPARSE_ARGS &pargs) {
  switch (pargs.r_opt) {
    case oNoPermissionWarn:
      opt.no_perm_warn = 1;
      return true;
    case oStrict:
      opt.strict = 1;
      // The logger is told separately from the option record, so the two must be changed together
      // or they disagree.
      log_set_strict(1);
      return true;
    case oNoStrict:
      opt.strict = 0;
      log_set_strict(0);
      return true;
    case oStatusFD:
      // The second argument tells the direction: 1 for descriptors that are written, as here, and
      // 0 for those that are read, such as the command and passphrase descriptors.
      set_status_fd(iobuf_translate_file_handle(pargs.r.ret_int, 1));
      return true;
    default:
      return false;
  }
}

// Options whose whole effect is to store constants: a field of the option
// record or a global of the run's modules, or a field of the run itself.
// The rows of one option stand together and are stored in order.
constexpr option_constant ovx_option_constants[] = {
    // Output and interaction.
    {oNoOptions, &opt.no_homedir_creation, nullptr, 1},
    {oArmor, &opt.armor, nullptr, 1},
    {oArmor, &opt.no_armor, nullptr, 0},
    {oNoArmor, &opt.no_armor, nullptr, 1},
    {oNoArmor, &opt.armor, nullptr, 0},
    {oQuiet, &opt.quiet, nullptr, 1},
    {oDryRun, &opt.dry_run, nullptr, 1},
    {oInteractive, &opt.interactive, nullptr, 1},
    {oBatch, &opt.batch, nullptr, 1},
    {oBatch, nullptr, &ovx_run::nogreeting, 1},
    {oNoBatch, &opt.batch, nullptr, 0},
    {oAnswerYes, &opt.answer_yes, nullptr, 1},
    {oAnswerNo, &opt.answer_no, nullptr, 1},
    {oNoGreeting, nullptr, &ovx_run::nogreeting, 1},
    {oWithKeyData, &opt.with_key_data, nullptr, 1},
    {oWithKeyData, &opt.with_colons, nullptr, ':'},
    {oWithColons, &opt.with_colons, nullptr, ':'},
    {oFastListMode, &opt.fast_list_mode, nullptr, 1},
    {oFixedListMode, &opt.fixed_list_mode, nullptr, 1},
    {oListOnly, &opt.list_only, nullptr, 1},
    {oEmitVersion, &opt.no_version, nullptr, 0},
    {oNoEmitVersion, &opt.no_version, nullptr, 1},

    // Keyrings, keys and recipients.
    {oNoDefKeyring, nullptr, &ovx_run::default_keyring, 0},
    {oNoEncryptTo, &opt.no_encrypt_to, nullptr, 1},
    {oThrowKeyids, &opt.throw_keyid, nullptr, 1},
    {oNoThrowKeyids, &opt.throw_keyid, nullptr, 0},

    // Files.
    {oNoRandomSeedFile, nullptr, &ovx_run::use_random_seed, 0},
    {oLockOnce, &opt.lock_once, nullptr, 1},
    {oLockMultiple, &opt.lock_once, nullptr, 0},
    {oPreservePermissions, &opt.preserve_permissions, nullptr, 1},
    {oMangleDosFilenames, &opt.mangle_dos_filenames, nullptr, 1},
    {oNoMangleDosFilenames, &opt.mangle_dos_filenames, nullptr, 0},
    {oEnableProgressFilter, &opt.enable_progress_filter, nullptr, 1},
    {oMultifile, nullptr, &ovx_run::multifile, 1},
    {oExitOnStatusWriteError, &opt.exit_on_status_write_error, nullptr, 1},

    // Compliance presets.
    {oOrvix, &opt.compliance, nullptr, CO_ORVIX},
    {oRFC1991, &opt.compliance, nullptr, CO_RFC1991},
    {oRFC1991, &opt.force_v4_certs, nullptr, 0},
    {oRFC1991, &opt.escape_from, nullptr, 1},
    {oPGP2, &opt.compliance, nullptr, CO_PGP2},
    {oPGP6, &opt.compliance, nullptr, CO_PGP6},
    {oPGP7, &opt.compliance, nullptr, CO_PGP7},
    {oPGP8, &opt.compliance, nullptr, CO_PGP8},
    {oRFC2440Text, &opt.rfc2440_text, nullptr, 1},
    {oNoRFC2440Text, &opt.rfc2440_text, nullptr, 0},

    // Algorithms.
    {oSimpleSKChecksum, &opt.simple_sk_checksum, nullptr, 1},
    {oBZ2DecompressLowmem, &opt.bz2_decompress_lowmem, nullptr, 1},

    // Message and signature settings.
    {oTextmodeShort, &opt.textmode, nullptr, 2},
    {oTextmode, &opt.textmode, nullptr, 1},
    {oNoTextmode, &opt.textmode, nullptr, 0},
    {oExpert, &opt.expert, nullptr, 1},
    {oNoExpert, &opt.expert, nullptr, 0},
    {oAskSigExpire, &opt.ask_sig_expire, nullptr, 1},
    {oNoAskSigExpire, &opt.ask_sig_expire, nullptr, 0},
    {oAskCertExpire, &opt.ask_cert_expire, nullptr, 1},
    {oNoAskCertExpire, &opt.ask_cert_expire, nullptr, 0},
    {oAskCertLevel, &opt.ask_cert_level, nullptr, 1},
    {oNoAskCertLevel, &opt.ask_cert_level, nullptr, 0},
    {oForceV3Sigs, &opt.force_v3_sigs, nullptr, 1},
    {oNoForceV3Sigs, &opt.force_v3_sigs, nullptr, 0},
    {oForceV4Certs, &opt.force_v4_certs, nullptr, 1},
    {oNoForceV4Certs, &opt.force_v4_certs, nullptr, 0},
    {oForceMDC, &opt.force_mdc, nullptr, 1},
    {oNoForceMDC, &opt.force_mdc, nullptr, 0},
    {oDisableMDC, &opt.disable_mdc, nullptr, 1},
    {oNoDisableMDC, &opt.disable_mdc, nullptr, 0},
    {oNotDashEscaped, &opt.not_dash_escaped, nullptr, 1},
    {oEscapeFrom, &opt.escape_from, nullptr, 1},
    {oNoEscapeFrom, &opt.escape_from, nullptr, 0},
    {oForYourEyesOnly, nullptr, &ovx_run::eyes_only, 1},
    {oNoForYourEyesOnly, nullptr, &ovx_run::eyes_only, 0},
    {oNoLiteral, &opt.no_literal, nullptr, 1},

    // Trust.
    {oAlwaysTrust, &opt.trust_model, nullptr, TM_ALWAYS},
    {oNoExpensiveTrustChecks, &opt.no_expensive_trust_checks, nullptr, 1},
    {oAutoCheckTrustDB, &opt.no_auto_check_trustdb, nullptr, 0},
    {oNoAutoCheckTrustDB, &opt.no_auto_check_trustdb, nullptr, 1},

    // Secure memory and character sets.
    {oRequireSecmem, nullptr, &ovx_run::require_secmem, 1},
    {oNoRequireSecmem, nullptr, &ovx_run::require_secmem, 0},
    {oUtf8Strings, &utf8_strings, nullptr, 1},
    {oNoUtf8Strings, &utf8_strings, nullptr, 0},

    // Checks and workarounds.
    {oSkipVerify, &opt.skip_verify, nullptr, 1},
    {oCompressKeys, &opt.compress_keys, nullptr, 1},
    {oCompressSigs, &opt.compress_sigs, nullptr, 1},
    {oNoMDCWarn, &opt.no_mdc_warn, nullptr, 1},
    {oAllowNonSelfsignedUID, &opt.allow_non_selfsigned_uid, nullptr, 1},
    {oNoAllowNonSelfsignedUID, &opt.allow_non_selfsigned_uid, nullptr, 0},
    {oAllowFreeformUID, &opt.allow_freeform_uid, nullptr, 1},
    {oNoAllowFreeformUID, &opt.allow_freeform_uid, nullptr, 0},
    {oIgnoreTimeConflict, &opt.ignore_time_conflict, nullptr, 1},
    {oIgnoreValidFrom, &opt.ignore_valid_from, nullptr, 1},
    {oIgnoreCrcError, &opt.ignore_crc_error, nullptr, 1},
    {oIgnoreMDCError, &opt.ignore_mdc_error, nullptr, 1},
    {oShowSessionKey, &opt.show_session_key, nullptr, 1},
    {oTryAllSecrets, &opt.try_all_secrets, nullptr, 1},
    {oNoSigCache, &opt.no_sig_cache, nullptr, 1},
    {oNoSigCreateCheck, &opt.no_sig_create_check, nullptr, 1},

    // Agent and smartcards.
    {oUseAgent, &opt.use_agent, nullptr, 1},
    {oNoUseAgent, &opt.use_agent, nullptr, 0},
    {oDisableCCID, &opt.disable_ccid, nullptr, 1},
};
// The size of the table is known only where its initializer is visible, so the row count is taken
// here.
const size_t kOptionConstantRows = DIM(ovx_option_constants);

namespace {

// One option of the second pass as each group below sees it.
struct option_call {
  // These are references, so a group changes the caller's run and parser state even though it
  // receives the call itself as const.
  ovx_run &run;
  ARGPARSE_ARGS &pargs;
  FILE *configfp;   // the options file being read, or null
  const char *cfg;  // its name for the deprecation warnings, or null
  // Meaningful only for options that take a string; numeric options read ret_int or ret_ulong from
  // pargs instead. Several groups store this pointer without copying it, so the text has to stay
  // valid for as long as the option record and the run are used.
  char *arg;
};

// Each group applies the options it knows and returns false for others.

bool apply_command(const option_call &c) {
  ovx_run &run = c.run;
  // Commands do not run here. They are recorded through set_cmd, which gets the address of run.cmd
  // and so can weigh the new command against one given earlier.
  switch (c.pargs.r_opt) {
    case aCheckKeys:
    case aListConfig:
    case aOVXConfList:
    case aOVXConfTest:
    case aListPackets:
    case aImport:
    case aFastImport:
    case aSendKeys:
    case aRecvKeys:
    case aSearchKeys:
    case aRefreshKeys:
    case aFetchKeys:
    case aExport:
    case aListKeys:
    case aListSigs:
    case aListSecretKeys:
    case aSym:
    case aDecrypt:
    case aEncr:
    case aSign:
    case aSignKey:
    case aLSignKey:
    case aStore:
    case aClearsign:
    case aGenRevoke:
    case aDesigRevoke:
    case aPrimegen:
    case aGenRandom:
    case aPrintMD:
    case aPrintMDs:
    case aListTrustDB:
    case aCheckTrustDB:
    case aUpdateTrustDB:
    case aFixTrustDB:
    case aExportOwnerTrust:
    case aImportOwnerTrust:
    case aDeArmor:
    case aEnArmor:
    case aExportSecret:
    case aExportSecretSub:
    case aVerify:
    case aRebuildKeydbCaches:
    case aCardStatus:
    case aCardEdit:
    case aChangePIN:
      // For these commands the code alone is recorded, and nothing else in the run changes.
      set_cmd(&run.cmd, c.pargs.r_opt);
      break;
    case aKeygen:
    case aEditKey:
    case aDeleteSecretKeys:
    case aDeleteSecretAndPublicKeys:
    case aDeleteKeys:
      set_cmd(&run.cmd, c.pargs.r_opt);
      // Commands that create, edit or delete keys also ask for the greeting. The separate field
      // nogreeting, set by oBatch and oNoGreeting in the table, is not touched here.
      run.greeting = 1;
      break;
    case aDetachedSign:
      // A detached signature is recorded as aSign plus this flag, so code that looks at run.cmd
      // alone cannot tell the two apart.
      run.detached_sig = 1;
      set_cmd(&run.cmd, aSign);
      break;
    case aEncrFiles:
      // The file variants are the plain command plus the multifile flag. This gives the same state
      // as oMultifile together with aEncr, and the same holds for decrypting and verifying below.
      run.multifile = 1;
      set_cmd(&run.cmd, aEncr);
      break;
    case aDecryptFiles:
      run.multifile = 1;
      set_cmd(&run.cmd, aDecrypt);
      break;
    case aVerifyFiles:
      run.multifile = 1;
      set_cmd(&run.cmd, aVerify);
      break;
    case aListOwnerTrust:
      // The old command still works: after the warning it is recorded as aExportOwnerTrust, so
      // later code has no separate case for it.
      deprecated_warning(c.cfg, run.configlineno, "--list-ownertrust", "--export-ownertrust", "");
      set_cmd(&run.cmd, aExportOwnerTrust);
      break;
    case aPipeMode:
      deprecated_command("--pipemode");
      set_cmd(&run.cmd, aPipeMode);
      break;
    case oKOption:
      set_cmd(&run.cmd, aKMode);
      break;
    case oFingerprint:
      // This counts, so giving the option twice yields 2, and oWithFingerprint adds to the same
      // counter. The run field notes that the option may have been meant as a command; run.cmd
      // stays untouched, which leaves the decision until all options are read.
      opt.fingerprint++;
      run.fpr_maybe_cmd = 1;
      break;
    default:
      return false;
  }
  return true;
}

// Handles verbosity, output and comment options, along with those that need no action in this
// pass.
bool apply_output_option(const option_call &c) {
  char *arg = c.arg;
  switch (c.pargs.r_opt) {
    // Options of the first pass: their work is done.
    case oOptions:
    case oHomedir:
    case oDebugCCIDDriver:
    case oRunAsShmCP:
    // Accepted and without effect.
    case oAllowSecretKeyImport:
    case oNoop:
      // These still have to be accepted here. Falling through all groups would make apply_option
      // set pargs.err and have them reported as errors.
      break;
    case oOutput:
      // The pointer is borrowed, not copied, and the field must not be freed.
      opt.outfile = arg;
      break;
    case oMaxOutput:
      opt.max_output = static_cast<std::int64_t>(c.pargs.r.ret_ulong);
      break;
    case oNoTTY:
      tty_no_terminal(1);
      break;
    case oVerbose:
      opt.verbose++;
      // The library part keeps its own verbosity counter, which has to move in step with the one
      // in the option record.
      k27_opt_verbose++;
      opt.list_options |= LIST_SHOW_UNUSABLE_UIDS | LIST_SHOW_UNUSABLE_SUBKEYS;
      break;
    case oNoVerbose:
      // Both counters go to 0 however often oVerbose came before, so two oVerbose, one oNoVerbose
      // and one more oVerbose end at 1.
      opt.verbose = 0;
      k27_opt_verbose = 0;
      opt.list_sigs = 0;
      break;
    case oWithFingerprint:
      opt.with_fingerprint = 1;
      opt.fingerprint++;
      break;
    case oComment:
      // An empty comment is ignored; it does not clear the list. That is what oNoComments is for.
      if (*arg) {
        append_to_strlist(&opt.comments, arg);
      }
      break;
    case oDefaultComment:
      // The warning is the only difference between the two options; both then drop the comments
      // collected so far.
      deprecated_warning(c.cfg, c.run.configlineno, "--default-comment", "--no-comments", "");
      [[fallthrough]];
    case oNoComments:
      free_strlist(opt.comments);
      // The head must be reset, as a later oComment appends to this list and would otherwise walk
      // freed items.
      opt.comments = nullptr;
      break;
    default:
      return false;
  }
  return true;
}

// Collects keyrings, recipients, signers and groups. Lists that belong to this run go into the
// run, and settings used across the program go into the option record.
bool apply_key_option(const option_call &c) {
  ovx_run &run = c.run;
  char *arg = c.arg;
  switch (c.pargs.r_opt) {
    case oKeyring:
      append_to_strlist(&run.nrings, arg);
      break;
    case oPrimaryKeyring:
      // append_to_strlist returns the item it has just added, so the mark lands on this keyring
      // alone and not on others in the list.
      append_to_strlist(&run.nrings, arg)->flags = 2;
      break;
    case oSecretKeyring:
      append_to_strlist(&run.sec_nrings, arg);
      break;
    case oShowKeyring:
      deprecated_warning(c.cfg, run.configlineno, "--show-keyring", "--list-options ", "show-keyring");
      opt.list_options |= LIST_SHOW_KEYRING;
      break;
    case oDefaultKey:
      opt.def_secret_key = arg;
      break;
    case oDefRecipient:
      // An empty value keeps the recipient that was set before, which is why the old string is
      // freed only inside this branch.
      if (*arg) {
        xfree(opt.def_recipient);
        // The field owns the string from make_username, unlike opt.def_secret_key above, which
        // only points at the argument. This is why the default recipient is freed before it is
        // replaced.
        opt.def_recipient = make_username(arg);
      }
      break;
    case oDefRecipientSelf:
      // A fixed recipient and the user's own key exclude each other here, so the name is dropped
      // and the field nulled, which keeps a later option from freeing it twice.
      xfree(opt.def_recipient);
      opt.def_recipient = nullptr;
      opt.def_recipient_self = 1;
      break;
    case oNoDefRecipient:
      xfree(opt.def_recipient);
      opt.def_recipient = nullptr;
      opt.def_recipient_self = 0;
      break;
    case oRecipient:
      add_recipient(run, arg, 0);
      // Only recipients named for this message count as explicit. The encrypt-to options below add
      // to the same list but leave this flag alone, so the run can tell whether the user named
      // anyone.
      run.any_explicit_recipient = 1;
      break;
    case oHiddenRecipient:
      add_recipient(run, arg, 2);
      run.any_explicit_recipient = 1;
      break;
    case oEncryptTo:
      add_recipient(run, arg, 1);
      break;
    case oHiddenEncryptTo:
      add_recipient(run, arg, 3);
      break;
    case oLocalUser:
      // As with recipients, the name is taken under the current utf8_strings setting, so the
      // position of the character set options matters.
      add_to_strlist2(&run.locusr, arg, utf8_strings);
      break;
    case oGroup:
      add_group(arg);
      break;
    case oUnGroup:
      rm_group(arg);
      break;
    case oNoGroups:
      release_groups();
      break;
    case oTrustedKey:
      register_trusted_key(arg);
      break;
    case oTrustDBName:
      // Only the name is remembered here; nothing is opened while options are still being read.
      run.trustdb_name = arg;
      break;
    default:
      return false;
  }
  return true;
}

// Handles debugging, descriptors, files and locking. Most channels come in two forms, one that
// takes an open descriptor and one that opens a named file, and both end in the same setter or
// field, so the later option wins.
bool apply_file_option(const option_call &c) {
  const ARGPARSE_ARGS &pargs = c.pargs;
  char *arg = c.arg;
  switch (pargs.r_opt) {
    case oDebug:
      // The masks add up over repeated options: 1 followed by 4 gives 5. No value given here can
      // clear a bit.
      opt.debug |= static_cast<unsigned>(pargs.r.ret_ulong);
      break;
    case oDebugAll:
      opt.debug = ~0u;
      break;
    case oStatusFile:
      // The descriptor form, oStatusFD, is not in this switch because apply_early_option has
      // already taken it.
      set_status_fd(open_info_file(arg, 1));
      break;
    case oAttributeFD:
      set_attrib_fd(iobuf_translate_file_handle(pargs.r.ret_int, 1));
      break;
    case oAttributeFile:
      set_attrib_fd(open_info_file(arg, 1));
      break;
    case oLoggerFD:
      // With a null name the logger writes to the descriptor passed as the second argument.
      log_set_logfile(nullptr, iobuf_translate_file_handle(pargs.r.ret_int, 1));
      break;
    case oLoggerFile:
      log_set_logfile(nullptr, open_info_file(arg, 1));
      break;
    case oCommandFD:
      opt.command_fd = iobuf_translate_file_handle(pargs.r.ret_int, 0);
      break;
    case oCommandFile:
      opt.command_fd = open_info_file(arg, 0);
      break;
    case oPasswd:
      set_passphrase_from_string(arg);
      break;
    case oPasswdFD:
      c.run.pwfd = iobuf_translate_file_handle(pargs.r.ret_int, 0);
      // With a passphrase descriptor the agent is turned off, so that the passphrase is read from
      // there. A later oUseAgent turns it on again, since its table row writes the same field.
      opt.use_agent = 0;
      break;
    case oPasswdFile:
      c.run.pwfd = open_info_file(arg, 0);
      break;
    case oPasswdRepeat:
      opt.passwd_repeat = pargs.r.ret_int;
      break;
    case oTempDir:
      opt.temp_dir = arg;
      break;
    case oExecPath:
      // A nonzero result means the path could not be set. The flag is raised only on success, so
      // it can be relied on to mean that the path is in force.
      if (set_exec_path(arg)) {
        k27_log_error(_("unable to set exec-path to %s\n"), arg);
      } else {
        opt.exec_path_set = 1;
      }
      break;
    case oEnableSpecialFilenames:
      iobuf_enable_special_filenames(1);
      break;
    case oLockNever:
      // Lock files and the random number module have separate locking, so both must be switched
      // off for the option to hold everywhere.
      disable_dotlock();
      random_disable_locking();
      break;
    default:
      return false;
  }
  return true;
}

// Handles the compliance presets that need more than a few constants, and the switches in
// opt.flags. The simpler presets, such as oRFC1991 and oPGP2, are rows of the table.
bool apply_compliance_option(const option_call &c) {
  switch (c.pargs.r_opt) {
    case oRFC2440:
      opt.compliance = CO_RFC2440;
      // The two presets differ only in the fields set outside standard_preset. This one turns DSA2
      // and From escaping off and leaves require_cross_cert as it was, while the RFC 4880 preset
      // turns all three on.
      opt.flags.dsa2 = 0;
      opt.rfc2440_text = 1;
      opt.escape_from = 0;
      standard_preset();
      break;
    case oRFC4880:
    case oOpenPGP:
      opt.compliance = CO_RFC4880;
      opt.flags.dsa2 = 1;
      opt.flags.require_cross_cert = 1;
      opt.rfc2440_text = 0;
      opt.escape_from = 1;
      standard_preset();
      break;
    // The bits of opt.flags.
    case oUseEmbeddedFilename:
      opt.flags.use_embedded_filename = 1;
      break;
    case oNoUseEmbeddedFilename:
      opt.flags.use_embedded_filename = 0;
      break;
    case oRequireCrossCert:
      opt.flags.require_cross_cert = 1;
      break;
    case oNoRequireCrossCert:
      opt.flags.require_cross_cert = 0;
      break;
    case oEnableDSA2:
      opt.flags.dsa2 = 1;
      break;
    case oDisableDSA2:
      opt.flags.dsa2 = 0;
      break;
    case oAllowMultisigVerification:
    case oAllowMultipleMessages:
      // Two option names share this effect, but the negative form exists under one name only.
      opt.flags.allow_multiple_messages = 1;
      break;
    case oNoAllowMultipleMessages:
      opt.flags.allow_multiple_messages = 0;
      break;
    default:
      return false;
  }
  return true;
}

// Algorithms; the names are resolved after parsing.
bool apply_algorithm_option(const option_call &c) {
  ovx_run &run = c.run;
  const ARGPARSE_ARGS &pargs = c.pargs;
  char *arg = c.arg;
  switch (pargs.r_opt) {
    case oCipherAlgo:
      // The name is kept as text and checked later, so an unknown algorithm is not reported at
      // this point. The run owns these copies, while the preference lists further down are
      // borrowed pointers.
      replace_string(&run.def_cipher_string, arg);
      break;
    case oDigestAlgo:
      replace_string(&run.def_digest_string, arg);
      break;
    case oCertDigestAlgo:
      replace_string(&run.cert_digest_string, arg);
      break;
    case oCompressAlgo: {
      // A bare number N stands for the name "Z" followed by N.
      bool digits = true;
      // One character that is not a digit makes the whole value a name: "2" becomes "Z2", while
      // "zlib" and "2x" are copied unchanged. The loop does not run for an empty value, which
      // therefore counts as a number and gives "Z".
      for (const char *p = arg; *p; p++) {
        // The cast is needed because isdigit is undefined for negative values, which a plain char
        // can have for bytes above 127.
        if (!std::isdigit(static_cast<unsigned char>(*p))) {
          digits = false;
          break;
        }
      }
      // Both branches below return a new string, so the field can be freed without regard to which
      // one is taken.
      xfree(run.compress_algo_string);
      run.compress_algo_string = digits ? xstrconcat("Z", arg, nullptr) : xstrdup(arg);
      break;
    }
    case oS2KDigest:
      replace_string(&run.s2k_digest_string, arg);
      break;
    case oS2KCipher:
      replace_string(&run.s2k_cipher_string, arg);
      break;
    case oS2KMode:
      opt.s2k_mode = pargs.r.ret_int;
      break;
    case oS2KCount:
      // OpenPGP stores the iteration count as one coded byte, in which 0x60 stands for 65536. The
      // number is encoded here, so opt.s2k_count holds the coded form and not the count the user
      // typed.
      opt.s2k_count = encode_s2k_iterations(pargs.r.ret_int);
      break;
    case oCompress:
      // Sets the level for both compressors at once. The two options below change one each, so
      // they must come after this one to have an effect.
      opt.compress_level = opt.bz2_compress_level = pargs.r.ret_int;
      break;
    case oCompressLevel:
      opt.compress_level = pargs.r.ret_int;
      break;
    case oBZ2CompressLevel:
      opt.bz2_compress_level = pargs.r.ret_int;
      break;
    case oDisableCipherAlgo:
      // This acts at once on the cipher module and not on the option record, so a later preset or
      // algorithm option does not undo it.
      disable_cipher_algo(string_to_cipher_algo(arg));
      break;
    case oDisablePubkeyAlgo:
      disable_pubkey_algo(string_to_pubkey_algo(arg));
      break;
    case oLoadExtension:
      // A nonzero result means the permissions of the file are not acceptable. The extension is
      // then skipped with a message, and option reading goes on.
      if (check_permissions(arg, 2)) {
        k27_log_info(_("cipher extension `%s' not loaded due to unsafe permissions\n"), arg);
      } else {
        register_cipher_extension(run.argv0, arg);
      }
      break;
    case oQuickRandom:
      quick_random_gen(1);
      break;
    case oDefaultPreferenceList:
      opt.def_preference_list = arg;
      break;
    case oPersonalCipherPreferences:
      run.pers_cipher_list = arg;
      break;
    case oPersonalDigestPreferences:
      run.pers_digest_list = arg;
      break;
    case oPersonalCompressPreferences:
      run.pers_compress_list = arg;
      break;
    default:
      return false;
  }
  return true;
}

// Handles settings that go into signatures and messages: expiration, certification levels,
// notations and policy URLs.
bool apply_message_option(const option_call &c) {
  const ARGPARSE_ARGS &pargs = c.pargs;
  char *arg = c.arg;
  switch (pargs.r_opt) {
    case oDefSigExpire:
    case oDefCertExpire:
      // An empty value leaves the default; an invalid one is an error and
      // leaves the field as it was.
      if (*arg) {
        // The value is parsed only to check it, with the largest u32 as the error mark. The text
        // is stored and not the result, so a relative period is not tied to the time at which the
        // options were read.
        if (parse_expire_string(make_timestamp(), arg) == static_cast<u32>(-1)) {
          k27_log_error(_("`%s' is not a valid signature expiration\n"), arg);
        } else if (pargs.r_opt == oDefSigExpire) {
          opt.def_sig_expire = arg;
        } else {
          opt.def_cert_expire = arg;
        }
      }
      break;
    case oDefCertLevel:
      opt.def_cert_level = pargs.r.ret_int;
      break;
    case oMinCertLevel:
      opt.min_cert_level = pargs.r.ret_int;
      break;
    case oSetFilename:
      opt.set_filename = make_username(arg);
      break;
    case oSetFilesize:
      opt.set_filesize = pargs.r.ret_ulong;
      break;
    case oSetNotation:
      // The second argument selects the kind of signature: 0 for data signatures and 1 for
      // certifications, as the separate options below show. This option is shorthand for both, so
      // the notation is added twice.
      add_notation_data(arg, 0);
      add_notation_data(arg, 1);
      break;
    case oSigNotation:
      add_notation_data(arg, 0);
      break;
    case oCertNotation:
      add_notation_data(arg, 1);
      break;
    case oSetPolicyURL:
      // The same pairing as for notations: once for data signatures and once for certifications.
      add_policy_url(arg, 0);
      add_policy_url(arg, 1);
      break;
    case oSigPolicyURL:
      add_policy_url(arg, 0);
      break;
    case oCertPolicyURL:
      add_policy_url(arg, 1);
      break;
    case oSigKeyserverURL:
      add_keyserver_url(arg, 0);
      break;
    case oPhotoViewer:
      opt.photo_viewer = arg;
      break;
    case oOverrideSessionKey:
      opt.override_session_key = arg;
      break;
    default:
      return false;
  }
  return true;
}

// The deprecated --show-* options and the sub-option lists.
bool apply_list_option(const option_call &c) {
  const ovx_run &run = c.run;
  FILE *configfp = c.configfp;
  char *arg = c.arg;
  switch (c.pargs.r_opt) {
    case oShowPhotos:
      // The masks in these six calls are literals, so they must stay equal to the matching bits of
      // both the list and the verify options. Each show option and its negative form have to use
      // the same mask.
      deprecated_show_option(run, configfp, "--show-photos", "show-photos", 1, true);
      break;
    case oNoShowPhotos:
      deprecated_show_option(run, configfp, "--no-show-photos", "no-show-photos", 1, false);
      break;
    case oShowPolicyURL:
      deprecated_show_option(run, configfp, "--show-policy-url", "show-policy-urls", 2, true);
      break;
    case oNoShowPolicyURL:
      deprecated_show_option(run, configfp, "--no-show-policy-url", "no-show-policy-urls", 2, false);
      break;
    case oShowNotation:
      deprecated_show_option(run, configfp, "--show-notation", "show-notations", 0xC, true);
      break;
    case oNoShowNotation:
      deprecated_show_option(run, configfp, "--no-show-notation", "no-show-notations", 0xC, false);
      break;
    case oListOptions:
      // All the sub-option parsers here return zero on failure. The error is logged and the option
      // still counts as handled, so reading goes on with the next one.
      if (!parse_list_options(arg)) {
        invalid_list(run, configfp, "list");
      }
      break;
    case oVerifyOptions: {
      // parse_options gets a local, writable copy, so the shared table keeps its contents for the
      // next use. The copy is sized by DIM and therefore follows the table when entries are added.
      struct parse_options vopts[DIM(ovx_verify_options)];
      std::memcpy(vopts, ovx_verify_options, sizeof vopts);
      if (!parse_options(arg, &opt.verify_options, vopts, 1)) {
        invalid_list(run, configfp, "verify");
      }
      break;
    }
    case oImportOptions:
      // The parser works on the existing bits of the field, so repeated options build on each
      // other and on bits set elsewhere, such as by oMergeOnly.
      if (!parse_import_options(arg, &opt.import_options, 1)) {
        invalid_list(run, configfp, "import");
      }
      break;
    case oExportOptions:
      if (!parse_export_options(arg, &opt.export_options, 1)) {
        invalid_list(run, configfp, "export");
      }
      break;
    case oKeyServerOptions:
      if (!parse_keyserver_options(arg)) {
        invalid_list(run, configfp, "keyserver");
      }
      break;
    default:
      return false;
  }
  return true;
}

// Keyservers and key location.
bool apply_keyserver_option(const option_call &c) {
  const ovx_run &run = c.run;
  const char *cfg = c.cfg;
  char *arg = c.arg;
  switch (c.pargs.r_opt) {
    case oKeyServer: {
      struct keyserver_spec *ks = parse_keyserver_uri(arg, 0, cfg, run.configlineno);
      if (!ks) {
        k27_log_error(_("could not parse keyserver URL\n"));
      } else {
        // Each new server goes to the front, so the one given last is the first in the list. The
        // list takes ownership of the parsed record.
        ks->next = opt.keyserver;
        opt.keyserver = ks;
      }
      break;
    }
    case oDefaultKeyserverURL: {
      // Parsed only as a check of the URL: the record is freed at once, and the option keeps the
      // text.
      struct keyserver_spec *ks = parse_keyserver_uri(arg, 1, cfg, run.configlineno);
      if (!ks) {
        k27_log_error(_("could not parse keyserver URL\n"));
      } else {
        free_keyserver_spec(ks);
      }
      opt.def_keyserver_url = arg;
      break;
    }
    case oHonorHttpProxy:
      // The old option is translated into the entry that the keyserver options would have added.
      add_to_strlist(&opt.keyserver_options.other, "http-proxy");
      deprecated_warning(cfg, run.configlineno, "--honor-http-proxy", "--keyserver-options ",
                         "http-proxy");
      break;
    case oAutoKeyRetrieve:
      opt.keyserver_options.options |= KEYSERVER_AUTO_KEY_RETRIEVE;
      deprecated_warning(cfg, run.configlineno, "--auto-key-retrieve", "--keyserver-options ",
                         "auto-key-retrieve");
      break;
    case oNoAutoKeyRetrieve:
      // The cast makes the complement an unsigned value, matching the option word, so only this
      // one bit is cleared.
      opt.keyserver_options.options &= ~static_cast<unsigned>(KEYSERVER_AUTO_KEY_RETRIEVE);
      deprecated_warning(cfg, run.configlineno, "--no-auto-key-retrieve", "--keyserver-options ",
                         "no-auto-key-retrieve");
      break;
    case oMergeOnly:
      deprecated_warning(cfg, run.configlineno, "--merge-only", "--import-options ", "merge-only");
      opt.import_options |= IMPORT_MERGE_ONLY;
      break;
    case oAutoKeyLocate:
      // Zero means the list was not understood. The message names file and line only when the
      // options file is being read, as invalid_list does, but with wording of its own.
      if (!parse_auto_key_locate(arg)) {
        if (c.configfp) {
          k27_log_error(_("%s:%d: invalid auto-key-locate list\n"), run.configname,
                        static_cast<int>(run.configlineno));
        } else {
          k27_log_error(_("invalid auto-key-locate list\n"));
        }
      }
      break;
    case oNoAutoKeyLocate:
      release_akl();
      break;
    default:
      return false;
  }
  return true;
}

// Trust, secure memory, character sets and terminal data.
bool apply_trust_option(const option_call &c) {
  const ARGPARSE_ARGS &pargs = c.pargs;
  char *arg = c.arg;
  switch (pargs.r_opt) {
    case oCompletesNeeded:
      // The trust limits are stored as given; no range is checked at this point.
      opt.completes_needed = pargs.r.ret_int;
      break;
    case oMarginalsNeeded:
      opt.marginals_needed = pargs.r.ret_int;
      break;
    case oMaxCertDepth:
      opt.max_cert_depth = pargs.r.ret_int;
      break;
    case oTrustModel:
      parse_trust_model(arg);
      break;
    case oForceOwnertrust:
      k27_log_info(_("NOTE: %s is not for normal use!\n"), "--force-ownertrust");
      opt.force_ownertrust = string_to_trust_value(arg);
      // The value -1 reports an unknown trust name. It must not stay in the field, so it is
      // replaced by 0 after the message.
      if (opt.force_ownertrust == -1) {
        k27_log_error(_("invalid ownertrust `%s'\n"), arg);
        opt.force_ownertrust = 0;
      }
      break;
    case oNoSecmemWarn:
      // The current flags are read and written back with one bit added, because setting the bit
      // alone would drop the others.
      secmem_set_flags(secmem_get_flags() | SECMEM_NO_WARNING);
      break;
    case oDisplayCharset:
      // A nonzero result means the name is not known. That is reported, and option reading goes
      // on.
      if (set_native_charset(arg)) {
        k27_log_error(_("`%s' is not a valid character set\n"), arg);
      }
      break;
    case oKeyidFormat:
      // The names are compared without regard to case, and by an ASCII comparison, so the user's
      // locale cannot change the result. An unknown name leaves the format as it was.
      if (!ascii_strcasecmp(arg, "short")) {
        opt.keyid_format = KF_SHORT;
      } else if (!ascii_strcasecmp(arg, "long")) {
        opt.keyid_format = KF_LONG;
      } else if (!ascii_strcasecmp(arg, "0xshort")) {
        opt.keyid_format = KF_0xSHORT;
      } else if (!ascii_strcasecmp(arg, "0xlong")) {
        opt.keyid_format = KF_0xLONG;
      } else {
        k27_log_error(_("unknown keyid-format `%s'\n"), arg);
      }
      break;
    case oOvxAgentInfo:
      // This and the terminal fields below point at the argument text and own nothing.
      opt.ovx_agent_info = arg;
      break;
    case oDisplay:
      opt.display = arg;
      break;
    case oTTYname:
      opt.ttyname = arg;
      break;
    case oTTYtype:
      opt.ttytype = arg;
      break;
    case oLCctype:
      opt.lc_ctype = arg;
      break;
    case oLCmessages:
      opt.lc_messages = arg;
      break;
    case oLimitCardInsertTries:
      opt.limit_card_insert_tries = pargs.r.ret_int;
      break;
    case oReaderPort:
      // The port goes to the card module through its own setter, whereas the driver names below
      // are kept in the option record.
      card_set_reader_port(arg);
      break;
    case oCTAPIDriver:
      opt.ctapi_driver = arg;
      break;
    case oPCSCDriver:
      opt.pcsc_driver = arg;
      break;
    default:
      return false;
  }
  return true;
}

// Tried in turn for an option the table does not hold.
constexpr bool (*kOptionGroups[])(const option_call &) = {
    apply_command,           apply_output_option,    apply_key_option,     apply_file_option,
    apply_compliance_option, apply_algorithm_option, apply_message_option, apply_list_option,
    apply_keyserver_option,  apply_trust_option,
};

// The rows of every option stand together.
constexpr bool option_rows_together() {
  for (size_t i = 0; i < DIM(ovx_option_constants); i++) {
    // Starting at i + 2 is enough, since the row right after i cannot be parted from it. For rows
    // A, B, A the check at i = 0 and j = 2 finds A again with B before it and fails. For A, A, A
    // the row before the match is also A, so it passes.
    for (size_t j = i + 2; j < DIM(ovx_option_constants); j++) {
      if (ovx_option_constants[j].option == ovx_option_constants[i].option &&
          ovx_option_constants[j - 1].option != ovx_option_constants[i].option) {
        return false;
      }
    }
  }
  return true;
}
// A misplaced row stops the build. Without this, apply_constants would silently skip the rows of
// an option that follow the gap.
static_assert(option_rows_together());

// Stores the constants of an option that has rows; false for any other.
bool apply_constants(ovx_run &run, int option) {
  // Remembers that the option's block of rows has begun, which both ends the scan early and gives
  // the result.
  bool found = false;
  for (const option_constant &r : ovx_option_constants) {
    if (r.option == option) {
      found = true;
      // Each row names exactly one target: a member of the run, or the address of a global int.
      // The member pointer is tested first, so a row with it set never uses field.
      if (r.run_field) {
        run.*r.run_field = r.value;
      } else {
        *r.field = r.value;
      }
    } else if (found) {
      // The first row of another option after a match ends the scan. This is correct only because
      // the rows of one option are adjacent, as asserted above.
      break;
    }
  }
  return found;
}

}  // namespace

// Tries the early options, then the table, then the groups, and stops at the first that knows the
// option. An option with table rows never gets to a group, so if it needs more than constants, all
// its effects must move into a group.
void apply_option(ovx_run &run, ARGPARSE_ARGS &pargs, FILE *configfp) {
  if (apply_early_option(pargs) || apply_constants(run, pargs.r_opt)) {
    return;
  }
  // The file name is passed on only while the options file is being read, so warnings about
  // command line options carry no file position. The string is taken from pargs before the
  // option's type is known, and groups for numeric options do not use it.
  const option_call c{run, pargs, configfp, configfp ? run.configname : nullptr, pargs.r.ret_str};
  // The order of the groups matters only if two of them know the same option, in which case the
  // later one would never see it.
  for (auto apply : kOptionGroups) {
    if (apply(c)) {
      return;
    }
  }
  // The parser's own error codes: reported on its next call, which goes on
  // in an options file and ends the run on the command line.
  pargs.err = configfp ? 1 : 2;
}
