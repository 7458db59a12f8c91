// The key editor's signature checks: one key signature checked and shown
// as a terminal line or a colon record, and the "check" walk over the
// certifications of a key's user IDs with its summary.
#include <cstdio>
#include <cstring>

#include "keydb/keydb.h"
#include "keyedit.h"
#include "exchange/keylist.h"
#include "runtime/options.h"
#include "keydb/sig-check.h"
#include "util.h"

namespace {

// Checks the signature of node and leaves the result mark on it; the
// result letter.
int check_and_mark(KBNODE keyblock, KBNODE node, int *inv_sigs, int *no_key, int *oth_err, int *is_selfsig,
                   int *rc_out) {
  // The full result code goes out through rc_out because the '%' letter stands for many errors,
  // and print_and_check_one_sig prints the error text from it.
  const int rc = check_key_signature(keyblock, node, is_selfsig);
  *rc_out = rc;
  switch (rc) {
    case 0:
      // A good result clears just the three result marks, so other bits in the node's flag, such
      // as a selection, survive the check.
      node->flag &= ~(NODE_BAD_SIG | NODE_NO_KEY | NODE_SIG_ERROR);
      return '!';
    case K27ERR_BAD_SIGNATURE:
      node->flag = NODE_BAD_SIG;
      // Each counter may be null when the caller wants no totals; the mark and the letter are set
      // all the same.
      if (inv_sigs) {
        ++*inv_sigs;
      }
      return '-';
    // A missing and an unusable signing key share one mark and one counter: in both cases the
    // signature remains unjudged, which is not the same as bad.
    case K27ERR_PUBLIC_KEY_NOT_FOUND:
    case K27ERR_UNUSABLE_PUBLIC_KEY:
      node->flag = NODE_NO_KEY;
      if (no_key) {
        ++*no_key;
      }
      return '?';
    default:
      node->flag = NODE_SIG_ERROR;
      if (oth_err) {
        ++*oth_err;
      }
      return '%';
  }
}

// Fits the trust depth into one column: 0 gives a blank, 1 to 9 the digit, and 10 or more a 'T'.
int depth_char(byte depth) {
  if (depth > 9) {
    return 'T';
  }
  return depth ? '0' + depth : ' ';
}

}  // namespace

int print_and_check_one_sig_colon(KBNODE keyblock, KBNODE node, int *inv_sigs, int *no_key, int *oth_err,
                                  int *is_selfsig, int print_without_key) {
  PKT_signature *sig = node->pkt->pkt.signature;
  int rc = 0;
  const int sigrc = check_and_mark(keyblock, node, inv_sigs, no_key, oth_err, is_selfsig, &rc);
  // A '?' result can be left out of the output, but check_and_mark has already counted it, so the
  // caller's totals still include it.
  if (sigrc != '?' || print_without_key) {
    std::printf("sig:%c::%d:%08lX%08lX:%lu:%lu:", sigrc, sig->pubkey_algo, static_cast<unsigned long>(sig->keyid[0]),
                static_cast<unsigned long>(sig->keyid[1]), static_cast<unsigned long>(sig->timestamp),
                static_cast<unsigned long>(sig->expiredate));
    // The field stays empty when depth and value are both zero, while the colon after it is
    // printed regardless, so later fields keep their positions.
    if (sig->trust_depth || sig->trust_value) {
      std::printf("%d %d", sig->trust_depth, sig->trust_value);
    }
    std::printf(":");
    if (sig->trust_regexp) {
      const char *re = reinterpret_cast<const char *>(sig->trust_regexp);
      print_string(stdout, sig->trust_regexp, std::strlen(re), ':');
    }
    // Class and exportability form one field: an exportable 0x13 signature gives "13x", a local
    // 0x10 one gives "10l".
    std::printf("::%02x%c\n", sig->sig_class, sig->flags.exportable ? 'x' : 'l');
    if (opt.show_subpackets) {
      print_subpackets_colon(sig);
    }
  }
  return sigrc == '!';
}

