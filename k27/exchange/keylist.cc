// The key listing commands and the human form of a key block: a line per
// key, user ID and (with --list-sigs) signature, with the unusable user IDs
// and subkeys hidden unless the list options ask for them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keydb/keydb.h"
#include "keylist-local.h"
#include "keylist.h"
#include "runtime/options.h"
#include "packet/owners.h"
#include "packet/packet.h"
#include "photoid.h"
#include "keydb/sig-check.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// Lists key blocks from the keyrings, either all of them or those that given names select.
// public_key_list and secret_key_list refresh the trust state and then run list_all or list_one,
// which fetch one block at a time, pass it to list_keyblock and release it. list_keyblock first
// moves the primary user IDs to the front, then picks the colon or the human form. When signatures
// are checked, a sig_stats object travels down to print_signature_line, which counts the failures,
// and the caller prints the totals after the last block.
void print_dashes(size_t n) {
  for (size_t i = 0; i < n; i++) {
    std::putchar('-');
  }
  std::putchar('\n');
}

void print_signature_stats(const sig_stats *s) {
  // Each counter prints nothing at 0, a fixed sentence at 1 and a counted one above that.
  if (s->inv_sigs == 1) {
    tty_printf(_("1 bad signature\n"));
  } else if (s->inv_sigs) {
    tty_printf(_("%d bad signatures\n"), s->inv_sigs);
  }
  if (s->no_key == 1) {
    tty_printf(_("1 signature not checked due to a missing key\n"));
  } else if (s->no_key) {
    tty_printf(_("%d signatures not checked due to missing keys\n"), s->no_key);
  }
  if (s->oth_err == 1) {
    tty_printf(_("1 signature not checked due to an error\n"));
  } else if (s->oth_err) {
    tty_printf(_("%d signatures not checked due to errors\n"), s->oth_err);
  }
}

// Every key block of the public or the secret keyrings, each keyring
// announced by its name.
void list_all(int secret) {
  sig_stats stats{};
  keydb_ptr hd(keydb_new(secret));
  int rc = hd ? keydb_search_first(hd.get()) : K27ERR_GENERAL_ERROR;
  if (rc) {
    // A result of -1 means that no key was found, so an empty keyring ends the listing without a
    // message.
    if (rc != -1) {
      k27_log_error("keydb_search_first failed: %s\n", k27_errstr(rc));
    }
    return;
  }
  const char *lastresname = nullptr;
  do {
    KBNODE keyblock = nullptr;
    rc = keydb_get_keyblock(hd.get(), &keyblock);
    // A block that cannot be read ends the whole listing, and the signature totals are not printed
    // either.
    if (rc) {
      k27_log_error("keydb_get_keyblock failed: %s\n", k27_errstr(rc));
      return;
    }
    if (!opt.with_colons) {
      const char *resname = keydb_get_resource_name(hd.get());
      // The pointers are compared, not the texts, so the heading is printed whenever the handle
      // reports a different name pointer than for the previous block.
      if (resname != lastresname) {
        std::printf("%s\n", resname);
        print_dashes(std::strlen(resname));
        lastresname = resname;
      }
    }
    // Runs before list_keyblock, whose reordering and printing read the is_primary, is_revoked and
    // expiry fields of the nodes.
    merge_keys_and_selfsig(keyblock);
    list_keyblock(keyblock, secret, opt.fingerprint, opt.check_sigs ? &stats : nullptr);
    release_kbnode(keyblock);
  } while (!(rc = keydb_search_next(hd.get())));
  // The loop stops at the first nonzero result; -1 is the normal end of the keyrings, and anything
  // else is reported.
  if (rc != -1) {
    k27_log_error("keydb_search_next failed: %s\n", k27_errstr(rc));
  }
  if (opt.check_sigs && !opt.with_colons) {
    print_signature_stats(&stats);
  }
}

