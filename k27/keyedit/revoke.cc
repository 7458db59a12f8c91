// The revocation-certificate commands. --gen-revoke signs a key revocation
// with one of the user's own secret keys; --desig-revoke signs one for
// another person's key with a key that the other key names as its
// designated revoker. Both write one armored certificate to the output and
// change no keyring: the certificate is imported when the key is to go.
#include <cstring>

#include "filter/filter.h"
#include "keydb/keydb.h"
#include "exchange/keylist.h"
#include "message/keylists.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/owners.h"
#include "revoke.h"
#include "secret/seckey-cert.h"
#include "message/sign.h"
#include "runtime/status.h"
#include "util.h"

namespace {

struct reason_releaser {
  void operator()(revocation_reason_info *r) const noexcept { release_revocation_reason_info(r); }
};
using reason_ptr = std::unique_ptr<revocation_reason_info, reason_releaser>;

struct sig_releaser {
  void operator()(PKT_signature *sig) const noexcept { free_seckey_enc(sig); }
};
using sig_ptr = std::unique_ptr<PKT_signature, sig_releaser>;

struct sk_list_releaser {
  void operator()(SK_LIST l) const noexcept { release_sk_list(l); }
};
using sk_list_ptr = std::unique_ptr<sk_list, sk_list_releaser>;

// The armored output of one certificate: closed when it was completed,
// cancelled (a partly written file removed) otherwise.
class cert_output {
 public:
  cert_output() = default;
  cert_output(const cert_output &) = delete;
  cert_output &operator=(const cert_output &) = delete;
  ~cert_output() {
    (void)iobuf_cancel(out_);
    release_armor_context(afx_);
  }

  int open(const char *comment) {
    if (!opt.armor) {
      k27_log_info(_("ASCII armored output forced.\n"));
    }
    // Whoever holds a revocation certificate can disable the key.
    int rc = open_private_outfile(nullptr, 0, &out_);
    if (rc) {
      return rc;
    }
    afx_ = new_armor_context();
    afx_->what = ARMOR_PUBLIC_KEY;
    afx_->hdrlines = comment;
    return push_armor_filter(afx_, out_);
  }

  IOBUF get() const { return out_; }

  int close() {
    IOBUF out = out_;
    out_ = nullptr;
    const int rc = iobuf_close(out);
    if (rc) {
      k27_log_error(_("error writing the revocation certificate: %s\n"), k27_errstr(rc));
    }
    return rc;
  }

