// The trust report after a good signature: the signer's validity in the
// web of trust (adjusted by a PKA record when one was looked up), its
// revocation with the reason the revoker gave, and the status line that
// tells a front end how much the signature is worth.
#include "pkclist-sigtrust.h"

#include <cstdio>
#include <cstring>

#include "keydb/keydb.h"
#include "exchange/keylist.h"
#include "runtime/options.h"
#include "packet/owners.h"
#include "runtime/status.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// RFC 4880, 5.2.3.23.
const char *revocation_reason_text(int code) {
  // Null stands for a code without a text, and do_show_revocation_reason then prints the number in
  // hex.
  switch (code) {
    case 0x00:
      return _("No reason specified");
    case 0x01:
      return _("Key is superseded");
    case 0x02:
      return _("Key has been compromised");
    case 0x03:
      return _("Key is no longer used");
    case 0x20:
      return _("User ID is no longer valid");
    default:
      return nullptr;
  }
}

// Whether the PKA record of the signature names the signer's primary key;
// writes the PKA status line and note.
bool pka_matches(PKT_public_key *pk, const pka_info_t *pka) {
  // A signature made by a subkey is checked against the primary key's fingerprint. If the primary
  // key cannot be fetched, the subkey's own is compared instead. main_pk is declared outside the
  // block because primary points into it until the fingerprint is taken.
  PKT_public_key *primary = pk;
  pk_ptr main_pk;
  if (!pk->is_primary) {
    main_pk = new_pk();
    if (!get_pubkey(main_pk.get(), pk->main_keyid)) {
      primary = main_pk.get();
    }
  }
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t fprlen;
  fingerprint_from_pk(primary, fpr, &fprlen);
  // The record holds 20 bytes, so a fingerprint of any other length is a mismatch. The length is
  // tested first to keep memcmp off bytes that were not filled in.
  const bool okay = fprlen == 20 && !std::memcmp(fpr, pka->fpr, 20);
  if (okay) {
    write_status_text(STATUS_PKA_TRUST_GOOD, pka->email);
    k27_log_info(_("Note: Verified signer's address is `%s'\n"), pka->email);
  } else {
    write_status_text(STATUS_PKA_TRUST_BAD, pka->email);
    k27_log_info(_("Note: Signer's address `%s' does not match DNS entry\n"), pka->email);
  }
  return okay;
}

// Replaces the level and carries the flags over. A good record lifts unknown, undefined or
// marginal to full, but only with VERIFY_PKA_TRUST_INCREASE set. A bad one drops these and full to
// never. Ultimate, never and expired come back unchanged: marginal with a bad record gives never,
// ultimate with the same record stays ultimate.
unsigned adjust_for_pka(unsigned trustlevel, bool okay) {
  const unsigned value = trustlevel & TRUST_MASK;
  const unsigned flags = trustlevel & ~static_cast<unsigned>(TRUST_MASK);
  if (value == TRUST_UNKNOWN || value == TRUST_UNDEFINED || value == TRUST_MARGINAL) {
    if (okay && (opt.verify_options & VERIFY_PKA_TRUST_INCREASE)) {
      k27_log_info(_("trustlevel adjusted to FULL due to valid PKA info\n"));
      return flags | TRUST_FULLY;
    }
  }
  if (value == TRUST_UNKNOWN || value == TRUST_UNDEFINED || value == TRUST_MARGINAL || value == TRUST_FULLY) {
    if (!okay) {
      k27_log_info(_("trustlevel adjusted to NEVER due to bad PKA info\n"));
      return flags | TRUST_NEVER;
    }
  }
  return trustlevel;
}

void show_fingerprint(PKT_public_key *pk, bool always) {
  if (always || opt.with_fingerprint) {
    print_fingerprint(pk, nullptr, 1);
  }
}

}  // namespace

