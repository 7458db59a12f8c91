// Decryption, secret keys, symmetric ciphers, random numbers and primes,
// reduced to fixed failures: a verifier reads no encrypted data and makes no
// keys, so none of them is ever needed.
#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include "cipher.h"
#include "filter/encr-data.h"
#include "secret/passphrase.h"
#include "message/pubkey-enc.h"
#include "secret/seckey-cert.h"
#include "message/session-key.h"
#include "util.h"

// ---- Decryption and secret keys --------------------------------------------------
int get_session_key(PKT_pubkey_enc *, DEK *) { return K27ERR_GENERAL_ERROR; }
int get_override_session_key(DEK *, const char *) { return K27ERR_GENERAL_ERROR; }
int decrypt_data(PKT_encrypted *, DEK *, int (*)(IOBUF, void *), void *) { return K27ERR_GENERAL_ERROR; }
int get_seckey_unprotected(PKT_secret_key *, u32 *) { return K27ERR_GENERAL_ERROR; }
DEK *passphrase_to_dek(u32 *, int, int, STRING2KEY *, int, const char *, int *canceled) {
  if (canceled) {
    *canceled = 0;
  }
  return nullptr;
}
// No passphrase is ever entered, so none is kept for the next request.
void set_next_passphrase(const char *) {}
char *get_last_passphrase(void) { return nullptr; }

// ---- Symmetric ciphers ------------------------------------------------------------
int string_to_cipher_algo(const char *) { return 0; }
const char *cipher_algo_to_string(int) { return "?"; }
void disable_cipher_algo(int) {}
int check_cipher_algo(int) { return -1; }
unsigned cipher_get_keylen(int) { return 0; }
unsigned cipher_get_blocksize(int) { return 0; }
CIPHER_HANDLE cipher_open(int, int, int) { return nullptr; }
void cipher_close(CIPHER_HANDLE) {}
int cipher_setkey(CIPHER_HANDLE, const byte *, unsigned) { return -1; }
void cipher_setiv(CIPHER_HANDLE, const byte *, unsigned) {}
void cipher_encrypt(CIPHER_HANDLE, byte *, const byte *, unsigned) {}
void cipher_decrypt(CIPHER_HANDLE, byte *, const byte *, unsigned) {}
void cipher_sync(CIPHER_HANDLE) {}

// ---- Random numbers and primes ------------------------------------------------------
void random_dump_stats(void) {}
void randomize_buffer(byte *, size_t, int) {}
void set_random_seed_file(const char *) {}
void update_random_seed_file(void) {}
void fast_random_poll(void) {}
void register_primegen_progress(pk_progress_fn, void *) {}
int quick_random_gen(int) { return -1; }
int random_is_faked(void) { return -1; }
// The one caller on the verification road is the session marker of the
// packet parser, which must stay unguessable (a sender who knew it could
// forge the control packets the parser trusts): the bytes come straight
// from the kernel.
byte *get_random_bits(size_t nbits, int, int secure) {
  const size_t n = (nbits + 7) / 8;
  byte *buf = static_cast<byte *>(secure ? xmalloc_secure(n) : xmalloc(n));
  for (size_t done = 0; done < n;) {
    const ssize_t got = ::getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      k27_log_fatal("can't read random bytes: %s\n", std::strerror(errno));
    }
    done += static_cast<size_t>(got);
  }
  return buf;
}
MPI generate_secret_prime(unsigned) { return nullptr; }
MPI generate_public_prime(unsigned) { return nullptr; }
MPI generate_elg_prime(int, unsigned, unsigned, MPI, MPI **) { return nullptr; }