// The key blocks that the names select, as the key lookup returns them.
void list_one(STRLIST names, int secret) {
  sig_stats stats{};
  GETKEY_CTX ctx = nullptr;
  KBNODE keyblock = nullptr;
  // The first call both creates the lookup context and returns the first block; later blocks come
  // from the matching next function with the same context.
  const int rc = secret ? get_seckey_bynames(&ctx, nullptr, names, &keyblock)
                        : get_pubkey_bynames(&ctx, nullptr, names, &keyblock);
  if (rc) {
    k27_log_error("error reading key: %s\n", k27_errstr(rc));
    // The context is ended on failure too, with the function that matches the kind of key.
    if (secret) {
      get_seckey_end(ctx);
    } else {
      get_pubkey_end(ctx);
    }
    return;
  }
  do {
    if ((opt.list_options & LIST_SHOW_KEYRING) && !opt.with_colons) {
      const char *resname = keydb_get_resource_name(get_ctx_handle(ctx));
      const char *word = _("Keyring");
      std::printf("%s: %s\n", word, resname);
      // The 2 stands for the colon and the blank between word and name: a word of 7 characters and
      // a name of 20 give 29 dashes.
      print_dashes(std::strlen(resname) + std::strlen(word) + 2);
    }
    // Secret listings pass no stats here, so their signatures are not checked and the totals
    // printed at the end stay at zero.
    list_keyblock(keyblock, secret, opt.fingerprint, !secret && opt.check_sigs ? &stats : nullptr);
    release_kbnode(keyblock);
    // The released block must not be seen again by the next lookup, which stores its result in the
    // same variable.
    keyblock = nullptr;
  } while (!(secret ? get_seckey_next(ctx, nullptr, &keyblock) : get_pubkey_next(ctx, nullptr, &keyblock)));
  if (secret) {
    get_seckey_end(ctx);
  } else {
    get_pubkey_end(ctx);
  }
  if (opt.check_sigs && !opt.with_colons) {
    print_signature_stats(&stats);
  }
}

// " [", the label with its date, "]".
void print_bracket(const char *label, const char *date) {
  std::printf(" [");
  // The label itself is the format string and must hold exactly one %s, for the date.
  std::printf(label, date);
  std::printf("]");
}

// " [revoked: DATE]", " [expired: DATE]" or " [expires: DATE]", the first
// that applies, for a public key or subkey.
void print_key_state(PKT_public_key *pk) {
  // The order matters: a key that is both revoked and expired shows only its revocation date, and
  // a key without an expiry date gets no bracket.
  if (pk->is_revoked) {
    print_bracket(_("revoked: %s"), revokestr_from_pk(pk));
  } else if (pk->has_expired) {
    print_bracket(_("expired: %s"), expirestr_from_pk(pk));
  } else if (pk->expiredate) {
    print_bracket(_("expires: %s"), expirestr_from_pk(pk));
  }
}

void print_card_serialno(const PKT_secret_key *sk) {
  // Accepts null, which is what a public listing passes for the primary key.
  if (!sk || !is_card_key(sk) || opt.with_colons) {
    return;
  }
  char buf[kSerialTextLen];
  std::printf("      %s %s\n", _("Card serial no. ="), card_serial_text(sk, buf));
}

void print_user_id_line(PKT_public_key *pk, PKT_user_id *uid) {
  // Revoked and expired user IDs show their state even when validity display is off or the listing
  // is of secret keys.
  if (uid->is_revoked || uid->is_expired || ((opt.list_options & LIST_SHOW_UID_VALIDITY) && pk)) {
    const char *validity = uid_trust_string_fixed(pk, uid);
    // Called with two nulls, the function returns the width of its validity text as a number in a
    // string. If the key ID takes 8 columns and that width is 10, the indent is 8 + 9 - 10 = 7,
    // and 7 + 10 + 1 blank make 18 columns, the same as the keystrlen() + 10 used below.
    int indent = keystrlen() + 9 - std::atoi(uid_trust_string_fixed(nullptr, nullptr));
    // A width outside 0 to 40 would spoil the line, so the padding is dropped and only the
    // alignment suffers.
    if (indent < 0 || indent > 40) {
      indent = 0;
    }
    std::printf("uid%*s%s ", indent, "", validity);
  } else {
    std::printf("uid%*s", keystrlen() + 10, "");
  }
  print_utf8_string(stdout, reinterpret_cast<const byte *>(uid->name), static_cast<size_t>(uid->len));
  std::putchar('\n');
}

