// Making signatures: the digest each key signs with, the trailer of a
// signature, the notation, policy and keyserver subpackets from the
// options, the signing itself with a check of the result, and the one-pass,
// literal and signature packets of a signed message.
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "secret/card.h"
#include "encode-local.h"
#include "exchange/expando.h"
#include "keydb/keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/seskey.h"
#include "sign-local.h"
#include "sign.h"
#include "runtime/status.h"
#include "secret/seckey-cert.h"
#include "util.h"

int recipient_digest_algo = 0;

namespace {

struct pk_releaser {
  void operator()(PKT_public_key *pk) const noexcept { free_public_key(pk); }
};
using pk_ptr = std::unique_ptr<PKT_public_key, pk_releaser>;

bool on_card(const PKT_secret_key *sk) { return sk->is_protected && sk->protect.s2k.mode == S2K_MODE_ON_CARD; }

// Where an OpenPGP card's application identifier holds its major version.
constexpr size_t kCardVersionOffset = 6;
// A PKCS #1 frame of SHA-256 (RFC 4880, 5.2.2): 19 bytes of prefix, 32 of
// digest and at least 11 of padding.
constexpr unsigned kMinRsaBytesForSha256 = 19 + 32 + 11;

void put_u32(MD_HANDLE md, u32 a) {
  md_putc(md, a >> 24);
  md_putc(md, a >> 16);
  md_putc(md, a >> 8);
  md_putc(md, a);
}

// The classes that sign keys and user IDs; every other class (0x19, the
// back-signature, included) counts as a data signature.
bool is_key_signature(int sigclass) {
  return (sigclass >= 0x10 && sigclass <= 0x13) || sigclass == 0x18 || sigclass == 0x1f || sigclass == 0x20 ||
         sigclass == 0x28 || sigclass == 0x30;
}

// Expands a URL of the options; the URL itself when it would grow too long.
// The warning names the subpacket the URL is for; its text is a format, so
// that "%%" comes out as one "%".
char *expand_url(const char *url, const struct expando_args *args, sigsubpkttype_t type) {
  char *s = pct_expando(url, args);
  if (!s) {
    if (type == SIGSUBPKT_POLICY) {
      k27_log_error(_("WARNING: unable to %%-expand policy URL (too large).  Using unexpanded.\n"));
    } else {
      k27_log_error(_("WARNING: unable to %%-expand preferred keyserver URL (too large).  Using unexpanded.\n"));
    }
    s = xstrdup(url);
  }
  return s;
}

void add_url_subpackets(PKT_signature *sig, STRLIST urls, sigsubpkttype_t type, const struct expando_args *args) {
  for (STRLIST sl = urls; sl; sl = sl->next) {
    char *s = expand_url(sl->d, args, type);
    const int t = type | ((sl->flags & 1) ? SIGSUBPKT_FLAG_CRITICAL : 0);
    build_sig_subpkt(sig, static_cast<sigsubpkttype_t>(t), reinterpret_cast<const byte *>(s), std::strlen(s));
    xfree(s);
  }
}

// The value a key signs or checks, made from the finished digest.
int sign_value(PKT_secret_key *sk, PKT_signature *sig, MD_HANDLE md, int digest_algo) {
  if (on_card(sk)) {
    char *snbuf = serialno_and_fpr_from_sk(sk->protect.iv, sk->protect.ivlen, sk);
    byte *rbuf = nullptr;
    size_t rbuflen = 0;
    const int rc = agent_pxr_pksign(snbuf, digest_algo, md_read(md, digest_algo),
                                    static_cast<size_t>(md_digest_length(digest_algo)), &rbuf, &rbuflen);
    xfree(snbuf);
    if (!rc) {
      sig->data[0] = mpi_alloc(static_cast<unsigned>((rbuflen + 3) / 4));
      mpi_set_buffer(sig->data[0], rbuf, static_cast<unsigned>(rbuflen), 0);
      xfree(rbuf);
    }
    return rc;
  }
  MPI frame = encode_md_value(nullptr, sk, md, digest_algo);
  if (!frame) {
    return K27ERR_GENERAL_ERROR;
  }
  const int rc = pubkey_sign(sk->pubkey_algo, sig->data, frame, sk->skey);
  mpi_free(frame);
  return rc;
}

// A faulty computation must not leave the program as a signature (a broken
// RSA signature can give the key away): the new one is verified with the
// public key.
int check_created_signature(PKT_signature *sig, MD_HANDLE md) {
  pk_ptr pk(static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key))));
  if (get_pubkey(pk.get(), sig->keyid)) {
    return K27ERR_PUBLIC_KEY_NOT_FOUND;
  }
  MPI frame = encode_md_value(pk.get(), nullptr, md, sig->digest_algo);
  if (!frame) {
    return K27ERR_GENERAL_ERROR;
  }
  const int rc = pubkey_verify(pk->pubkey_algo, frame, sig->data, pk->pkey);
  mpi_free(frame);
  if (rc) {
    k27_log_error(_("checking created signature failed: %s\n"), k27_errstr(rc));
  }
  return rc;
}

}  // namespace

