// The verification report of one signature: the message must have a shape
// that says unambiguously which data the signature covers; then the check,
// a missing key fetched when the user allows it, and the result for the
// user (with the signer's user IDs) and for the status descriptor (GOODSIG
// and its siblings, VALIDSIG, the trust lines; ERRSIG and NO_PUBKEY when it
// could not be checked).
#include <cstdio>
#include <cstring>

#include "cipher.h"
#include "keydb/keydb.h"
#include "exchange/keylist.h"
#include "runtime/main.h"
#include "mainproc-local.h"
#include "runtime/options.h"
#include "packet/owners.h"
#include "packet/packet.h"
#include "exchange/photoid.h"
#include "pkclist-sigtrust.h"
#include "exchange/keyserver.h"
#include "srv.h"
#include "runtime/status.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// Takes one signature from shape test to final result, with check_sig_and_print as the driver. It
// checks the signature, and as long as the key is missing, retrieve_missing_key tries one source
// after another and checks again. Results then part ways: a signature that could not be checked
// gets an error status and an early return, while a good or bad one goes to report_result, and a
// good one on to the trust check. The PKA lookup is kept in the signature itself, so the key
// search and the later lookup share one answer.
bool is_type(KBNODE n, int type) { return n && n->pkt->pkttype == type; }

// Null is accepted through is_type, and the control member is read only once the packet type is
// known.
bool is_control(KBNODE n, int control) {
  return is_type(n, PKT_OVX_CONTROL) && n->pkt->pkt.ovx_control->control == control;
}

// Returns the first node that is not a signature, or null at the list's end; count is reset first,
// so it may come in uninitialised.
KBNODE skip_signatures(KBNODE n, int *count) {
  *count = 0;
  for (; is_type(n, PKT_SIGNATURE); n = n->next) {
    ++*count;
  }
  return n;
}

// True when the collected packets tell which data each signature covers.
bool shape_is_unambiguous(KBNODE n) {
  int nsig;
  if (is_control(n, CTRLPKT_PLAINTEXT_MARK)) {
    // An old message: the data, then its signatures and nothing more.
    n = skip_signatures(n->next, &nsig);
    // At least one signature and nothing behind: data, signature, signature passes, while data,
    // signature, data leaves n set and fails.
    return nsig && !n;
  }
  if (is_type(n, PKT_SIGNATURE)) {
    // Signatures first (or detached): at most the data may follow.
    n = skip_signatures(n, &nsig);
    // Signatures alone are detached ones. If data follow, they must be the last node, so
    // signature, data, signature is refused.
    return !n || (is_control(n, CTRLPKT_PLAINTEXT_MARK) && !n->next);
  }
  if (is_type(n, PKT_ONEPASS_SIG)) {
    int nonepass = 0;
    for (; is_type(n, PKT_ONEPASS_SIG); n = n->next) {
      nonepass++;
    }
    if (!is_control(n, CTRLPKT_PLAINTEXT_MARK)) {
      return false;
    }
    skip_signatures(n->next, &nsig);
    if (!nsig) {
      return false;
    }
    // One-pass packets and signatures must match in number: two, data, two passes, while two,
    // data, one is refused with a note.
    if (nonepass != nsig) {
      k27_log_info("number of one-pass packets does not match number of signature packets\n");
      return false;
    }
    return true;
  }
  if (is_control(n, CTRLPKT_CLEARSIGN_START)) {
    // The start mark must be followed at once by the data, then by one or more signatures up to
    // the end of the list.
    n = n->next;
    if (!is_control(n, CTRLPKT_PLAINTEXT_MARK)) {
      return false;
    }
    n = skip_signatures(n->next, &nsig);
    return nsig && !n;
  }
  return false;
}

void announce(PKT_signature *sig) {
  const char *astr = pubkey_algo_to_string(sig->pubkey_algo);
  if (!astr) {
    astr = "?";
  }
  // Key IDs longer than 8 characters would make the line too wide, so the text is split over two.
  if (keystrlen() > 8) {
    k27_log_info(_("Signature made %s\n"), asctimestamp(sig->timestamp));
    k27_log_info(_("               using %s key %s\n"), astr, keystr(sig->keyid));
  } else {
    k27_log_info(_("Signature made %s using %s key ID %s\n"), asctimestamp(sig->timestamp), astr,
                 keystr(sig->keyid));
  }
}