int print_and_check_one_sig(KBNODE keyblock, KBNODE node, int *inv_sigs, int *no_key, int *oth_err, int *is_selfsig,
                            int print_without_key) {
  PKT_signature *sig = node->pkt->pkt.signature;
  int rc = 0;
  // Kept in a local because the line printed below depends on it even when the caller passes a
  // null is_selfsig.
  int selfsig = 0;
  const int sigrc = check_and_mark(keyblock, node, inv_sigs, no_key, oth_err, &selfsig, &rc);
  if (is_selfsig) {
    *is_selfsig = selfsig;
  }
  if (sigrc == '?' && !print_without_key) {
    return 0;
  }
  const bool show_expire = opt.list_options & LIST_SHOW_SIG_EXPIRE;
  const int c = sig->sig_class;
  // The digit after the result letter is the certification level: 0x11 to 0x13 show as 1 to 3,
  // while 0x10 and classes outside that range, such as 0x30, leave a blank.
  tty_printf("%s%c%c %c%c%c%c%c%c %s %s", c == 0x30 ? "rev" : "sig", sigrc,
             (c - 0x10 > 0 && c - 0x10 < 4) ? '0' + c - 0x10 : ' ', sig->flags.exportable ? ' ' : 'L',
             sig->flags.revocable ? ' ' : 'R', sig->flags.policy_url ? 'P' : ' ', sig->flags.notation ? 'N' : ' ',
             sig->flags.expired ? 'X' : ' ', depth_char(sig->trust_depth), keystr(sig->keyid), datestr_from_sig(sig));
  if (show_expire) {
    tty_printf(" %s", expirestr_from_sig(sig));
  }
  tty_printf("  ");
  if (sigrc == '%') {
    tty_printf("[%s] ", k27_errstr(rc));
  } else if (sigrc == '?') {
  } else if (selfsig) {
    tty_printf(c == 0x30 ? _("[revocation]") : _("[self-signature]"));
  } else {
    size_t n = 0;
    char *p = get_user_id(sig->keyid, &n);
    // The 26 covers the fixed columns: 13 up to the key ID, a space, a ten-character date and two
    // spaces. With 80 columns and an 8-character key ID, 46 remain, or 35 with the expiry column.
    // The value is signed so that a narrow screen goes negative and is clamped to 0; cast to
    // size_t unclamped, it would become huge.
    long room = static_cast<long>(opt.screen_columns) - keystrlen() - 26 - (show_expire ? 11 : 0);
    if (room < 0) {
      room = 0;
    }
    tty_print_utf8_string2(reinterpret_cast<const byte *>(p), n, static_cast<size_t>(room));
    xfree(p);
  }
  tty_printf("\n");

  if (sig->flags.policy_url && (opt.list_options & LIST_SHOW_POLICY_URLS)) {
    show_policy_url(sig, 3, 0);
  }
  if (sig->flags.notation && (opt.list_options & LIST_SHOW_NOTATIONS)) {
    // The last argument is a bit mask: 1 for standard notations, 2 for user notations, 3 for both.
    show_notation(sig, 3, 0,
                  ((opt.list_options & LIST_SHOW_STD_NOTATIONS) ? 1 : 0) +
                      ((opt.list_options & LIST_SHOW_USER_NOTATIONS) ? 2 : 0));
  }
  if (sig->flags.pref_ks && (opt.list_options & LIST_SHOW_KEYSERVER_URLS)) {
    show_keyserver_url(sig, 3, 0);
  }
  return sigrc == '!';
}

// Walks the block in order, relying on signatures following the user ID they certify. With
// only_selected set, nothing is checked until a selected user ID is met. Returns 1 if any problem
// was counted, else 0.
int check_all_keysigs(KBNODE keyblock, int only_selected) {
  int inv_sigs = 0, no_key = 0, oth_err = 0;
  bool has_selfsig = false;
  int mis_selfsig = 0;
  bool any_uid = false;
  bool selected = !only_selected;
  for (KBNODE kbctx = nullptr, node; (node = walk_kbnode(keyblock, &kbctx, 0));) {
    if (node->pkt->pkttype == PKT_USER_ID) {
      PKT_user_id *uid = node->pkt->pkt.user_id;
      if (only_selected) {
        selected = node->flag & NODE_SELECTED_UID;
      }
      if (selected) {
        tty_printf("uid  ");
        tty_print_utf8_string(reinterpret_cast<const byte *>(uid->name), uid->len);
        tty_printf("\n");
        // Whether a user ID had a valid self-signature is known only once its signatures have
        // passed, so each one is judged on reaching the next selected user ID. any_uid keeps the
        // first from being counted before anything was seen.
        if (any_uid && !has_selfsig) {
          mis_selfsig++;
        }
        has_selfsig = false;
        any_uid = true;
      }
    } else if (selected && node->pkt->pkttype == PKT_SIGNATURE) {
      const int c = node->pkt->pkt.signature->sig_class;
      // Only certifications (0x10 to 0x13) and their revocations (0x30) are checked; other
      // classes, such as subkey bindings (0x18), are passed over.
      if ((c >= 0x10 && c <= 0x13) || c == 0x30) {
        int selfsig = 0;
        // The final 0 suppresses lines for signatures whose key is missing; they appear only in
        // the summary count.
        if (print_and_check_one_sig(keyblock, node, &inv_sigs, &no_key, &oth_err, &selfsig, 0) && selfsig) {
          has_selfsig = true;
        }
      }
    }
  }
  // The last user ID has no successor to trigger the test in the loop, so it is judged here.
  if (any_uid && !has_selfsig) {
    mis_selfsig++;
  }
  if (inv_sigs == 1) {
    tty_printf(_("1 bad signature\n"));
  } else if (inv_sigs) {
    tty_printf(_("%d bad signatures\n"), inv_sigs);
  }
  if (no_key == 1) {
    tty_printf(_("1 signature not checked due to a missing key\n"));
  } else if (no_key) {
    tty_printf(_("%d signatures not checked due to missing keys\n"), no_key);
  }
  if (oth_err == 1) {
    tty_printf(_("1 signature not checked due to an error\n"));
  } else if (oth_err) {
    tty_printf(_("%d signatures not checked due to errors\n"), oth_err);
  }
  if (mis_selfsig == 1) {
    tty_printf(_("1 user ID without valid self-signature detected\n"));
  } else if (mis_selfsig) {
    tty_printf(_("%d user IDs without valid self-signatures detected\n"), mis_selfsig);
  }
  return inv_sigs || no_key || oth_err || mis_selfsig;
}
