// What start-up does between reading the options and running the command:
// notes and checks, the compliance fix-ups, algorithm names, ranges and
// preferences, the key resources and the trust database.
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "cipher.h"
#include "keydb/keydb.h"
#include "keygen/keygen.h"
#include "message/keylists.h"
#include "message/pkclist-ownertrust.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "ovx-run.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// Only in --pgp2 mode: a request PGP 2 cannot read falls back to the
// native mode, a usable one gets the PGP 2 settings.
void pgp2_check(ovx_run &run) {
  bool unusable = false;
  // These tests form one chain, so at most one reason is reported, and the cipher check is reached
  // only for encryption with file arguments.
  if (run.cmd == aSign && !run.detached_sig) {
    k27_log_info(_("you can only make detached or clear signatures while in --pgp2 mode\n"));
    unusable = true;
  } else if (run.cmd == aSignEncr || run.cmd == aSignSym) {
    k27_log_info(_("you can't sign and encrypt at the same time while in --pgp2 mode\n"));
    unusable = true;
  } else if (run.argc == 0 && (run.cmd == aSign || run.cmd == aEncr || run.cmd == aSym)) {
    k27_log_info(_("you must use files (and not a pipe) when working with --pgp2 enabled.\n"));
    unusable = true;
  } else if (run.cmd == aEncr || run.cmd == aSym) {
    // Nonzero means that the cipher is unavailable.
    if (check_cipher_algo(CIPHER_ALGO_IDEA)) {
      k27_log_info(_("encrypting a message in --pgp2 mode requires the IDEA cipher\n"));
      idea_cipher_warn(1);
      unusable = true;
    } else if (run.cmd == aSym) {
      // Replaces a cipher the user chose. Only the name is set here; resolve_algorithms turns it
      // into a number later, so this has to run first.
      xfree(run.def_cipher_string);
      run.def_cipher_string = xstrdup("idea");
    }
    // PGP 2 cannot read the output of the text filter.
    if (!unusable) {
      opt.textmode = 0;
    }
  }
  // Returning here leaves the settings below untouched, so a run that falls back does not carry
  // half of the PGP 2 behaviour.
  if (unusable) {
    compliance_failure();
    return;
  }
  opt.force_v4_certs = 0;
  opt.escape_from = 1;
  opt.force_v3_sigs = 1;
  opt.pgp2_workarounds = 1;
  opt.ask_sig_expire = 0;
  opt.ask_cert_expire = 0;
  // The digests are set as names, not numbers, because resolve_algorithms runs afterwards and
  // would overwrite a number with whatever name was still pending.
  xfree(run.def_digest_string);
  run.def_digest_string = xstrdup("md5");
  xfree(run.s2k_digest_string);
  run.s2k_digest_string = xstrdup("md5");
  // Stored as a number, so a compression name still pending in run replaces it in
  // resolve_algorithms.
  opt.compress_algo = COMPRESS_ALGO_ZIP;
}

// Turns the chosen compliance mode into single option settings. It must run before
// resolve_algorithms, since the PGP 2 branch changes algorithm names. Modes without a case keep
// the options as they are.
void compliance_fixups(ovx_run &run) {
  switch (opt.compliance) {
    case CO_PGP2:
      pgp2_check(run);
      break;
    case CO_PGP6:
      // The only difference from the PGP 7 case, which leaves this option alone.
      opt.disable_mdc = 1;
      opt.escape_from = 1;
      opt.force_v3_sigs = 1;
      opt.ask_sig_expire = 0;
      break;
    case CO_PGP7:
      opt.escape_from = 1;
      opt.force_v3_sigs = 1;
      opt.ask_sig_expire = 0;
      break;
    case CO_PGP8:
      opt.escape_from = 1;
      break;
    default:
      break;
  }
}

// Resolves a cipher or digest name given by an option; an unknown or
// unavailable one is an error.
void resolve_cipher(char *&name, int *field, const char *error_text) {
  // Without a name the field keeps its present value.
  if (!name) {
    return;
  }
  *field = string_to_cipher_algo(name);
  // Zero means the name was not recognized. For the two spellings of IDEA a specific hint is
  // printed in addition to the general error.
  if (!*field && (!ascii_strcasecmp(name, "idea") || !ascii_strcasecmp(name, "s1"))) {
    idea_cipher_warn(1);
  }
  // name is a reference to the member of run, so clearing it here leaves no dangling pointer in
  // the run state.
  xfree(name);
  name = nullptr;
  // An unknown name and a known but unusable cipher meet in this one check. The error is only
  // logged; check_and_adjust_options ends the run later, once the other options have been checked
  // too.
  if (check_cipher_algo(*field)) {
    k27_log_error("%s", error_text);
  }
}