// Fetches the signer's key from keyserver and checks again when that
// worked.
int fetch_and_check(CTX c, KBNODE node, struct keyserver_spec *keyserver, int rc, int *is_expkey,
                    int *is_revkey) {
  glo_ctrl.in_auto_key_retrieve++;
  // The counter marks the import as automatic while it runs. The result is saved so that the
  // counter goes down again on failure too.
  const int res = keyserver_import_keyid(node->pkt->pkt.signature->keyid, keyserver);
  glo_ctrl.in_auto_key_retrieve--;
  // A failed import leaves the earlier error in place, which lets the caller go on to its next
  // source.
  return res ? rc : do_check_sig(c, node, nullptr, is_expkey, is_revkey);
}

// Sources are tried in order: the keyserver named in the signature, the PKA record, then the
// configured keyserver. Each is used only while the result is still a missing key; any other
// result, a bad signature included, ends the search.
int retrieve_missing_key(CTX c, KBNODE node, int rc, int *is_expkey, int *is_revkey) {
  PKT_signature *sig = node->pkt->pkt.signature;
  const unsigned ks = opt.keyserver_options.options;
  if (sig->flags.pref_ks) {
    // Holds the position of the enumeration between calls, so it must start at 0 and live outside
    // the loop.
    int seq = 0;
    size_t n;
    const byte *p;
    while (rc == K27ERR_PUBLIC_KEY_NOT_FOUND &&
           (p = enum_sig_subpkt(sig->hashed, SIGSUBPKT_PREF_KS, &n, &seq, nullptr))) {
      // The location is shown even if the options forbid fetching from it; contacting it takes
      // both options tested below.
      k27_log_info(_("Key available at: "));
      print_utf8_string(log_stream(), p, n);
      std::putc('\n', log_stream());
      if ((ks & KEYSERVER_AUTO_KEY_RETRIEVE) && (ks & KEYSERVER_HONOR_KEYSERVER_URL)) {
        if (struct keyserver_spec *spec = parse_preferred_keyserver(sig)) {
          rc = fetch_and_check(c, node, spec, rc, is_expkey, is_revkey);
          free_keyserver_spec(spec);
        }
      }
    }
  }
  if (rc == K27ERR_PUBLIC_KEY_NOT_FOUND && (ks & KEYSERVER_AUTO_KEY_RETRIEVE) && (ks & KEYSERVER_HONOR_PKA_RECORD)) {
    // The URI belongs to the signature and is not freed here, unlike the parsed specification.
    if (const char *uri = pka_uri_from_sig(sig)) {
      if (struct keyserver_spec *spec = parse_keyserver_uri(uri, 1, nullptr, 0)) {
        rc = fetch_and_check(c, node, spec, rc, is_expkey, is_revkey);
        free_keyserver_spec(spec);
      }
    }
  }
  if (rc == K27ERR_PUBLIC_KEY_NOT_FOUND && opt.keyserver && (ks & KEYSERVER_AUTO_KEY_RETRIEVE)) {
    rc = fetch_and_check(c, node, opt.keyserver, rc, is_expkey, is_revkey);
  }
  return rc;
}

// Returns a format with one %s for the signer's name. A nonzero rc always reads as a bad
// signature, so results of checks that could not be made must not get here.
const char *result_text(int rc, const PKT_signature *sig) {
  if (rc) {
    return _("BAD signature from \"%s\"");
  }
  return sig->flags.expired ? _("Expired signature from \"%s\"") : _("Good signature from \"%s\"");
}

// The start of a "... signature from" line; the caller ends it.
void log_result_line(int rc, const PKT_signature *sig, const char *name, size_t len) {
  // The converted name is a separate buffer, freed once logged. The line stays open for the
  // validity or the uncertainty remark.
  char *p = utf8_to_native(name, len, 0);
  k27_log_info(result_text(rc, sig), p);
  xfree(p);
}

void end_with_validity(unsigned validity) {
  if (opt.verify_options & VERIFY_SHOW_UID_VALIDITY) {
    std::fprintf(log_stream(), " [%s]\n", trust_value_to_string(validity));
  } else {
    std::putc('\n', log_stream());
  }
}