int match_dsa_hash(unsigned int qbytes) {
  if (qbytes <= 20) {
    return DIGEST_ALGO_SHA1;
  }
  if (qbytes <= 28) {
    return DIGEST_ALGO_SHA224;
  }
  if (qbytes <= 32) {
    return DIGEST_ALGO_SHA256;
  }
  if (qbytes <= 48) {
    return DIGEST_ALGO_SHA384;
  }
  if (qbytes <= 64) {
    return DIGEST_ALGO_SHA512;
  }
  return DIGEST_ALGO_SHA1;
}

int card_signs_sha2(const PKT_secret_key *sk) {
  // The stub keeps the card's application identifier, whose seventh byte
  // is the major version of the card: cards of version 2 sign any SHA-2
  // digest, the first cards SHA-1 and RIPEMD-160 only.
  return sk->protect.ivlen >= kCardVersionOffset + 1 && sk->protect.iv[kCardVersionOffset] >= 2;
}

int default_digest_for(const PKT_secret_key *sk) {
  if (on_card(sk) && !card_signs_sha2(sk)) {
    return DIGEST_ALGO_SHA1;
  }
  if (sk->pubkey_algo == PUBKEY_ALGO_DSA) {
    const unsigned qbytes = sk->skey[1] ? (mpi_get_nbits(sk->skey[1]) + 7) / 8 : 0;
    // A q of 160 bits takes a longer digest only when DSA2 truncates it.
    if (qbytes <= 20) {
      return opt.flags.dsa2 ? DIGEST_ALGO_SHA256 : DIGEST_ALGO_SHA1;
    }
    return match_dsa_hash(qbytes);
  }
  const bool rsa = sk->pubkey_algo == PUBKEY_ALGO_RSA || sk->pubkey_algo == PUBKEY_ALGO_RSA_S;
  if (rsa && sk->skey[0] && !mpi_is_opaque(sk->skey[0]) &&
      (mpi_get_nbits(sk->skey[0]) + 7) / 8 < kMinRsaBytesForSha256) {
    return DIGEST_ALGO_SHA1;
  }
  return DIGEST_ALGO_SHA256;
}

int hash_for(PKT_secret_key *sk) {
  if (opt.def_digest_algo) {
    return opt.def_digest_algo;
  }
  if (recipient_digest_algo) {
    return recipient_digest_algo;
  }
  const prefitem_t *prefs = opt.personal_digest_prefs;
  if (sk->pubkey_algo == PUBKEY_ALGO_DSA) {
    const unsigned qbytes = sk->skey[1] ? (mpi_get_nbits(sk->skey[1]) + 7) / 8 : 0;
    // A DSA key needs a digest at least as long as its q; with a q of 160
    // bits and no DSA2 exactly that long.
    for (const prefitem_t *p = prefs; p && p->type; p++) {
      const unsigned len = static_cast<unsigned>(md_digest_length(p->value));
      if ((qbytes != 20 || opt.flags.dsa2) ? len >= qbytes : len == qbytes) {
        return p->value;
      }
    }
    return default_digest_for(sk);
  }
  if (on_card(sk) && !card_signs_sha2(sk)) {
    for (const prefitem_t *p = prefs; p && p->type; p++) {
      if (p->value == DIGEST_ALGO_SHA1 || p->value == DIGEST_ALGO_RMD160) {
        return p->value;
      }
    }
    return DIGEST_ALGO_SHA1;
  }
  if (pgp2_mode() && sk->pubkey_algo == PUBKEY_ALGO_RSA && sk->version < 4) {
    return DIGEST_ALGO_MD5;
  }
  if (prefs && prefs->type) {
    return prefs->value;
  }
  return default_digest_for(sk);
}