// Follows the same steps as resolve_cipher, without the IDEA hint: translate, free and clear the
// name, then check the number.
void resolve_digest(char *&name, int *field, const char *error_text) {
  if (!name) {
    return;
  }
  *field = string_to_digest_algo(name);
  xfree(name);
  name = nullptr;
  if (check_digest_algo(*field)) {
    k27_log_error("%s", error_text);
  }
}

void resolve_algorithms(ovx_run &run) {
  resolve_cipher(run.def_cipher_string, &opt.def_cipher_algo, _("selected cipher algorithm is invalid\n"));
  resolve_digest(run.def_digest_string, &opt.def_digest_algo, _("selected digest algorithm is invalid\n"));
  // When no name was given, opt.compress_algo stays as it is, including the -1 that
  // check_compliance_algorithms reads as not set.
  if (run.compress_algo_string) {
    opt.compress_algo = string_to_compress_algo(run.compress_algo_string);
    xfree(run.compress_algo_string);
    run.compress_algo_string = nullptr;
    if (check_compress_algo(opt.compress_algo)) {
      k27_log_error(_("selected compression algorithm is invalid\n"));
    }
  }
  resolve_digest(run.cert_digest_string, &opt.cert_digest_algo,
                 _("selected certification digest algorithm is invalid\n"));
  resolve_cipher(run.s2k_cipher_string, &opt.s2k_cipher_algo, _("selected cipher algorithm is invalid\n"));
  resolve_digest(run.s2k_digest_string, &opt.s2k_digest_algo, _("selected digest algorithm is invalid\n"));
}

// Logs every value out of range instead of stopping at the first, so that the user sees all
// complaints in one run. The caller turns the error count into an exit.
void check_ranges() {
  if (opt.completes_needed < 1) {
    k27_log_error(_("completes-needed must be greater than 0\n"));
  }
  // With a value of 1 a single marginal signer would be enough to make a key valid.
  if (opt.marginals_needed < 2) {
    k27_log_error(_("marginals-needed must be greater than 1\n"));
  }
  if (opt.max_cert_depth < 1 || opt.max_cert_depth > 255) {
    k27_log_error(_("max-cert-depth must be in the range from 1 to 255\n"));
  }
  if (opt.def_cert_level < 0 || opt.def_cert_level > 3) {
    k27_log_error(_("invalid default-cert-level; must be 0, 1, 2, or 3\n"));
  }
  // Unlike the default level above, 0 is refused here.
  if (opt.min_cert_level < 1 || opt.min_cert_level > 3) {
    k27_log_error(_("invalid min-cert-level; must be 1, 2, or 3\n"));
  }
  switch (opt.s2k_mode) {
    case 0:
      // Logged as information, not as an error, so mode 0 is discouraged but does not end the run.
      k27_log_info(_("NOTE: simple S2K mode (0) is strongly discouraged\n"));
      break;
    case 1:
    case 3:
      break;
    default:
      k27_log_error(_("invalid S2K mode; must be 0, 1 or 3\n"));
      break;
  }
}

void set_preferences(ovx_run &run) {
  // keygen_set_std_prefs returns nonzero for a list it rejects. The default list is passed with
  // type 0, the personal lists below with the type of algorithm they hold.
  if (opt.def_preference_list && keygen_set_std_prefs(opt.def_preference_list, 0)) {
    k27_log_error(_("invalid default preferences\n"));
  }
  // SHA-256 leads the personal digest list unless the user gave one; SHA-1
  // follows for recipients that accept nothing newer.
  if (!run.pers_digest_list) {
    run.pers_digest_list = "h8 h2";
  }
  if (run.pers_cipher_list && keygen_set_std_prefs(run.pers_cipher_list, PREFTYPE_SYM)) {
    k27_log_error(_("invalid personal cipher preferences\n"));
  }
  if (run.pers_digest_list && keygen_set_std_prefs(run.pers_digest_list, PREFTYPE_HASH)) {
    k27_log_error(_("invalid personal digest preferences\n"));
  }
  if (run.pers_compress_list && keygen_set_std_prefs(run.pers_compress_list, PREFTYPE_ZIP)) {
    k27_log_error(_("invalid personal compress preferences\n"));
  }
}

// Reports the commands listed here when combined with --multifile; for other commands cmdname
// stays null and nothing is logged. It has to run before the error count is checked, or the
// refusal would not stop the run.
void refuse_multifile(const ovx_run &run) {
  if (!run.multifile) {
    return;
  }
  const char *cmdname = nullptr;
  switch (run.cmd) {
    case aSign: cmdname = "--sign"; break;
    case aClearsign: cmdname = "--clearsign"; break;
    case aSym: cmdname = "--symmetric"; break;
    case aEncrSym: cmdname = "--symmetric --encrypt"; break;
    case aStore: cmdname = "--store"; break;
    default: break;
  }
  if (cmdname) {
    k27_log_error(_("%s does not yet work with %s\n"), cmdname, "--multifile");
  }
}

