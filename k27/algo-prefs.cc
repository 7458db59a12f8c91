// Whether an algorithm may be used in the current compliance mode.
#include "cipher.h"
#include "main.h"
#include "options.h"
#include "services.h"

// Decides whether one algorithm number may be used: nonzero means yes, 0 means no or an unknown
// preference type. The compliance mode's short list is applied first, then the library's own
// check, whose 0 means usable.
int algo_available(preftype_t preftype, int algo, const struct pref_hint *hint) {
  if (preftype == PREFTYPE_SYM) {
    if (pgp6_mode() && algo != CIPHER_ALGO_IDEA && algo != CIPHER_ALGO_TRIPLEDES &&
        algo != CIPHER_ALGO_CAST5) {
      return 0;
    }
    if (pgp7_mode() && algo != CIPHER_ALGO_IDEA && algo != CIPHER_ALGO_TRIPLEDES &&
        algo != CIPHER_ALGO_CAST5 && algo != CIPHER_ALGO_AES && algo != CIPHER_ALGO_AES192 &&
        algo != CIPHER_ALGO_AES256 && algo != CIPHER_ALGO_TWOFISH) {
      return 0;
    }
    return algo && !check_cipher_algo(algo);
  }
  if (preftype == PREFTYPE_HASH) {
    if (hint && hint->digest_length) {
      // A hint of 20 without dsa2 demands a digest of exactly 20 bytes. Otherwise longer digests
      // pass too: for a hint of 32, a 32-byte digest is accepted and a 20-byte one refused.
      if (hint->digest_length != 20 || opt.flags.dsa2) {
        if (md_digest_length(algo) < hint->digest_length) {
          return 0;
        }
      } else if (md_digest_length(algo) != 20) {
        return 0;
      }
    }
    if ((pgp6_mode() || pgp7_mode()) && algo != DIGEST_ALGO_MD5 && algo != DIGEST_ALGO_SHA1 &&
        algo != DIGEST_ALGO_RMD160) {
      return 0;
    }
    if (pgp8_mode() && algo != DIGEST_ALGO_MD5 && algo != DIGEST_ALGO_SHA1 &&
        algo != DIGEST_ALGO_RMD160 && algo != DIGEST_ALGO_SHA256) {
      return 0;
    }
    return algo && !check_digest_algo(algo);
  }
  if (preftype == PREFTYPE_ZIP) {
    if ((pgp6_mode() || pgp7_mode()) && algo != COMPRESS_ALGO_NONE && algo != COMPRESS_ALGO_ZIP) {
      return 0;
    }
    // Algorithm 0 is not refused here, unlike in the two branches above.
    return !check_compress_algo(algo);
  }
  return 0;
}
