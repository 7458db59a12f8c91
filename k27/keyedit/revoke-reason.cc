// The reason for a revocation: the dialogue that asks for it, the subpacket
// that carries it in the signature (RFC 4880, 5.2.3.23), and the minimal key
// that goes out with a revocation certificate for receivers that need the
// key beside the signature.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "packet/packet.h"
#include "revoke.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// One row of the reason menu.
struct reason_choice {
  int number;
  const char *text;
  int code;
  int kind;  // 0 always, 1 key reasons, 2 user-ID reasons
};

constexpr reason_choice kReasons[] = {
    {0, N_("No reason specified"), 0x00, 0},
    {1, N_("Key has been compromised"), 0x02, 1},
    {2, N_("Key is superseded"), 0x01, 1},
    {3, N_("Key is no longer used"), 0x03, 1},
    {4, N_("User ID is no longer valid"), 0x20, 2},
};

bool offered(const reason_choice &c, int key_rev, int cert_rev) {
  return c.kind == 0 || (c.kind == 1 && key_rev) || (c.kind == 2 && cert_rev);
}

// The answer that the prompt layer gives at the end of its input.
bool is_end_of_input(const char *answer) { return answer[0] == CONTROL_D && !answer[1]; }

// The menu choice asked for; null when the user cancels.
const reason_choice *ask_choice(int key_rev, int cert_rev, int hint) {
  for (;;) {
    char *answer = cpr_get("ask_revocation_reason.code", _("Your decision? "));
    cpr_kill_prompt();
    trim_spaces(answer);
    if (*answer == 'q' || *answer == 'Q' || is_end_of_input(answer)) {
      xfree(answer);
      return nullptr;
    }
    int n = -1;
    if (!*answer && hint) {
      n = hint;
    } else if (std::isdigit(static_cast<unsigned char>(*answer))) {
      // The leading digits count; what follows them is ignored.
      n = static_cast<int>(std::strtol(answer, nullptr, 10));
    }
    xfree(answer);
    for (const reason_choice &c : kReasons) {
      if (c.number == n && offered(c, key_rev, cert_rev)) {
        return &c;
      }
    }
    tty_printf(_("Invalid selection.\n"));
  }
}

// The description lines up to an empty one, made printable and joined by
// "\n"; null when there are none.
char *ask_description() {
  tty_printf(_("Enter an optional description; end it with an empty line:\n"));
  std::string desc;
  bool any = false;
  for (;;) {
    char *answer = cpr_get("ask_revocation_reason.text", "> ");
    cpr_kill_prompt();
    const unsigned len = trim_trailing_ws(reinterpret_cast<byte *>(answer), static_cast<unsigned>(std::strlen(answer)));
    if (!len || is_end_of_input(answer)) {
      xfree(answer);
      break;
    }
    char *line = make_printable_string(reinterpret_cast<const byte *>(answer), len, 0);
    xfree(answer);
    if (any) {
      desc += '\n';
    }
    desc += line;
    any = true;
    xfree(line);
  }
  return any ? xstrdup(desc.c_str()) : nullptr;
}

}  // namespace

struct revocation_reason_info *ask_revocation_reason(int key_rev, int cert_rev, int hint) {
  for (;;) {
    tty_printf(_("Please select the reason for the revocation:\n"));
    for (const reason_choice &c : kReasons) {
      if (offered(c, key_rev, cert_rev)) {
        tty_printf("  %d = %s\n", c.number, _(c.text));
      }
    }
    tty_printf("  Q = %s\n", _("Cancel"));
    if (hint) {
      tty_printf(_("(Probably you want to select %d here)\n"), hint);
    }

    const reason_choice *choice = ask_choice(key_rev, cert_rev, hint);
    if (!choice) {
      return nullptr;
    }
    char *desc = ask_description();
    tty_printf(_("Reason for revocation: %s\n"), _(choice->text));
    if (desc) {
      tty_printf("%s\n", desc);
    } else {
      tty_printf(_("(No description given)\n"));
    }
    if (cpr_get_answer_is_yes("ask_revocation_reason.okay", _("Is this okay? (y/N) "))) {
      auto *reason = static_cast<revocation_reason_info *>(xmalloc_clear(sizeof(revocation_reason_info)));
      reason->code = choice->code;
      reason->desc = desc;
      return reason;
    }
    xfree(desc);
  }
}