// Among the trust levels only TRUST_NEVER makes the result an error. Revoked, disabled and expired
// keys cause warnings, so a caller that must refuse them has to look at more than the return
// value.
int check_signatures_trust(PKT_signature *sig) {
  pk_ptr pk = new_pk();
  if (get_pubkey(pk.get(), sig->keyid)) {
    k27_log_error(_("Ooops; the key vanished  - can't check the trust\n"));
    return K27ERR_PUBLIC_KEY_NOT_FOUND;
  }
  // Returns before the validity is asked for, so this model writes no trust status line and no
  // report on revocation or PKA.
  if (opt.trust_model == TM_ALWAYS) {
    if (!opt.quiet) {
      k27_log_info(_("WARNING: Using untrusted key!\n"));
    }
    show_fingerprint(pk.get(), false);
    return 0;
  }
  if (pk->maybe_revoked && !pk->is_revoked) {
    k27_log_info(_("WARNING: this key might be revoked (revocation key not present)\n"));
  }

  unsigned trustlevel = get_validity(pk.get(), nullptr);
  // Revocation of the whole key takes precedence over that of the subkey, so the status line is
  // written once. The level is still evaluated further down.
  if (trustlevel & TRUST_FLAG_REVOKED) {
    write_status(STATUS_KEYREVOKED);
    if (pk->is_revoked == 2) {
      k27_log_info(_("WARNING: This key has been revoked by its designated revoker!\n"));
    } else {
      k27_log_info(_("WARNING: This key has been revoked by its owner!\n"));
    }
    k27_log_info(_("         This could mean that the signature is forged.\n"));
    show_revocation_reason(pk.get(), 0);
  } else if (trustlevel & TRUST_FLAG_SUB_REVOKED) {
    write_status(STATUS_KEYREVOKED);
    k27_log_info(_("WARNING: This subkey has been revoked by its owner!\n"));
    show_revocation_reason(pk.get(), 0);
  }
  if (trustlevel & TRUST_FLAG_DISABLED) {
    k27_log_info(_("Note: This key has been disabled.\n"));
  }
  // The adjustment has to come before the switch, which acts on the level alone. pka_matches runs
  // first and writes its own status line whatever the level is.
  if (sig->pka_info && sig->pka_info->valid) {
    trustlevel = adjust_for_pka(trustlevel, pka_matches(pk.get(), sig->pka_info));
  }

  int rc = 0;
  switch (trustlevel & TRUST_MASK) {
    case TRUST_EXPIRED:
      k27_log_info(_("Note: This key has expired!\n"));
      show_fingerprint(pk.get(), true);
      break;
    // An unexpected level is logged and then handled like an undefined one, so the front end still
    // gets a status line. The default label stands here for the sake of the fall through.
    default:
      k27_log_error(_("invalid trustlevel %u returned from validation layer\n"), trustlevel);
      [[fallthrough]];
    case TRUST_UNKNOWN:
    case TRUST_UNDEFINED:
      write_status(STATUS_TRUST_UNDEFINED);
      k27_log_info(_("WARNING: This key is not certified with a trusted signature!\n"));
      k27_log_info(_("         There is no indication that the signature belongs to the owner.\n"));
      show_fingerprint(pk.get(), true);
      break;
    // A bad PKA record can lead here too, as adjust_for_pka lowers the level to never.
    case TRUST_NEVER:
      write_status(STATUS_TRUST_NEVER);
      k27_log_info(_("WARNING: We do NOT trust this key!\n"));
      k27_log_info(_("         The signature is probably a FORGERY.\n"));
      show_fingerprint(pk.get(), false);
      rc = K27ERR_BAD_SIGNATURE;
      break;
    case TRUST_MARGINAL:
      write_status(STATUS_TRUST_MARGINAL);
      k27_log_info(_("WARNING: This key is not certified with sufficiently trusted signatures!\n"));
      k27_log_info(_("         It is not certain that the signature belongs to the owner.\n"));
      show_fingerprint(pk.get(), true);
      break;
    case TRUST_FULLY:
      write_status(STATUS_TRUST_FULLY);
      show_fingerprint(pk.get(), false);
      break;
    case TRUST_ULTIMATE:
      write_status(STATUS_TRUST_ULTIMATE);
      show_fingerprint(pk.get(), false);
      break;
  }
  return rc;
}

