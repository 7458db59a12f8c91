// How the key editor shows a key: one line per key, the trust and validity
// of the primary key, designated revokers, numbered user IDs with their
// selection marks and preferences; the colon form of the same; the import
// summary of a key.
#include <cstdio>
#include <cstring>

#include "cipher.h"
#include "keydb/keydb.h"
#include "keyedit.h"
#include "exchange/keylist.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// The validity note is given once per run.
bool pending_note_shown = false;

const char *algo_name_or_q(int algo) {
  const char *s = pubkey_algo_to_string(algo);
  return s ? s : "?";
}

void print_utf8(const char *s, size_t n) { tty_print_utf8_string(reinterpret_cast<const byte *>(s), n); }

// The chosen self-signature that directly follows a user-ID node, or null.
PKT_signature *chosen_selfsig(KBNODE uidnode) {
  // The walk ends at the first packet that is not a signature, so a self-signature that belongs to
  // the next user ID or to a subkey is not picked up.
  for (KBNODE n = uidnode->next; n && n->pkt->pkttype == PKT_SIGNATURE; n = n->next) {
    if (n->pkt->pkt.signature->flags.chosen_selfsig) {
      return n->pkt->pkt.signature;
    }
  }
  return nullptr;
}

// One preference list of the verbose form, with the entry that every
// implementation must accept appended when it is missing.
void show_pref_list(const PKT_user_id *uid, int type, int must, const char *(*name)(int)) {
  bool any = false;
  bool have_must = false;
  for (const prefitem_t *p = uid->prefs; p && p->type; p++) {
    if (p->type != type) {
      continue;
    }
    if (any) {
      tty_printf(", ");
    }
    any = true;
    if (p->value == must) {
      have_must = true;
    }
    const char *s = name(p->value);
    // Names are used for algorithms below 100 that the lookup knows; anything else appears as a
    // number, so value 100 prints as [100].
    if (s && p->value < 100) {
      tty_printf("%s", s);
    } else {
      tty_printf("[%d]", p->value);
    }
  }
  // The required entry is appended when the list did not name it, so it is not printed twice. With
  // one other cipher stored, the line shows that cipher, a comma and the required one.
  if (!have_must) {
    if (any) {
      tty_printf(", ");
    } else if (type == PREFTYPE_ZIP) {
      // An empty compression list implies ZIP ahead of uncompressed data, so both names are
      // printed; the comma is part of this string because nothing else separates them.
      tty_printf("%s, ", name(COMPRESS_ALGO_ZIP));
    }
    tty_printf("%s", name(must));
  }
}

const char *zip_name(int algo) { return compress_algo_to_string(algo); }

int pref_letter(int type) {
  switch (type) {
    case PREFTYPE_SYM:
      return 'S';
    case PREFTYPE_HASH:
      return 'H';
    case PREFTYPE_ZIP:
      return 'Z';
    default:
      return '?';
  }
}

}  // namespace

// A positive indent assumes the caller has already written the start of the first line, so padding
// begins with the second notation. A negative indent pads the first line as well, by its absolute
// value.
void tty_print_notations(int indent, PKT_signature *sig) {
  struct notation *nd = sig_to_notation(sig);
  bool first = true;
  for (struct notation *n = nd; n; n = n->next) {
    if (indent < 0 || !first) {
      tty_printf("%*s", indent < 0 ? -indent : indent, "");
    }
    first = false;
    print_utf8(n->name, std::strlen(n->name));
    tty_printf("=");
    print_utf8(n->value, std::strlen(n->value));
    tty_printf("\n");
  }
  free_notation(nd);
}