// One "sig" or "rev" line; stats non-null checks the signature first.
void print_signature_line(KBNODE keyblock, KBNODE node, sig_stats *stats) {
  PKT_signature *sig = node->pkt->pkt.signature;
  int rc = 0;
  // A blank in this column means that the signature was not checked, '!' that it is good, '-' that
  // it is bad and '%' that checking failed with an error.
  char sigrc = ' ';
  if (stats) {
    rc = check_key_signature(keyblock, node, nullptr);
    switch (rc) {
      case 0:
        sigrc = '!';
        break;
      case K27ERR_BAD_SIGNATURE:
        stats->inv_sigs++;
        sigrc = '-';
        break;
      case K27ERR_PUBLIC_KEY_NOT_FOUND:
      case K27ERR_UNUSABLE_PUBLIC_KEY:
        // Signatures whose key is absent or unusable are only counted; their line is left out of
        // the listing.
        stats->no_key++;
        return;
      default:
        stats->oth_err++;
        sigrc = '%';
        break;
    }
  }
  const int cls = sig->sig_class;
  const char *sigstr = signature_record_name(cls);
  if (!sigstr) {
    std::printf("sig                             [unexpected signature class 0x%02x]\n", cls);
    return;
  }
  const int depth = sig->trust_depth;
  // The digit after the check mark is the certification level: class 0x13 gives '3', while 0x10
  // and classes outside 0x11 to 0x13 leave a blank. Six flag columns follow, each a letter or a
  // blank so that the lines stay aligned. The last one holds the trust depth, where 2 prints as
  // '2' and 12 as 'T'.
  std::printf("%s%c%c %c%c%c%c%c%c %s %s", sigstr, sigrc, cls >= 0x11 && cls <= 0x13 ? '0' + (cls - 0x10) : ' ',
              sig->flags.exportable ? ' ' : 'L', sig->flags.revocable ? ' ' : 'R', sig->flags.policy_url ? 'P' : ' ',
              sig->flags.notation ? 'N' : ' ', sig->flags.expired ? 'X' : ' ',
              depth > 9 ? 'T' : depth > 0 ? '0' + depth : ' ', keystr(sig->keyid), datestr_from_sig(sig));
  if (opt.list_options & LIST_SHOW_SIG_EXPIRE) {
    std::printf(" %s", expirestr_from_sig(sig));
  }
  std::printf("  ");
  // After a check error the error text takes the place of the signer's user ID. Fast list mode
  // skips the user ID lookup but still shows the error.
  if (sigrc == '%') {
    std::printf("[%s] ", k27_errstr(rc));
  } else if (!opt.fast_list_mode) {
    size_t n;
    // The name comes with its length in n and is an allocated copy that has to be freed.
    char *p = get_user_id(sig->keyid, &n);
    print_utf8_string(stdout, reinterpret_cast<const byte *>(p), n);
    xfree(p);
  }
  std::putchar('\n');

  if (sig->flags.policy_url && (opt.list_options & LIST_SHOW_POLICY_URLS)) {
    show_policy_url(sig, 3, 0);
  }
  if (sig->flags.notation && (opt.list_options & LIST_SHOW_NOTATIONS)) {
    // The mask tells show_notation which kinds to print; it reads 0 as both.
    show_notation(sig, 3, 0,
                  ((opt.list_options & LIST_SHOW_STD_NOTATIONS) ? 0x01 : 0) |
                      ((opt.list_options & LIST_SHOW_USER_NOTATIONS) ? 0x02 : 0));
  }
  if (sig->flags.pref_ks && (opt.list_options & LIST_SHOW_KEYSERVER_URLS)) {
    show_keyserver_url(sig, 3, 0);
  }
}

