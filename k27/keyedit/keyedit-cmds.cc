// The key editor's command table with its lookup and help listing, the
// sign modifiers, the repair of misplaced certifications, and the card
// commands of the menu.
#include <cerrno>
#include <cstring>

#include "secret/card.h"
#include "cardedit/cardedit.h"
#include "keyedit-menu.h"
#include "keyedit.h"
#include "runtime/main.h"
#include "runtime/status.h"
#include "util.h"

namespace {

constexpr int NS = CMD_NEEDS_SECRET;
constexpr int NWS = CMD_NOT_WITH_SECRET;
constexpr int OWS = CMD_ONLY_WITH_SECRET;
constexpr int SS = CMD_SELF_SIGNS;

// "sign" matches every word that ends in it, so it comes before the rows of
// "lsign", "tsign" and "nrsign", which only serve the help listing.
constexpr cmd_row cmds[] = {
    {"quit", cmdQUIT, 0, "quit this menu"},
    {"q", cmdQUIT, 0, nullptr},
    {"save", cmdSAVE, 0, "save and quit"},
    {"help", cmdHELP, 0, "show this help"},
    {"?", cmdHELP, 0, nullptr},
    {"fpr", cmdFPR, 0, "show key fingerprint"},
    {"list", cmdLIST, 0, "list key and user IDs"},
    {"l", cmdLIST, 0, nullptr},
    {"uid", cmdSELUID, 0, "select user ID N"},
    {"key", cmdSELKEY, 0, "select subkey N"},
    {"check", cmdCHECK, 0, "check signatures"},
    {"c", cmdCHECK, 0, nullptr},
    {"cross-certify", cmdBACKSIGN, NS | NWS | SS, nullptr},
    {"backsign", cmdBACKSIGN, NS | NWS | SS, nullptr},
    {"sign", cmdSIGN, NWS | CMD_TAIL_MATCH, "sign selected user IDs [* see below for related commands]"},
    {"s", cmdSIGN, NWS, nullptr},
    {"lsign", cmdNOP, 0, "sign selected user IDs locally"},
    {"tsign", cmdNOP, 0, "sign selected user IDs with a trust signature"},
    {"nrsign", cmdNOP, 0, "sign selected user IDs with a non-revocable signature"},
    {"debug", cmdDEBUG, 0, nullptr},
    {"adduid", cmdADDUID, NS | NWS | SS, "add a user ID"},
    {"addphoto", cmdADDPHOTO, NS | NWS | SS, "add a photo ID"},
    {"deluid", cmdDELUID, NWS, "delete selected user IDs"},
    {"delphoto", cmdDELUID, NWS, nullptr},
    {"addkey", cmdADDKEY, NS | NWS | SS, "add a subkey"},
    {"addcardkey", cmdADDCARDKEY, NS | NWS | SS, "add a key to a smartcard"},
    {"keytocard", cmdKEYTOCARD, NS | OWS, "move a key to a smartcard"},
    {"bkuptocard", cmdBKUPTOCARD, NS | OWS, "move a backup key to a smartcard"},
    {"delkey", cmdDELKEY, NWS, "delete selected subkeys"},
    {"addrevoker", cmdADDREVOKER, NS | NWS | SS, "add a revocation key"},
    {"delsig", cmdDELSIG, NWS, "delete signatures from the selected user IDs"},
    {"expire", cmdEXPIRE, NS | NWS | SS, "change the expiration date for the key or selected subkeys"},
    {"primary", cmdPRIMARY, NS | NWS | SS, "flag the selected user ID as primary"},
    {"toggle", cmdTOGGLE, NS, "toggle between the secret and public key listings"},
    {"t", cmdTOGGLE, NS, nullptr},
    {"pref", cmdPREF, NWS, "list preferences (expert)"},
    {"showpref", cmdSHOWPREF, NWS, "list preferences (verbose)"},
    {"setpref", cmdSETPREF, NS | NWS | SS, "set preference list for the selected user IDs"},
    {"updpref", cmdSETPREF, NS | NWS | SS, nullptr},
    {"keyserver", cmdPREFKS, NS | NWS | SS, "set the preferred keyserver URL for the selected user IDs"},
    {"notation", cmdNOTATION, NS | NWS | SS, "set a notation for the selected user IDs"},
    {"passwd", cmdPASSWD, NS | NWS, "change the passphrase"},
    {"password", cmdPASSWD, NS | NWS, nullptr},
    {"trust", cmdTRUST, NWS, "change the ownertrust"},
    {"revsig", cmdREVSIG, NWS, "revoke signatures on the selected user IDs"},
    {"revuid", cmdREVUID, NS | NWS, "revoke selected user IDs"},
    {"revphoto", cmdREVUID, NS | NWS, nullptr},
    {"revkey", cmdREVKEY, NS | NWS, "revoke key or selected subkeys"},
    {"enable", cmdENABLEKEY, NWS, "enable key"},
    {"disable", cmdDISABLEKEY, NWS, "disable key"},
    {"showphoto", cmdSHOWPHOTO, 0, "show selected photo IDs"},
    {"clean", cmdCLEAN, NWS, "compact unusable user IDs and remove unusable signatures from key"},
    {"minimize", cmdMINIMIZE, NWS, "compact unusable user IDs and remove all signatures from key"},
    {nullptr, cmdNONE, 0, nullptr},
};

}  // namespace

