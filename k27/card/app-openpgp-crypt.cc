// The private-key operations of the OpenPGP card application: signing with
// the signature key (or the authentication key), INTERNAL AUTHENTICATE and
// DECIPHER, each after the key reference was matched against this card and
// the PIN it needs was verified.
#include <cctype>
#include <cstring>

#include "app-openpgp.h"
#include "cipher.h"
#include "iso7816.h"
#include "tlv.h"
#include "util.h"

namespace {

struct digest_info {
  int algo;
  bool v1_ok;  // available on version 1 cards
  size_t len;  // of the digest
  unsigned char prefix[19];
  size_t prefixlen;
};

// The DER prefixes of PKCS #1 (RFC 4880, 5.2.2).
constexpr digest_info DIGEST_INFOS[] = {
    {DIGEST_ALGO_SHA1, true, 20,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14},
     15},
    {DIGEST_ALGO_RMD160, true, 20,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x24, 0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14},
     15},
    {DIGEST_ALGO_SHA224, false, 28,
     {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04,
      0x05, 0x00, 0x04, 0x1C},
     19},
    {DIGEST_ALGO_SHA256, false, 32,
     {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20},
     19},
    {DIGEST_ALGO_SHA384, false, 48,
     {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
      0x05, 0x00, 0x04, 0x30},
     19},
    {DIGEST_ALGO_SHA512, false, 64,
     {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40},
     19},
};

const digest_info *find_digest_info(int algo, bool is_v2) {
  for (const digest_info &d : DIGEST_INFOS) {
    if (d.algo == algo && (is_v2 || d.v1_ok)) {
      return &d;
    }
  }
  return nullptr;
}

// Takes the digest out of the caller's input: a bare digest or a DigestInfo
// whose prefix belongs to hashalgo. False for anything else.
bool accept_sign_input(int hashalgo, bool is_v2, const unsigned char *in, size_t inlen,
                       const unsigned char **digest, size_t *digestlen) {
  *digest = in;
  *digestlen = inlen;
  if (inlen == 20) {
    return true;
  }
  for (const digest_info &d : DIGEST_INFOS) {
    if ((is_v2 || d.v1_ok) && d.algo == hashalgo && inlen == d.prefixlen + d.len &&
        !std::memcmp(in, d.prefix, d.prefixlen)) {
      *digest = in + d.prefixlen;
      *digestlen = d.len;
      return true;
    }
  }
  if (is_v2 && (inlen == 28 || inlen == 32 || inlen == 48 || inlen == 64)) {
    return true;
  }
  return false;
}

// The key reference of sign, auth and decipher: the named one or the
// card's serial number, optionally with "/" and the fingerprint of the key
// the operation uses (keyno 1 to 3), which is compared before any PIN is
// asked.
int check_keyref(app_t app, const char *keyidstr, const char *named, int keyno) {
  if (!std::strcmp(keyidstr, named)) {
    return 0;
  }
  const char *rest;
  int rc = parse_serialno_ref(app, keyidstr, &rest);
  if (rc) {
    return rc;
  }
  if (!*rest) {
    return 0;
  }
  if (*rest != '/') {
    return K27ERR_GENERAL_ERROR;
  }
  return check_against_given_fingerprint(app, rest + 1, keyno);
}

void result_none(unsigned char **outdata, size_t *outdatalen) {
  if (outdata) {
    *outdata = nullptr;
  }
  if (outdatalen) {
    *outdatalen = 0;
  }
}

}  // namespace

int compare_fingerprint(app_t app, int keyno, const unsigned char *sha1fpr) {
  unsigned char fprs[60];
  if (int rc = read_key_fprs(app, 0, 1, fprs)) {
    return rc;
  }
  if (std::memcmp(fprs + 20 * (keyno - 1), sha1fpr, 20)) {
    k27_log_info(_("fingerprint on card does not match requested one\n"));
    return K27ERR_WRONG_SECRET_KEY_USED;
  }
  return 0;
}

int check_against_given_fingerprint(app_t app, const char *fpr, int keyno) {
  unsigned char bin[20];
  size_t n = 0;
  while (std::isxdigit(static_cast<unsigned char>(fpr[n]))) {
    n++;
  }
  if (n != 40 || fpr[n]) {
    return K27ERR_GENERAL_ERROR;
  }
  for (int i = 0; i < 20; i++) {
    bin[i] = static_cast<unsigned char>(hextobyte(fpr + 2 * i));
  }
  return compare_fingerprint(app, keyno, bin);
}