// Loads the keyblock afresh by fingerprint, finds the key's node in it and looks for a revocation
// among the packets that follow. Problems are logged for debugging only, as the caller has already
// given its warning.
void show_revocation_reason(PKT_public_key *pk, int mode) {
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t fprlen;
  fingerprint_from_pk(pk, fpr, &fprlen);
  KBNODE keyblock = nullptr;
  if (get_keyblock_byfprint(&keyblock, fpr, fprlen)) {
    k27_log_debug("failed to get the keyblock\n");
    return;
  }
  KBNODE node = keyblock;
  for (; node; node = node->next) {
    const int type = node->pkt->pkttype;
    // Mode 1 takes the primary key without comparing, so pk may be a subkey of it. Mode 0 insists
    // on the very key that was passed.
    if ((mode && type == PKT_PUBLIC_KEY) ||
        (!mode && (type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY) &&
         !cmp_public_keys(node->pkt->pkt.public_key, pk))) {
      break;
    }
  }
  if (!node) {
    k27_log_debug("Oops, PK not in keyblock\n");
    release_kbnode(keyblock);
    return;
  }
  bool found = false;
  // The search ends at the next subkey, because the signatures after that belong to another key.
  // From the primary key it runs on past the user IDs.
  for (node = node->next; node && node->pkt->pkttype != PKT_PUBLIC_SUBKEY; node = node->next) {
    if (node->pkt->pkttype == PKT_SIGNATURE) {
      PKT_signature *sig = node->pkt->pkt.signature;
      // 0x20 is a key revocation and 0x28 a subkey revocation. The first one found is shown and
      // the others are not.
      if (sig->sig_class == 0x20 || sig->sig_class == 0x28) {
        do_show_revocation_reason(sig);
        found = true;
        break;
      }
    }
  }
  release_kbnode(keyblock);
  // A subkey without a reason of its own is explained by its primary key's.
  if (!found && !mode) {
    show_revocation_reason(pk, 1);
  }
}

void do_show_revocation_reason(PKT_signature *sig) {
  int seq = 0;
  size_t n;
  const byte *p;
  // Only the hashed area is read, as the signature does not cover the rest. seq keeps the position
  // between calls, so several reason packets are shown one after the other.
  while ((p = enum_sig_subpkt(sig->hashed, SIGSUBPKT_REVOC_REASON, &n, &seq, nullptr))) {
    // The code is the first byte, so an empty packet has nothing to show and must not be read.
    if (!n) {
      continue;
    }
    FILE *log = log_stream();
    k27_log_info(_("reason for revocation: "));
    if (const char *text = revocation_reason_text(p[0])) {
      std::fputs(text, log);
    } else {
      std::fprintf(log, "code=%02x", p[0]);
    }
    std::putc('\n', log);
    p++;
    n--;
    while (n && *p == '\n') {
      p++;
      n--;
    }
    // The comment has a length but no terminating zero, so n bounds each step. Each line gets a
    // log line of its own: "lost\nkey" has n 8, prints 4 bytes, skips the line feed and prints the
    // remaining 3. A line feed at the very end adds no empty line.
    while (n) {
      const byte *eol = static_cast<const byte *>(std::memchr(p, '\n', n));
      const size_t len = eol ? static_cast<size_t>(eol - p) : n;
      k27_log_info(_("revocation comment: "));
      print_string(log, p, len, 0);
      std::putc('\n', log);
      p += len;
      n -= len;
      if (n) {
        p++;  // the line feed
        n--;
      }
    }
  }
}