void show_prefs(PKT_user_id *uid, PKT_signature *selfsig, int verbose) {
  if (!uid) {
    return;
  }
  if (verbose) {
    tty_printf("     ");
    tty_printf(_("Cipher: "));
    show_pref_list(uid, PREFTYPE_SYM, CIPHER_ALGO_TRIPLEDES, cipher_algo_to_string);
    tty_printf("\n     ");
    tty_printf(_("Digest: "));
    show_pref_list(uid, PREFTYPE_HASH, DIGEST_ALGO_SHA1, digest_algo_to_string);
    tty_printf("\n     ");
    tty_printf(_("Compression: "));
    show_pref_list(uid, PREFTYPE_ZIP, COMPRESS_ALGO_NONE, zip_name);
    // ks_modify works the other way round from mdc: the cleared flag is what gets reported.
    // Without either, the heading is left out.
    if (uid->flags.mdc || !uid->flags.ks_modify) {
      tty_printf("\n     ");
      tty_printf(_("Features: "));
      bool any = false;
      if (uid->flags.mdc) {
        tty_printf("MDC");
        any = true;
      }
      if (!uid->flags.ks_modify) {
        if (any) {
          tty_printf(", ");
        }
        tty_printf(_("Keyserver no-modify"));
      }
    }
    tty_printf("\n");
    if (selfsig) {
      size_t pref_ks_len = 0;
      // The hashed area is the part the signature covers, so a keyserver preference added to the
      // unhashed area afterwards is not shown.
      const byte *pref_ks = parse_sig_subpkt(selfsig->hashed, SIGSUBPKT_PREF_KS, &pref_ks_len);
      if (pref_ks && pref_ks_len) {
        tty_printf("     ");
        tty_printf(_("Preferred keyserver: "));
        tty_print_utf8_string(pref_ks, pref_ks_len);
        tty_printf("\n");
      }
      if (selfsig->flags.notation) {
        tty_printf("     ");
        tty_printf(_("Notations: "));
        // Later notations line up under the first: the English heading is 11 bytes, plus the 5
        // spaces before it, which gives 16. Measuring the translated text lets the indent follow
        // the language.
        tty_print_notations(static_cast<int>(std::strlen(_("Notations: "))) + 5, selfsig);
      }
    }
  } else {
    tty_printf("    ");
    for (const prefitem_t *p = uid->prefs; p && p->type; p++) {
      tty_printf(" %c%d", pref_letter(p->type), p->value);
    }
    if (uid->flags.mdc) {
      tty_printf(" [mdc]");
    }
    if (!uid->flags.ks_modify) {
      tty_printf(" [no-ks-modify]");
    }
    tty_printf("\n");
  }
}

// A nonzero flag keeps the user IDs that carry one of its bits. A null pk leaves out both validity
// and preferences, as each needs the primary key.
void show_names(KBNODE keyblock, PKT_public_key *pk, unsigned flag, int with_prefs) {
  int i = 0;
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->pkt->pkttype != PKT_USER_ID || is_deleted_kbnode(node)) {
      continue;
    }
    PKT_user_id *uid = node->pkt->pkt.user_id;
    // Counting comes before the flag filter, so a user ID keeps its number when others are
    // filtered out: the third is still 3 if the first two are passed over. Deleted ones take no
    // number.
    ++i;
    if (flag && !(node->flag & flag)) {
      continue;
    }
    if (!(flag & NODE_REVOKE_MARK) && pk) {
      tty_printf("%s ", uid_trust_string_fixed(pk, uid));
    }
    // Order matters: a listing of marked user IDs has no numbers, and selection is tested before
    // primary, so a selected primary user ID shows the star and not the dot.
    if (flag & NODE_REVOKE_MARK) {
      tty_printf("     ");
    } else if (node->flag & NODE_SELECTED_UID) {
      tty_printf("(%d)* ", i);
    } else if (uid->is_primary) {
      tty_printf("(%d). ", i);
    } else {
      tty_printf("(%d)  ", i);
    }
    print_utf8(uid->name, uid->len);
    tty_printf("\n");
    if (with_prefs && pk) {
      // Version 3 signatures have no subpackets to hold preferences, so a newer key or
      // self-signature is needed. A with_prefs of 2 asks for the verbose form.
      if (pk->version > 3 || uid->selfsigversion > 3) {
        show_prefs(uid, chosen_selfsig(node), with_prefs == 2);
      } else {
        tty_printf(_("There are no preferences on a PGP 2.x-style user ID.\n"));
      }
    }
  }
}