int do_card_sign(app_t app, const char *keyidstr, int hashalgo, app_pincb_t pincb, void *pincb_arg,
                 const void *indata, size_t indatalen, unsigned char **outdata, size_t *outdatalen) {
  result_none(outdata, outdatalen);
  if (!keyidstr || !*keyidstr) {
    return K27ERR_INVALID_ARGUMENT;
  }
  struct app_local_s *loc = app->app_local;
  const bool is_v2 = loc->extcap.is_v2;
  const unsigned char *digest;
  size_t digestlen;
  if (!accept_sign_input(hashalgo, is_v2, static_cast<const unsigned char *>(indata), indatalen,
                         &digest, &digestlen)) {
    k27_log_error(_("card does not support digest algorithm %s\n"), qerb_md_algo_name(hashalgo));
    return K27ERR_INVALID_ARGUMENT;
  }
  const bool use_auth = !std::strcmp(keyidstr, "OPENPGP.3");
  if (!use_auth) {
    int rc = check_keyref(app, keyidstr, "OPENPGP.1", 1);
    if (rc) {
      return rc;
    }
  }
  const digest_info *di = find_digest_info(hashalgo, is_v2);
  if (!di) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  // A digest of another length under this prefix would make the card sign
  // a malformed DigestInfo.
  if (digestlen != di->len) {
    k27_log_error(_("digest length does not match digest algorithm %s\n"),
                  qerb_md_algo_name(hashalgo));
    return K27ERR_INVALID_ARGUMENT;
  }
  unsigned char data[19 + 64];
  std::memcpy(data, di->prefix, di->prefixlen);
  std::memcpy(data + di->prefixlen, digest, digestlen);
  const size_t datalen = di->prefixlen + digestlen;

  if (use_auth) {
    return do_auth(app, "OPENPGP.3", pincb, pincb_arg, data, datalen, outdata, outdatalen);
  }

  const unsigned long sigcount = get_sig_counter(app);
  k27_log_info(_("signatures created so far: %lu\n"), sigcount);
  if (!app->did_chv1 || app->force_chv1) {
    char *pinvalue;
    int rc = verify_a_chv(app, pincb, pincb_arg, 1, sigcount, &pinvalue);
    if (rc) {
      return rc;
    }
    app->did_chv1 = 1;
    if (!is_v2 && !app->did_chv2 && pinvalue) {
      // Version 1 cards keep CHV2 apart; the same value usually unlocks it.
      rc = verify_pin_value(app, 0x82, pinvalue);
      if (rc == K27ERR_BAD_PASSPHRASE) {
        rc = K27ERR_GENERAL_ERROR;
      }
      if (rc) {
        k27_log_error(_("verify CHV%d failed: %s\n"), 2, k27_errstr(rc));
        flush_cache_after_error(app);
      } else {
        app->did_chv2 = 1;
      }
    }
    if (pinvalue) {
      wipememory(pinvalue, std::strlen(pinvalue));
      xfree(pinvalue);
    }
    if (rc) {
      return rc;
    }
  }
  const int exmode = loc->cardcap.ext_lc_le ? 1 : 0;
  const int le = loc->cardcap.ext_lc_le ? static_cast<int>(loc->extcap.max_rsp_data) : 0;
  return iso7816_compute_ds(app->slot, exmode, data, datalen, le, outdata, outdatalen);
}

int do_auth(app_t app, const char *keyidstr, app_pincb_t pincb, void *pincb_arg,
            const void *indata, size_t indatalen, unsigned char **outdata, size_t *outdatalen) {
  result_none(outdata, outdatalen);
  if (!keyidstr || !*keyidstr || indatalen > 101) {
    return K27ERR_INVALID_ARGUMENT;
  }
  int rc = check_keyref(app, keyidstr, "OPENPGP.3", 3);
  if (!rc) {
    rc = verify_chv2(app, pincb, pincb_arg);
  }
  if (rc) {
    return rc;
  }
  struct app_local_s *loc = app->app_local;
  const int exmode = loc->cardcap.ext_lc_le ? 1 : 0;
  const int le = loc->cardcap.ext_lc_le ? static_cast<int>(loc->extcap.max_rsp_data) : 0;
  return iso7816_internal_authenticate(app->slot, exmode, static_cast<const unsigned char *>(indata),
                                       indatalen, le, outdata, outdatalen);
}

int do_decipher(app_t app, const char *keyidstr, app_pincb_t pincb, void *pincb_arg,
                const void *indata, size_t indatalen, unsigned char **outdata,
                size_t *outdatalen) {
  result_none(outdata, outdatalen);
  if (!keyidstr || !*keyidstr || !indatalen) {
    return K27ERR_INVALID_ARGUMENT;
  }
  int rc = check_keyref(app, keyidstr, "OPENPGP.2", 2);
  if (!rc) {
    rc = verify_chv2(app, pincb, pincb_arg);
  }
  if (rc) {
    return rc;
  }
  // A cryptogram shorter than the modulus lost its leading zero bytes on
  // the way; the card wants the modulus' length exactly. Without a known
  // slot size, a few bytes short of a common size count as that size.
  struct app_local_s *loc = app->app_local;
  const size_t modulus_len = (loc->keyattr[1].n_bits + 7) / 8;
  static constexpr size_t FIXUP[][2] = {{112, 128}, {176, 192}, {240, 256}, {368, 384}};
  size_t fixed = 0;
  if (modulus_len) {
    fixed = indatalen < modulus_len ? modulus_len : 0;
  } else {
    for (const auto &f : FIXUP) {
      if (indatalen >= f[0] && indatalen < f[1]) {
        fixed = f[1];
      }
    }
  }
  const unsigned char *data = static_cast<const unsigned char *>(indata);
  size_t datalen = indatalen;
  unsigned char *buf = nullptr;
  int padind = 0;
  if (fixed) {
    datalen = fixed + 1;
    buf = static_cast<unsigned char *>(xmalloc(datalen));
    std::memset(buf, 0, datalen - indatalen);
    std::memcpy(buf + datalen - indatalen, indata, indatalen);
    data = buf;
    padind = -1;  // the padding indicator is in front already
  }
  int exmode = 0;
  int le = 0;
  if (loc->cardcap.ext_lc_le && datalen > 254) {
    exmode = 1;
    le = static_cast<int>(loc->extcap.max_rsp_data);
  } else if (loc->cardcap.cmd_chaining && datalen > 254) {
    exmode = -254;
  }
  rc = iso7816_decipher(app->slot, exmode, data, datalen, le, padind, outdata, outdatalen);
  xfree(buf);
  return rc;
}