void release_revocation_reason_info(struct revocation_reason_info *reason) {
  if (reason) {
    xfree(reason->desc);
    xfree(reason);
  }
}

int revocation_reason_build_cb(PKT_signature *sig, void *opaque) {
  const auto *reason = static_cast<const revocation_reason_info *>(opaque);
  if (!reason) {
    return 0;
  }
  // The code byte, then the text in UTF-8 without a terminating zero.
  std::string data(1, static_cast<char>(reason->code));
  if (reason->desc) {
    char *utf8 = native_to_utf8(reason->desc);
    data += utf8;
    xfree(utf8);
  }
  build_sig_subpkt(sig, SIGSUBPKT_REVOC_REASON, reinterpret_cast<const byte *>(data.data()), data.size());
  return 0;
}

int revoke_write_packet(IOBUF out, pkttype_t type, void *body) {
  PACKET pkt;
  init_packet(&pkt);
  pkt.pkttype = type;
  pkt.pkt.generic = body;
  const int rc = build_packet(out, &pkt);
  if (rc) {
    k27_log_error(_("build_packet failed: %s\n"), k27_errstr(rc));
  }
  return rc;
}

namespace {

bool is_self_certification(const PKT_signature *sig, const u32 *keyid) {
  return sig->keyid[0] == keyid[0] && sig->keyid[1] == keyid[1] && sig->sig_class >= 0x10 && sig->sig_class <= 0x13;
}

}  // namespace

int export_minimal_pk(IOBUF out, KBNODE keyblock, PKT_signature *revsig, PKT_signature *revkey) {
  KBNODE node = find_kbnode(keyblock, PKT_PUBLIC_KEY);
  if (!node) {
    k27_log_error(_("key incomplete\n"));
    return K27ERR_GENERAL_ERROR;
  }
  PKT_public_key *pk = node->pkt->pkt.public_key;
  u32 keyid[2];
  keyid_from_pk(pk, keyid);

  int rc = revoke_write_packet(out, PKT_PUBLIC_KEY, pk);
  if (!rc && revsig) {
    rc = revoke_write_packet(out, PKT_SIGNATURE, revsig);
  }
  if (!rc && revkey) {
    rc = revoke_write_packet(out, PKT_SIGNATURE, revkey);
  }
  if (rc) {
    return rc;
  }

  // The first plain user ID with a self-signature, else the last plain one.
  PKT_user_id *uid = nullptr;
  PKT_signature *selfsig = nullptr;
  for (KBNODE n = node->next; n && !selfsig; n = n->next) {
    if (n->pkt->pkttype != PKT_USER_ID || n->pkt->pkt.user_id->attrib_data) {
      continue;
    }
    uid = n->pkt->pkt.user_id;
    for (KBNODE s = n->next; s && s->pkt->pkttype != PKT_USER_ID && s->pkt->pkttype != PKT_PUBLIC_SUBKEY;
         s = s->next) {
      if (s->pkt->pkttype == PKT_SIGNATURE && is_self_certification(s->pkt->pkt.signature, keyid)) {
        selfsig = s->pkt->pkt.signature;
        break;
      }
    }
  }
  if (!uid) {
    k27_log_error(_("key %s has no user IDs\n"), keystr(keyid));
    return K27ERR_GENERAL_ERROR;
  }
  rc = revoke_write_packet(out, PKT_USER_ID, uid);
  if (!rc && selfsig) {
    rc = revoke_write_packet(out, PKT_SIGNATURE, selfsig);
  }
  return rc;
}