// The result line of the status descriptor and the user IDs of the signer.
void report_result(int rc, PKT_signature *sig, int is_expkey, int is_revkey) {
  // The first match wins: a signature that has expired, made by a key that has expired too, is
  // reported as EXPSIG, and a bad one as BADSIG whatever the flags say.
  const int statno = rc == K27ERR_BAD_SIGNATURE ? STATUS_BADSIG
                     : sig->flags.expired       ? STATUS_EXPSIG
                     : is_expkey                ? STATUS_EXPKEYSIG
                     : is_revkey                ? STATUS_REVKEYSIG
                                                : STATUS_GOODSIG;
  // May be null when the key block cannot be had; the loops below then do nothing and the fallback
  // prints a question mark for the name.
  kb_ptr keyblock(get_pubkeyblock(sig->keyid));
  // 16 hex digits and a blank; the remark follows for a user ID that is
  // not known to belong to the key.
  char keyid_str[50];
  std::snprintf(keyid_str, sizeof keyid_str, "%08lX%08lX [uncertain] ", static_cast<unsigned long>(sig->keyid[0]),
                static_cast<unsigned long>(sig->keyid[1]));
  // Two groups of 8 digits and the blank make 17 characters. A zero written at that index cuts the
  // remark off; leaving it out keeps the remark in the status line.
  constexpr size_t kKeyidOnly = 17;

  int count = 0;
  PKT_public_key *pk = nullptr;
  for (KBNODE un = keyblock.get(); un; un = un->next) {
    if (un->pkt->pkttype == PKT_PUBLIC_KEY) {
      // The primary key precedes its user IDs in the block, so pk is set by the time a user ID
      // needs its validity.
      pk = un->pkt->pkt.public_key;
      continue;
    }
    if (un->pkt->pkttype != PKT_USER_ID) {
      continue;
    }
    PKT_user_id *uid = un->pkt->pkt.user_id;
    if (!uid->created || uid->is_revoked || uid->is_expired || !uid->is_primary || uid->attrib_data) {
      continue;
    }
    // Asked first: a message of the trust database must not split the line.
    const unsigned validity = pk ? get_validity(pk, uid) : 0;
    keyid_str[kKeyidOnly] = 0;
    write_status_text_and_buffer(statno, keyid_str, uid->name, static_cast<size_t>(uid->len), -1);
    log_result_line(rc, sig, uid->name, static_cast<size_t>(uid->len));
    end_with_validity(validity);
    count++;
  }
  if (!count) {
    // No usable primary user ID: any textual one, else any at all.
    KBNODE found = nullptr;
    for (KBNODE un = keyblock.get(); un; un = un->next) {
      if (un->pkt->pkttype == PKT_USER_ID && !un->pkt->pkt.user_id->attrib_data) {
        found = un;
        break;
      }
    }
    if (!found) {
      found = keyblock ? find_kbnode(keyblock.get(), PKT_USER_ID) : nullptr;
    }
    // The remark is dropped when there is no name to doubt or when the trust model is to trust
    // always. The log text below follows the same rule.
    if (!found || opt.trust_model == TM_ALWAYS) {
      keyid_str[kKeyidOnly] = 0;
    }
    if (found) {
      PKT_user_id *uid = found->pkt->pkt.user_id;
      write_status_text_and_buffer(statno, keyid_str, uid->name, static_cast<size_t>(uid->len), -1);
      log_result_line(rc, sig, uid->name, static_cast<size_t>(uid->len));
    } else {
      write_status_text_and_buffer(statno, keyid_str, "[?]", 3, -1);
      k27_log_info(result_text(rc, sig), "[?]");
    }
    if (found && opt.trust_model != TM_ALWAYS) {
      std::putc(' ', log_stream());
      std::fputs(_("[uncertain]"), log_stream());
    }
    std::putc('\n', log_stream());
  }

  // Other user IDs are listed only for a good signature whose primary user ID was shown; a bad one
  // gets no further names.
  if (count && !rc && !(opt.verify_options & VERIFY_SHOW_PRIMARY_UID_ONLY)) {
    for (KBNODE un = keyblock.get(); un; un = un->next) {
      if (un->pkt->pkttype != PKT_USER_ID) {
        continue;
      }
      PKT_user_id *uid = un->pkt->pkt.user_id;
      if ((uid->is_revoked || uid->is_expired) && !(opt.verify_options & VERIFY_SHOW_UNUSABLE_UIDS)) {
        continue;
      }
      if (uid->is_primary && !uid->attrib_data) {
        continue;  // shown above
      }
      if (uid->attrib_data) {
        dump_attribs(uid, pk, nullptr);
        if (opt.verify_options & VERIFY_SHOW_PHOTOS) {
          show_photos(uid->attribs, uid->numattribs, pk, nullptr, uid);
        }
      }
      char *p = utf8_to_native(uid->name, static_cast<size_t>(uid->len), 0);
      k27_log_info(_("                aka \"%s\""), p);
      xfree(p);
      if (opt.verify_options & VERIFY_SHOW_UID_VALIDITY) {
        // Revoked outranks expired, and the trust database is asked only for a user ID that is
        // neither.
        const char *valid = uid->is_revoked   ? _("revoked")
                            : uid->is_expired ? _("expired")
                            : pk              ? trust_value_to_string(get_validity(pk, uid))
                                              : trust_value_to_string(TRUST_UNKNOWN);
        std::fprintf(log_stream(), " [%s]\n", valid);
      } else {
        std::putc('\n', log_stream());
      }
    }
  }
}

