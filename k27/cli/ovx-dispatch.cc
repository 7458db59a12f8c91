// The command switch of ovx: check the arguments of the one command, hand
// it to the module that owns it and log its failure.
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

void default_operation(const ovx_run &run, const char *fname) {
  if (run.argc > 1) {
    wrong_args(_("[filename]"));
  }
  if (!fname && !opt.outfile && ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) &&
      ::isatty(STDERR_FILENO)) {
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
  if (run.cmd == aListPackets) {
    set_packet_list_mode(1);
    opt.list_packets = 1;
  }
  const int rc = proc_packets(nullptr, a);
  if (rc) {
    k27_log_error("processing message failed: %s\n", k27_errstr(rc));
  }
  (void)iobuf_close(a);  // an input stream: nothing is lost when its close fails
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
  int argc = run.argc;
  char **argv = run.argv;
  int rc;
  STRLIST sl = nullptr;

  switch (run.cmd) {
    case aStore:
      if (argc > 1) {
        wrong_args(_("--store [filename]"));
      }
      if ((rc = encode_store(fname))) {
        k27_log_error("storing `%s' failed: %s\n", print_fname_stdin(fname), k27_errstr(rc));
      }
      break;
    case aSym:
      if (argc > 1) {
        wrong_args(_("--symmetric [filename]"));
      }
      if ((rc = encode_symmetric(fname))) {
        k27_log_error(_("symmetric encryption of `%s' failed: %s\n"), print_fname_stdin(fname),
                      k27_errstr(rc));
      }
      break;
    case aEncr:
      if (run.multifile) {
        encode_crypt_files(argc, argv, run.remusr);
      } else {
        if (argc > 1) {
          wrong_args(_("--encrypt [filename]"));
        }
        if ((rc = encode_crypt(fname, run.remusr, 0))) {
          k27_log_error("%s: encryption failed: %s\n", print_fname_stdin(fname), k27_errstr(rc));
        }
      }
      break;
    case aEncrSym:
      if (argc > 1) {
        wrong_args(_("--symmetric --encrypt [filename]"));
      }
      if (!symmetric_combination_refused("--symmetric --encrypt") &&
          (rc = encode_crypt(fname, run.remusr, 1))) {
        k27_log_error("%s: encryption failed: %s\n", print_fname_stdin(fname), k27_errstr(rc));
      }
      break;
    case aSign:
      if (run.detached_sig) {
        sl = list_reversed(argc, argv, false);
      } else {
        if (argc > 1) {
          wrong_args(_("--sign [filename]"));
        }
        sl = one_file(fname);
      }
      if ((rc = sign_file(sl, run.detached_sig, run.locusr, 0, nullptr, nullptr))) {
        k27_log_error("signing failed: %s\n", k27_errstr(rc));
      }
      break;
    case aSignEncr:
      if (argc > 1) {
        wrong_args(_("--sign --encrypt [filename]"));
      }
      sl = one_file(fname);
      if ((rc = sign_file(sl, run.detached_sig, run.locusr, 1, run.remusr, nullptr))) {
        k27_log_error("%s: sign+encrypt failed: %s\n", print_fname_stdin(fname), k27_errstr(rc));
      }
      break;
    case aSignEncrSym:
      if (argc > 1) {
        wrong_args(_("--symmetric --sign --encrypt [filename]"));
      }
      if (!symmetric_combination_refused("--symmetric --sign --encrypt")) {
        sl = one_file(fname);
        if ((rc = sign_file(sl, run.detached_sig, run.locusr, 2, run.remusr, nullptr))) {
          k27_log_error("%s: symmetric+sign+encrypt failed: %s\n", print_fname_stdin(fname),
                        k27_errstr(rc));
        }
      }
      break;
    case aSignSym:
      if (argc > 1) {
        wrong_args(_("--sign --symmetric [filename]"));
      }
      if ((rc = sign_symencrypt_file(fname, run.locusr))) {
        k27_log_error("%s: sign+symmetric failed: %s\n", print_fname_stdin(fname), k27_errstr(rc));
      }
      break;
    case aClearsign:
      if (argc > 1) {
        wrong_args(_("--clearsign [filename]"));
      }
      if ((rc = clearsign_file(fname, run.locusr, nullptr))) {
        k27_log_error("%s: clearsign failed: %s\n", print_fname_stdin(fname), k27_errstr(rc));
      }
      break;
    case aVerify:
      if (run.multifile) {
        if ((rc = verify_files(argc, argv))) {
          k27_log_error("verify files failed: %s\n", k27_errstr(rc));
        }
      } else if ((rc = verify_signatures(argc, argv))) {
        k27_log_error("verify signatures failed: %s\n", k27_errstr(rc));
      }
      break;
    case aDecrypt:
      if (run.multifile) {
        decrypt_messages(argc, argv);
      } else {
        if (argc > 1) {
          wrong_args(_("--decrypt [filename]"));
        }
        if ((rc = decrypt_message(fname))) {
          k27_log_error("decrypt_message failed: %s\n", k27_errstr(rc));
        }
      }
      break;
    case aSignKey:
    case aLSignKey: {
      if (argc != 1) {
        wrong_args(run.cmd == aSignKey ? _("--sign-key user-id") : _("--lsign-key user-id"));
      }
      append_to_strlist(&sl, run.cmd == aSignKey ? "sign" : "lsign");
      append_to_strlist(&sl, "save");
      char *username = make_username(fname);
      keyedit_menu(username, run.locusr, sl, 0, 0);
      xfree(username);
      break;
    }
    case aEditKey: {
      if (!argc) {
        wrong_args(_("--edit-key user-id [commands]"));
      }
      char *username = make_username(fname);
      sl = list_in_order(argc - 1, argv + 1, false);
      keyedit_menu(username, run.locusr, sl, 0, 1);
      xfree(username);
      break;
    }
    case aDeleteKeys:
    case aDeleteSecretKeys:
    case aDeleteSecretAndPublicKeys:
      sl = list_in_order(argc, argv, true);
      delete_keys(sl, run.cmd == aDeleteSecretKeys, run.cmd == aDeleteSecretAndPublicKeys);
      break;
    case aCheckKeys:
      opt.check_sigs = 1;
      [[fallthrough]];
    case aListSigs:
      opt.list_sigs = 1;
      [[fallthrough]];
    case aListKeys:
      sl = list_reversed(argc, argv, true);
      public_key_list(sl);
      break;
    case aListSecretKeys:
      sl = list_reversed(argc, argv, true);
      secret_key_list(sl);
      break;
    case aKMode:
      if (argc < 2) {
        if (argc && *fname) {
          add_to_strlist2(&sl, fname, utf8_strings);
        }
        public_key_list(sl);
      } else if (argc == 2) {
        // A user ID and a keyring file to list it from.
        if (::access(argv[1], R_OK)) {
          k27_log_error(_("can't open `%s': %s\n"), print_fname_stdin(argv[1]), std::strerror(errno));
        } else {
          keydb_add_resource(argv[1], 0, 0);
          if (**argv) {
            add_to_strlist2(&sl, *argv, utf8_strings);
          }
          public_key_list(sl);
        }
      } else {
        wrong_args(_("-k[v][v][v][c] [user-id] [keyring]"));
      }
      break;
    case aKeygen:
      if (opt.batch) {
        if (argc > 1) {
          wrong_args("--gen-key [parameterfile]");
        }
        generate_keypair(argc ? *argv : nullptr, nullptr, nullptr);
      } else {
        if (argc) {
          wrong_args("--gen-key");
        }
        generate_keypair(nullptr, nullptr, nullptr);
      }
      break;
    case aFastImport:
      opt.import_options |= IMPORT_FAST;
      [[fallthrough]];
    case aImport:
      import_keys(argc ? argv : nullptr, argc, nullptr, opt.import_options);
      break;
    case aExport:
      sl = list_in_order(argc, argv, true);
      if ((rc = export_pubkeys(sl, opt.export_options))) {
        k27_log_error(_("key export failed: %s\n"), k27_errstr(rc));
      }
      break;
    case aSendKeys:
      sl = list_in_order(argc, argv, true);
      if ((rc = keyserver_export(sl))) {
        k27_log_error(_("keyserver send failed: %s\n"), k27_errstr(rc));
      }
      break;
    case aRecvKeys:
      sl = list_in_order(argc, argv, true);
      if ((rc = keyserver_import(sl))) {
        k27_log_error(_("keyserver receive failed: %s\n"), k27_errstr(rc));
      }
      break;
    case aSearchKeys:
      sl = list_in_order(argc, argv, true);
      if ((rc = keyserver_search(sl))) {
        k27_log_error(_("keyserver search failed: %s\n"), k27_errstr(rc));
      }
      break;
    case aRefreshKeys:
      sl = list_in_order(argc, argv, true);
      if ((rc = keyserver_refresh(sl))) {
        k27_log_error(_("keyserver refresh failed: %s\n"), k27_errstr(rc));
      }
      break;
    case aFetchKeys:
      sl = list_in_order(argc, argv, true);
      if ((rc = keyserver_fetch(sl))) {
        k27_log_error("key fetch failed: %s\n", k27_errstr(rc));
      }
      break;
    case aExportSecret:
      sl = list_reversed(argc, argv, true);
      export_seckeys(sl);
      break;
    case aExportSecretSub:
      sl = list_reversed(argc, argv, true);
      export_secsubkeys(sl);
      break;
    case aGenRevoke:
    case aDesigRevoke: {
      if (argc != 1) {
        wrong_args(run.cmd == aGenRevoke ? "--gen-revoke user-id" : "--desig-revoke user-id");
      }
      char *username = make_username(*argv);
      if (run.cmd == aGenRevoke) {
        gen_revoke(username);
      } else {
        gen_desig_revoke(username, run.locusr);
      }
      xfree(username);
      break;
    }
    case aDeArmor:
      if (argc > 1) {
        wrong_args("--dearmor [file]");
      }
      if ((rc = dearmor_file(argc ? *argv : nullptr))) {
        k27_log_error(_("dearmoring failed: %s\n"), k27_errstr(rc));
      }
      break;
    case aEnArmor:
      if (argc > 1) {
        wrong_args("--enarmor [file]");
      }
      if ((rc = enarmor_file(argc ? *argv : nullptr))) {
        k27_log_error(_("enarmoring failed: %s\n"), k27_errstr(rc));
      }
      break;
    case aPrimegen:
      cmd_gen_prime(argc, argv);
      break;
    case aGenRandom:
      cmd_gen_random(argc, argv);
      break;
    case aPrintMD:
      cmd_print_md(argc, argv);
      break;
    case aPrintMDs:
      cmd_print_mds(argc, argv);
      break;
    case aListConfig: {
      char *items = collapse_args(argc, argv);
      list_config(items);
      xfree(items);
      break;
    }
    case aListTrustDB:
      if (!argc) {
        list_trustdb(nullptr);
      }
      for (; argc; argc--, argv++) {
        list_trustdb(*argv);
      }
      break;
    case aUpdateTrustDB:
      if (argc) {
        wrong_args("--update-trustdb");
      }
      update_trustdb();
      break;
    case aCheckTrustDB:
      check_trustdb();  // arguments are ignored
      break;
    case aFixTrustDB:
      how_to_fix_the_trustdb();
      break;
    case aExportOwnerTrust:
      if (argc) {
        wrong_args("--export-ownertrust");
      }
      export_ownertrust();
      break;
    case aImportOwnerTrust:
      if (argc > 1) {
        wrong_args("--import-ownertrust [file]");
      }
      import_ownertrust(argc ? *argv : nullptr);
      break;
    case aPipeMode:
      if (argc) {
        wrong_args("--pipemode");
      }
      run_in_pipemode();
      break;
    case aRebuildKeydbCaches:
      if (argc) {
        wrong_args("--rebuild-keydb-caches");
      }
      keydb_rebuild_caches(1);
      break;
    case aCardStatus:
      if (argc) {
        wrong_args("--card-status");
      }
      card_status(stdout, nullptr, 0);
      break;
    case aCardEdit:
      sl = list_in_order(argc, argv, false);
      card_edit(sl);
      break;
    case aChangePIN:
      if (!argc) {
        change_pin(0, 1);
      } else if (argc == 1) {
        change_pin(std::atoi(*argv), 1);
      } else {
        wrong_args("--change-pin [no]");
      }
      break;
    case aListPackets:
      opt.list_packets = 2;
      [[fallthrough]];
    default:
      default_operation(run, fname);
      break;
  }
  free_strlist(sl);
  update_outdated_prefs();
}
