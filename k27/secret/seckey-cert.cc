// Secret-key protection (RFC 4880, 5.5.3). While a key is protected its
// secret values are held as opaque bytes: version 4 keys keep one encrypted
// block (the MPIs followed by a 16-bit sum or a SHA-1 hash), version 3 keys
// each MPI with its bit count in the clear and a shared cipher resynchronised
// before each value. Unprotecting decrypts in place and checks the result;
// a failed check puts the protected form back.
#include "seckey-cert.h"

#include <cstdio>
#include <cstring>

#include "cipher.h"
#include "keydb/keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/owners.h"
#include "runtime/status.h"
#include "util.h"

namespace {

constexpr size_t kSha1Len = 20;
constexpr size_t kSumLen = 2;

// Tries when the caller asks for the default.
constexpr int kDefaultTries = 3;

// A secure buffer that is wiped before it is given back.
struct secure_bytes {
  byte *p;
  size_t n;
  explicit secure_bytes(size_t len) : p(static_cast<byte *>(xmalloc_secure(len ? len : 1))), n(len) {}
  ~secure_bytes() {
    wipememory(p, n);
    xfree(p);
  }
  secure_bytes(const secure_bytes &) = delete;
  secure_bytes &operator=(const secure_bytes &) = delete;
};

u16 read_u16(const byte *p) { return static_cast<u16>(p[0] << 8 | p[1]); }

// Decrypts the one block of a version 4 key into the secret slots. Returns
// true when its integrity check holds and every MPI parsed.
bool unprotect_v4(PKT_secret_key *sk, CIPHER_HANDLE cipher, int npkey, int nskey) {
  unsigned n = 0;
  const byte *enc = mpi_is_opaque(sk->skey[npkey]) ? static_cast<const byte *>(mpi_get_opaque(sk->skey[npkey], &n))
                                                     : nullptr;
  if (!enc) {
    n = 0;
  }
  // Some writers store the 16-bit sum after the encrypted data, in the
  // clear: remember the last two bytes as they were.
  const u16 stored_plain = n >= 2 ? read_u16(enc + n - 2) : 0;
  secure_bytes data(n);
  if (n) {
    cipher_decrypt(cipher, data.p, enc, n);
  }
  mpi_free(sk->skey[npkey]);
  sk->skey[npkey] = nullptr;

  u16 csum;
  u16 sum;
  size_t datalen = 0;
  if (sk->protect.sha1chk) {
    csum = 0;
    sum = 1;  // a mismatch until proven
    if (n < kSha1Len) {
      k27_log_error(_("not enough bytes for SHA-1 checksum\n"));
    } else {
      datalen = n - kSha1Len;
      md_ptr md(md_open(DIGEST_ALGO_SHA1, 1));
      md_write(md.get(), data.p, datalen);
      md_final(md.get());
      if (!std::memcmp(md_read(md.get(), DIGEST_ALGO_SHA1), data.p + datalen, kSha1Len)) {
        csum = sum = checksum(data.p, datalen);
      }
    }
  } else if (n < kSumLen) {
    k27_log_error(_("not enough bytes for checksum\n"));
    csum = 0;
    sum = 1;
  } else {
    datalen = n - kSumLen;
    sum = checksum(data.p, datalen);
    csum = read_u16(data.p + datalen);
    if (sum != csum) {
      csum = stored_plain;
    }
  }
  if (sum != csum) {
    return false;
  }
  // The unprotected key carries the sum of its plain values, which later
  // checks of the key compare against.
  sk->csum = csum;
  const byte *p = data.p;
  size_t left = datalen;
  for (int i = npkey; i < nskey; i++) {
    unsigned used = static_cast<unsigned>(left);
    sk->skey[i] = mpi_read_from_buffer(p, &used, 1);
    if (!sk->skey[i]) {
      return false;
    }
    p += used;
    left -= used;
  }
  return true;
}

// Decrypts each MPI of a version 3 key; true when the running sum of the
// plain values matches the stored one and every MPI parsed.
bool unprotect_v3(PKT_secret_key *sk, CIPHER_HANDLE cipher, int npkey, int nskey) {
  u16 sum = 0;
  for (int i = npkey; i < nskey; i++) {
    unsigned n = 0;
    const byte *enc = mpi_is_opaque(sk->skey[i]) ? static_cast<const byte *>(mpi_get_opaque(sk->skey[i], &n))
                                                   : nullptr;
    if (!enc || n < 2) {
      return false;
    }
    secure_bytes plain(n);
    plain.p[0] = enc[0];
    plain.p[1] = enc[1];
    cipher_sync(cipher);
    cipher_decrypt(cipher, plain.p + 2, enc + 2, n - 2);
    sum = static_cast<u16>(sum + checksum(plain.p, n));
    mpi_free(sk->skey[i]);
    unsigned used = n;
    sk->skey[i] = mpi_read_from_buffer(plain.p, &used, 1);
    if (!sk->skey[i]) {
      return false;
    }
  }
  return sum == sk->csum;
}

// One attempt to unprotect sk with a passphrase.
int do_check(PKT_secret_key *sk, const char *tryagain_text, int mode, int *canceled) {
  const int npkey = pubkey_get_npkey(sk->pubkey_algo);
  const int nskey = pubkey_get_nskey(sk->pubkey_algo);
  if (!sk->is_protected) {
    u16 sum = 0;
    for (int i = npkey; i < nskey; i++) {
      if (!sk->skey[i] || mpi_is_opaque(sk->skey[i])) {
        return K27ERR_CHECKSUM_ERROR;
      }
      sum = static_cast<u16>(sum + checksum_mpi(sk->skey[i]));
    }
    return sum != sk->csum ? K27ERR_CHECKSUM_ERROR : 0;
  }
  if (sk->protect.s2k.mode == S2K_MODE_NO_SECRET_PARTS) {
    k27_log_info(_("secret key parts are not available\n"));
    return K27ERR_GENERAL_ERROR;
  }
  if (!sk->protect.algo) {
    BUG();
  }
  if (check_cipher_algo(sk->protect.algo)) {
    k27_log_info(_("protection algorithm %d%s is not supported\n"), sk->protect.algo,
                 sk->protect.algo == CIPHER_ALGO_IDEA ? " (IDEA)" : "");
    if (sk->protect.algo == CIPHER_ALGO_IDEA) {
      write_status(STATUS_RSA_OR_IDEA);
      idea_cipher_warn(0);
    }
    return K27ERR_UNKNOWN_CIPHER_ALGORITHM;
  }
  if (check_digest_algo(sk->protect.s2k.hash_algo)) {
    k27_log_info(_("protection digest %d is not supported\n"), sk->protect.s2k.hash_algo);
    return K27ERR_UNKNOWN_DIGEST_ALGORITHM;
  }
  if (!npkey || nskey <= npkey) {
    return K27ERR_BAD_SECRET_KEY;  // an algorithm we hold no secret values for
  }

  u32 keyid[4];
  keyid_from_sk(sk, keyid);
  keyid[2] = sk->is_primary ? 0 : sk->main_keyid[0];
  keyid[3] = sk->is_primary ? 0 : sk->main_keyid[1];
  DEK *dek = passphrase_to_dek(keyid, sk->pubkey_algo, sk->protect.algo, &sk->protect.s2k, mode, tryagain_text,
                               canceled);
  if (!dek) {
    // Only a new passphrase can fail to come back; cancelling is the other
    // way to end up without one.
    return K27ERR_GENERAL_ERROR;
  }
  cipher_ptr cipher(cipher_open(sk->protect.algo, CIPHER_MODE_AUTO_CFB, 1));
  // A weak key is still used: the checksum decides whether it fits.
  (void)cipher_setkey(cipher.get(), dek->key, static_cast<unsigned>(dek->keylen));
  wipememory(dek, sizeof *dek);
  xfree(dek);
  PKT_secret_key *saved = copy_secret_key(nullptr, sk);
  cipher_setiv(cipher.get(), sk->protect.iv, sk->protect.ivlen);

  const bool good = sk->version >= 4 ? unprotect_v4(sk, cipher.get(), npkey, nskey)
                                     : unprotect_v3(sk, cipher.get(), npkey, nskey);
  cipher.reset();
  if (!good || pubkey_check_secret_key(sk->pubkey_algo, sk->skey)) {
    copy_secret_key(sk, saved);
    free_secret_key(saved);
    passphrase_clear_cache(keyid, nullptr, 0);
    return K27ERR_BAD_PASSPHRASE;
  }
  free_secret_key(saved);
  sk->is_protected = 0;
  return 0;
}

// The secret MPIs as value bytes in secure memory, with their bit counts.
struct plain_mpi {
  byte *p;
  unsigned n;
  unsigned nbits;
};

}  // namespace