int only_old_style(SK_LIST sk_list) {
  int old_style = 0;
  for (SK_LIST r = sk_list; r; r = r->next) {
    if (r->sk->pubkey_algo != PUBKEY_ALGO_RSA || r->sk->version >= 4) {
      return 0;
    }
    old_style = 1;
  }
  return old_style;
}

void hash_sigversion_to_magic(MD_HANDLE md, const PKT_signature *sig) {
  if (sig->version >= 4) {
    md_putc(md, sig->version);
  }
  md_putc(md, sig->sig_class);
  if (sig->version < 4) {
    put_u32(md, sig->timestamp);
    return;
  }
  md_putc(md, sig->pubkey_algo);
  md_putc(md, sig->digest_algo);
  size_t n = 0;
  if (sig->hashed) {
    n = sig->hashed->len;
    md_putc(md, n >> 8);
    md_putc(md, n);
    md_write(md, sig->hashed->data, n);
  } else {
    md_putc(md, 0);
    md_putc(md, 0);
  }
  // The final six bytes: version, 0xFF, and the length of what the trailer
  // hashed (RFC 4880, 5.2.4).
  n += 6;
  md_putc(md, sig->version);
  md_putc(md, 0xff);
  put_u32(md, static_cast<u32>(n));
}

void mk_notation_policy_etc(PKT_signature *sig, PKT_public_key *pk, PKT_secret_key *sk) {
  k27_assert(sig->version >= 4);
  struct expando_args args {};
  args.pk = pk;
  args.sk = sk;
  const bool keysig = is_key_signature(sig->sig_class);

  if (struct notation *nd = keysig ? opt.cert_notations : opt.sig_notations) {
    for (struct notation *item = nd; item; item = item->next) {
      if (item->bdat) {
        continue;  // binary data are taken as they are
      }
      item->altvalue = pct_expando(item->value, &args);
      if (!item->altvalue) {
        k27_log_error(_("WARNING: unable to %%-expand notation (too large).  Using unexpanded.\n"));
      }
    }
    keygen_add_notations(sig, nd);
    for (struct notation *item = nd; item; item = item->next) {
      xfree(item->altvalue);
      item->altvalue = nullptr;
    }
  }
  add_url_subpackets(sig, keysig ? opt.cert_policy_url : opt.sig_policy_url, SIGSUBPKT_POLICY, &args);
  if (!keysig) {
    add_url_subpackets(sig, opt.sig_keyserver_url, SIGSUBPKT_PREF_KS, &args);
  }
}

int do_message_sign(PKT_secret_key *sk, PKT_signature *sig, MD_HANDLE md, int digest_algo) {
  if (sk->timestamp > sig->timestamp) {
    const unsigned long d = sk->timestamp - sig->timestamp;
    k27_log_info(d == 1 ? _("key has been created %lu second in future (time warp or clock problem)\n")
                        : _("key has been created %lu seconds in future (time warp or clock problem)\n"),
                 d);
    if (!opt.ignore_time_conflict) {
      return K27ERR_TIMESTAMP_CONFLICT;
    }
  }
  print_pubkey_algo_note(sk->pubkey_algo);
  if (!digest_algo) {
    digest_algo = md_get_algo(md);
  }
  print_digest_algo_note(digest_algo);
  const byte *dp = md_read(md, digest_algo);
  sig->digest_algo = static_cast<byte>(digest_algo);
  sig->digest_start[0] = dp[0];
  sig->digest_start[1] = dp[1];

  int rc = sign_value(sk, sig, md, digest_algo);
  if (!rc && !opt.no_sig_create_check) {
    rc = check_created_signature(sig, md);
  }
  if (rc) {
    k27_log_error(_("signing failed: %s\n"), k27_errstr(rc));
  } else if (opt.verbose) {
    char *ustr = get_user_id_string_native(sig->keyid);
    k27_log_info(_("%s/%s signature from: \"%s\"\n"), pubkey_algo_to_string(sk->pubkey_algo),
                 digest_algo_to_string(sig->digest_algo), ustr);
    xfree(ustr);
  }
  return rc;
}

int complete_sig(PKT_signature *sig, PKT_secret_key *sk, MD_HANDLE md) {
  const int rc = check_secret_key(sk, 0);
  return rc ? rc : do_message_sign(sk, sig, md, 0);
}

