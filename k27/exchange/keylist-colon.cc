// The colon form of key listings: one record per line, fields separated by
// ":", for the programs that drive ovx. Text fields are escaped so that no
// byte of a user ID can end a field or a record.
#include <cstdio>
#include <cstring>

#include "keydb/keydb.h"
#include "keylist-local.h"
#include "keylist.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "keydb/sig-check.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// Widens a key ID half to the type that %08lX expects, whatever integer type u32 is.
unsigned long ul(u32 v) { return static_cast<unsigned long>(v); }

// Hands the field separator to print_string as the delimiter to escape. The length is explicit, so
// the text needs no closing zero byte.
void print_escaped(const void *p, size_t n) { print_string(stdout, static_cast<const byte *>(p), n, ':'); }

void print_hex(const byte *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    std::printf("%02X", p[i]);
  }
}

// Field 15 of a secret key record: "#" for a stub, the card's serial
// number for a key on a card.
void print_card_field(const PKT_secret_key *sk) {
  if (sk->protect.s2k.mode == S2K_MODE_NO_SECRET_PARTS) {
    std::putchar('#');
  } else if (sk->protect.s2k.mode == S2K_MODE_ON_CARD) {
    // For a card key the iv array carries the serial number. The length is capped at the array
    // size, so a larger ivlen cannot make the loop read past it.
    print_hex(sk->protect.iv, sk->protect.ivlen < sizeof sk->protect.iv ? sk->protect.ivlen : sizeof sk->protect.iv);
  }
}

// "i", "r" or "e" from a public key's own flags, or 0 when none applies.
char key_state_letter(const PKT_public_key *pk) {
  // The order sets the precedence: a key that is both revoked and expired shows "r", and one that
  // is not valid shows "i" whatever its other flags say.
  if (!pk->is_valid) {
    return 'i';
  }
  if (pk->is_revoked) {
    return 'r';
  }
  return pk->has_expired ? 'e' : 0;
}

// The packet's is_disabled field has three states: 2 is known to be disabled, 1 is known to be
// enabled, and anything else means not yet known, which is when cache_disabled_value is asked.
bool is_disabled(PKT_public_key *pk) {
  if (pk->is_disabled == 2) {
    return true;
  }
  if (pk->is_disabled == 1) {
    return false;
  }
  return cache_disabled_value(pk);
}

// Gathers the usage of several keys. The flags are only ever switched on, so an instance has to
// start zeroed, as "caps all{}" does.
struct caps {
  bool enc, sign, cert, auth;

  void add(unsigned usage, bool primary) {
    enc |= (usage & USAGE_ENCRYPT) != 0;
    // A primary key that may sign also counts as able to certify. With USAGE_SIGN alone, a primary
    // sets sign and cert, while a subkey sets just sign.
    if (usage & USAGE_SIGN) {
      sign = true;
      cert |= primary;
    }
    cert |= (usage & USAGE_CERTIFY) != 0;
    auth |= (usage & USAGE_AUTH) != 0;
  }
};

// The text of a trust signature's domain restriction: up to its first zero
// byte, never past its subpacket.
void print_trust_regexp(PKT_signature *sig) {
  size_t n;
  const byte *p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_REGEXP, &n);
  if (!p) {
    return;
  }
  // With n = 10 and a zero byte at index 7, seven bytes are printed; without a zero byte all ten
  // are.
  const void *nul = std::memchr(p, 0, n);
  print_escaped(p, nul ? static_cast<size_t>(static_cast<const byte *>(nul) - p) : n);
}

// Ends the primary record of the split form: field 10, an empty field 11,
// the capabilities, then the fingerprint and key data records.
struct primary_record {
  KBNODE keyblock;
  PKT_public_key *pk;
  PKT_secret_key *sk;
  int fpr;
  // True while the primary line still waits for its field 10 and line end. It starts true only in
  // the split form, and complete() clears it, so later calls do nothing.
  bool open;

  // Has to run before any other record is printed, or that record would land inside the unfinished
  // primary line. A user ID takes precedence over text; with neither, field 10 stays empty.
  void complete(const PKT_user_id *uid, const char *text) {
    if (!open) {
      return;
    }
    open = false;
    if (uid) {
      if (uid->attrib_data) {
        std::printf("%u %lu", static_cast<unsigned>(uid->numattribs), uid->attrib_len);
      } else {
        print_escaped(uid->name, static_cast<size_t>(uid->len));
      }
    } else if (text) {
      std::fputs(text, stdout);
    }
    std::fputs("::", stdout);
    print_capabilities(pk, sk, keyblock);
    std::putchar('\n');
    if (fpr) {
      print_fingerprint(pk, sk, 0);
    }
    if (opt.with_key_data) {
      print_key_data(pk);
    }
  }
};

