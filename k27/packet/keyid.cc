// Key IDs and fingerprints of version 3 and 4 keys, the user-ID name hash,
// and the short texts that name keys and dates in listings and messages.
#include <cstring>
#include <memory>
#include <type_traits>

#include "runtime/options.h"
#include "packet.h"
#include "util.h"

namespace {

bool is_rsa(int algo) {
  return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S;
}

u32 be32(const byte *p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

// The magnitude of a key parameter; a missing one counts as empty.
byte *mpi_bytes(MPI a, unsigned *n) {
  if (!a || mpi_is_opaque(a)) {
    *n = 0;
    return nullptr;
  }
  return mpi_get_buffer(a, n, nullptr);
}

// The key hash form of RFC 4880, 12.2: 0x99, the two-byte length and the
// key packet body. Owned by the caller (xfree).
struct key_material {
  byte *data;
  size_t len;
};
key_material hash_material(PKT_public_key *pk);

// The last keys fingerprinted, by the exact bytes hashed. The same key is
// fingerprinted again and again as it is searched for, read, listed and
// looked up in the trust database; the same bytes give the same SHA-1.
constexpr int kFingerprintMemo = 8;
struct fingerprint_memo {
  byte *material;  // owned, or null
  size_t len;
  byte fpr[20];
};
fingerprint_memo fpr_memo[kFingerprintMemo];
int fpr_memo_next;

// The version-4 fingerprint: SHA-1 over the key hash form.
void v4_fingerprint(PKT_public_key *pk, byte *fpr) {
  key_material m = hash_material(pk);
  for (const fingerprint_memo &e : fpr_memo) {
    if (e.material && e.len == m.len && !std::memcmp(e.material, m.data, m.len)) {
      std::memcpy(fpr, e.fpr, 20);
      xfree(m.data);
      return;
    }
  }
  md_ptr md(md_open(DIGEST_ALGO_SHA1, 0));
  md_write(md.get(), m.data, m.len);
  md_final(md.get());
  std::memcpy(fpr, md_read(md.get(), DIGEST_ALGO_SHA1), 20);
  fingerprint_memo &slot = fpr_memo[fpr_memo_next];
  fpr_memo_next = (fpr_memo_next + 1) % kFingerprintMemo;
  xfree(slot.material);
  slot.material = m.data;
  slot.len = m.len;
  std::memcpy(slot.fpr, fpr, 20);
}

// A public key that borrows what the fingerprint needs from a secret key.
void public_view_of(PKT_secret_key *sk, PKT_public_key *pk, int npkey) {
  std::memset(pk, 0, sizeof(*pk));
  pk->pubkey_algo = sk->pubkey_algo;
  pk->version = sk->version;
  pk->timestamp = sk->timestamp;
  pk->expiredate = sk->expiredate;
  for (int i = 0; i < npkey && i < PUBKEY_MAX_NPKEY; i++) {
    pk->pkey[i] = sk->skey[i];
  }
}

// The UTC date as YYYY-MM-DD, or "????-??-??" for a time with its top bit
// set, in the caller's own buffer.
void format_date(char *buf, size_t size, u32 stamp) { std::snprintf(buf, size, "%s", strtimestamp(stamp)); }

constexpr size_t kDateBuf = 16;
constexpr size_t kColonBuf = 15;

const char *expire_text(char *buf, u32 expiredate) {
  if (!expiredate) {
    return _("never     ");
  }
  format_date(buf, kDateBuf, expiredate);
  return buf;
}

const char *colon_date(char *buf, u32 stamp) {
  if (opt.fixed_list_mode) {
    std::snprintf(buf, kColonBuf, "%lu", static_cast<unsigned long>(stamp));
  } else {
    format_date(buf, kColonBuf, stamp);
  }
  return buf;
}

}  // namespace

namespace {

key_material hash_material(PKT_public_key *pk) {
  const int npkey = pubkey_get_npkey(pk->pubkey_algo);
  unsigned n = pk->version < 4 ? 8 : 6;
  byte *pp[PUBKEY_MAX_NPKEY] = {};
  unsigned nbytes[PUBKEY_MAX_NPKEY] = {};
  unsigned nbits[PUBKEY_MAX_NPKEY] = {};
  const byte *opaque = nullptr;
  unsigned opaque_len = 0;

  if (!npkey && pk->pkey[0] && mpi_is_opaque(pk->pkey[0])) {
    // Key material of an algorithm we do not know, hashed as it was read.
    opaque = static_cast<const byte *>(mpi_get_opaque(pk->pkey[0], &opaque_len));
    n += opaque_len;
  } else {
    for (int i = 0; i < npkey && i < PUBKEY_MAX_NPKEY; i++) {
      nbits[i] = pk->pkey[i] && !mpi_is_opaque(pk->pkey[i]) ? mpi_get_nbits(pk->pkey[i]) : 0;
      pp[i] = mpi_bytes(pk->pkey[i], &nbytes[i]);
      n += 2 + nbytes[i];
    }
  }

  key_material m;
  m.data = static_cast<byte *>(xmalloc(3 + static_cast<size_t>(n)));
  byte *d = m.data;
  *d++ = 0x99;
  *d++ = static_cast<byte>(n >> 8);
  *d++ = static_cast<byte>(n);
  *d++ = pk->version;
  *d++ = static_cast<byte>(pk->timestamp >> 24);
  *d++ = static_cast<byte>(pk->timestamp >> 16);
  *d++ = static_cast<byte>(pk->timestamp >> 8);
  *d++ = static_cast<byte>(pk->timestamp);
  if (pk->version < 4) {
    u16 days = 0;
    if (pk->expiredate) {
      days = static_cast<u16>((pk->expiredate - pk->timestamp) / 86400u);
    }
    *d++ = static_cast<byte>(days >> 8);
    *d++ = static_cast<byte>(days);
  }
  *d++ = pk->pubkey_algo;
  if (opaque) {
    std::memcpy(d, opaque, opaque_len);
    d += opaque_len;
  } else {
    for (int i = 0; i < npkey && i < PUBKEY_MAX_NPKEY; i++) {
      *d++ = static_cast<byte>(nbits[i] >> 8);
      *d++ = static_cast<byte>(nbits[i]);
      if (nbytes[i]) {
        std::memcpy(d, pp[i], nbytes[i]);
        d += nbytes[i];
      }
      xfree(pp[i]);
    }
  }
  m.len = static_cast<size_t>(d - m.data);
  return m;
}

}  // namespace

void hash_public_key(MD_HANDLE md, PKT_public_key *pk) {
  key_material m = hash_material(pk);
  md_write(md, m.data, m.len);
  xfree(m.data);
}

byte *fingerprint_from_pk(PKT_public_key *pk, byte *array, size_t *ret_len) {
  size_t len;
  if (pk->version < 4) {
    len = 16;
    if (!array) {
      array = static_cast<byte *>(xmalloc(len));
    }
    if (is_rsa(pk->pubkey_algo)) {
      // MD5 of the modulus and the exponent, without length prefixes.
      md_ptr md(md_open(DIGEST_ALGO_MD5, 0));
      if (pubkey_get_npkey(pk->pubkey_algo) >= 2) {
        for (int i = 0; i < 2; i++) {
          unsigned n;
          byte *p = mpi_bytes(pk->pkey[i], &n);
          md_write(md.get(), p, n);
          xfree(p);
        }
      }
      md_final(md.get());
      std::memcpy(array, md_read(md.get(), DIGEST_ALGO_MD5), len);
    } else {
      std::memset(array, 0, len);
    }
  } else {
    byte dp[20];
    v4_fingerprint(pk, dp);
    len = sizeof dp;
    if (!array) {
      array = static_cast<byte *>(xmalloc(len));
    }
    std::memcpy(array, dp, len);
    pk->keyid[0] = be32(dp + 12);
    pk->keyid[1] = be32(dp + 16);
  }
  *ret_len = len;
  return array;
}

byte *fingerprint_from_sk(PKT_secret_key *sk, byte *array, size_t *ret_len) {
  const int npkey = pubkey_get_npkey(sk->pubkey_algo);
  if (!npkey) {
    *ret_len = 20;
    if (!array) {
      array = static_cast<byte *>(xmalloc(20));
    }
    std::memset(array, 0, 20);
    return array;
  }
  PKT_public_key pk;
  public_view_of(sk, &pk, npkey);
  return fingerprint_from_pk(&pk, array, ret_len);
}

u32 keyid_from_pk(PKT_public_key *pk, u32 *keyid) {
  u32 dummy[2];
  if (!keyid) {
    keyid = dummy;
  }
  if (pk->keyid[0] || pk->keyid[1]) {
    keyid[0] = pk->keyid[0];
    keyid[1] = pk->keyid[1];
    return keyid[1];
  }
  if (pk->version < 4) {
    if (is_rsa(pk->pubkey_algo) && pk->pkey[0] && !mpi_is_opaque(pk->pkey[0])) {
      mpi_get_keyid(pk->pkey[0], keyid);
    } else if (is_rsa(pk->pubkey_algo)) {
      keyid[0] = keyid[1] = 0;
    } else {
      keyid[0] = keyid[1] = 0xFFFFFFFF;
    }
  } else {
    byte dp[20];
    v4_fingerprint(pk, dp);
    keyid[0] = be32(dp + 12);
    keyid[1] = be32(dp + 16);
  }
  pk->keyid[0] = keyid[0];
  pk->keyid[1] = keyid[1];
  return keyid[1];
}

u32 keyid_from_sk(PKT_secret_key *sk, u32 *keyid) {
  u32 dummy[2];
  if (!keyid) {
    keyid = dummy;
  }
  if (sk->keyid[0] || sk->keyid[1]) {
    keyid[0] = sk->keyid[0];
    keyid[1] = sk->keyid[1];
    return keyid[1];
  }
  const int npkey = pubkey_get_npkey(sk->pubkey_algo);
  if (sk->version < 4) {
    if (is_rsa(sk->pubkey_algo) && sk->skey[0] && !mpi_is_opaque(sk->skey[0])) {
      mpi_get_keyid(sk->skey[0], keyid);
    } else if (is_rsa(sk->pubkey_algo)) {
      keyid[0] = keyid[1] = 0;
    } else {
      keyid[0] = keyid[1] = 0xFFFFFFFF;
    }
  } else if (!npkey) {
    keyid[0] = keyid[1] = 0xFFFFFFFF;
  } else {
    PKT_public_key pk;
    public_view_of(sk, &pk, npkey);
    byte dp[20];
    v4_fingerprint(&pk, dp);
    keyid[0] = be32(dp + 12);
    keyid[1] = be32(dp + 16);
  }
  sk->keyid[0] = keyid[0];
  sk->keyid[1] = keyid[1];
  return keyid[1];
}

u32 keyid_from_sig(PKT_signature *sig, u32 *keyid) {
  if (keyid) {
    keyid[0] = sig->keyid[0];
    keyid[1] = sig->keyid[1];
  }
  return sig->keyid[1];
}

byte *namehash_from_uid(PKT_user_id *uid) {
  if (!uid->namehash) {
    md_ptr md(md_open(DIGEST_ALGO_RMD160, 0));
    if (uid->attrib_data) {
      md_write(md.get(), uid->attrib_data, uid->attrib_len);
    } else {
      md_write(md.get(), reinterpret_cast<const byte *>(uid->name), static_cast<size_t>(uid->len));
    }
    md_final(md.get());
    uid->namehash = static_cast<byte *>(xmalloc(20));
    std::memcpy(uid->namehash, md_read(md.get(), DIGEST_ALGO_RMD160), 20);
  }
  return uid->namehash;
}

unsigned nbits_from_pk(PKT_public_key *pk) { return pubkey_nbits(pk->pubkey_algo, pk->pkey); }

unsigned nbits_from_sk(PKT_secret_key *sk) { return pubkey_nbits(sk->pubkey_algo, sk->skey); }

int pubkey_letter(int algo) {
  switch (algo) {
    case PUBKEY_ALGO_RSA:
      return 'R';
    case PUBKEY_ALGO_RSA_E:
      return 'r';
    case PUBKEY_ALGO_RSA_S:
      return 's';
    case PUBKEY_ALGO_ELGAMAL_E:
      return 'g';
    case PUBKEY_ALGO_ELGAMAL:
      return 'G';
    case PUBKEY_ALGO_DSA:
      return 'D';
    default:
      return '?';
  }
}

// ---- Key ID strings ----------------------------------------------------------

int keystrlen(void) {
  switch (opt.keyid_format) {
    case KF_SHORT:
      return 8;
    case KF_LONG:
      return 16;
    case KF_0xSHORT:
      return 10;
    case KF_0xLONG:
      return 18;
    default:
      BUG();
  }
}

const char *keystr(u32 *keyid) {
  static char keyid_str[19];
  const unsigned long hi = keyid[0];
  const unsigned long lo = keyid[1];
  switch (opt.keyid_format) {
    case KF_SHORT:
      std::snprintf(keyid_str, sizeof(keyid_str), "%08lX", lo);
      break;
    case KF_LONG:
      if (hi) {
        std::snprintf(keyid_str, sizeof(keyid_str), "%08lX%08lX", hi, lo);
      } else {
        std::snprintf(keyid_str, sizeof(keyid_str), "%08lX", lo);
      }
      break;
    case KF_0xSHORT:
      std::snprintf(keyid_str, sizeof(keyid_str), "0x%08lX", lo);
      break;
    case KF_0xLONG:
      if (hi) {
        std::snprintf(keyid_str, sizeof(keyid_str), "0x%08lX%08lX", hi, lo);
      } else {
        std::snprintf(keyid_str, sizeof(keyid_str), "0x%08lX", lo);
      }
      break;
    default:
      BUG();
  }
  return keyid_str;
}

const char *keystr_from_pk(PKT_public_key *pk) {
  keyid_from_pk(pk, nullptr);
  return keystr(pk->keyid);
}

const char *keystr_from_sk(PKT_secret_key *sk) {
  keyid_from_sk(sk, nullptr);
  return keystr(sk->keyid);
}

// ---- Dates -----------------------------------------------------------------------

const char *datestr_from_pk(PKT_public_key *pk) {
  static char buf[kDateBuf];
  format_date(buf, sizeof(buf), pk->timestamp);
  return buf;
}

const char *datestr_from_sk(PKT_secret_key *sk) {
  static char buf[kDateBuf];
  format_date(buf, sizeof(buf), sk->timestamp);
  return buf;
}

const char *datestr_from_sig(PKT_signature *sig) {
  static char buf[kDateBuf];
  format_date(buf, sizeof(buf), sig->timestamp);
  return buf;
}

const char *expirestr_from_pk(PKT_public_key *pk) {
  static char buf[kDateBuf];
  return expire_text(buf, pk->expiredate);
}

const char *expirestr_from_sk(PKT_secret_key *sk) {
  static char buf[kDateBuf];
  return expire_text(buf, sk->expiredate);
}

const char *expirestr_from_sig(PKT_signature *sig) {
  static char buf[kDateBuf];
  return expire_text(buf, sig->expiredate);
}

const char *revokestr_from_pk(PKT_public_key *pk) {
  static char buf[kDateBuf];
  return expire_text(buf, pk->revoked.date);
}

const char *usagestr_from_pk(PKT_public_key *pk) {
  static char buf[10];
  static const struct {
    unsigned bit;
    char letter;
  } kLetters[] = {{USAGE_SIGN, 'S'}, {USAGE_CERTIFY, 'C'}, {USAGE_ENCRYPT, 'E'}, {USAGE_AUTH, 'A'}};
  int i = 0;
  for (const auto &l : kLetters) {
    if (pk->pubkey_usage & l.bit) {
      buf[i++] = l.letter;
    }
  }
  while (i < 4) {
    buf[i++] = ' ';
  }
  buf[i] = 0;
  return buf;
}

const char *colon_strtime(u32 t) {
  static char buf[kColonBuf];
  if (!t) {
    return "";
  }
  if (opt.fixed_list_mode) {
    std::snprintf(buf, sizeof(buf), "%lu", static_cast<unsigned long>(t));
  } else {
    std::snprintf(buf, sizeof(buf), "%s", strtimestamp(t));
  }
  return buf;
}

const char *colon_datestr_from_pk(PKT_public_key *pk) {
  static char buf[kColonBuf];
  return colon_date(buf, pk->timestamp);
}

const char *colon_datestr_from_sk(PKT_secret_key *sk) {
  static char buf[kColonBuf];
  return colon_date(buf, sk->timestamp);
}

const char *colon_datestr_from_sig(PKT_signature *sig) {
  static char buf[kColonBuf];
  return colon_date(buf, sig->timestamp);
}

const char *colon_expirestr_from_sig(PKT_signature *sig) {
  static char buf[kColonBuf];
  if (!sig->expiredate) {
    return "";
  }
  return colon_date(buf, sig->expiredate);
}