// Outside the native mode the first algorithm the mode does not allow
// makes the run fall back to the native mode.
void check_compliance_algorithms() {
  // The native mode puts no limit on algorithms, so there is nothing to check.
  if (opt.compliance == CO_ORVIX) {
    return;
  }
  const char *fmt = nullptr;
  const char *name = nullptr;
  // A zero algorithm means that the user chose none, and it is not checked. The chain stops at the
  // first offender, since one is enough to leave the mode.
  if (opt.def_cipher_algo && !algo_available(PREFTYPE_SYM, opt.def_cipher_algo, nullptr)) {
    fmt = _("you may not use cipher algorithm `%s' while in %s mode\n");
    name = cipher_algo_to_string(opt.def_cipher_algo);
  } else if (opt.def_digest_algo && !algo_available(PREFTYPE_HASH, opt.def_digest_algo, nullptr)) {
    fmt = _("you may not use digest algorithm `%s' while in %s mode\n");
    name = digest_algo_to_string(opt.def_digest_algo);
  } else if (opt.cert_digest_algo && !algo_available(PREFTYPE_HASH, opt.cert_digest_algo, nullptr)) {
    fmt = _("you may not use digest algorithm `%s' while in %s mode\n");
    name = digest_algo_to_string(opt.cert_digest_algo);
  } else if (opt.compress_algo != -1 && !algo_available(PREFTYPE_ZIP, opt.compress_algo, nullptr)) {
    // Here -1 stands for not set, because 0 is a real value in OpenPGP: uncompressed.
    fmt = _("you may not use compression algorithm `%s' while in %s mode\n");
    name = compress_algo_to_string(opt.compress_algo);
  }
  if (fmt) {
    // The mode's name has to be fetched before compliance_failure changes the mode. The "?" keeps
    // a null name away from the %s conversion.
    k27_log_info(fmt, name ? name : "?", compliance_option_string());
    compliance_failure();
  }
}

}  // namespace

// The order of the steps matters. Compliance fix-ups change algorithm names, resolution turns
// names into numbers, and the range and preference checks only log errors. One test of the error
// count then ends the run, so the steps after it work with accepted options.
void check_and_adjust_options(ovx_run &run) {
  if (opt.verbose > 2) {
    k27_log_info("using character set `%s'\n", get_native_charset());
  }
  if (run.may_coredump && !opt.quiet) {
    k27_log_info(_("WARNING: program may create a core file!\n"));
  }
  if (run.eyes_only) {
    if (opt.set_filename) {
      k27_log_info(_("WARNING: %s overrides %s\n"), "--for-your-eyes-only", "--set-filename");
    }
    // Set before the --no-literal test below, which therefore also catches this file name and uses
    // eyes_only to blame the option the user really gave.
    opt.set_filename = "_CONSOLE";
  }
  if (opt.no_literal) {
    k27_log_info(_("NOTE: %s is not for normal use!\n"), "--no-literal");
    if (opt.textmode) {
      k27_log_error(_("%s not allowed with %s!\n"), "--textmode", "--no-literal");
    }
    if (opt.set_filename) {
      k27_log_error(_("%s makes no sense with %s!\n"),
                    run.eyes_only ? "--for-your-eyes-only" : "--set-filename", "--no-literal");
    }
  }
  if (opt.set_filesize) {
    k27_log_info(_("NOTE: %s is not for normal use!\n"), "--set-filesize");
  }
  if (opt.batch) {
    tty_batchmode(1);
  }
  // The insecure-memory warning, held back until now, is printed if due.
  secmem_set_flags(secmem_get_flags() & ~SECMEM_SUSPEND_WARNING);
  if (run.require_secmem && !run.got_secmem) {
    k27_log_info(_("will not run with insecure memory due to %s\n"), "--require-secmem");
    k27_exit(2);
  }
  if (run.require_secmem) {
    secmem_set_flags(secmem_get_flags() | SECMEM_LOCKED_ONLY);  // nor with secrets in memory that grew unlocked
  }
  set_debug();
  compliance_fixups(run);
  resolve_algorithms(run);
  check_ranges();
  set_preferences(run);
  refuse_multifile(run);
  // Collects the errors logged by the steps above, including the --no-literal conflicts, into a
  // single exit with status 2.
  if (log_get_errorcount(0)) {
    k27_exit(2);
  }

  // Placed after resolve_algorithms so that level 0 wins over a named algorithm, and before the
  // compliance check so that an algorithm that will not be used raises no complaint.
  if (opt.compress_level == 0) {
    opt.compress_algo = COMPRESS_ALGO_NONE;
  }
  check_compliance_algorithms();

  if (run.use_random_seed) {
    char *p = make_filename(opt.homedir, "random_seed", nullptr);
    set_random_seed_file(p);
    // access returns 0 when the file exists; only then is it registered. print_mds asks
    // is_secured_file before it reads an input and refuses such a file.
    if (!::access(p, F_OK)) {
      register_secured_file(p);
    }
    xfree(p);
  }

  // A fingerprint option given without any command is taken as a request to list keys.
  if (!run.cmd && run.fpr_maybe_cmd) {
    set_cmd(&run.cmd, aListKeys);
  }
  if (run.cmd == aKMode || run.cmd == aKModeC) {
    // aKModeC is aKMode with fingerprints, so later code has to know only one of the two commands.
    if (run.cmd == aKModeC) {
      opt.fingerprint = 1;
      run.cmd = aKMode;
    }
    // For this command the verbosity chooses how much is listed. Level 3 adds signature checking
    // and signature listing, level 2 only the listing.
    opt.list_sigs = 0;
    if (opt.verbose > 2) {
      opt.check_sigs++;
    }
    if (opt.verbose > 1) {
      opt.list_sigs++;
    }
    // Must follow the two tests above, which need the original level. Levels 2 and up become 1,
    // and level 1 becomes 0, so the packet listing at the end of this function stays off for this
    // command.
    opt.verbose = opt.verbose > 1 ? 1 : 0;
    k27_opt_verbose = opt.verbose;
  }
  // -t with armor turns a plain signature into a clear-text one.
  if (opt.textmode == 2 && opt.armor && !run.detached_sig && run.cmd == aSign) {
    run.cmd = aClearsign;
  }
  if (opt.verbose > 1) {
    set_packet_list_mode(1);
  }
}