void print_uid_record(PKT_public_key *pk, PKT_user_id *uid, bool ultimate) {
  std::fputs(uid->attrib_data ? "uat:" : "uid:", stdout);
  if (!pk) {
    // Secret listings show no validity.
  } else if (uid->is_revoked) {
    std::putchar('r');
  } else if (uid->is_expired) {
    std::putchar('e');
  } else if (opt.no_expensive_trust_checks) {
    // Left empty.
  } else {
    // When the primary key's validity came out as "u", its user IDs get the same letter without a
    // lookup of their own.
    std::putchar(ultimate ? 'u' : get_validity_info(pk, uid));
  }
  // A user ID without a valid self-signature has no creation time to show.
  std::printf("::::%s:", colon_strtime(uid->created));
  std::printf("%s:", colon_strtime(uid->expiredate));
  // The name hash is 20 bytes long and so prints as 40 hex digits.
  print_hex(namehash_from_uid(uid), 20);
  std::fputs("::", stdout);
  if (uid->attrib_data) {
    std::printf("%u %lu", static_cast<unsigned>(uid->numattribs), uid->attrib_len);
  } else {
    print_escaped(uid->name, static_cast<size_t>(uid->len));
  }
  std::fputs(":\n", stdout);
}

void print_sig_record(KBNODE keyblock, KBNODE node) {
  PKT_signature *sig = node->pkt->pkt.signature;
  const int cls = sig->sig_class;
  const char *sigstr = signature_record_name(cls);
  if (!sigstr) {
    // A class without a record name gets a short record: the fields in between stay empty, and the
    // class stands in field 11, as in the full record.
    std::printf("sig::::::::::%02x%c:\n", cls, sig->flags.exportable ? 'x' : 'l');
    return;
  }

  int rc = 0;
  char sigrc = 0;
  byte fparray[MAX_FINGERPRINT_LEN];
  size_t fplen = 0;
  if (opt.check_sigs) {
    // Pushes the buffered records out first, so that anything the check reports on another stream
    // comes after them.
    std::fflush(stdout);
    PKT_public_key *signer_pk = nullptr;
    // The signer's key is asked for only when the signature cache is off. Otherwise signer_pk
    // stays null, fplen stays 0 and the fingerprint field at the end is left out.
    if (opt.no_sig_cache) {
      signer_pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
    }
    rc = check_key_signature2(keyblock, node, nullptr, signer_pk, nullptr, nullptr, nullptr);
    // The result becomes field 2: "!" good, "-" bad, "?" no usable signer key, "%" any other
    // error. If signatures are not checked, sigrc stays 0 and the field is empty.
    switch (rc) {
      case 0:
        sigrc = '!';
        break;
      case K27ERR_BAD_SIGNATURE:
        sigrc = '-';
        break;
      case K27ERR_PUBLIC_KEY_NOT_FOUND:
      case K27ERR_UNUSABLE_PUBLIC_KEY:
        sigrc = '?';
        break;
      default:
        sigrc = '%';
        break;
    }
    if (signer_pk) {
      if (!rc) {
        fingerprint_from_pk(signer_pk, fparray, &fplen);
      }
      free_public_key(signer_pk);
    }
  }

  std::printf("%s:", sigstr);
  if (sigrc) {
    std::putchar(sigrc);
  }
  std::printf("::%d:%08lX%08lX:%s:", sig->pubkey_algo, ul(sig->keyid[0]), ul(sig->keyid[1]),
              colon_datestr_from_sig(sig));
  std::printf("%s:", colon_expirestr_from_sig(sig));
  // Either value being set prints both, so depth 1 with value 0 gives "1 0".
  if (sig->trust_depth || sig->trust_value) {
    std::printf("%d %d", sig->trust_depth, sig->trust_value);
  }
  std::putchar(':');
  if (sig->trust_regexp) {
    print_trust_regexp(sig);
  }
  std::putchar(':');
  // Field 10 holds the error text after "%" and otherwise the signer's user ID. The lookup is
  // skipped for "?", where the signer's key was missing or unusable, and in fast mode.
  if (sigrc == '%') {
    std::printf("[%s] ", k27_errstr(rc));
  } else if (sigrc != '?' && !opt.fast_list_mode) {
    size_t n;
    char *p = get_user_id(sig->keyid, &n);
    print_escaped(p, n);
    xfree(p);
  }
  std::printf(":%02x%c:", cls, sig->flags.exportable ? 'x' : 'l');
  // The class closed field 11, so the first colon here ends an empty field 12 and the fingerprint
  // becomes field 13.
  if (fplen) {
    std::putchar(':');
    print_hex(fparray, fplen);
    std::putchar(':');
  }
  std::putchar('\n');
  if (opt.show_subpackets) {
    print_subpackets_colon(sig);
  }
}

}  // namespace