// Exactly one of pk and sk is set, depending on secret, and the code below tests pk to tell the
// two listings apart. The primary key line comes first, then the remaining nodes in block order,
// so the result depends on list_keyblock having reordered the block.
void list_keyblock_print(KBNODE keyblock, int secret, int fpr, sig_stats *stats) {
  KBNODE node = find_primary_node(keyblock, secret);
  if (!node) {
    return;
  }
  PKT_public_key *pk = nullptr;
  PKT_secret_key *sk = nullptr;
  if (secret) {
    sk = node->pkt->pkt.secret_key;
    std::printf("sec%c  %4u%c/%s %s", storage_marker(sk), nbits_from_sk(sk), pubkey_letter(sk->pubkey_algo),
                keystr_from_sk(sk), datestr_from_sk(sk));
    if (sk->has_expired) {
      print_bracket(_("expired: %s"), expirestr_from_sk(sk));
    } else if (sk->expiredate) {
      print_bracket(_("expires: %s"), expirestr_from_sk(sk));
    }
  } else {
    pk = node->pkt->pkt.public_key;
    check_trustdb_stale();
    std::printf("pub   %4u%c/%s %s", nbits_from_pk(pk), pubkey_letter(pk->pubkey_algo), keystr_from_pk(pk),
                datestr_from_pk(pk));
    print_key_state(pk);
  }
  std::putchar('\n');
  // An fpr of 1 prints the primary key's fingerprint only; from 2 on the subkeys get theirs as
  // well.
  if (fpr) {
    print_fingerprint(pk, sk, 0);
  }
  print_card_serialno(sk);
  if (opt.with_key_data) {
    print_key_data(pk);
  }

  // Set while the signatures of a hidden user ID or subkey go by. Signatures follow the packet
  // they belong to, so the flag holds until the next user ID or subkey decides again.
  bool skip_sigs = false;
  KBNODE kbctx = nullptr;
  while ((node = walk_kbnode(keyblock, &kbctx, 0))) {
    const int type = node->pkt->pkttype;
    // In fast list mode user IDs match no branch and are not printed, and they leave skip_sigs as
    // it was.
    if (type == PKT_USER_ID && !opt.fast_list_mode) {
      PKT_user_id *uid = node->pkt->pkt.user_id;
      // Requiring pk means that a secret listing shows revoked and expired user IDs whatever the
      // list options say.
      if (pk && (uid->is_revoked || uid->is_expired) && !(opt.list_options & LIST_SHOW_UNUSABLE_UIDS)) {
        skip_sigs = true;
        continue;
      }
      skip_sigs = false;
      // Raw attribute data is written only when a descriptor was selected with set_attrib_fd and
      // this user ID carries attributes.
      if (attribute_stream() && uid->attrib_data) {
        dump_attribs(uid, pk, sk);
      }
      print_user_id_line(pk, uid);
      if ((opt.list_options & LIST_SHOW_PHOTOS) && uid->attribs) {
        show_photos(uid->attribs, uid->numattribs, pk, sk, uid);
      }
    } else if (type == PKT_PUBLIC_SUBKEY) {
      PKT_public_key *pk2 = node->pkt->pkt.public_key;
      // A hidden subkey takes its binding and revocation signatures with it through skip_sigs.
      if ((pk2->is_revoked || pk2->has_expired) && !(opt.list_options & LIST_SHOW_UNUSABLE_SUBKEYS)) {
        skip_sigs = true;
        continue;
      }
      skip_sigs = false;
      std::printf("sub   %4u%c/%s %s", nbits_from_pk(pk2), pubkey_letter(pk2->pubkey_algo), keystr_from_pk(pk2),
                  datestr_from_pk(pk2));
      print_key_state(pk2);
      std::putchar('\n');
      print_subkey_extras(pk2, fpr);
    } else if (type == PKT_SECRET_SUBKEY) {
      PKT_secret_key *sk2 = node->pkt->pkt.secret_key;
      std::printf("ssb%c  %4u%c/%s %s", storage_marker(sk2), nbits_from_sk(sk2), pubkey_letter(sk2->pubkey_algo),
                  keystr_from_sk(sk2), datestr_from_sk(sk2));
      if (sk2->expiredate) {
        print_bracket(_("expires: %s"), expirestr_from_sk(sk2));
      }
      std::putchar('\n');
      // For a secret subkey the card serial number is tied to the subkey fingerprint, whereas the
      // primary key's is printed at any fpr.
      if (fpr > 1) {
        print_fingerprint(nullptr, sk2, 0);
        print_card_serialno(sk2);
      }
    } else if (type == PKT_SIGNATURE && opt.list_sigs && !skip_sigs) {
      print_signature_line(keyblock, node, stats);
    }
  }
  std::putchar('\n');
}