// Writes one record per key and user ID to stdout in two passes, because the user ID records use
// the primary key and the ultimate-validity flag found in the first. Unknown values leave an empty
// field, so positions stay fixed.
void show_key_with_all_names_colon(KBNODE keyblock) {
  PKT_public_key *primary = nullptr;
  int ulti_hack = 0;
  const bool cheap = opt.fast_list_mode || opt.no_expensive_trust_checks;
  for (KBNODE node = keyblock; node; node = node->next) {
    const int t = node->pkt->pkttype;
    if (t != PKT_PUBLIC_KEY && t != PKT_PUBLIC_SUBKEY) {
      continue;
    }
    PKT_public_key *pk = node->pkt->pkt.public_key;
    u32 keyid[2];
    keyid_from_pk(pk, keyid);
    std::fputs(t == PKT_PUBLIC_KEY ? "pub:" : "sub:", stdout);
    // The first state that holds wins: a key both revoked and expired shows r. The trust database
    // is consulted when none applies, and in cheap mode the field is left empty.
    if (!pk->is_valid) {
      std::putchar('i');
    } else if (pk->is_revoked) {
      std::putchar('r');
    } else if (pk->has_expired) {
      std::putchar('e');
    } else if (!cheap) {
      const int trust = get_validity_info(pk, nullptr);
      // Once a key is found to be ultimately valid, user IDs that are neither revoked nor expired
      // are reported as u without a lookup for each.
      if (trust == 'u') {
        ulti_hack = 1;
      }
      std::putchar(trust);
    }
    // The key ID is two 32-bit halves padded to eight hex digits each, so 0x1 and 0xAB give
    // 00000001000000AB. The dates are raw seconds, and an expiry of 0 means none.
    std::printf(":%u:%d:%08lX%08lX:%lu:%lu::", nbits_from_pk(pk), pk->pubkey_algo,
                static_cast<unsigned long>(keyid[0]), static_cast<unsigned long>(keyid[1]),
                static_cast<unsigned long>(pk->timestamp), static_cast<unsigned long>(pk->expiredate));
    if (t == PKT_PUBLIC_KEY) {
      primary = pk;
      if (!cheap) {
        std::putchar(get_ownertrust_info(pk));
      }
    }
    std::putchar(':');
    std::putchar('\n');
    print_fingerprint(pk, nullptr, 0);
    print_revokers(pk);
  }

  int i = 0;
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->pkt->pkttype != PKT_USER_ID) {
      continue;
    }
    PKT_user_id *uid = node->pkt->pkt.user_id;
    ++i;
    std::fputs(uid->attrib_data ? "uat:" : "uid:", stdout);
    // Each branch writes eight colons after the validity, so the name or attribute data lands in
    // the tenth field whichever state applies. Revocation is tested before expiry, as for keys.
    if (uid->is_revoked) {
      std::fputs("r::::::::", stdout);
    } else if (uid->is_expired) {
      std::fputs("e::::::::", stdout);
    } else if (cheap) {
      std::fputs("::::::::", stdout);
    } else {
      const int v = primary && !ulti_hack ? get_validity_info(primary, uid) : 'u';
      std::printf("%c::::::::", v);
    }
    if (uid->attrib_data) {
      std::printf("%u %lu", static_cast<unsigned>(uid->numattribs), uid->attrib_len);
    } else {
      print_string(stdout, reinterpret_cast<const byte *>(uid->name), uid->len, ':');
    }
    std::fputs(":::", stdout);
    if ((primary && primary->version > 3) || uid->selfsigversion > 3) {
      bool first = true;
      for (const prefitem_t *p = uid->prefs; p && p->type; p++) {
        std::printf(first ? "%c%d" : " %c%d", pref_letter(p->type), p->value);
        first = false;
      }
      if (uid->flags.mdc) {
        std::fputs(",mdc", stdout);
      }
      if (!uid->flags.ks_modify) {
        std::fputs(",no-ks-modify", stdout);
      }
    }
    std::putchar(':');
    // The number is followed by one letter per state that holds, so 2,ps is the second user ID,
    // primary and selected.
    std::printf("%d,", i);
    if (uid->is_primary) {
      std::putchar('p');
    }
    if (uid->is_revoked) {
      std::putchar('r');
    }
    if (uid->is_expired) {
      std::putchar('e');
    }
    if (node->flag & NODE_SELECTED_UID) {
      std::putchar('s');
    }
    if (node->flag & NODE_REVOKE_MARK) {
      std::putchar('m');
    }
    std::putchar(':');
    std::putchar('\n');
  }
}