void print_trust_record(void) {
  byte trust_model = 0;
  byte marginals = 0;
  byte completes = 0;
  byte cert_depth = 0;
  unsigned long created = 0;
  unsigned long nextcheck = 0;
  read_trust_options(&trust_model, &created, &nextcheck, &marginals, &completes, &cert_depth);
  std::fputs("tru:", stdout);
  // A next check time of 0 means none is scheduled and does not count as overdue.
  if (nextcheck && nextcheck <= make_timestamp()) {
    std::putchar('o');
  }
  if (trust_model != opt.trust_model) {
    std::putchar('t');
  }
  // The letters "m", "c" and "d" tell that the stored parameters differ from the configured ones.
  // They are compared only when the configured model is one of these two.
  if (opt.trust_model == TM_PGP || opt.trust_model == TM_CLASSIC) {
    if (marginals != opt.marginals_needed) {
      std::putchar('m');
    }
    if (completes != opt.completes_needed) {
      std::putchar('c');
    }
    if (cert_depth != opt.max_cert_depth) {
      std::putchar('d');
    }
  }
  std::printf(":%d:%lu:%lu", trust_model, created, nextcheck);
  // Here the stored model decides, not the configured one as above, because these are the stored
  // values.
  if (trust_model == TM_PGP || trust_model == TM_CLASSIC) {
    std::printf(":%d:%d:%d", marginals, completes, cert_depth);
  }
  std::putchar('\n');
}

// Lower-case letters describe the one key given, upper-case letters the usable keys of the whole
// block. Subkey records pass a null keyblock and so get lower-case letters only. The closing colon
// of the field is printed even when there are no letters.
void print_capabilities(PKT_public_key *pk, PKT_secret_key *sk, KBNODE keyblock) {
  if (pk || (sk && sk->protect.s2k.mode != S2K_MODE_NO_SECRET_PARTS)) {
    unsigned use = pk ? pk->pubkey_usage : sk->pubkey_usage;
    const bool primary = pk ? pk->is_primary : sk->is_primary;
    if (use & USAGE_ENCRYPT) {
      std::putchar('e');
    }
    if (use & USAGE_SIGN) {
      std::putchar('s');
      if (primary) {
        std::putchar('c');
        // The "c" is already out, so the bit is cleared: a primary with both usages prints "sc"
        // and not "scc".
        use &= ~static_cast<unsigned>(USAGE_CERTIFY);
      }
    }
    if (use & USAGE_CERTIFY) {
      std::putchar('c');
    }
    if (use & USAGE_AUTH) {
      std::putchar('a');
    }
  }

  if (keyblock) {
    caps all{};
    bool disabled = false;
    for (KBNODE k = keyblock; k; k = k->next) {
      const int type = k->pkt->pkttype;
      if (type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY) {
        PKT_public_key *p = k->pkt->pkt.public_key;
        if (type == PKT_PUBLIC_KEY) {
          // Only a public primary key sets this, so a secret block never shows "D".
          disabled = is_disabled(p);
        }
        if (p->is_valid && !p->is_revoked && !p->has_expired) {
          all.add(p->pubkey_usage, p->is_primary);
        }
      } else if (type == PKT_SECRET_KEY || type == PKT_SECRET_SUBKEY) {
        const PKT_secret_key *s = k->pkt->pkt.secret_key;
        // Stubs are left out because they hold no secret parts to work with; keys on a card still
        // count.
        if (s->is_valid && !s->is_revoked && !s->has_expired && s->protect.s2k.mode != S2K_MODE_NO_SECRET_PARTS) {
          all.add(s->pubkey_usage, s->is_primary);
        }
      }
    }
    if (all.enc) {
      std::putchar('E');
    }
    if (all.sign) {
      std::putchar('S');
    }
    if (all.cert) {
      std::putchar('C');
    }
    if (all.auth) {
      std::putchar('A');
    }
    if (disabled) {
      std::putchar('D');
    }
  }
  std::putchar(':');
}