void keyedit_show_help(bool have_secret) {
  for (const cmd_row *c = cmds; c->name; c++) {
    if ((c->flags & CMD_NEEDS_SECRET) && !have_secret) {
      continue;
    }
    if (c->desc) {
      tty_printf("%-11s %s\n", c->name, _(c->desc));
    }
  }
  tty_printf("\n");
  tty_printf(_("* The `sign' command may be prefixed with an `l' for local signatures (lsign),\n"
               "  a `t' for trust signatures (tsign), an `nr' for non-revocable signatures\n"
               "  (nrsign), or any combination thereof (ltsign, tnrsign, etc.).\n"));
}

const cmd_row *keyedit_lookup_command(char *word) {
  const size_t n = std::strlen(word);
  const cmd_row *c = cmds;
  for (; c->name; c++) {
    const size_t l = std::strlen(c->name);
    if (c->flags & CMD_TAIL_MATCH) {
      if (n >= l && !ascii_strcasecmp(word + n - l, c->name)) {
        word[n - l] = 0;
        break;
      }
    } else if (!ascii_strcasecmp(word, c->name)) {
      break;
    }
  }
  return c;
}

void keyedit_bkuptocard(const char *fname, bool *redisplay, int *sec_modified) {
  if (!*fname) {
    tty_printf(_("Command expects a filename argument\n"));
    return;
  }
  IOBUF a = iobuf_open(fname);
  if (a && is_secured_file(iobuf_get_fd(a))) {
    (void)iobuf_close(a);  // an input stream: nothing to lose
    a = nullptr;
    errno = EPERM;
  }
  if (!a) {
    tty_printf(_("Can't open `%s': %s\n"), fname, std::strerror(errno));
    return;
  }
  auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
  init_packet(pkt);
  int rc = parse_packet(a, pkt);
  (void)iobuf_close(a);  // an input stream: nothing to lose
  iobuf_ioctl(nullptr, 2, 0, const_cast<char *>(fname));
  if (!rc && pkt->pkttype != PKT_SECRET_KEY && pkt->pkttype != PKT_SECRET_SUBKEY) {
    rc = K27ERR_SECRET_KEY_NOT_AVAILABLE;
  }
  if (rc) {
    tty_printf(_("Error reading backup key from `%s': %s\n"), fname, k27_errstr(rc));
    free_packet(pkt);
    xfree(pkt);
    return;
  }
  KBNODE node = new_kbnode(pkt);
  if (card_store_subkey(node, 0)) {
    *redisplay = true;
    *sec_modified = 1;
  }
  release_kbnode(node);
}

void keyedit_keytocard(KBNODE keyblock, KBNODE sec_keyblock, bool *redisplay, int *sec_modified) {
  KBNODE node = nullptr;
  switch (count_selected_keys(sec_keyblock)) {
    case 0:
      if (cpr_get_answer_is_yes("keyedit.keytocard.use_primary", _("Really move the primary key? (y/N) "))) {
        node = sec_keyblock;
      }
      break;
    case 1:
      for (node = sec_keyblock; node; node = node->next) {
        if (node->pkt->pkttype == PKT_SECRET_SUBKEY && (node->flag & NODE_SELECTED_KEY)) {
          break;
        }
      }
      break;
    default:
      tty_printf(_("You must select exactly one key.\n"));
      break;
  }
  if (node) {
    PKT_public_key *xxpk = find_pk_from_sknode(keyblock, node);
    if (card_store_subkey(node, xxpk ? xxpk->pubkey_usage : 0)) {
      *redisplay = true;
      *sec_modified = 1;
    }
  }
}

int parse_sign_type(const char *str, int *localsig, int *nonrevokesig, int *trustsig) {
  const char *p = str;
  while (*p) {
    if (ascii_strncasecmp(p, "l", 1) == 0) {
      *localsig = 1;
      p++;
    } else if (ascii_strncasecmp(p, "nr", 2) == 0) {
      *nonrevokesig = 1;
      p += 2;
    } else if (ascii_strncasecmp(p, "t", 1) == 0) {
      *trustsig = 1;
      p++;
    } else {
      return 0;
    }
  }
  return 1;
}

int fix_keyblock(KBNODE keyblock) {
  KBNODE last = nullptr;
  KBNODE subkey = nullptr;
  int fixed = 0;
  for (KBNODE node = keyblock, prev = nullptr; node; prev = node, node = node->next) {
    const int t = node->pkt->pkttype;
    if ((t == PKT_PUBLIC_SUBKEY || t == PKT_SECRET_SUBKEY) && !subkey) {
      last = prev;
      subkey = node;
    } else if (t == PKT_SIGNATURE && subkey && last) {
      const int c = node->pkt->pkt.signature->sig_class;
      if (c >= 0x10 && c <= 0x13) {
        k27_log_info(_("moving a key signature to the correct place\n"));
        prev->next = node->next;
        node->next = last->next;
        last->next = node;
        node = prev;
        fixed = 1;
      }
    }
  }
  return fixed;
}

PACKET *keyedit_sig_packet(PKT_signature *sig) {
  auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
  pkt->pkttype = PKT_SIGNATURE;
  pkt->pkt.signature = sig;
  return pkt;
}

void keyedit_replace_sig(KBNODE node, PKT_signature *sig) {
  free_packet(node->pkt);
  xfree(node->pkt);
  node->pkt = keyedit_sig_packet(sig);
}
