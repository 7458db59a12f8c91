// The listing of key blocks met in a message (the default operation on a
// file of keys): the primary key, its user IDs, subkeys and, with
// --verbose, the signatures with their check results, in the human format
// or in colon records.
#include <cstdio>
#include <cstring>

#include "keydb/keydb.h"
#include "exchange/keylist.h"
#include "mainproc-local.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// Prints nodes of a collected message, as lines for people or as colon records, with list_node
// choosing the printer by packet type. A primary key also walks the nodes behind it through
// list_key_parts, which hands signatures and subkeys back to list_node. The key line is left open
// so that the first user ID can share it, and the flag any, passed down by pointer, tells whether
// its newline is still owed. The trust letter found for a primary key stays in the run's context
// and is reused for the subkeys listed after it.
bool next_is_ring_trust(KBNODE node) { return node->next && node->next->pkt->pkttype == PKT_RING_TRUST; }

// The node must be a ring trust packet, which callers establish with next_is_ring_trust; one
// without a body counts as value 0.
unsigned ring_trust_value(KBNODE node) {
  const PKT_ring_trust *rt = node->pkt->pkt.ring_trust;
  return rt ? rt->trustval : 0;
}

// Writes neither a closing colon nor a newline; list_key_parts adds them. An attribute ID in colon
// mode is shown by its count of attributes and their length in place of a name.
void print_userid(PACKET *pkt) {
  if (pkt->pkttype != PKT_USER_ID) {
    std::printf("ERROR: unexpected packet type %d", pkt->pkttype);
    return;
  }
  const PKT_user_id *uid = pkt->pkt.user_id;
  if (opt.with_colons) {
    if (uid->attrib_data) {
      std::printf("%u %lu", static_cast<unsigned>(uid->numattribs), uid->attrib_len);
    } else {
      print_string(stdout, reinterpret_cast<const byte *>(uid->name), static_cast<size_t>(uid->len), ':');
    }
  } else {
    print_utf8_string(stdout, reinterpret_cast<const byte *>(uid->name), static_cast<size_t>(uid->len));
  }
}

// The packet type selects the union member to read. Whatever is not public is taken for a secret
// key, so this may be called for key packets alone.
void print_key_fingerprint(PACKET *pkt) {
  if (pkt->pkttype == PKT_PUBLIC_KEY || pkt->pkttype == PKT_PUBLIC_SUBKEY) {
    print_fingerprint(pkt->pkt.public_key, nullptr, 0);
  } else {
    print_fingerprint(nullptr, pkt->pkt.secret_key, 0);
  }
}

// The user IDs, signatures and subkeys after a primary key; any tells
// whether the key line has been ended.
void list_key_parts(CTX c, KBNODE keynode, bool *any) {
  const bool secret = keynode->pkt->pkttype == PKT_SECRET_KEY;
  // Only subkeys of the same kind as the primary key are listed; nodes of other types are passed
  // over.
  const int subtype = secret ? PKT_SECRET_SUBKEY : PKT_PUBLIC_SUBKEY;
  for (KBNODE n = keynode->next; n; n = n->next) {
    const int type = n->pkt->pkttype;
    if (type == PKT_SIGNATURE) {
      // A signature ahead of any user ID stands directly on the key, so the open key line must end
      // first. Class 0x20 is a key revocation and ends it with a remark.
      if (!*any) {
        if (n->pkt->pkt.signature->sig_class == 0x20) {
          std::puts("[revoked]");
        } else {
          std::putchar('\n');
        }
        *any = true;
      }
      list_node(c, n);
    } else if (type == PKT_USER_ID) {
      // While *any is false the user ID completes the key line. Later ones need a line of their
      // own, with the colons placing the name in the same field as on the key record.
      if (*any) {
        if (opt.with_colons) {
          std::printf("%s:::::::::", n->pkt->pkt.user_id->attrib_data ? "uat" : "uid");
        } else {
          // The 3 letters and 28 blanks make 31 columns, the width of a key line with a size of up
          // to four digits, an 8-digit key ID and a 10-character date.
          std::printf("uid%*s", 28, "");
        }
      }
      print_userid(n->pkt);
      if (opt.with_colons) {
        std::putchar(':');
      }
      std::putchar('\n');
      // Runs only if this user ID closed the key line, so the fingerprint is not repeated under
      // later ones. This test must come before *any is set below.
      if (opt.fingerprint && !*any) {
        print_key_fingerprint(keynode->pkt);
      }
      if (!secret && opt.with_colons && next_is_ring_trust(n)) {
        std::printf("rtv:2:%u:\n", ring_trust_value(n->next));
      }
      *any = true;
    } else if (type == subtype) {
      if (!*any) {
        std::putchar('\n');
        *any = true;
      }
      list_node(c, n);
    }
  }
}