void show_key_with_all_names(KBNODE keyblock, int only_marked, int with_revoker, int with_fpr, int with_subkeys,
                             int with_prefs) {
  // The colon form takes none of the other arguments; a caller that wants marked user IDs finds
  // them by the m letter.
  if (opt.with_colons) {
    show_key_with_all_names_colon(keyblock);
    return;
  }

  PKT_public_key *primary = nullptr;
  bool do_warn = false;
  for (KBNODE node = keyblock; node; node = node->next) {
    const int t = node->pkt->pkttype;
    if (t == PKT_PUBLIC_KEY || (with_subkeys && t == PKT_PUBLIC_SUBKEY && !is_deleted_kbnode(node))) {
      PKT_public_key *pk = node->pkt->pkt.public_key;
      const char *otrust = "err";
      const char *trust = "err";
      if (t == PKT_PUBLIC_KEY) {
        trust = get_validity_string(pk, nullptr);
        otrust = get_ownertrust_string(pk);
        // The trust database can say that a check is still due. do_warn makes the note follow this
        // listing, and the run-wide flag keeps later listings from repeating it.
        if ((get_validity(pk, nullptr) & TRUST_FLAG_PENDING_CHECK) && !pending_note_shown) {
          do_warn = true;
          pending_note_shown = true;
        }
        primary = pk;
      }
      if (pk->is_revoked) {
        char *user = get_user_id_string_native(pk->revoked.keyid);
        tty_printf(_("This key was revoked on %s by %s key %s\n"), revokestr_from_pk(pk),
                   algo_name_or_q(pk->revoked.algo), user);
        xfree(user);
      }
      if (with_revoker) {
        if (!pk->revkey && pk->numrevkeys) {
          BUG();
        }
        for (int i = 0; i < pk->numrevkeys; i++) {
          u32 r_keyid[2];
          keyid_from_fingerprint(pk->revkey[i].fpr, MAX_FINGERPRINT_LEN, r_keyid);
          char *user = get_user_id_string_native(r_keyid);
          tty_printf(_("This key may be revoked by %s key %s"), algo_name_or_q(pk->revkey[i].algid), user);
          if (pk->revkey[i].rclass & 0x40) {
            tty_printf(" ");
            tty_printf(_("(sensitive)"));
          }
          tty_printf("\n");
          xfree(user);
        }
      }
      tty_printf("%s%c %4u%c/%s  ", t == PKT_PUBLIC_KEY ? "pub" : "sub",
                 (node->flag & NODE_SELECTED_KEY) ? '*' : ' ', nbits_from_pk(pk), pubkey_letter(pk->pubkey_algo),
                 keystr_from_pk(pk));
      tty_printf(_("created: %s"), datestr_from_pk(pk));
      tty_printf("  ");
      if (pk->is_revoked) {
        tty_printf(_("revoked: %s"), revokestr_from_pk(pk));
      } else if (pk->has_expired) {
        tty_printf(_("expired: %s"), expirestr_from_pk(pk));
      } else {
        tty_printf(_("expires: %s"), expirestr_from_pk(pk));
      }
      tty_printf("  ");
      tty_printf(_("usage: %s"), usagestr_from_pk(pk));
      tty_printf("\n");

      if (t == PKT_PUBLIC_KEY) {
        if (opt.trust_model != TM_ALWAYS) {
          // The padding puts this line under the created: column: 11 characters for type, mark,
          // size, letter and slash, then the key ID and 2 spaces, hence keystrlen() + 13. An
          // 8-digit key ID gives 21.
          tty_printf("%*s", keystrlen() + 13, "");
          if (opt.trust_model == TM_CLASSIC || opt.trust_model == TM_PGP) {
            // Validity starts at a fixed column for short trust words: an 8-letter word gets 6
            // spaces, and one of 14 or more still gets 1, so the two texts do not run together.
            int width = 14 - static_cast<int>(std::strlen(otrust));
            if (width <= 0) {
              width = 1;
            }
            tty_printf(_("trust: %s"), otrust);
            tty_printf("%*s", width, "");
          }
          tty_printf(_("validity: %s"), trust);
          tty_printf("\n");
        }
        if (get_ownertrust(pk) & TRUST_FLAG_DISABLED) {
          tty_printf("*** ");
          tty_printf(_("This key has been disabled"));
          tty_printf("\n");
        }
        if (with_fpr) {
          print_fingerprint(pk, nullptr, 2);
          tty_printf("\n");
        }
      }
    } else if (t == PKT_SECRET_KEY || (with_subkeys && t == PKT_SECRET_SUBKEY)) {
      PKT_secret_key *sk = node->pkt->pkt.secret_key;
      tty_printf("%s%c %4u%c/%s  ", t == PKT_SECRET_KEY ? "sec" : "ssb",
                 (node->flag & NODE_SELECTED_KEY) ? '*' : ' ', nbits_from_sk(sk), pubkey_letter(sk->pubkey_algo),
                 keystr_from_sk(sk));
      tty_printf(_("created: %s"), datestr_from_sk(sk));
      tty_printf("  ");
      tty_printf(_("expires: %s"), expirestr_from_sk(sk));
      tty_printf("\n");
      if (sk->is_protected && sk->protect.s2k.mode == S2K_MODE_ON_CARD) {
        tty_printf("                     ");
        tty_printf(_("card-no: "));
        char serial[kSerialTextLen];
        tty_printf("%s\n", card_serial_text(sk, serial));
      }
    }
  }

  // primary stays null when the block holds secret keys, and show_names then prints names without
  // validity or preferences.
  show_names(keyblock, primary, only_marked ? NODE_REVOKE_MARK : 0, with_prefs);

  if (do_warn) {
    tty_printf(_("Please note that the shown key validity is not necessarily correct\n"
                 "unless you restart the program.\n"));
  }
}

