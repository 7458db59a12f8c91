// ovxv: checks signatures against a keyring of keys the user trusts by
// putting them there, and does nothing else. It shares the message road and
// the key lookup with ovx; the services it leaves out (trust database,
// keyservers, decryption, secret keys, ciphers, random numbers, terminal,
// lock files) are replaced by the fixed routines in k27/cli/ovxv/.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keydb/keydb.h"
#include "runtime/main.h"
#include "message/mainproc.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "runtime/program-texts.h"
#include "runtime/status.h"
#include "util.h"

const char *strusage(int level) {
  switch (level) {
    case 1:
    case 40:
      return _("Usage: ovxv [options] [files] (-h for help)");
    case 11:
      return "ovxv (Orvix)";
    case 13:
      return ORVIX_VERSION;
    case 17:
      return build_os_name();
    case 41:
      return _("Syntax: ovxv [options] [files]\n"
               "Check signatures against known trusted keys\n");
    default:
      return default_strusage(level);
  }
}

namespace {

// The options take the codes of ovx's options of the same names.
const ARGPARSE_OPTS ovxv_opts[] = {
    {oHeadingOptions, nullptr, 0, N_("@\nOptions:\n ")},
    {oVerbose, "verbose", ARGPARSE_TYPE_NONE, N_("verbose")},
    {oQuiet, "quiet", ARGPARSE_TYPE_NONE, N_("be somewhat more quiet")},
    {oKeyring, "keyring", ARGPARSE_TYPE_STRING, N_("take the keys from this keyring")},
    {oIgnoreTimeConflict, "ignore-time-conflict", ARGPARSE_TYPE_NONE, N_("make timestamp conflicts only a warning")},
    {oStatusFD, "status-fd", ARGPARSE_TYPE_INT, N_("|FD|write status info to this FD")},
    {oLoggerFD, "logger-fd", ARGPARSE_TYPE_INT, "@"},
    {oHomedir, "homedir", ARGPARSE_TYPE_STRING, "@"},
    {0, nullptr, 0, nullptr},
};

void set_defaults() {
  opt.command_fd = -1;
  opt.pgp2_workarounds = 1;
  // A missing signer key would be fetched, which here finds nothing.
  opt.keyserver_options.options |= KEYSERVER_AUTO_KEY_RETRIEVE;
  opt.trust_model = TM_ALWAYS;
  opt.batch = 1;
  opt.homedir = default_homedir();
}

}  // namespace

[[noreturn]] void k27_exit(int rc) {
  // Output that never reached its file must not end in a success status.
  if (std::fflush(stdout) || std::ferror(stdout)) {
    k27_log_error(_("error writing to standard output: %s\n"), std::strerror(errno));
  }
  if (!rc) {
    rc = log_get_errorcount(0) ? 2 : k27_errors_seen ? 1 : 0;
  }
  std::exit(rc);
}

int main(int argc, char **argv) {
  log_set_name("ovxv");
  init_signals();
  i18n_init();

  set_defaults();

  tty_no_terminal(1);
  tty_batchmode(1);
  disable_dotlock();
  set_native_charset(nullptr);

  STRLIST keyrings = nullptr;
  ARGPARSE_ARGS pargs;
  std::memset(&pargs, 0, sizeof pargs);
  pargs.argc = &argc;
  pargs.argv = &argv;
  pargs.flags = ARGPARSE_FLAG_KEEP;
  while (arg_parse(&pargs, ovxv_opts)) {
    switch (pargs.r_opt) {
      case oQuiet:
        opt.quiet = 1;
        break;
      case oVerbose:
        k27_opt_verbose++;
        opt.verbose++;
        opt.list_sigs = 1;
        break;
      case oKeyring:
        append_to_strlist(&keyrings, pargs.r.ret_str);
        break;
      case oIgnoreTimeConflict:
        opt.ignore_time_conflict = 1;
        break;
      case oStatusFD:
        set_status_fd(iobuf_translate_file_handle(pargs.r.ret_int, 1));
        break;
      case oLoggerFD:
        log_set_logfile(nullptr, iobuf_translate_file_handle(pargs.r.ret_int, 1));
        break;
      case oHomedir:
        opt.homedir = pargs.r.ret_str;
        break;
      default:
        pargs.err = 2;
        break;
    }
  }
  if (log_get_errorcount(0)) {
    k27_exit(2);
  }

  k27_opt_homedir = opt.homedir;
  if (opt.verbose > 1) {
    set_packet_list_mode(1);
  }

  if (!keyrings) {
    append_to_strlist(&keyrings, "trustedkeys.ovx");
  }
  for (STRLIST sl = keyrings; sl; sl = sl->next) {
    keydb_add_resource(sl->d, KEYDB_RESOURCE_FLAG_READONLY, 0);
  }
  free_strlist(keyrings);

  if (const int rc = verify_signatures(argc, argv)) {
    k27_log_error("verify signatures failed: %s\n", k27_errstr(rc));
  }
  k27_exit(0);
}