void list_public_key(CTX c, KBNODE node) {
  PKT_public_key *pk = node->pkt->pkt.public_key;
  const bool mainkey = node->pkt->pkttype == PKT_PUBLIC_KEY;
  bool any = false;
  if (opt.with_colons) {
    u32 keyid[2];
    keyid_from_pk(pk, keyid);
    if (mainkey) {
      // Stored in c because subkeys have no lookup of their own: they print the letter left by
      // their primary key. In fast mode it is 0 and the field stays empty.
      c->trustletter = opt.fast_list_mode ? 0 : get_validity_info(pk, nullptr);
    }
    std::printf("%s:", mainkey ? "pub" : "sub");
    if (c->trustletter) {
      std::putchar(c->trustletter);
    }
    std::printf(":%u:%d:%08lX%08lX:%s:%s::", nbits_from_pk(pk), pk->pubkey_algo, static_cast<unsigned long>(keyid[0]),
                static_cast<unsigned long>(keyid[1]), colon_datestr_from_pk(pk), colon_strtime(pk->expiredate));
    if (mainkey && !opt.fast_list_mode) {
      std::putchar(get_ownertrust_info(pk));
    }
    std::putchar(':');
    // The trust record needs its own line, so the key line ends here. Setting any keeps
    // list_key_parts from ending it again and makes the first user ID a separate uid record; the
    // fingerprint is printed here for the same reason.
    if (next_is_ring_trust(node)) {
      std::putchar('\n');
      any = true;
      if (opt.fingerprint) {
        print_fingerprint(pk, nullptr, 0);
      }
      std::printf("rtv:1:%u:\n", ring_trust_value(node->next));
    }
  } else {
    // A primary key gets a trailing blank because a user ID may follow on the line. A subkey gets
    // none, as its remark brings its own.
    std::printf("%s  %4u%c/%s %s%s", mainkey ? "pub" : "sub", nbits_from_pk(pk), pubkey_letter(pk->pubkey_algo),
                keystr_from_pk(pk), datestr_from_pk(pk), mainkey ? " " : "");
  }
  if (mainkey) {
    list_key_parts(c, node, &any);
  } else if (!opt.with_colons) {
    // The remark belongs to the human line; a colon record carries the
    // dates in its own fields.
    if (pk->is_revoked) {
      std::printf(" [");
      std::printf(_("revoked: %s"), revokestr_from_pk(pk));
      std::printf("]");
    } else if (pk->expiredate) {
      std::printf(" [");
      std::printf(_("expires: %s"), expirestr_from_pk(pk));
      std::printf("]");
    }
  }
  // Covers subkeys and primary keys with nothing printable behind them, whose line is still open.
  if (!any) {
    std::putchar('\n');
  }
  // Subkey fingerprints need the option at level 2 or more; level 1 covers primary keys only.
  if (!mainkey && opt.fingerprint > 1) {
    print_fingerprint(pk, nullptr, 0);
  }
}

// Follows list_public_key, but with the trust and ownertrust fields left empty and no ring trust
// records or subkey remarks.
void list_secret_key(CTX c, KBNODE node) {
  PKT_secret_key *sk = node->pkt->pkt.secret_key;
  const bool mainkey = node->pkt->pkttype == PKT_SECRET_KEY;
  bool any = false;
  if (opt.with_colons) {
    u32 keyid[2];
    keyid_from_sk(sk, keyid);
    std::printf("%s::%u:%d:%08lX%08lX:%s:%s:::", mainkey ? "sec" : "ssb", nbits_from_sk(sk), sk->pubkey_algo,
                static_cast<unsigned long>(keyid[0]), static_cast<unsigned long>(keyid[1]),
                colon_datestr_from_sk(sk), colon_strtime(sk->expiredate));
  } else {
    std::printf("%s  %4u%c/%s %s ", mainkey ? "sec" : "ssb", nbits_from_sk(sk), pubkey_letter(sk->pubkey_algo),
                keystr_from_sk(sk), datestr_from_sk(sk));
  }
  if (mainkey) {
    list_key_parts(c, node, &any);
  }
  if (!any) {
    std::putchar('\n');
  }
  if (!mainkey && opt.fingerprint > 1) {
    print_fingerprint(nullptr, sk, 0);
  }
}

