// Random session keys that the cipher accepts, and session keys given on
// the command line.
#include "session-key.h"

#include <cstdlib>
#include <cstring>

#include "cipher.h"
#include "util.h"

namespace {

// A cipher that calls this many random keys weak is broken.
constexpr int kWeakKeyTries = 16;

// The longest session key: 256 bits.
constexpr int kMaxKeyBytes = 32;

}  // namespace

void make_session_key(DEK *dek) {
  dek->keylen = static_cast<int>(cipher_get_keylen(dek->algo) / 8);
  CIPHER_HANDLE hd = cipher_open(dek->algo, CIPHER_MODE_AUTO_CFB, 1);
  randomize_buffer(dek->key, static_cast<size_t>(dek->keylen), 1);
  for (int i = 0; i < kWeakKeyTries; i++) {
    if (!cipher_setkey(hd, dek->key, static_cast<unsigned>(dek->keylen))) {
      cipher_close(hd);
      return;
    }
    k27_log_info(_("weak key created - retrying\n"));
    randomize_buffer(dek->key, static_cast<size_t>(dek->keylen), 1);
  }
  k27_log_fatal(_("cannot avoid weak key for symmetric cipher; tried %d times!\n"), kWeakKeyTries);
}

int get_override_session_key(DEK *dek, const char *string) {
  if (!string) {
    return K27ERR_BAD_KEY;
  }
  dek->algo = std::atoi(string);
  if (dek->algo < 1) {
    return K27ERR_BAD_KEY;
  }
  const char *s = std::strchr(string, ':');
  if (!s) {
    return K27ERR_BAD_KEY;
  }
  s++;
  int i = 0;
  for (; i < kMaxKeyBytes && *s; i++, s += 2) {
    const int c = hextobyte(s);
    if (c == -1) {
      return K27ERR_BAD_KEY;
    }
    dek->key[i] = static_cast<byte>(c);
  }
  if (*s) {
    return K27ERR_BAD_KEY;
  }
  dek->keylen = i;
  return 0;
}
