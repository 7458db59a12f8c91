// The key editor's "passwd": unlocks the secret keys of a block with their
// current passphrase and protects them again under a new one. Stubs and
// keys on a card are left alone.
#include <utility>
#include <vector>

#include "cipher.h"
#include "keyedit.h"
#include "runtime/options.h"
#include "secret/passphrase.h"
#include "secret/seckey-cert.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// The S2K mode is read only when is_protected is set. Every loop over the block below uses this
// same test, so a key that is skipped while unlocking is also skipped while protecting.
bool stub_or_card(const PKT_secret_key *sk) {
  return sk->is_protected && (sk->protect.s2k.mode == S2K_MODE_NO_SECRET_PARTS || sk->protect.s2k.mode == S2K_MODE_ON_CARD);
}

}  // namespace

// The block is changed in place: first all usable keys are unlocked, then they are protected under
// one new key. Returns 1 only when the whole change went through; a missing key, nothing to
// change, a wrong passphrase or a failed protection gives 0.
int change_passphrase(KBNODE keyblock) {
  KBNODE node = find_kbnode(keyblock, PKT_SECRET_KEY);
  if (!node) {
    k27_log_error(_("Oops; secret key not found anymore!\n"));
    return 0;
  }
  PKT_secret_key *sk = node->pkt->pkt.secret_key;

  bool any = false;
  for (KBNODE n = keyblock; n; n = n->next) {
    if ((n->pkt->pkttype == PKT_SECRET_KEY || n->pkt->pkttype == PKT_SECRET_SUBKEY) &&
        !stub_or_card(n->pkt->pkt.secret_key)) {
      any = true;
    }
  }
  if (!any) {
    tty_printf(_("Key has only stub or on-card key items - no passphrase to change.\n"));
    return 0;
  }

  // The keys are unlocked in the block itself; their stored form is kept
  // so that a change that fails leaves no unprotected key behind for a
  // later save.
  std::vector<std::pair<KBNODE, PKT_secret_key *>> stored;
  for (KBNODE n = keyblock; n; n = n->next) {
    if ((n->pkt->pkttype == PKT_SECRET_KEY || n->pkt->pkttype == PKT_SECRET_SUBKEY) &&
        !stub_or_card(n->pkt->pkt.secret_key)) {
      stored.emplace_back(n, copy_secret_key(nullptr, n->pkt->pkt.secret_key));
    }
  }

  char *passphrase = nullptr;
  int rc = 0;
  // A primary key without usable secret parts does not end the command: its subkeys can still be
  // changed, and only the primary key is left out when protecting.
  const bool primary_absent = stub_or_card(sk);
  switch (is_secret_key_protected(sk)) {
    case 0:
      tty_printf(_("This key is not protected.\n"));
      break;
    case -3:
      tty_printf(_("Secret parts of primary key are not available.\n"));
      break;
    case -2:
      tty_printf(_("Secret parts of primary key are stored on-card.\n"));
      break;
    default:
      tty_printf(_("Key is protected.\n"));
      rc = check_secret_key(sk, 0);
      if (!rc) {
        passphrase = get_last_passphrase();
      }
      break;
  }

  for (KBNODE n = keyblock; !rc && n; n = n->next) {
    if (n->pkt->pkttype != PKT_SECRET_SUBKEY || stub_or_card(n->pkt->pkt.secret_key)) {
      continue;
    }
    // The passphrase that opened the primary key is offered to each subkey. When the primary key
    // supplied none, the first subkey that yields one provides it for the subkeys after it.
    set_next_passphrase(passphrase);
    rc = check_secret_key(n->pkt->pkt.secret_key, 0);
    if (!rc && !passphrase) {
      passphrase = get_last_passphrase();
    }
  }

  bool changed = false;
  if (rc) {
    tty_printf(_("Can't edit this key: %s\n"), k27_errstr(rc));
  } else {
    tty_printf(_("Enter the new passphrase for this secret key.\n\n"));
    // Drops the old passphrase handed over above, so that it cannot answer the prompt for the new
    // one.
    set_next_passphrase(nullptr);
    const char *errtext = nullptr;
    for (;;) {
      auto *s2k = static_cast<STRING2KEY *>(xmalloc_secure_clear(sizeof(STRING2KEY)));
      s2k->mode = opt.s2k_mode;
      s2k->hash_algo = static_cast<byte>(opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1);
      DEK *dek = passphrase_to_dek(nullptr, 0, opt.s2k_cipher_algo, s2k, 2, errtext, nullptr);
      if (!dek) {
        errtext = N_("passphrase not correctly repeated; try again");
        tty_printf("%s.\n", _(errtext));
        xfree(s2k);
        continue;
      }
      // A key length of zero stands for an empty passphrase. Once confirmed, no protection is
      // applied and the keys stay as the unlocking left them; changed with rc 0 makes the end of
      // the function keep that state.
      if (!dek->keylen) {
        rc = 0;
        tty_printf(_("You don't want a passphrase - this is probably a *bad* idea!\n\n"));
        if (cpr_get_answer_is_yes("change_passwd.empty.okay", _("Do you really want to do this? (y/N) "))) {
          changed = true;
          xfree(s2k);
          xfree(dek);
          break;
        }
        xfree(s2k);
        xfree(dek);
        continue;
      }
      // The S2K data that produced the DEK is stored with each key, because the same passphrase
      // can only be turned into the same DEK again with it.
      if (!primary_absent) {
        sk->protect.algo = static_cast<byte>(dek->algo);
        sk->protect.s2k = *s2k;
        rc = protect_secret_key(sk, dek);
      }
      for (KBNODE n = keyblock; !rc && n; n = n->next) {
        if (n->pkt->pkttype != PKT_SECRET_SUBKEY || stub_or_card(n->pkt->pkt.secret_key)) {
          continue;
        }
        PKT_secret_key *subsk = n->pkt->pkt.secret_key;
        subsk->protect.algo = static_cast<byte>(dek->algo);
        subsk->protect.s2k = *s2k;
        rc = protect_secret_key(subsk, dek);
      }
      if (rc) {
        k27_log_error("protect_secret_key failed: %s\n", k27_errstr(rc));
      } else {
        changed = true;
      }
      xfree(s2k);
      xfree(dek);
      break;
    }
  }

  xfree(passphrase);
  set_next_passphrase(nullptr);
  const bool ok = changed && !rc;
  // Each copy has one owner afterwards: on success it is freed, otherwise it replaces the working
  // key, which also undoes a run that failed halfway through the subkeys.
  for (auto &[n, orig] : stored) {
    if (ok) {
      free_secret_key(orig);
    } else {
      free_secret_key(n->pkt->pkt.secret_key);
      n->pkt->pkt.secret_key = orig;
    }
  }
  return ok;
}