void hex_fingerprint(char *out, const byte *fpr, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // Each round writes two digits and a zero, which the next round overwrites. The buffer needs
    // 2n + 1 bytes, 41 for a 20-byte fingerprint; with n = 0 nothing is written, not even the
    // zero.
    std::snprintf(out + 2 * i, 3, "%02X", fpr[i]);
  }
}

// VALIDSIG: the signing key's fingerprint, the signature's dates, version,
// algorithms and class, then the primary key's fingerprint.
void write_validsig(PKT_signature *sig) {
  pk_ptr pk = new_pk();
  // Without the public key there is no fingerprint to give, so the whole status line is left out.
  if (get_pubkey(pk.get(), sig->keyid)) {
    return;
  }
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t fprlen;
  fingerprint_from_pk(pk.get(), fpr, &fprlen);
  // Room for two fingerprints in hex, 100 characters for the fields between them, and the closing
  // zero.
  char buf[2 * MAX_FINGERPRINT_LEN + 100 + 2 * MAX_FINGERPRINT_LEN + 1];
  hex_fingerprint(buf, fpr, fprlen);
  size_t len = 2 * fprlen;
  len += static_cast<size_t>(std::snprintf(
      buf + len, sizeof buf - len, " %s %lu %lu %d 0 %d %d %02X ", strtimestamp(sig->timestamp),
      static_cast<unsigned long>(sig->timestamp), static_cast<unsigned long>(sig->expiredate), sig->version,
      sig->pubkey_algo, sig->digest_algo, sig->sig_class));
  // For a primary key, fpr still holds its own fingerprint, which is then written twice. For a
  // subkey it is replaced by the primary's, or by zeros of the maximum length if that key cannot
  // be read.
  if (!pk->is_primary) {
    pk_ptr primary = new_pk();
    if (get_pubkey(primary.get(), pk->main_keyid)) {
      std::memset(fpr, 0, sizeof fpr);
      fprlen = MAX_FINGERPRINT_LEN;
    } else {
      fingerprint_from_pk(primary.get(), fpr, &fprlen);
    }
  }
  hex_fingerprint(buf + len, fpr, fprlen);
  write_status_text(STATUS_VALIDSIG, buf);
}

void write_errsig(PKT_signature *sig, int rc) {
  char buf[100];
  std::snprintf(buf, sizeof buf, "%08lX%08lX %d %d %02x %lu %d", static_cast<unsigned long>(sig->keyid[0]),
                static_cast<unsigned long>(sig->keyid[1]), sig->pubkey_algo, sig->digest_algo, sig->sig_class,
                static_cast<unsigned long>(sig->timestamp), rc);
  write_status_text(STATUS_ERRSIG, buf);
  if (rc == K27ERR_PUBLIC_KEY_NOT_FOUND) {
    // The key ID fills the first 16 characters, so cutting there turns the line already sent into
    // the argument of NO_PUBKEY. The full line must therefore be written first.
    buf[16] = 0;
    write_status_text(STATUS_NO_PUBKEY, buf);
  }
}

}  // namespace

