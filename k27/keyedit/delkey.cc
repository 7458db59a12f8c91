// Key deletion. A public key whose secret key is still here stays unless
// both are to go (or the user is an expert): deleting it alone would leave
// a secret key without its certificate. In batch mode nothing is deleted on
// a guess: a key goes without a question only when named by fingerprint,
// or, for a public key, when --yes is given.
#include "delkey.h"
#include "keydb/keydb.h"
#include "exchange/keylist.h"
#include "runtime/options.h"
#include "packet/owners.h"
#include "runtime/status.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

bool is_fingerprint_mode(int mode) {
  return mode == KEYDB_SEARCH_MODE_FPR16 || mode == KEYDB_SEARCH_MODE_FPR20 || mode == KEYDB_SEARCH_MODE_FPR;
}

// Whether the key shown may be deleted: by the batch rules or by the user's
// answers.
bool confirm_deletion(KBNODE node, int secret, bool exactmatch) {
  if (opt.batch) {
    if (exactmatch) {
      return true;
    }
    if (secret) {
      k27_log_error(_("can't do this in batch mode\n"));
      k27_log_info(_("(unless you specify the key by fingerprint)\n"));
      return false;
    }
    if (opt.answer_yes) {
      return true;
    }
    k27_log_error(_("can't do this in batch mode without \"--yes\"\n"));
    k27_log_info(_("(unless you specify the key by fingerprint)\n"));
    return false;
  }
  if (secret) {
    print_seckey_info(node->pkt->pkt.secret_key);
  } else {
    print_pubkey_info(nullptr, node->pkt->pkt.public_key);
  }
  tty_printf("\n");
  if (!cpr_get_answer_is_yes(secret ? "delete_key.secret.okay" : "delete_key.okay",
                             _("Delete this key from the keyring? (y/N) "))) {
    return false;
  }
  // A person at the terminal is asked once more; a program answers once.
  if (secret && !cpr_enabled()) {
    return cpr_get_answer_is_yes("delete_key.secret.okay", _("This is a secret key! - really delete? (y/N) "));
  }
  return true;
}

}  // namespace

int do_delete_key(const char *username, int secret, int force, int *r_sec_avail) {
  keydb_ptr hd(keydb_new(secret));
  *r_sec_avail = 0;
  KEYDB_SEARCH_DESC desc;
  const int mode = classify_user_id(username, &desc);
  const bool exactmatch = is_fingerprint_mode(mode);

  int rc = mode ? keydb_search(hd.get(), &desc, 1) : K27ERR_MALFORMED_USER_ID;
  if (rc) {
    k27_log_error(_("key \"%s\" not found: %s\n"), username, k27_errstr(rc));
    write_status_text(STATUS_DELETE_PROBLEM, "1");
    return rc;
  }
  KBNODE block = nullptr;
  rc = keydb_get_keyblock(hd.get(), &block);
  kb_ptr keyblock(block);
  if (rc) {
    k27_log_error(_("error reading keyblock: %s\n"), k27_errstr(rc));
    return rc;
  }
  KBNODE node = find_kbnode(keyblock.get(), secret ? PKT_SECRET_KEY : PKT_PUBLIC_KEY);
  if (!node) {
    k27_log_error(_("Oops; key not found anymore!\n"));
    return K27ERR_GENERAL_ERROR;
  }
  u32 keyid[2];
  if (secret) {
    keyid_from_sk(node->pkt->pkt.secret_key, keyid);
  } else {
    keyid_from_pk(node->pkt->pkt.public_key, keyid);
  }

  if (!secret && !force) {
    rc = seckey_available(keyid);
    if (!rc) {
      *r_sec_avail = 1;
      return -1;
    }
    if (rc != K27ERR_SECRET_KEY_NOT_AVAILABLE) {
      k27_log_error(_("%s: get secret key: %s\n"), username, k27_errstr(rc));
      return 0;
    }
  }

  if (!confirm_deletion(node, secret, exactmatch)) {
    return 0;
  }
  rc = keydb_delete_keyblock(hd.get());
  if (rc) {
    k27_log_error(_("deleting keyblock failed: %s\n"), k27_errstr(rc));
    return rc;
  }
  // A deleted public key keeps no ownertrust behind. A dry run deleted
  // nothing, so the trust it still has stays too.
  if (!secret && !opt.dry_run && clear_ownertrusts(node->pkt->pkt.public_key) && opt.verbose) {
    k27_log_info(_("ownertrust information cleared\n"));
  }
  return 0;
}

int delete_keys(STRLIST names, int secret, int allow_both) {
  // An expert may delete a public key and keep its secret key.
  const int force = !secret && !allow_both && opt.expert;
  for (STRLIST sl = names; sl; sl = sl->next) {
    int secret_avail = 0;
    int rc = do_delete_key(sl->d, secret, force, &secret_avail);
    if (rc && secret_avail) {
      if (allow_both) {
        rc = do_delete_key(sl->d, 1, 0, &secret_avail);
        if (!rc) {
          rc = do_delete_key(sl->d, 0, 0, &secret_avail);
        }
      } else {
        k27_log_error(_("there is a secret key for public key \"%s\"!\n"), sl->d);
        k27_log_info(_("use option \"--delete-secret-keys\" to delete it first.\n"));
        write_status_text(STATUS_DELETE_PROBLEM, "2");
        return rc;
      }
    }
    if (rc) {
      k27_log_error(_("%s: delete key failed: %s\n"), sl->d, k27_errstr(rc));
      return rc;
    }
  }
  return 0;
}