int check_secret_key(PKT_secret_key *sk, int n) {
  if (sk->is_protected && sk->protect.s2k.mode == S2K_MODE_ON_CARD) {
    return 0;  // the card does the secret-key work
  }
  int mode = 0;
  int tries;
  if (n > 0) {
    tries = n;
  } else if (n < 0) {
    mode = 1;
    tries = -n;
  } else {
    tries = opt.batch && !opt.use_agent ? 1 : kDefaultTries;
  }
  int rc = K27ERR_BAD_PASSPHRASE;
  for (int i = 0; i < tries && rc == K27ERR_BAD_PASSPHRASE; i++) {
    int canceled = 0;
    const char *tryagain = nullptr;
    if (i) {
      tryagain = _("Invalid passphrase; please try again");
      k27_log_info(_("%s ...\n"), tryagain);
    }
    rc = do_check(sk, tryagain, mode, &canceled);
    if (rc == K27ERR_BAD_PASSPHRASE && is_status_enabled()) {
      u32 kid[2];
      keyid_from_sk(sk, kid);
      char buf[20];
      std::snprintf(buf, sizeof buf, "%08lX%08lX", static_cast<unsigned long>(kid[0]),
                    static_cast<unsigned long>(kid[1]));
      write_status_text(STATUS_BAD_PASSPHRASE, buf);
    }
    // A fixed passphrase gives the same answer again; a cancelled query
    // asks for nothing more.
    if (have_static_passphrase() || canceled) {
      break;
    }
  }
  if (!rc) {
    write_status(STATUS_GOOD_PASSPHRASE);
  }
  return rc;
}