// Prints the block without asking for validity or ownertrust. Two passes put the primary key and
// its fingerprint ahead of the user IDs; subkeys are left out.
void show_basic_key_info(KBNODE keyblock) {
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->pkt->pkttype == PKT_PUBLIC_KEY) {
      PKT_public_key *pk = node->pkt->pkt.public_key;
      tty_printf("%s  %4u%c/%s  ", "pub", nbits_from_pk(pk), pubkey_letter(pk->pubkey_algo), keystr_from_pk(pk));
      tty_printf(_("created: %s"), datestr_from_pk(pk));
      tty_printf("  ");
      tty_printf(_("expires: %s"), expirestr_from_pk(pk));
      tty_printf("\n");
      print_fingerprint(pk, nullptr, 3);
      tty_printf("\n");
    } else if (node->pkt->pkttype == PKT_SECRET_KEY) {
      PKT_secret_key *sk = node->pkt->pkt.secret_key;
      tty_printf("%s  %4u%c/%s  ", "sec", nbits_from_sk(sk), pubkey_letter(sk->pubkey_algo), keystr_from_sk(sk));
      tty_printf(_("created: %s"), datestr_from_sk(sk));
      tty_printf("  ");
      tty_printf(_("expires: %s"), expirestr_from_sk(sk));
      tty_printf("\n");
      print_fingerprint(nullptr, sk, 3);
      tty_printf("\n");
    }
  }
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->pkt->pkttype != PKT_USER_ID) {
      continue;
    }
    PKT_user_id *uid = node->pkt->pkt.user_id;
    tty_printf("     ");
    if (uid->is_revoked) {
      tty_printf("[%s] ", _("revoked"));
    } else if (uid->is_expired) {
      tty_printf("[%s] ", _("expired"));
    }
    print_utf8(uid->name, uid->len);
    tty_printf("\n");
  }
}

// The line is left open after the key data so that the first user ID can follow on it; the newline
// after the loop closes it, whether or not a user ID was found.
void show_key_and_fingerprint(KBNODE keyblock) {
  PKT_public_key *pk = nullptr;
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->pkt->pkttype == PKT_PUBLIC_KEY) {
      pk = node->pkt->pkt.public_key;
      tty_printf("pub   %4u%c/%s %s ", nbits_from_pk(pk), pubkey_letter(pk->pubkey_algo), keystr_from_pk(pk),
                 datestr_from_pk(pk));
    } else if (node->pkt->pkttype == PKT_USER_ID) {
      PKT_user_id *uid = node->pkt->pkt.user_id;
      print_utf8(uid->name, uid->len);
      break;
    }
  }
  tty_printf("\n");
  if (pk) {
    print_fingerprint(pk, nullptr, 2);
  }
}

// Attribute IDs are not counted, and is_primary must be exactly 2 to count as marked, so a user ID
// with another nonzero value does not silence the warning. A single text user ID gives none, as
// nothing could take its place.
void no_primary_warning(KBNODE keyblock) {
  int uid_count = 0;
  bool have_primary = false;
  for (KBNODE node = keyblock; node; node = node->next) {
    if (node->pkt->pkttype == PKT_USER_ID && !node->pkt->pkt.user_id->attrib_data) {
      uid_count++;
      if (node->pkt->pkt.user_id->is_primary == 2) {
        have_primary = true;
        break;
      }
    }
  }
  if (uid_count > 1 && !have_primary) {
    k27_log_info(_("WARNING: no user ID has been marked as primary.  This command may\n"
                   "              cause a different user ID to become the assumed primary.\n"));
  }
}