void register_key_resources(ovx_run &run) {
  const int cmd = run.cmd;
  // Neither armor command registers a keyring, and nor does aKMode with exactly two arguments.
  if (cmd != aDeArmor && cmd != aEnArmor && !(cmd == aKMode && run.argc == 2)) {
    // The commands named here run without the secret keyrings; they still get the public ones
    // below.
    if (cmd != aCheckKeys && cmd != aListSigs && cmd != aListKeys && cmd != aVerify && cmd != aSym) {
      // The default ring is left out only when the user named other rings and default_keyring was
      // cleared as well. The public rings follow the same rule.
      if (!run.sec_nrings || run.default_keyring) {
        keydb_add_resource("secring.ovx", 4, 1);
      }
      for (STRLIST sl = run.sec_nrings; sl; sl = sl->next) {
        keydb_add_resource(sl->d, 0, 1);
      }
    }
    if (!run.nrings || run.default_keyring) {
      keydb_add_resource("pubring.ovx", 4, 0);
    }
    for (STRLIST sl = run.nrings; sl; sl = sl->next) {
      // Public rings pass on their list flags, which can mark one as primary; secret rings above
      // pass 0.
      keydb_add_resource(sl->d, static_cast<int>(sl->flags), 0);
    }
  }
  // The lists are released even when no ring was registered, and the pointers are cleared because
  // run lives on.
  free_strlist(run.nrings);
  free_strlist(run.sec_nrings);
  run.nrings = run.sec_nrings = nullptr;
}

void setup_trustdb_for_command(ovx_run &run) {
  int rc;
  switch (run.cmd) {
    case aPrimegen:
    case aPrintMD:
    case aPrintMDs:
    case aDeArmor:
    case aEnArmor:
    case aGenRandom:
      // These commands need no trust database, so it is not opened and no ownertrust callback is
      // installed.
      return;
    case aFixTrustDB:
    case aExportOwnerTrust:
      rc = setup_trustdb(0, run.trustdb_name);
      break;
    case aListTrustDB:
      // The first argument depends on whether arguments follow the command: 1 with them, 0
      // without.
      rc = setup_trustdb(run.argc ? 1 : 0, run.trustdb_name);
      break;
    default:
      rc = setup_trustdb(1, run.trustdb_name);
      break;
  }
  // Validation asks the user about signers without an ownertrust.
  set_ownertrust_asker(ask_ownertrust);
  // A failed set-up is logged but does not end the run here.
  if (rc) {
    k27_log_error(_("failed to initialize the TrustDB: %s\n"), k27_errstr(rc));
  }
}