 private:
  IOBUF out_ = nullptr;
  armor_filter_context_t *afx_ = nullptr;
};

void print_certificate_note() {
  tty_printf(_("Revocation certificate created.\n\n"
               "Please move it to a medium which you can hide away; if Mallory gets\n"
               "access to this certificate he can use it to make your key unusable.\n"
               "It is smart to print this certificate and store it away, just in case\n"
               "your media become unreadable.  But have some caution:  The print system of\n"
               "your machine might store the data and make it available to others!\n"));
}

// Finds the first key block that matches name; 0 with it read into
// *keyblock, or the search or read error.
int find_keyblock(KEYDB_HANDLE hd, const char *name, KBNODE *keyblock, const char *not_found) {
  KEYDB_SEARCH_DESC desc;
  int rc = classify_user_id(name, &desc) ? keydb_search(hd, &desc, 1) : K27ERR_MALFORMED_USER_ID;
  if (rc) {
    k27_log_error(not_found, name, k27_errstr(rc));
    return rc;
  }
  rc = keydb_get_keyblock(hd, keyblock);
  if (rc) {
    k27_log_error(_("error reading keyblock: %s\n"), k27_errstr(rc));
  }
  return rc;
}

// The revocation signature of pk by sk with the reason given.
int make_revocation(PKT_signature **sig, PKT_public_key *pk, PKT_secret_key *sk, revocation_reason_info *reason) {
  const int rc = make_keysig_packet(sig, pk, nullptr, nullptr, sk, 0x20, 0, opt.force_v4_certs ? 4 : 0, 0, 0,
                                    revocation_reason_build_cb, reason);
  if (rc) {
    k27_log_error(_("make_keysig_packet failed: %s\n"), k27_errstr(rc));
  }
  return rc;
}

int do_gen_revoke(const char *uname) {
  keydb_ptr kdbhd(keydb_new(1));
  KBNODE block = nullptr;
  int rc = find_keyblock(kdbhd.get(), uname, &block, _("secret key \"%s\" not found: %s\n"));
  kb_ptr keyblock(block);
  if (rc) {
    return rc;
  }
  // A keyring that holds other packets than it should yields no key.
  KBNODE node = find_kbnode(keyblock.get(), PKT_SECRET_KEY);
  if (!node) {
    k27_log_error(_("secret key \"%s\" not found: %s\n"), uname, k27_errstr(K27ERR_INVALID_KEYRING));
    return K27ERR_INVALID_KEYRING;
  }
  PKT_secret_key *sk = node->pkt->pkt.secret_key;
  u32 keyid[2];
  keyid_from_sk(sk, keyid);
  print_seckey_info(sk);

  kb_ptr pub_keyblock(get_pubkeyblock(keyid));
  node = pub_keyblock ? find_kbnode(pub_keyblock.get(), PKT_PUBLIC_KEY) : nullptr;
  if (!node) {
    rc = K27ERR_PUBLIC_KEY_NOT_FOUND;
    k27_log_error(_("no corresponding public key: %s\n"), k27_errstr(rc));
    return rc;
  }
  PKT_public_key *pk = node->pkt->pkt.public_key;
  if (cmp_public_secret_key(pk, sk)) {
    k27_log_error(_("public key does not match secret key!\n"));
    return K27ERR_GENERAL_ERROR;
  }

  tty_printf("\n");
  if (!cpr_get_answer_is_yes("gen_revoke.okay", _("Create a revocation certificate for this key? (y/N) "))) {
    return 0;
  }
  // A version 3 key gets a version 3 revocation, which has no subpackets.
  reason_ptr reason;
  if (sk->version >= 4 || opt.force_v4_certs) {
    reason.reset(ask_revocation_reason(1, 0, 1));
    if (!reason) {
      return 0;
    }
  }

  switch (is_secret_key_protected(sk)) {
    case 0:
      tty_printf(_("NOTE: This key is not protected!\n"));
      break;
    case -3:
      k27_log_error(_("Secret parts of primary key are not available.\n"));
      return K27ERR_SECRET_KEY_NOT_AVAILABLE;
    default:
      rc = check_secret_key(sk, 0);
      if (rc) {
        k27_log_error(_("secret key not unlocked: %s\n"), k27_errstr(rc));
        return rc;
      }
      break;
  }

  cert_output out;
  rc = out.open("Comment: A revocation certificate should follow\n");
  if (rc) {
    return rc;
  }
  PKT_signature *s = nullptr;
  rc = make_revocation(&s, pk, sk, reason.get());
  sig_ptr sig(s);
  if (rc) {
    return rc;
  }
  // The old PGP versions take a revocation only together with its key.
  if (pgp2_mode() || pgp6_mode() || pgp7_mode() || pgp8_mode()) {
    rc = export_minimal_pk(out.get(), pub_keyblock.get(), sig.get(), nullptr);
  } else {
    rc = revoke_write_packet(out.get(), PKT_SIGNATURE, sig.get());
  }
  if (!rc) {
    rc = out.close();
  }
  if (!rc) {
    print_certificate_note();
  }
  return rc;
}

bool same_revoker(const revocation_key &a, const revocation_key &b) {
  return a.rclass == b.rclass && a.algid == b.algid && !std::memcmp(a.fpr, b.fpr, 20);
}

// The direct-key self-signature before the first user ID that designates
// revoker, or null.
PKT_signature *find_designation(KBNODE keyblock, const u32 *keyid, const revocation_key &revoker) {
  for (KBNODE n = keyblock->next; n && n->pkt->pkttype != PKT_USER_ID; n = n->next) {
    if (n->pkt->pkttype != PKT_SIGNATURE) {
      continue;
    }
    PKT_signature *sig = n->pkt->pkt.signature;
    if (sig->keyid[0] != keyid[0] || sig->keyid[1] != keyid[1] || sig->sig_class != 0x1F) {
      continue;
    }
    for (int i = 0; i < sig->numrevkeys; i++) {
      if (sig->revkey[i] && same_revoker(*sig->revkey[i], revoker)) {
        return sig;
      }
    }
  }
  return nullptr;
}

// The secret key of a designated revoker: from the signer list when there
// is one, else from the secret keyrings. 0 with sk filled in.
int find_revoker_key(const revocation_key &revoker, SK_LIST sk_list, PKT_secret_key *sk) {
  if (!sk_list) {
    return get_seckey_byfprint(sk, revoker.fpr, 20);
  }
  for (SK_LIST l = sk_list; l; l = l->next) {
    byte fpr[MAX_FINGERPRINT_LEN];
    size_t fprlen;
    fingerprint_from_sk(l->sk, fpr, &fprlen);
    if (fprlen == 20 && !std::memcmp(fpr, revoker.fpr, 20)) {
      copy_secret_key(sk, l->sk);
      return 0;
    }
  }
  return K27ERR_SECRET_KEY_NOT_AVAILABLE;
}

int do_gen_desig_revoke(const char *uname, STRLIST locusr) {
  keydb_ptr kdbhd(keydb_new(0));
  KBNODE block = nullptr;
  int rc = find_keyblock(kdbhd.get(), uname, &block, _("key \"%s\" not found: %s\n"));
  kb_ptr keyblock(block);
  if (rc) {
    return rc;
  }
  merge_keys_and_selfsig(keyblock.get());
  KBNODE node = find_kbnode(keyblock.get(), PKT_PUBLIC_KEY);
  if (!node) {
    k27_log_error(_("key \"%s\" not found: %s\n"), uname, k27_errstr(K27ERR_INVALID_KEYRING));
    return K27ERR_INVALID_KEYRING;
  }
  PKT_public_key *pk = node->pkt->pkt.public_key;
  u32 keyid[2];
  keyid_from_pk(pk, keyid);

  sk_list_ptr sk_list;
  if (locusr) {
    SK_LIST l = nullptr;
    rc = build_sk_list(locusr, &l, 0, USAGE_CERTIFY);
    sk_list.reset(l);
    if (rc) {
      return rc;
    }
  }
  if (pk->numrevkeys > 0 && !pk->revkey) {
    BUG();
  }

  bool any = false;
  for (int i = 0; i < pk->numrevkeys; i++) {
    const revocation_key &revoker = pk->revkey[i];
    sk_ptr sk = new_sk();
    rc = find_revoker_key(revoker, sk_list.get(), sk.get());
    if (rc) {
      continue;
    }
    any = true;
    print_pubkey_info(nullptr, pk);
    tty_printf("\n");
    tty_printf(_("To be revoked by:\n"));
    print_seckey_info(sk.get());
    if (revoker.rclass & 0x40) {
      tty_printf(_("(This is a sensitive revocation key)\n"));
    }
    tty_printf("\n");

    if (!cpr_get_answer_is_yes("gen_desig_revoke.okay",
                               _("Create a designated revocation certificate for this key? (y/N) "))) {
      continue;
    }
    reason_ptr reason(ask_revocation_reason(1, 0, 1));
    if (!reason) {
      continue;
    }
    if (check_secret_key(sk.get(), 0)) {
      continue;
    }

    cert_output out;
    rc = out.open("Comment: A designated revocation certificate should follow\n");
    if (rc) {
      return rc;
    }
    PKT_signature *s = nullptr;
    rc = make_revocation(&s, pk, sk.get(), reason.get());
    sig_ptr sig(s);
    if (rc) {
      return rc;
    }
    // The key merge took the revoker from such a signature; a block where it
    // cannot be found again is not one we can vouch for.
    PKT_signature *designation = find_designation(keyblock.get(), keyid, revoker);
    if (!designation) {
      k27_log_error(_("key %s: designated revoker's signature not found\n"), keystr(keyid));
      return K27ERR_GENERAL_ERROR;
    }
    rc = export_minimal_pk(out.get(), keyblock.get(), sig.get(), designation);
    if (!rc) {
      rc = out.close();
    }
    if (!rc) {
      tty_printf(_("Revocation certificate created.\n"));
    }
    // One certificate per run.
    return rc;
  }
  if (!any) {
    k27_log_error(_("no revocation keys found for \"%s\"\n"), uname);
  }
  return rc;
}

}  // namespace

int gen_revoke(const char *uname) {
  if (opt.batch) {
    k27_log_error(_("can't do this in batch mode\n"));
    return K27ERR_GENERAL_ERROR;
  }
  return do_gen_revoke(uname);
}

int gen_desig_revoke(const char *uname, STRLIST locusr) {
  if (opt.batch) {
    k27_log_error(_("can't do this in batch mode\n"));
    return K27ERR_GENERAL_ERROR;
  }
  return do_gen_desig_revoke(uname, locusr);
}
