// Outside forms of big integers: the OpenPGP wire form through an I/O
// buffer and from memory (byte budgets, leading zeros, truncated input),
// byte strings, hex text, printing and key IDs; and the allocation rules
// (opaque MPIs, secure memory).
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iobuf.h"
#include "mpi-test-util.h"

namespace {

using mpitest::from_hex;
using mpitest::from_ui;
using mpitest::to_hex;
using Bytes = std::vector<byte>;

// The scratch buffer holds the largest number written here, 2048 bytes plus the two-byte header,
// and is then cut to the count iobuf_temp_to_buffer returns.
Bytes wire(MPI a) {
  IOBUF out = iobuf_temp();
  EXPECT_EQ(mpi_write(out, a), 0);
  Bytes buf(4096);
  buf.resize(iobuf_temp_to_buffer(out, buf.data(), buf.size()));
  EXPECT_EQ(iobuf_close(out), 0);
  return buf;
}

// A null value means the read failed; nread is then whatever the reader reported, which differs
// between the two readers.
struct ReadResult {
  mpi_ptr value;
  unsigned nread;
};

// nread works both ways: it carries the byte budget in and the bytes consumed out. The budget may
// be larger than the input, which is how the truncation cases reach the end of the data.
ReadResult read_iobuf(const Bytes &in, unsigned budget, int secure = 0) {
  IOBUF inp = iobuf_temp_with_content(reinterpret_cast<const char *>(in.data()), in.size());
  unsigned nread = budget;
  mpi_ptr v(mpi_read(inp, &nread, secure));
  EXPECT_EQ(iobuf_close(inp), 0);
  return {std::move(v), nread};
}

// Taking the vector by value gives the reader a writable pointer into a private copy. avail is
// separate from the vector's size so that a test can offer fewer bytes than exist.
ReadResult read_buffer(Bytes in, unsigned avail) {
  unsigned nread = avail;
  mpi_ptr v(mpi_read_from_buffer(in.data(), &nread, 0));
  return {std::move(v), nread};
}

TEST(MpiWire, WritesMinimalBitCountAndBytes) {
  EXPECT_EQ(wire(from_ui(0).get()), (Bytes{0, 0}));
  EXPECT_EQ(wire(from_ui(1).get()), (Bytes{0, 1, 1}));
  // 256 is 0x100, nine bits, so the header says 9 and two bytes follow.
  EXPECT_EQ(wire(from_ui(256).get()), (Bytes{0, 9, 1, 0}));
  // Leading zero limbs are not written.
  mpi_ptr padded(mpi_alloc(3));
  padded->nlimbs = 3;
  padded->d[0] = 0x8001;
  padded->d[1] = padded->d[2] = 0;
  EXPECT_EQ(wire(padded.get()), (Bytes{0, 16, 0x80, 0x01}));
}

TEST(MpiWire, RoundTripsEverySize) {
  // The sizes fall on and beside multiples of the four-byte limb, up to 2048 bytes, the largest
  // magnitude the readers accept.
  for (unsigned nbytes : {1u, 3u, 4u, 5u, 8u, 9u, 127u, 256u, 2048u}) {
    Bytes mag(nbytes);
    for (unsigned i = 0; i < nbytes; i++) {
      mag[i] = static_cast<byte>(i * 37 + 1);
    }
    // With the top bit set the bit count is exactly 8 * nbytes. Three bytes give 81 26 4B behind a
    // header of 24; without this line the first byte would be 01 and the count 17.
    mag[0] |= 0x80;
    mpi_ptr a(mpi_alloc(0));
    mpi_set_buffer(a.get(), mag.data(), nbytes, 0);
    const Bytes w = wire(a.get());
    ASSERT_EQ(w.size(), 2 + nbytes);
    EXPECT_EQ((w[0] << 8 | w[1]), static_cast<int>(8 * nbytes));
    for (int secure : {0, 1}) {
      ReadResult r = read_iobuf(w, static_cast<unsigned>(w.size()), secure);
      ASSERT_TRUE(r.value) << nbytes;
      EXPECT_EQ(r.nread, w.size());
      EXPECT_EQ(to_hex(r.value.get()), to_hex(a.get()));
      EXPECT_EQ(r.value->nbits, 8 * nbytes);
      EXPECT_EQ(m_is_secure(r.value->d) != 0, secure == 1);
    }
    ReadResult m = read_buffer(w, static_cast<unsigned>(w.size()));
    ASSERT_TRUE(m.value);
    EXPECT_EQ(m.nread, w.size());
    EXPECT_EQ(to_hex(m.value.get()), to_hex(a.get()));
  }
}

TEST(MpiWire, StatedBitCountIsKept) {
  // Zero: two bytes, no limbs.
  ReadResult z = read_iobuf({0, 0, 0xAA}, 10);
  ASSERT_TRUE(z.value);
  EXPECT_EQ(z.value->nlimbs, 0);
  // The budget of 10 and the trailing 0xAA show that a zero stops right after its header.
  EXPECT_EQ(z.nread, 2u);
  // A count larger than the magnitude: the zero limbs are kept as read,
  // and writing back emits the true count.
  ReadResult big = read_iobuf({0, 40, 0, 0, 0, 0x12, 0x34}, 100);
  ASSERT_TRUE(big.value);
  // 40 bits are five bytes, hence two limbs: the first byte, a zero, lands in the top limb and
  // 0x1234 in the low one. The true count of 0x1234 is 13.
  EXPECT_EQ(big.value->nlimbs, 2);
  EXPECT_EQ(big.value->nbits, 40u);
  EXPECT_EQ(wire(big.value.get()), (Bytes{0, 13, 0x12, 0x34}));
  // A count smaller than the top bit is accepted as read.
  ReadResult small = read_iobuf({0, 3, 0xFF}, 100);
  ASSERT_TRUE(small.value);
  // Three bits round up to one byte, and all eight of its bits are kept.
  EXPECT_EQ(to_hex(small.value.get()), "FF");
}

TEST(MpiWire, SizeLimitAndBudget) {
  // 0x4000 is 16384 bits, or 2048 bytes, the last size accepted.
  Bytes max(2 + 2048, 0xFF);
  max[0] = 0x40;
  max[1] = 0x00;
  ReadResult ok = read_iobuf(max, 5000);
  ASSERT_TRUE(ok.value);
  EXPECT_EQ(mpi_get_nbits(ok.value.get()), 16384u);
  Bytes over = max;
  over[1] = 0x01;
  // 16385 bits need 2049 bytes. The extra byte makes the input complete, so the refusal can only
  // come from the size limit and not from truncation.
  over.push_back(0xFF);
  ReadResult too_big = read_iobuf(over, 5000);
  EXPECT_FALSE(too_big.value);
  EXPECT_EQ(too_big.nread, 2u);
  ReadResult too_big_mem = read_buffer(over, static_cast<unsigned>(over.size()));
  EXPECT_FALSE(too_big_mem.value);
  // For an oversized count the memory reader reports 0, where the buffer reader reports the two
  // header bytes it has taken.
  EXPECT_EQ(too_big_mem.nread, 0u);

  // Budgets: 0 fails at once; 3 for a 16-bit MPI fails after 3 bytes.
  ReadResult none = read_iobuf({0, 16, 1, 2}, 0);
  EXPECT_FALSE(none.value);
  EXPECT_EQ(none.nread, 0u);
  ReadResult three = read_iobuf({0, 16, 1, 2}, 3);
  EXPECT_FALSE(three.value);
  EXPECT_EQ(three.nread, 3u);
  ReadResult exact = read_iobuf({0, 16, 1, 2}, 4);
  ASSERT_TRUE(exact.value);
  EXPECT_EQ(to_hex(exact.value.get()), "102");
}

// Input that ends early is an error reporting the bytes consumed, never a
// number padded with made-up bytes.
TEST(MpiWire, TruncatedInputFails) {
  const struct {
    Bytes in;
    unsigned nread;
  } cases[] = {{{}, 0}, {{0}, 1}, {{0, 16}, 2}, {{0, 16, 1}, 3}, {{0, 33, 1, 2, 3, 4}, 6}};
  // In the last case 33 bits round up to five bytes but only four follow the header, so the read
  // fails with all 6 bytes consumed.
  for (const auto &c : cases) {
    ReadResult r = read_iobuf(c.in, 100);
    EXPECT_FALSE(r.value) << c.in.size() << " bytes";
    EXPECT_EQ(r.nread, c.nread) << c.in.size() << " bytes";
  }
  ReadResult one = read_buffer({0, 16}, 1);
  EXPECT_FALSE(one.value);
  EXPECT_EQ(one.nread, 0u);
  ReadResult short_mem = read_buffer({0, 16, 1}, 3);
  EXPECT_FALSE(short_mem.value);
  // On a magnitude cut short the memory reader reports one more than the 3 bytes it was offered.
  // After a failure its count is therefore no measure of what was available; test the returned
  // pointer first.
  EXPECT_EQ(short_mem.nread, 4u);
}

// Hostile bytes: every read stays inside what it was given and either
// fails or consumes exactly the header and the stated magnitude.
TEST(MpiWire, RandomInputStaysInBounds) {
  std::mt19937 rng(3);
  for (int round = 0; round < 500; round++) {
    Bytes in(rng() % 24);
    for (byte &b : in) {
      b = static_cast<byte>(rng());
    }
    // Two random header bytes would mostly state far more than 23 bytes can hold. About half of
    // the inputs get a count below 160 bits, at most 20 bytes, so that successful reads occur as
    // well.
    if (in.size() >= 2 && rng() % 2) {
      in[0] = 0;
      in[1] = static_cast<byte>(rng() % 160);
    }
    const unsigned avail = static_cast<unsigned>(in.size());
    // Header plus the bit count rounded up to bytes: a count of 9 gives 2 + 16 / 8 = 4.
    const unsigned stated = in.size() >= 2 ? 2 + ((in[0] << 8 | in[1]) + 7) / 8 : 0;
    // An exact-size heap copy lets the sanitizer see any overrun.
    byte *heap = static_cast<byte *>(xmalloc(in.size()));
    std::copy(in.begin(), in.end(), heap);
    unsigned nread = avail;
    mpi_ptr m(mpi_read_from_buffer(heap, &nread, 0));
    xfree(heap);
    // The count is checked only on success, since a failed memory read may report more than avail.
    if (m) {
      EXPECT_EQ(nread, stated);
      EXPECT_LE(nread, avail);
    }
    // Budgets of 0 to 29 fall below, at and above the input's length of 0 to 23, so either limit
    // can be the one that ends the read.
    const unsigned budget = static_cast<unsigned>(rng() % 30);
    ReadResult r = read_iobuf(in, budget);
    EXPECT_LE(r.nread, std::min(budget, avail));
    if (r.value) {
      EXPECT_EQ(r.nread, stated);
    }
  }
}

TEST(MpiBytes, GetAndSetBuffer) {
  // The odd starting values prove that both outputs are written even for zero.
  unsigned n = 99;
  int sign = 5;
  byte *b = mpi_get_buffer(from_ui(0).get(), &n, &sign);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(sign, 0);
  xfree(b);

  mpi_ptr two_limb = from_hex("100000000");
  two_limb->sign = 1;
  b = mpi_get_buffer(two_limb.get(), &n, &sign);
  // The two limbs span eight bytes; the three leading zero bytes of the top limb are dropped,
  // leaving five.
  EXPECT_EQ(Bytes(b, b + n), (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(sign, 1);
  EXPECT_FALSE(m_is_secure(b));
  xfree(b);
  b = mpi_get_secure_buffer(two_limb.get(), &n, nullptr);
  EXPECT_TRUE(m_is_secure(b));
  xfree(b);
  mpi_ptr sec = from_hex("1234", true);
  b = mpi_get_buffer(sec.get(), &n, nullptr);
  // The plain getter follows the number: limbs in secure memory give a secure buffer, while
  // mpi_get_secure_buffer gives one for ordinary limbs too.
  EXPECT_TRUE(m_is_secure(b));
  EXPECT_EQ(Bytes(b, b + n), (Bytes{0x12, 0x34}));
  xfree(b);

  mpi_ptr a = from_hex("FFFF");
  mpi_set_buffer(a.get(), nullptr, 0, 0);
  EXPECT_EQ(a->nlimbs, 0);
  const Bytes five{0x01, 0x02, 0x03, 0x04, 0x05};
  mpi_set_buffer(a.get(), five.data(), 5, 1);
  // Bytes fill the limbs from the end: the last four form d[0] and the one left over forms d[1].
  EXPECT_EQ(a->nlimbs, 2);
  EXPECT_EQ(a->d[1], 1u);
  EXPECT_EQ(a->d[0], 0x02030405u);
  EXPECT_EQ(a->sign, 1);
  // Leading zero bytes give zero top limbs.
  const Bytes zeros{0, 0, 0, 0, 0, 7};
  mpi_set_buffer(a.get(), zeros.data(), 6, 0);
  EXPECT_EQ(a->nlimbs, 2);
  EXPECT_EQ(a->d[1], 0u);
}

TEST(MpiHex, FromStr) {
  const struct {
    const char *text;
    int rc;
    const char *want;  // value afterwards; the MPI starts as 0x77
  } cases[] = {{"0x123", 0, "123"},         {"-0xff", 0, "-FF"},    {"0X12", 1, "77"},   {"12", 1, "77"},
               {"0x1g", 1, "0"},            {"0x", 0, "0"},         {"-0x", 0, "0"},     {"0xAbCdEf012", 0, "ABCDEF012"},
               {"0x000000000001", 0, "1"}, {"-", 1, "77"},          {"0x12 ", 1, "0"}};
  // The starting value 0x77 tells two failures apart. A missing or wrong prefix, upper-case "0X"
  // included, leaves the number untouched, while a bad digit after the prefix leaves 0. A prefix
  // without digits is a valid zero.
  for (const auto &c : cases) {
    mpi_ptr a = from_ui(0x77);
    EXPECT_EQ(mpi_fromstr(a.get(), c.text), c.rc) << c.text;
    EXPECT_EQ(to_hex(a.get()), c.want) << c.text;
  }
  mpi_ptr negzero = from_ui(1);
  mpi_fromstr(negzero.get(), "-0x");
  // The sign flag survives on a zero, which to_hex() would hide, so it is read directly.
  EXPECT_EQ(negzero->sign, 1);
}

std::string printed(MPI a, int mode) {
  char *out = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&out, &len);
  const int n = mpi_print(fp, a, mode);
  // The stream has to be closed before out and len are read, because open_memstream only brings
  // them up to date on a flush or close. The buffer is the caller's to free.
  std::fclose(fp);
  std::string s(out, len);
  std::free(out);
  return s + "|" + std::to_string(n);
}

TEST(MpiPrint, ModesAndCounts) {
  EXPECT_EQ(printed(nullptr, 1), "[MPI_NULL]|10");
  EXPECT_EQ(printed(from_hex("100000002").get(), 1), "100000002|9");
  // The returned count is not always the length of the text: a zero prints one digit but counts 0,
  // and "-ABC" counts 3, without its sign.
  EXPECT_EQ(printed(from_ui(0).get(), 1), "0|0");
  EXPECT_EQ(printed(from_hex("-ABC").get(), 1), "-ABC|3");
  EXPECT_EQ(printed(from_hex("1FF").get(), 0), "[9 bits]|8");
}

TEST(MpiKeyid, LowSixtyFourBits) {
  // Starting from 9s shows that the high word is cleared for a number of one limb. kid[0] takes
  // the high 32 bits and kid[1] the low ones, which are also the return value.
  u32 kid[2] = {9, 9};
  EXPECT_EQ(mpi_get_keyid(from_hex("DEADBEEF").get(), kid), 0xDEADBEEFu);
  EXPECT_EQ(kid[0], 0u);
  EXPECT_EQ(kid[1], 0xDEADBEEFu);
  EXPECT_EQ(mpi_get_keyid(from_hex("112345678CAFEBABE").get(), kid), 0xCAFEBABEu);
  EXPECT_EQ(kid[0], 0x12345678u);
  EXPECT_EQ(mpi_get_keyid(from_ui(0).get(), nullptr), 0u);
}

TEST(MpiAlloc, OpaqueValuesAreCopiedByBytes) {
  byte *p = static_cast<byte *>(xmalloc(3));
  p[0] = 1;
  p[1] = 2;
  p[2] = 3;
  mpi_ptr a(mpi_set_opaque(nullptr, p, 3));
  EXPECT_EQ(a->flags, 4u);
  EXPECT_EQ(mpi_get_nbits(a.get()), 0u);
  // The list holds raw pointers because a move-only owner cannot be moved out of an initializer
  // list; each is wrapped as soon as it is reached.
  for (MPI made : {mpi_copy(a.get()), mpi_alloc_like(a.get())}) {
    mpi_ptr c(made);
    unsigned len = 0;
    byte *q = static_cast<byte *>(mpi_get_opaque(c.get(), &len));
    ASSERT_EQ(len, 3u);
    // Equal bytes alone would also pass if the copy shared p, so the pointers must differ.
    EXPECT_NE(q, p);
    EXPECT_EQ(Bytes(q, q + 3), (Bytes{1, 2, 3}));
  }
  byte *s = static_cast<byte *>(xmalloc_secure(2));
  s[0] = s[1] = 0x5A;
  mpi_ptr sa(mpi_set_opaque(nullptr, s, 2));
  mpi_ptr sc(mpi_copy(sa.get()));
  EXPECT_TRUE(m_is_secure(mpi_get_opaque(sc.get(), nullptr)));
}

TEST(MpiAlloc, SecureAndResize) {
  mpi_ptr a(mpi_alloc(0));
  EXPECT_EQ(a->d, nullptr);
  mpi_resize(a.get(), 3);
  EXPECT_EQ(a->alloced, 3);
  EXPECT_EQ(a->d[0] | a->d[1] | a->d[2], 0u);

  mpi_ptr v = from_hex("123456789ABCDEF");
  mpi_set_secure(v.get());
  EXPECT_EQ(v->flags, 1u);
  EXPECT_TRUE(m_is_secure(v->d));
  // Moving to secure memory allocates just the limbs in use, with no spare room.
  EXPECT_EQ(v->alloced, v->nlimbs);
  EXPECT_EQ(to_hex(v.get()), "123456789ABCDEF");
  // An MPI of value zero with an ordinary array becomes secure too, and
  // takes secure memory when it grows.
  mpi_ptr z(mpi_alloc(4));
  mpi_set_secure(z.get());
  mpi_resize(z.get(), 2);
  EXPECT_TRUE(m_is_secure(z->d));

  mpi_ptr copy(mpi_copy(v.get()));
  EXPECT_TRUE(m_is_secure(copy->d));
  mpi_ptr like(mpi_alloc_like(v.get()));
  EXPECT_TRUE(m_is_secure(like->d));
  // For an ordinary number mpi_alloc_like takes over the kind of memory but not the value; for an
  // opaque one, as tested above, the bytes come along.
  EXPECT_EQ(like->nlimbs, 0);

  mpi_ptr w = from_ui(5), x = from_hex("-ABCDEF0123");
  mpi_swap(w.get(), x.get());
  EXPECT_EQ(to_hex(w.get()), "-ABCDEF0123");
  EXPECT_EQ(to_hex(x.get()), "5");
  // w is negative and two limbs long at this point, so the assignment has to replace its sign and
  // length as well as its low limb.
  mpi_set(w.get(), x.get());
  EXPECT_EQ(to_hex(w.get()), "5");
  mpi_set_ui(w.get(), 0);
  EXPECT_EQ(w->nlimbs, 0);
  // Both hints round up to whole 32-bit limbs: 33 bits need a second one, four bytes fill exactly
  // one.
  EXPECT_EQ(mpi_nlimb_hint_from_nbits(33), 2u);
  EXPECT_EQ(mpi_nlimb_hint_from_nbytes(4), 1u);
}

TEST(MpiAllocDeathTest, InternalErrors) {
  // The statement runs in a child process that must die with this text on stderr, so the bad flag
  // never affects the other tests.
  EXPECT_DEATH(
      {
        MPI a = mpi_alloc(1);
        a->flags = 8;
        mpi_free(a);
      },
      "invalid flag value in mpi");
  EXPECT_DEATH(mpi_get_opaque(from_ui(1).get(), nullptr), "mpi_get_opaque on normal mpi");
}

}  // namespace