// Moves the first primary user ID of one kind (attribute or plain), with
// the nodes up to the next user ID or subkey, in front of the first user ID.
void move_primary_uid_forward(KBNODE keyblock, bool attributes) {
  // With the block K A a B b S, where B is the primary user ID and the small letters are
  // signatures, before is a, first is B and last is b. The result is K B b A a S, so each
  // signature stays behind its own user ID.
  KBNODE before = nullptr;  // the node in front of the unit
  KBNODE first = nullptr;   // the unit: first ... last
  KBNODE last = nullptr;
  for (KBNODE prev = nullptr, node = keyblock; node; prev = node, node = node->next) {
    if (node->pkt->pkttype != PKT_USER_ID) {
      continue;
    }
    const PKT_user_id *uid = node->pkt->pkt.user_id;
    // The two kinds are handled in separate passes, and within a pass only the first match is
    // moved.
    if (!uid->is_primary || (uid->attrib_data != nullptr) != attributes) {
      continue;
    }
    before = prev;
    first = last = node;
    // The unit runs up to the next user ID or subkey, or to the end of the block, and is just the
    // user ID itself when no signatures follow.
    for (KBNODE n = node->next; n; n = n->next) {
      const int t = n->pkt->pkttype;
      if (t == PKT_USER_ID || t == PKT_PUBLIC_SUBKEY || t == PKT_SECRET_SUBKEY) {
        break;
      }
      last = n;
    }
    break;
  }
  if (!first) {
    return;
  }
  KBNODE prev = nullptr;
  KBNODE node = keyblock;
  for (; node && node->pkt->pkttype != PKT_USER_ID; prev = node, node = node->next) {
  }
  // The key packet is always in front of the first user ID.
  k27_assert(node && prev);
  // When the unit already stands first there is nothing to move, and the relinking below would tie
  // the list into a loop.
  if (node == first) {
    return;
  }
  // Cuts the unit out by joining its neighbours and then hangs it between prev and node.
  // last->next must be read here before the final line overwrites it.
  before->next = last->next;
  prev->next = first;
  last->next = node;
}

}  // namespace

KBNODE find_primary_node(KBNODE keyblock, int secret) {
  KBNODE node = find_kbnode(keyblock, secret ? PKT_SECRET_KEY : PKT_PUBLIC_KEY);
  if (!node) {
    k27_log_error("Oops; key lost!\n");
    dump_kbnode(keyblock);
  }
  return node;
}

const char *signature_record_name(int sig_class) {
  // These are the OpenPGP revocations of a key, a subkey and a certification.
  if (sig_class == 0x20 || sig_class == 0x28 || sig_class == 0x30) {
    return "rev";
  }
  // Clearing the two low bits maps 0x10 to 0x13 onto 0x10, which covers the four certification
  // levels. 0x18 binds a subkey and 0x1F is a signature made directly on a key.
  if ((sig_class & ~3) == 0x10 || sig_class == 0x18 || sig_class == 0x1F) {
    return "sig";
  }
  return nullptr;
}

void print_subkey_extras(PKT_public_key *pk, int fpr) {
  if (fpr > 1) {
    print_fingerprint(pk, nullptr, 0);
  }
  if (opt.with_key_data) {
    print_key_data(pk);
  }
}

void public_key_list(STRLIST names) {
  if (opt.with_colons) {
    print_trust_record();
  }
  // Done before list_all or list_one starts to read keyrings, while this command holds no database
  // handle or lookup context.
  check_trustdb_stale();
  if (!names) {
    list_all(0);
  } else {
    list_one(names, 0);
  }
}

void secret_key_list(STRLIST names) {
  check_trustdb_stale();
  if (!names) {
    list_all(1);
  } else {
    list_one(names, 1);
  }
}

void reorder_keyblock(KBNODE keyblock) {
  // The attribute pass runs first so that the plain pass can put its user ID in front of it. When
  // both kinds have a primary, the order is plain, attribute, then the rest.
  move_primary_uid_forward(keyblock, true);
  move_primary_uid_forward(keyblock, false);
}

void list_keyblock(KBNODE keyblock, int secret, int fpr, void *opaque) {
  // Changes the links of the caller's block in place, but the first node stays the head, so the
  // caller's pointer remains valid for releasing it.
  reorder_keyblock(keyblock);
  if (opt.with_colons) {
    list_keyblock_colon(keyblock, secret, fpr);
  } else {
    // opaque is a sig_stats pointer, or null to leave signatures unchecked; the colon form does
    // not receive it.
    list_keyblock_print(keyblock, secret, fpr, static_cast<sig_stats *>(opaque));
  }
}