void print_revokers(PKT_public_key *pk) {
  if (!pk || !pk->numrevkeys) {
    return;
  }
  if (!pk->revkey) {
    // A revoker count without its array is an inconsistent key in memory, not a matter of bad
    // input to skip.
    BUG();
  }
  for (int i = 0; i < pk->numrevkeys; i++) {
    const struct revocation_key *r = &pk->revkey[i];
    std::printf("rvk:::%d::::::", r->algid);
    print_hex(r->fpr, MAX_FINGERPRINT_LEN);
    // Bit 0x40 marks a sensitive revoker: class 0x80 prints "80", class 0xC0 prints "c0s".
    std::printf(":%02x%s:\n", r->rclass, (r->rclass & 0x40) ? "s" : "");
  }
}

void print_key_data(PKT_public_key *pk) {
  if (!pk) {
    return;
  }
  const int n = pubkey_get_npkey(pk->pubkey_algo);
  for (int i = 0; i < n && i < PUBKEY_MAX_NPKEY; i++) {
    MPI a = pk->pkey[i];
    // Skipped parameters leave a gap in the numbering, since the record shows the parameter's own
    // index i.
    if (!a || mpi_is_opaque(a)) {
      continue;
    }
    std::printf("pkd:%d:%u:", i, mpi_get_nbits(a));
    mpi_print(stdout, a, 1);
    std::fputs(":\n", stdout);
  }
}

// The length field counts the raw bytes, not the escaped text: a single ":" is shown with length 1
// and data "%3A". The percent sign is escaped too, as "%25", so that the data can be decoded
// without ambiguity.
void print_one_subpacket(int type, size_t len, int flags, const byte *buf) {
  std::printf("spk:%d:%u:%u:", type, static_cast<unsigned>(flags), static_cast<unsigned>(len));
  for (size_t i = 0; i < len; i++) {
    const byte c = buf[i];
    if (c < 0x20 || c > 0x7E || c == ':' || c == '%') {
      std::printf("%%%02X", c);
    } else {
      std::putchar(c);
    }
  }
  std::putchar('\n');
}

void print_subpackets_colon(PKT_signature *sig) {
  k27_assert(opt.show_subpackets);
  // The option is a zero-terminated list of subpacket types, and the records come out in its
  // order.
  for (const byte *t = opt.show_subpackets; *t; t++) {
    const auto type = static_cast<sigsubpkttype_t>(*t);
    const byte *p;
    size_t len;
    int seq = 0;
    int crit = 0;
    while ((p = enum_sig_subpkt(sig->hashed, type, &len, &seq, &crit))) {
      // Flag 1 marks the hashed area and flag 2 a critical subpacket, so a critical hashed one
      // shows 3.
      print_one_subpacket(type, len, 0x01 | (crit ? 0x02 : 0), p);
    }
    // seq carries the position from call to call; without the reset the search of the unhashed
    // area would not start at its beginning.
    seq = 0;
    while ((p = enum_sig_subpkt(sig->unhashed, type, &len, &seq, &crit))) {
      print_one_subpacket(type, len, crit ? 0x02 : 0, p);
    }
  }
}