void print_status_sig_created(PKT_secret_key *sk, PKT_signature *sig, int what) {
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t n;
  fingerprint_from_sk(sk, fpr, &n);
  char buf[64 + 2 * MAX_FINGERPRINT_LEN];
  int len = std::snprintf(buf, sizeof buf, "%c %d %d %02x %lu ", what, sig->pubkey_algo, sig->digest_algo,
                          sig->sig_class, static_cast<unsigned long>(sig->timestamp));
  for (size_t i = 0; i < n; i++) {
    len += std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), "%02X", fpr[i]);
  }
  write_status_text(STATUS_SIG_CREATED, buf);
}

int write_onepass_sig_packets(SK_LIST sk_list, IOBUF out, int sigclass) {
  int count = 0;
  for (SK_LIST r = sk_list; r; r = r->next) {
    count++;
  }
  // The packets nest around the data: the last signer's comes first, and
  // the first signer's, written last, is marked as the last one.
  for (; count; count--) {
    SK_LIST r = sk_list;
    for (int i = 1; i < count; i++) {
      r = r->next;
    }
    PKT_secret_key *sk = r->sk;
    auto *ops = static_cast<PKT_onepass_sig *>(xmalloc_clear(sizeof(PKT_onepass_sig)));
    ops->sig_class = static_cast<byte>(sigclass);
    ops->digest_algo = static_cast<byte>(hash_for(sk));
    ops->pubkey_algo = sk->pubkey_algo;
    keyid_from_sk(sk, ops->keyid);
    ops->last = count == 1;
    PACKET pkt;
    init_packet(&pkt);
    pkt.pkttype = PKT_ONEPASS_SIG;
    pkt.pkt.onepass_sig = ops;
    const int rc = build_packet(out, &pkt);
    free_packet(&pkt);
    if (rc) {
      k27_log_error("build onepass_sig packet failed: %s\n", k27_errstr(rc));
      return rc;
    }
  }
  return 0;
}

int write_plaintext_packet(IOBUF out, IOBUF inp, const char *fname, int ptmode, u32 timestamp) {
  if (opt.no_literal) {
    return copy_input(inp, out);
  }
  // Canonical text changes the length: text gets partial lengths.
  const u32 size = literal_size(fname, inp, ptmode == 't');
  PKT_plaintext *pt = new_literal(fname, inp, size, timestamp, ptmode == 't');
  PACKET pkt;
  init_packet(&pkt);
  pkt.pkttype = PKT_PLAINTEXT;
  pkt.pkt.plaintext = pt;
  const int rc = build_packet(out, &pkt);
  if (rc) {
    k27_log_error("build_packet(PLAINTEXT) failed: %s\n", k27_errstr(rc));
  }
  pt->buf = nullptr;
  free_packet(&pkt);
  return rc;
}

int write_signature_packets(SK_LIST sk_list, IOBUF out, MD_HANDLE hash, int sigclass, u32 timestamp,
                            u32 duration, int status_letter) {
  for (SK_LIST r = sk_list; r; r = r->next) {
    PKT_secret_key *sk = r->sk;
    auto *sig = static_cast<PKT_signature *>(xmalloc_clear(sizeof(PKT_signature)));
    if (opt.force_v3_sigs || rfc1991_style()) {
      sig->version = 3;
    } else if (duration || opt.sig_policy_url || opt.sig_notations || opt.sig_keyserver_url) {
      sig->version = 4;
    } else {
      sig->version = sk->version;
    }
    keyid_from_sk(sk, sig->keyid);
    sig->digest_algo = static_cast<byte>(hash_for(sk));
    sig->pubkey_algo = sk->pubkey_algo;
    sig->timestamp = timestamp ? timestamp : make_timestamp();
    if (duration) {
      sig->expiredate = sig->timestamp + duration;
    }
    sig->sig_class = static_cast<byte>(sigclass);

    MD_HANDLE md = md_copy(hash);
    if (sig->version >= 4) {
      build_sig_subpkt_from_sig(sig);
      mk_notation_policy_etc(sig, nullptr, sk);
    }
    hash_sigversion_to_magic(md, sig);
    md_final(md);
    int rc = do_message_sign(sk, sig, md, hash_for(sk));
    md_close(md);

    PACKET pkt;
    init_packet(&pkt);
    pkt.pkttype = PKT_SIGNATURE;
    pkt.pkt.signature = sig;
    if (!rc) {
      if ((rc = build_packet(out, &pkt))) {
        k27_log_error("build signature packet failed: %s\n", k27_errstr(rc));
      } else if (is_status_enabled()) {
        print_status_sig_created(sk, sig, status_letter);
      }
    }
    free_packet(&pkt);
    if (rc) {
      return rc;
    }
  }
  return 0;
}
