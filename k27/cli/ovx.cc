// ovx: turns a command line and an options file into exactly one operation.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "cipher.h"
#include "iobuf.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "ovx-info.h"
#include "ovx-run.h"
#include "secret/passphrase.h"
#include "runtime/program-texts.h"
#include "runtime/status.h"
#include "util.h"

const char *strusage(int level) {
  switch (level) {
    case 1:
    case 40:
      return _("Usage: ovx [options] [files] (-h for help)");
    case 11:
      return "ovx (Orvix)";
    case 13:
      return ORVIX_VERSION;
    case 17:
      return build_os_name();
    case 31:
      return "\nHome: ";
    case 32:
      return opt.homedir;
    case 33:
      return _("\nSupported algorithms:\n");
    case 34:
    case 35:
    case 36:
    case 37:
      return algorithm_list(level);
    case 41:
      return _("Syntax: ovx [options] [files]\n"
               "sign, check, encrypt or decrypt\n"
               "default operation depends on the input data\n");
    default:
      return default_strusage(level);
  }
}

namespace {

// The first pass reads only what decides where the options file is and how
// the run reports; --help and --version wait for the second pass.
void first_pass(ovx_run &run, int argc, char **argv) {
  ARGPARSE_ARGS pargs;
  std::memset(&pargs, 0, sizeof pargs);
  pargs.argc = &argc;
  pargs.argv = &argv;
  pargs.flags = ARGPARSE_FLAG_KEEP | ARGPARSE_FLAG_NOVERSION;
  while (arg_parse(&pargs, ovx_opts)) {
    switch (pargs.r_opt) {
      case oDebug:
      case oDebugAll:
        run.parse_debug++;
        break;
      case oOptions:
        run.default_config = 0;
        break;
      case oNoOptions:
        run.default_config = 0;
        opt.no_homedir_creation = 1;
        break;
      case oHomedir:
        set_homedir(pargs.r.ret_str);
        break;
      case oRunAsShmCP:
        opt.shm_coprocess = 1;
        run.requested_shm_size = pargs.r.ret_ulong;
        break;
      default:
        apply_early_option(pargs);
        break;
    }
  }
}

// Opens the options file named by run.configname, if any; a missing
// default file is silent, a missing --options file ends the run.
FILE *open_options_file(ovx_run &run) {
  if (!run.configname) {
    return nullptr;
  }
  if (check_permissions(run.configname, 1)) {
    // An options file others could have written may not start programs.
    opt.exec_disable = 1;
  }
  run.configlineno = 0;
  FILE *fp = std::fopen(run.configname, "r");
  if (fp && is_secured_file(::fileno(fp))) {
    std::fclose(fp);
    fp = nullptr;
    errno = EPERM;
  }
  if (!fp) {
    if (run.default_config) {
      if (run.parse_debug) {
        k27_log_info(_("NOTE: no default option file `%s'\n"), run.configname);
      }
    } else {
      k27_log_error(_("option file `%s': %s\n"), run.configname, std::strerror(errno));
      k27_exit(2);
    }
    xfree(run.configname);
    run.configname = nullptr;
  } else if (run.parse_debug) {
    k27_log_info(_("reading options from `%s'\n"), run.configname);
  }
  run.default_config = 0;
  return fp;
}

// The second pass: the options file, then the whole command line, with an
// --options file read at its place on the command line.
void second_pass(ovx_run &run, int *argc, char ***argv) {
  ARGPARSE_ARGS pargs;
  std::memset(&pargs, 0, sizeof pargs);
  pargs.argc = argc;
  pargs.argv = argv;
  pargs.flags = ARGPARSE_FLAG_KEEP;
  for (;;) {
    FILE *configfp = open_options_file(run);
    bool restart = false;
    while (optfile_parse(configfp, run.configname, &run.configlineno, &pargs, ovx_opts)) {
      if (pargs.r_opt == oOptions) {
        if (!configfp) {
          xfree(run.configname);
          run.configname = xstrdup(pargs.r.ret_str);
          restart = true;
          break;
        }
        continue;  // --options inside an options file is ignored
      }
      apply_option(run, pargs, configfp);
    }
    if (restart) {
      continue;
    }
    if (!configfp) {
      break;
    }
    std::fclose(configfp);
    if (!run.save_configname) {
      run.save_configname = run.configname;
    } else {
      xfree(run.configname);
    }
    run.configname = nullptr;
  }
  xfree(run.configname);
  run.configname = nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  ovx_run run;

  reopen_std();
  secmem_set_flags(secmem_get_flags() | SECMEM_SUSPEND_WARNING);  // the insecure-memory warning waits
  log_set_name("ovx");
  secure_randoxmalloc();
  run.may_coredump = disable_core_dumps();
  init_signals();
  create_dotlock(nullptr);  // registers the removal of lock files at exit
  i18n_init();
  opt = ovx_options{};
  set_screen_dimensions();
  set_homedir(default_homedir());
  run.argv0 = argc > 0 ? argv[0] : nullptr;

  first_pass(run, argc, argv);

  if (opt.shm_coprocess) {
    init_shm_coprocessing(run.requested_shm_size, 1);
  }
  run.got_secmem = secmem_init(32768);
  maybe_setuid = 0;
  if (::getuid() != ::geteuid()) {
    BUG();
  }
  set_native_charset(nullptr);

  run.default_configname = get_default_configname();
  if (run.default_config) {
    run.configname = xstrdup(run.default_configname);
  }
  check_permissions(opt.homedir, 0);
  second_pass(run, &argc, &argv);
  run.argc = argc;
  run.argv = argv;

  if (log_get_errorcount(0)) {
    k27_exit(2);
  }
  if (run.cmd == aOVXConfList) {
    ovxconf_list(run.save_configname ? run.save_configname : run.default_configname);
    k27_exit(0);
  }
  if (run.greeting && !run.nogreeting) {
    std::fprintf(stderr, "%s %s; %s\n", strusage(11), strusage(13), strusage(14));
    std::fprintf(stderr, "%s\n", strusage(15));
  }

  check_and_adjust_options(run);
  if (run.cmd == aOVXConfTest) {
    k27_exit(0);
  }
  register_key_resources(run);
  if (run.pwfd != -1) {
    read_passphrase_from_fd(run.pwfd);
  }
  const char *fname = argc ? *argv : nullptr;
  if (fname && utf8_strings) {
    opt.flags.utf8_filename = 1;
  }
  setup_trustdb_for_command(run);
  switch (run.cmd) {
    case aStore:
    case aSym:
    case aSign:
    case aSignSym:
    case aClearsign:
      if (!opt.quiet && run.any_explicit_recipient) {
        k27_log_info(_("WARNING: recipients (-r) given without using public key encryption\n"));
      }
      break;
    default:
      break;
  }

  dispatch_command(run, fname);

  free_strlist(run.remusr);
  free_strlist(run.locusr);
  k27_exit(0);
}
