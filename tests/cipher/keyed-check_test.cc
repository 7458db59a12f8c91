// The keyed check of a second reading: the value of a fixed key against a
// slow model of its definition (NH of each 1 KiB chunk under two keys, then
// a polynomial over 2^127 - 1 with a multiplication by doubling), any
// chunking of the same bytes giving the same value, and the differences
// that must show: one bit anywhere, trailing zeros, chunks in another
// order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cipher.h"
#include "test-hooks.h"

namespace {

typedef unsigned __int128 u128;

const u128 kP = (static_cast<u128>(1) << 127) - 1;

struct test_key {
  u32 nh[2][256];
  byte point[16];
};

// A fixed key with every bit pattern in play.
test_key make_key() {
  test_key k;
  u32 x = 0x9e3779b9;
  for (auto &row : k.nh) {
    for (u32 &w : row) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      w = x;
    }
  }
  for (int i = 0; i < 16; i++) {
    k.point[i] = static_cast<byte>(0xf1 - 7 * i);
  }
  return k;
}

// (a + b) mod p and (a b) mod p for a, b below p, by doubling and adding.
u128 add_mod(u128 a, u128 b) {
  u128 s = a + b;  // below 2^128
  return s >= kP ? s - kP : s;
}
u128 slow_mul(u128 a, u128 b) {
  u128 r = 0;
  for (int i = 126; i >= 0; i--) {
    r = add_mod(r, r);
    if ((b >> i) & 1) {
      r = add_mod(r, a);
    }
  }
  return r;
}

std::string model(const test_key &k, const std::string &data) {
  u128 point = 0;
  for (int i = 15; i >= 0; i--) {
    point = point << 8 | k.point[i];
  }
  point %= kP;
  u128 acc = 0;
  const auto absorb = [&](u64 c) { acc = slow_mul(add_mod(acc, c), point); };
  for (size_t off = 0; off < data.size(); off += 1024) {
    std::vector<byte> chunk(1024, 0);
    std::memcpy(chunk.data(), data.data() + off, std::min<size_t>(1024, data.size() - off));
    for (const auto &nh : k.nh) {
      u64 y = 0;
      for (int i = 0; i < 256; i += 2) {
        u32 a, b;
        std::memcpy(&a, chunk.data() + 4 * i, 4);  // little-endian machine
        std::memcpy(&b, chunk.data() + 4 * i + 4, 4);
        y += static_cast<u64>(static_cast<u32>(a + nh[i])) * static_cast<u32>(b + nh[i + 1]);
      }
      absorb(y);
    }
  }
  absorb(data.size());
  std::string out(16, '\0');
  for (int i = 0; i < 16; i++) {
    out[i] = static_cast<char>(acc >> (8 * i));
  }
  return out;
}

const byte *bytes(const std::string &s) { return reinterpret_cast<const byte *>(s.data()); }

// The value over data written in pieces of the given sizes (the rest at once).
std::string check_of(const std::string &data, std::vector<size_t> pieces = {}) {
  MD_HANDLE h = md_open(0, 0);
  md_enable_keyed_check(h);
  md_enable_keyed_check(h);  // once only
  size_t off = 0;
  for (size_t n : pieces) {
    if (n == 1 && off < data.size()) {
      md_putc(h, data[off]);
    } else {
      md_write(h, bytes(data) + off, std::min(n, data.size() - off));
    }
    off = std::min(off + n, data.size());
  }
  md_write(h, bytes(data) + off, data.size() - off);
  md_final(h);
  std::string out(reinterpret_cast<const char *>(md_read(h, MD_ALGO_KEYED_CHECK)), 16);
  EXPECT_EQ(h->list->next, nullptr);
  md_close(h);
  return out;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 7));
  }
  return s;
}

class KeyedCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key();
    md_keyed_check_test_key(key_.nh, key_.point);
  }
  test_key key_;
};

TEST_F(KeyedCheck, ValueFollowsItsDefinition) {
  for (size_t n : {0, 1, 7, 1023, 1024, 1025, 3000, 4096}) {
    const std::string data = pattern(n, 11);
    EXPECT_EQ(check_of(data), model(key_, data)) << n;
  }
  // Words near 2^32 carry out of their sums with the key.
  const std::string ones(2048, '\xff');
  EXPECT_EQ(check_of(ones), model(key_, ones));
}

TEST_F(KeyedCheck, AnyChunkingOfTheSameBytesAgrees) {
  const std::string data = pattern(5000, 3);
  const std::string whole = check_of(data);
  const std::vector<std::vector<size_t>> splits = {
      {1, 1, 1}, {1023, 1}, {1, 1023, 1024}, {997, 997, 997}, {2048}, {4999}, {5000}};
  for (const auto &split : splits) {
    EXPECT_EQ(check_of(data, split), whole);
  }
  // A copy made midway goes on on its own.
  MD_HANDLE h = md_open(0, 0);
  md_enable_keyed_check(h);
  md_write(h, bytes(data), 1500);
  MD_HANDLE c = md_copy(h);
  md_write(h, bytes(data) + 1500, data.size() - 1500);
  md_write(c, bytes(data) + 1500, data.size() - 1500);
  md_final(h);
  md_final(c);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(md_read(c, MD_ALGO_KEYED_CHECK)), 16), whole);
  md_close(h);
  md_close(c);
}

TEST_F(KeyedCheck, DifferentBytesDisagree) {
  const std::string data = pattern(3000, 5);
  const std::string value = check_of(data);
  for (size_t bit : {0ul, 7ul, 8191ul, 8192ul, 8 * 2999ul + 7}) {
    std::string changed = data;
    changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_NE(check_of(changed), value) << bit;
  }
  EXPECT_NE(check_of(data + '\0'), value);
  EXPECT_NE(check_of(data.substr(0, 2999)), value);
  EXPECT_NE(check_of(std::string(1, '\0')), check_of(""));
  EXPECT_NE(check_of(std::string(1024, '\0')), check_of(std::string(1025, '\0')));
  const std::string a = pattern(1024, 1), b = pattern(1024, 2);
  EXPECT_NE(check_of(a + b), check_of(b + a));
}

TEST(KeyedCheckRegistry, NoMessageCanNameIt) {
  EXPECT_NE(check_digest_algo(MD_ALGO_KEYED_CHECK), 0);
  EXPECT_EQ(string_to_digest_algo("H256"), 0);
  EXPECT_EQ(digest_algo_to_string(MD_ALGO_KEYED_CHECK), nullptr);
}

}  // namespace