int get_seckey_unprotected(PKT_secret_key *sk, u32 *keyid) {
  const int rc = get_seckey(sk, keyid);
  return rc ? rc : check_secret_key(sk, 0);
}

int get_seckey_byname_unprotected(PKT_secret_key *sk, const char *name) {
  const int rc = get_seckey_byname(sk, name);
  return rc ? rc : check_secret_key(sk, 0);
}

int is_secret_key_protected(PKT_secret_key *sk) {
  if (!sk->is_protected) {
    return 0;
  }
  if (sk->protect.s2k.mode == S2K_MODE_ON_CARD) {
    return -2;
  }
  if (sk->protect.s2k.mode == S2K_MODE_NO_SECRET_PARTS) {
    return -3;
  }
  return sk->protect.algo;
}

int protect_secret_key(PKT_secret_key *sk, DEK *dek) {
  if (!dek || sk->is_protected) {
    return 0;
  }
  if (check_cipher_algo(sk->protect.algo)) {
    return K27ERR_UNKNOWN_CIPHER_ALGORITHM;
  }
  print_cipher_algo_note(sk->protect.algo);
  const int npkey = pubkey_get_npkey(sk->pubkey_algo);
  const int nskey = pubkey_get_nskey(sk->pubkey_algo);
  for (int i = npkey; i < nskey; i++) {
    if (!sk->skey[i] || mpi_is_opaque(sk->skey[i])) {
      return K27ERR_BAD_SECRET_KEY;
    }
  }
  cipher_ptr cipher(cipher_open(sk->protect.algo, CIPHER_MODE_AUTO_CFB, 1));
  if (cipher_setkey(cipher.get(), dek->key, static_cast<unsigned>(dek->keylen)) == K27ERR_WEAK_KEY) {
    k27_log_info(_("WARNING: Weak key detected - please change passphrase again.\n"));
  }
  const unsigned blocksize = cipher_get_blocksize(sk->protect.algo);
  if (blocksize != 8 && blocksize != 16) {
    k27_log_bug("invalid blocksize %u\n", blocksize);
  }
  sk->protect.ivlen = static_cast<byte>(blocksize);
  randomize_buffer(sk->protect.iv, sk->protect.ivlen, 1);
  cipher_setiv(cipher.get(), sk->protect.iv, sk->protect.ivlen);

  if (sk->version >= 4) {
    plain_mpi mpis[PUBKEY_MAX_NSKEY] = {};
    size_t len = opt.simple_sk_checksum ? kSumLen : kSha1Len;
    for (int i = npkey; i < nskey; i++) {
      mpis[i].p = mpi_get_secure_buffer(sk->skey[i], &mpis[i].n, nullptr);
      mpis[i].nbits = mpi_get_nbits(sk->skey[i]);
      len += 2 + mpis[i].n;
    }
    byte *block = static_cast<byte *>(xmalloc_secure(len));
    size_t off = 0;
    for (int i = npkey; i < nskey; i++) {
      block[off++] = static_cast<byte>(mpis[i].nbits >> 8);
      block[off++] = static_cast<byte>(mpis[i].nbits);
      std::memcpy(block + off, mpis[i].p, mpis[i].n);
      off += mpis[i].n;
      wipememory(mpis[i].p, mpis[i].n);
      xfree(mpis[i].p);
    }
    if (opt.simple_sk_checksum) {
      k27_log_info(_("generating the deprecated 16-bit checksum for secret key protection\n"));
      const u16 sum = checksum(block, off);
      block[off++] = static_cast<byte>(sum >> 8);
      block[off++] = static_cast<byte>(sum);
      sk->csum = sum;
      sk->protect.sha1chk = 0;
    } else {
      md_ptr md(md_open(DIGEST_ALGO_SHA1, 1));
      md_write(md.get(), block, off);
      md_final(md.get());
      std::memcpy(block + off, md_read(md.get(), DIGEST_ALGO_SHA1), kSha1Len);
      off += kSha1Len;
      sk->csum = 0;
      sk->protect.sha1chk = 1;
    }
    k27_assert(off == len);
    cipher_encrypt(cipher.get(), block, block, static_cast<unsigned>(len));
    for (int i = npkey; i < nskey; i++) {
      mpi_free(sk->skey[i]);
      sk->skey[i] = nullptr;
    }
    // Encrypted, the parts are no secret: they leave the small secure pool,
    // as a protected key read from a keyring keeps them in ordinary memory.
    byte *stored = static_cast<byte *>(xmalloc(len));
    std::memcpy(stored, block, len);
    xfree(block);
    sk->skey[npkey] = mpi_set_opaque(nullptr, stored, static_cast<unsigned>(len));
  } else {
    u16 sum = 0;
    for (int i = npkey; i < nskey; i++) {
      sum = static_cast<u16>(sum + checksum_mpi(sk->skey[i]));
      cipher_sync(cipher.get());
      unsigned n;
      byte *value = mpi_get_secure_buffer(sk->skey[i], &n, nullptr);
      const unsigned nbits = mpi_get_nbits(sk->skey[i]);
      byte *buf = static_cast<byte *>(xmalloc(2 + n));
      buf[0] = static_cast<byte>(nbits >> 8);
      buf[1] = static_cast<byte>(nbits);
      cipher_encrypt(cipher.get(), buf + 2, value, n);
      wipememory(value, n);
      xfree(value);
      mpi_free(sk->skey[i]);
      sk->skey[i] = mpi_set_opaque(nullptr, buf, 2 + n);
    }
    sk->csum = sum;
  }
  sk->is_protected = 1;
  return 0;
}