// The domain restriction of a trust signature, within its subpacket.
void print_trust_regexp(PKT_signature *sig) {
  size_t n;
  const byte *p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_REGEXP, &n);
  if (!p || !sig->trust_regexp) {
    return;
  }
  // The expression may or may not end in a zero byte, so the search is bounded by n. With n = 5
  // and a zero at index 3, three bytes are printed; without a zero, all five.
  const byte *end = static_cast<const byte *>(std::memchr(p, 0, n));
  print_string(stdout, p, end ? static_cast<size_t>(end - p) : n, ':');
}

void list_signature(CTX c, KBNODE node) {
  if (!opt.verbose) {
    return;
  }
  PKT_signature *sig = node->pkt->pkt.signature;
  std::fputs(sig->sig_class == 0x20 || sig->sig_class == 0x30 ? "rev" : "sig", stdout);
  char sigrc = ' ';
  int is_selfsig = 0;
  int rc = 0;
  if (opt.check_sigs) {
    // Pushes out the record's start before the check runs, so that it precedes whatever the check
    // may print elsewhere.
    std::fflush(stdout);
    rc = do_check_sig(c, node, &is_selfsig, nullptr, nullptr);
    sigrc = !rc                                                                         ? '!'
            : rc == K27ERR_BAD_SIGNATURE                                                ? '-'
            : rc == K27ERR_PUBLIC_KEY_NOT_FOUND || rc == K27ERR_UNUSABLE_PUBLIC_KEY ? '?'
                                                                                        : '%';
  } else {
    // Without a check, a signature counts as a self-signature when its key ID equals that of the
    // key heading the list. This compares IDs and proves nothing about the signature.
    const int roottype = c->list->pkt->pkttype;
    if (roottype == PKT_PUBLIC_KEY || roottype == PKT_SECRET_KEY) {
      u32 keyid[2];
      if (roottype == PKT_PUBLIC_KEY) {
        keyid_from_pk(c->list->pkt->pkt.public_key, keyid);
      } else {
        keyid_from_sk(c->list->pkt->pkt.secret_key, keyid);
      }
      is_selfsig = keyid[0] == sig->keyid[0] && keyid[1] == sig->keyid[1];
    }
  }
  if (opt.with_colons) {
    std::putchar(':');
    // A blank means that no check was made; the colon field is then left empty.
    if (sigrc != ' ') {
      std::putchar(sigrc);
    }
    std::printf("::%d:%08lX%08lX:%s:%s:", sig->pubkey_algo, static_cast<unsigned long>(sig->keyid[0]),
                static_cast<unsigned long>(sig->keyid[1]), colon_datestr_from_sig(sig), colon_expirestr_from_sig(sig));
    if (sig->trust_depth || sig->trust_value) {
      std::printf("%d %d", sig->trust_depth, sig->trust_value);
    }
    std::putchar(':');
    print_trust_regexp(sig);
    std::putchar(':');
  } else {
    std::printf("%c       %s %s   ", sigrc, keystr(sig->keyid), datestr_from_sig(sig));
  }
  // Only the mark '%' carries an error text, since the other marks already tell the result.
  if (sigrc == '%') {
    std::printf("[%s] ", k27_errstr(rc));
  } else if (sigrc == '?') {
    // The issuer is not known: no name to show.
  } else if (is_selfsig) {
    if (opt.with_colons) {
      std::putchar(':');
    }
    std::fputs(sig->sig_class == 0x18 ? "[keybind]" : "[selfsig]", stdout);
    if (opt.with_colons) {
      std::putchar(':');
    }
  } else if (!opt.fast_list_mode) {
    size_t n;
    // The returned string belongs to the caller and is freed after printing.
    char *p = get_user_id(sig->keyid, &n);
    print_string(stdout, reinterpret_cast<const byte *>(p), n, opt.with_colons ? ':' : 0);
    xfree(p);
  }
  if (opt.with_colons) {
    // The class in hex is followed by x for exportable or l for local: an exportable signature of
    // class 0x13 gives 13x.
    std::printf(":%02x%c:", sig->sig_class, sig->flags.exportable ? 'x' : 'l');
  }
  std::putchar('\n');
}

}  // namespace

// Null is accepted and ignored. User IDs are not handled here: list_key_parts prints them itself,
// and one passed in directly ends in the error below.
void list_node(CTX c, KBNODE node) {
  if (!node) {
    return;
  }
  switch (node->pkt->pkttype) {
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
      list_public_key(c, node);
      break;
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY:
      list_secret_key(c, node);
      break;
    case PKT_SIGNATURE:
      list_signature(c, node);
      break;
    default:
      k27_log_error("invalid node with packet of type %d\n", node->pkt->pkttype);
      break;
  }
}