// Returns 0 for a signature that passed the check and the trust test; a bad, expired or
// uncheckable one returns an error code. The node must belong to c->list, since the shape test
// looks at the whole list.
int check_sig_and_print(CTX c, KBNODE node) {
  PKT_signature *sig = node->pkt->pkt.signature;
  if (opt.skip_verify) {
    k27_log_info(_("signature verification suppressed\n"));
    return 0;
  }
  if (!shape_is_unambiguous(c->list)) {
    k27_log_error(_("can't handle this ambiguous signature data\n"));
    return 0;
  }
  announce(sig);
  int is_expkey = 0;
  int is_revkey = 0;
  int rc = do_check_sig(c, node, nullptr, &is_expkey, &is_revkey);
  if (rc == K27ERR_PUBLIC_KEY_NOT_FOUND) {
    rc = retrieve_missing_key(c, node, rc, &is_expkey, &is_revkey);
  }
  // Past this point rc is either 0 or a bad signature, the two results that report_result can
  // word.
  if (rc && rc != K27ERR_BAD_SIGNATURE) {
    write_errsig(sig, rc);
    if (rc != K27ERR_NOT_PROCESSED) {
      k27_log_error(_("Can't check signature: %s\n"), k27_errstr(rc));
    }
    return rc;
  }

  report_result(rc, sig, is_expkey, is_revkey);
  if (!rc) {
    const unsigned vo = opt.verify_options;
    show_policy_url(sig, 0, (vo & VERIFY_SHOW_POLICY_URLS) ? 1 : 2);
    show_keyserver_url(sig, 0, (vo & VERIFY_SHOW_KEYSERVER_URLS) ? 1 : 2);
    if (vo & VERIFY_SHOW_NOTATIONS) {
      show_notation(sig, 0, 1,
                    ((vo & VERIFY_SHOW_STD_NOTATIONS) ? 1 : 0) + ((vo & VERIFY_SHOW_USER_NOTATIONS) ? 2 : 0));
    } else {
      show_notation(sig, 0, 2, 0);
    }
    if (is_status_enabled()) {
      write_validsig(sig);
    }
    if (vo & VERIFY_PKA_LOOKUPS) {
      // Called for its effect: the answer is stored in the signature, so it is in place when
      // check_signatures_trust receives it. The URI itself is not needed here.
      pka_uri_from_sig(sig);
    }
    // Trust may turn a good signature into a failure, so this result replaces rc after the
    // good-signature report has gone out.
    rc = check_signatures_trust(sig);
  }
  if (sig->flags.expired) {
    k27_log_info(_("Signature expired %s\n"), asctimestamp(sig->expiredate));
    // An expired signature counts as a failure even when it verified; this also replaces whatever
    // error was there before.
    rc = K27ERR_GENERAL_ERROR;
  } else if (sig->expiredate) {
    k27_log_info(_("Signature expires %s\n"), asctimestamp(sig->expiredate));
  }
  if (opt.verbose) {
    const char *kind = sig->sig_class == 0x00 ? _("binary") : sig->sig_class == 0x01 ? _("textmode") : _("unknown");
    const char *digest = digest_algo_to_string(sig->digest_algo);
    k27_log_info(_("%s signature, digest algorithm %s\n"), kind, digest ? digest : "?");
  }
  if (rc) {
    k27_errors_seen = 1;
  }
  // In batch mode a failure ends the program, at once or, inside a decryption, by a flag set on
  // the outermost run that is decrypting.
  if (opt.batch && rc) {
    if (CTX outer = outermost_decryption(c)) {
      // The encrypted packet is read to its end and judged first: a
      // tampered one must still be reported and its output taken back.
      outer->exit_pending = 1;
    } else {
      k27_exit(1);
    }
  }
  return rc;
}

pka_info_t *get_pka_address(PKT_signature *sig) {
  struct notation *list = sig_to_notation(sig);
  pka_info_t *pka = nullptr;
  for (struct notation *nd = list; nd; nd = nd->next) {
    // The first notation with the right name and a valid mailbox as its value wins; others are
    // passed over. Null is returned if there is none.
    if (std::strcmp(nd->name, PKA_NOTATION_NAME) || !nd->value || !is_valid_mailbox(nd->value)) {
      continue;
    }
    const size_t len = std::strlen(nd->value);
    // The length excludes the terminator, whose byte comes out of the structure's own size.
    // Clearing leaves the URI null and the valid flag off until a lookup succeeds.
    pka = static_cast<pka_info_t *>(xmalloc_clear(sizeof(pka_info_t) + len));
    std::memcpy(pka->email, nd->value, len + 1);
    break;
  }
  free_notation(list);
  return pka;
}

const char *pka_uri_from_sig(PKT_signature *sig) {
  if (!sig->flags.pka_tried) {
    // Set before the lookup, so that a failure is remembered too and later calls do not repeat it.
    sig->flags.pka_tried = 1;
    k27_assert(!sig->pka_info);  // only the first lookup makes one
    sig->pka_info = get_pka_address(sig);
    if (sig->pka_info) {
      char *uri = get_pka_info(sig->pka_info->email, sig->pka_info->fpr);
      if (uri) {
        // Any returned string, even an empty one, marks the record as valid. An empty one is freed
        // and the URI stays null, so callers see a valid record without a place to fetch the key.
        sig->pka_info->valid = 1;
        if (*uri) {
          sig->pka_info->uri = uri;
        } else {
          xfree(uri);
        }
      }
    }
  }
  // The string stays owned by the signature's PKA data; callers must not free it and must expect
  // null.
  return sig->pka_info ? sig->pka_info->uri : nullptr;
}