void list_keyblock_colon(KBNODE keyblock, int secret, int fpr) {
  KBNODE node = find_primary_node(keyblock, secret);
  if (!node) {
    return;
  }
  PKT_public_key *pk = nullptr;
  PKT_secret_key *sk = nullptr;
  u32 keyid[2];
  int trustletter = 0;
  bool ultimate = false;
  if (secret) {
    sk = node->pkt->pkt.secret_key;
    keyid_from_sk(sk, keyid);
    std::printf("sec::%u:%d:%08lX%08lX:%s:", nbits_from_sk(sk), sk->pubkey_algo, ul(keyid[0]), ul(keyid[1]),
                colon_datestr_from_sk(sk));
    std::printf("%s:::", colon_strtime(sk->expiredate));
  } else {
    pk = node->pkt->pkt.public_key;
    keyid_from_pk(pk, keyid);
    std::fputs("pub:", stdout);
    // The key's own state takes the place of the validity lookup. In that case trustletter stays 0
    // and ultimate stays false, which the subkey and user ID records below rely on.
    if (const char state = key_state_letter(pk)) {
      std::putchar(state);
    } else if (!opt.fast_list_mode && !opt.no_expensive_trust_checks) {
      trustletter = get_validity_info(pk, nullptr);
      ultimate = trustletter == 'u';
      std::putchar(trustletter);
    }
    std::printf(":%u:%d:%08lX%08lX:%s:", nbits_from_pk(pk), pk->pubkey_algo, ul(keyid[0]), ul(keyid[1]),
                colon_datestr_from_pk(pk));
    std::printf("%s::", colon_strtime(pk->expiredate));
    if (!opt.fast_list_mode && !opt.no_expensive_trust_checks) {
      std::putchar(get_ownertrust_info(pk));
    }
    std::putchar(':');
  }

  // In fixed mode the record starts out closed, which turns every complete() call below into a
  // no-op.
  primary_record primary{keyblock, pk, sk, fpr, !opt.fixed_list_mode};
  if (opt.fixed_list_mode) {
    std::fputs("::", stdout);
    print_capabilities(pk, sk, keyblock);
    if (sk) {
      // The capabilities closed field 12; these two colons end the empty fields 13 and 14, so the
      // card field is number 15.
      std::fputs("::", stdout);
      print_card_field(sk);
      std::putchar(':');
    }
    std::putchar('\n');
    print_revokers(pk);
    if (fpr) {
      print_fingerprint(pk, sk, 0);
    }
    if (opt.with_key_data) {
      print_key_data(pk);
    }
  }

  KBNODE kbctx = nullptr;
  while ((node = walk_kbnode(keyblock, &kbctx, 0))) {
    const int type = node->pkt->pkttype;
    if (type == PKT_USER_ID && !opt.fast_list_mode) {
      PKT_user_id *uid = node->pkt->pkt.user_id;
      if (attribute_stream() && uid->attrib_data) {
        dump_attribs(uid, pk, sk);
      }
      // In the split form the first user ID fills field 10 of the primary line and gets no record
      // of its own; later ones do.
      if (primary.open) {
        primary.complete(uid, nullptr);
      } else {
        print_uid_record(pk, uid, ultimate);
      }
    } else if (type == PKT_PUBLIC_SUBKEY) {
      primary.complete(nullptr, nullptr);
      PKT_public_key *pk2 = node->pkt->pkt.public_key;
      u32 keyid2[2];
      keyid_from_pk(pk2, keyid2);
      std::fputs("sub:", stdout);
      if (const char state = key_state_letter(pk2)) {
        std::putchar(state);
      } else if (!opt.fast_list_mode && !opt.no_expensive_trust_checks && trustletter) {
        std::putchar(trustletter);
      }
      std::printf(":%u:%d:%08lX%08lX:%s:", nbits_from_pk(pk2), pk2->pubkey_algo, ul(keyid2[0]), ul(keyid2[1]),
                  colon_datestr_from_pk(pk2));
      std::printf("%s:::::", colon_strtime(pk2->expiredate));
      print_capabilities(pk2, nullptr, nullptr);
      std::putchar('\n');
      print_subkey_extras(pk2, fpr);
    } else if (type == PKT_SECRET_SUBKEY) {
      primary.complete(nullptr, nullptr);
      PKT_secret_key *sk2 = node->pkt->pkt.secret_key;
      u32 keyid2[2];
      keyid_from_sk(sk2, keyid2);
      std::printf("ssb::%u:%d:%08lX%08lX:%s:", nbits_from_sk(sk2), sk2->pubkey_algo, ul(keyid2[0]), ul(keyid2[1]),
                  colon_datestr_from_sk(sk2));
      std::printf("%s:::::", colon_strtime(sk2->expiredate));
      print_capabilities(nullptr, sk2, nullptr);
      if (opt.fixed_list_mode) {
        std::fputs("::", stdout);
        print_card_field(sk2);
        std::putchar(':');
      }
      std::putchar('\n');
      // Subkey fingerprints need fpr to be 2 or more, while any nonzero value prints the
      // primary's.
      if (fpr > 1) {
        print_fingerprint(nullptr, sk2, 0);
      }
    } else if (type == PKT_SIGNATURE && opt.list_sigs) {
      const int cls = node->pkt->pkt.signature->sig_class;
      // The text is used only if this signature comes before any user ID or subkey record, when it
      // explains why field 10 holds no name.
      primary.complete(nullptr, cls == 0x20 ? "[revoked]" : cls == 0x18 ? "[key binding]"
                                                          : cls == 0x28 ? "[subkey revoked]"
                                                                        : nullptr);
      print_sig_record(keyblock, node);
    }
  }
  // Closes the primary line of a key for which nothing above did, such as one without subkeys in
  // fast mode, where user IDs are passed over.
  primary.complete(nullptr, nullptr);
}
