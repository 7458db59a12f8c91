// The keyed check of a second reading: a universal hash that tells whether
// two readings of what should be the same bytes agree.  Each 1 KiB chunk
// goes through NH (Black, Halevi, Krawczyk, Krovetz and Rogaway, "UMAC:
// Fast and Secure Message Authentication", 1999) under two independent
// keys; the 64-bit results and then the byte count are the coefficients of
// a polynomial evaluated at a secret point modulo 2^127 - 1.  For two
// different inputs the values agree with a probability of at most 2^-64
// (NH, twice) plus the number of coefficients over 2^127, however the
// inputs were chosen, as long as the choice cannot depend on the key.  The
// key is drawn once per process and never leaves it.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "algorithms.h"
#include "md-frame.h"
#include "test-hooks.h"

namespace {

typedef unsigned __int128 u128;

constexpr size_t kChunk = 1024;
constexpr size_t kWords = kChunk / 4;
constexpr u128 kP = (static_cast<u128>(1) << 127) - 1;  // 2^127 - 1

struct check_key {
  u32 nh[2][kWords];
  u128 point;  // below kP
};

void fill_random(void *p, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::getrandom(static_cast<byte *>(p) + got, len - got, 0);
    if (n < 0 && errno != EINTR) {
      k27_log_fatal("no random bytes for the check key: %s\n", std::strerror(errno));
    }
    got += n > 0 ? static_cast<size_t>(n) : 0;
  }
}

check_key the_key;
bool key_drawn;

const check_key &key() {
  if (!key_drawn) {
    fill_random(the_key.nh, sizeof the_key.nh);
    do {
      fill_random(&the_key.point, sizeof the_key.point);
      the_key.point &= kP;
    } while (!the_key.point || the_key.point == kP);
    key_drawn = true;
  }
  return the_key;
}

typedef struct {
  u64 acc[2];     // the polynomial so far, below kP, low word first
  u64 nblocks;    // whole chunks absorbed
  byte buf[kChunk];
  int count;      // bytes held in buf
  byte out[16];   // after final: acc, little-endian
} CHECK_CONTEXT;

// x mod kP for any 128-bit x.
u128 reduce(u128 x) {
  x = (x & kP) + (x >> 127);
  return x >= kP ? x - kP : x;
}

// a b mod kP for a, b below 2^127: the product's high half counts twice,
// as 2^128 = 2 modulo kP.
u128 mul_mod(u128 a, u128 b) {
  const u64 a0 = static_cast<u64>(a), a1 = static_cast<u64>(a >> 64);
  const u64 b0 = static_cast<u64>(b), b1 = static_cast<u64>(b >> 64);
  const u128 p00 = static_cast<u128>(a0) * b0;
  const u128 mid = static_cast<u128>(a0) * b1 + static_cast<u128>(a1) * b0;  // below 2^128
  const u128 lo = p00 + (mid << 64);
  const u128 hi = static_cast<u128>(a1) * b1 + (mid >> 64) + (lo < p00 ? 1 : 0);  // below 2^126
  const u128 twice_hi = (hi << 1) & kP;  // no bit of hi << 1 reaches 2^127
  return reduce(reduce(lo) + twice_hi);
}

void absorb(CHECK_CONTEXT *hd, u64 coefficient) {
  const u128 acc = static_cast<u128>(hd->acc[1]) << 64 | hd->acc[0];
  const u128 next = mul_mod(reduce(acc + coefficient), key().point);
  hd->acc[0] = static_cast<u64>(next);
  hd->acc[1] = static_cast<u64>(next >> 64);
}

// NH of one chunk under both keys: the sum of (m[2i] + k[2i]) (m[2i+1] +
// k[2i+1]), each sum of words modulo 2^32, the products modulo 2^64.
void nh_chunk(CHECK_CONTEXT *hd, const byte *m) {
  const check_key &k = key();
  u64 y0 = 0, y1 = 0;
  for (size_t i = 0; i < kWords; i += 2) {
    const u32 a = load_le32(m + 4 * i), b = load_le32(m + 4 * i + 4);
    y0 += static_cast<u64>(static_cast<u32>(a + k.nh[0][i])) * static_cast<u32>(b + k.nh[0][i + 1]);
    y1 += static_cast<u64>(static_cast<u32>(a + k.nh[1][i])) * static_cast<u32>(b + k.nh[1][i + 1]);
  }
  absorb(hd, y0);
  absorb(hd, y1);
}

struct check_traits {
  using ctx = CHECK_CONTEXT;
  static constexpr size_t kBlock = kChunk;
  static constexpr int kBurn = 64;
  static void compress(ctx *hd, const byte *data, size_t nblocks) {
    for (; nblocks; nblocks--, data += kChunk) {
      nh_chunk(hd, data);
    }
  }
};

void check_init(void *context) {
  auto *hd = static_cast<CHECK_CONTEXT *>(context);
  hd->acc[0] = hd->acc[1] = 0;
  hd->nblocks = 0;
  hd->count = 0;
}

void check_write(void *context, const byte *inbuf, size_t inlen) {
  mdframe::write<check_traits>(static_cast<CHECK_CONTEXT *>(context), inbuf, inlen);
}

// The last chunk padded with zeros, then the byte count, which tells inputs
// apart that differ only by trailing zeros.
void check_final(void *context) {
  auto *hd = static_cast<CHECK_CONTEXT *>(context);
  check_write(hd, nullptr, 0);
  const u64 length = hd->nblocks * kChunk + static_cast<u64>(hd->count);
  if (hd->count) {
    std::memset(hd->buf + hd->count, 0, kChunk - static_cast<size_t>(hd->count));
    nh_chunk(hd, hd->buf);
  }
  absorb(hd, length);
  store_le64(hd->out, hd->acc[0]);
  store_le64(hd->out + 8, hd->acc[1]);
}

byte *check_read(void *context) { return static_cast<CHECK_CONTEXT *>(context)->out; }

}  // namespace

void md_keyed_check_test_key(const u32 nh[2][256], const byte point[16]) {
  std::memcpy(the_key.nh, nh, sizeof the_key.nh);
  u128 x = 0;
  for (int i = 15; i >= 0; i--) {
    x = x << 8 | point[i];
  }
  the_key.point = reduce(x);
  key_drawn = true;
}

const struct md_digest_list_s *keyed_check_descriptor(void) {
  static const struct md_digest_list_s d = {nullptr,     "keyed check", MD_ALGO_KEYED_CHECK,  nullptr,
                                            0,           16,            check_init,           check_write,
                                            check_final, check_read,    sizeof(CHECK_CONTEXT), {}};
  return &d;
}
