// Signed arithmetic: sign flags of zero results, bit operations, division
// variants, gcd and inverse, multiplication's memory kinds, and the
// zero-divisor and no-inverse inputs that must neither trap nor hang.
#include <gtest/gtest.h>

#include "mpi-test-util.h"

namespace {

using mpitest::from_hex;
using mpitest::from_ui;
using mpitest::to_hex;

// Sets the sign flag directly, so neg(0) gives a zero whose sign flag is 1. The multiplication
// tests below rely on that to feed in a negative zero.
mpi_ptr neg(unsigned long v) {
  mpi_ptr a = from_ui(v);
  a->sign = 1;
  return a;
}

// When the operands cancel, the result has no limbs but still carries a sign flag: -5 + 5 leaves
// sign 1 and 5 + -5 leaves sign 0. Both must compare equal to 0, so the flag alone does not tell
// that a value is negative.
TEST(MpiAdd, ZeroSumsKeepTheFirstOperandsSign) {
  mpi_ptr w(mpi_alloc(0));
  mpi_add(w.get(), neg(5).get(), from_ui(5).get());
  EXPECT_EQ(w->nlimbs, 0);
  EXPECT_EQ(w->sign, 1);
  EXPECT_EQ(mpi_cmp_ui(w.get(), 0), 0);
  mpi_add(w.get(), from_ui(5).get(), neg(5).get());
  EXPECT_EQ(w->nlimbs, 0);
  EXPECT_EQ(w->sign, 0);
  EXPECT_EQ(mpi_cmp_ui(w.get(), 0), 0);
}

TEST(MpiSub, SameMpiOperands) {
  mpi_ptr x = from_hex("123456789ABCDEF0123"), y = from_hex("-77"), w(mpi_alloc(0));
  mpi_sub(w.get(), x.get(), x.get());
  EXPECT_EQ(to_hex(w.get()), "0");
  // The result overwrites the second operand while it is still being read: -77 -
  // 123456789ABCDEF0123 in hex is -123456789ABCDEF019A.
  mpi_sub(x.get(), y.get(), x.get());
  EXPECT_EQ(to_hex(x.get()), "-123456789ABCDEF019A");
  EXPECT_EQ(to_hex(y.get()), "-77");
}

// The cases pick u and v so that the result stays on u's side of zero, crosses it or lands on it:
// 2 - 3 = -1 crosses, -3 + 3 = 0 lands.
TEST(MpiAddSubUi, SignsAcrossZero) {
  struct Case {
    long u;
    unsigned long v;
    bool add;
    long want;
  } cases[] = {{-5, 3, false, -8}, {0, 3, false, -3}, {2, 3, false, -1}, {-5, 3, true, -2},
               {-2, 3, true, 1},   {0, 3, true, 3},   {7, 3, false, 4},  {-3, 3, true, 0}};
  for (const Case &c : cases) {
    mpi_ptr u = c.u < 0 ? neg(static_cast<unsigned long>(-c.u)) : from_ui(static_cast<unsigned long>(c.u));
    mpi_ptr w(mpi_alloc(0));
    (c.add ? mpi_add_ui : mpi_sub_ui)(w.get(), u.get(), c.v);
    // A zero result may have no limbs, so d[0] is read only when nlimbs is nonzero. A sign flag on
    // zero does no harm here, because 0 * -1 is still 0.
    const long got = static_cast<long>(w->nlimbs ? w->d[0] : 0) * (w->sign ? -1 : 1);
    EXPECT_EQ(got, c.want) << c.u << (c.add ? " + " : " - ") << c.v;
  }
}

TEST(MpiCmp, OrderAcrossSignsAndSizes) {
  // The big values are 2^64 and its negative, which take three 32-bit limbs, so their order
  // against 1 and -1 must come from sign and size and not from the lowest limb.
  mpi_ptr big = from_hex("10000000000000000"), one = from_ui(1), mbig = from_hex("-10000000000000000");
  EXPECT_LT(mpi_cmp(mbig.get(), neg(1).get()), 0);
  EXPECT_GT(mpi_cmp(big.get(), one.get()), 0);
  EXPECT_EQ(mpi_cmp(from_ui(7).get(), from_ui(7).get()), 0);
  EXPECT_GT(mpi_cmp(from_ui(0).get(), neg(1).get()), 0);
  // mpi_cmp_ui is held to exactly -1, 0 or 1, while the mpi_cmp checks above ask only for the sign
  // of the answer.
  EXPECT_EQ(mpi_cmp_ui(from_ui(0).get(), 1), -1);
  EXPECT_EQ(mpi_cmp_ui(neg(3).get(), 3), -1);
  EXPECT_EQ(mpi_cmp_ui(big.get(), 0xFFFFFFFF), 1);
  // Comparisons normalise their operands in place.
  mpi_ptr padded(mpi_alloc(4));
  // Builds the value 9 by hand with two zero limbs on top. The comparison must see 9 and also cut
  // nlimbs from 3 to 1.
  padded->nlimbs = 3;
  padded->d[0] = 9;
  padded->d[1] = padded->d[2] = 0;
  EXPECT_EQ(mpi_cmp_ui(padded.get(), 9), 0);
  EXPECT_EQ(padded->nlimbs, 1);
}

TEST(MpiDiv, TruncatedAndFlooredSigns) {
  // tq and tr are the truncated quotient and remainder, fq and fr the floored ones. For -7 / 2
  // truncation gives -3 with remainder -1, the dividend's sign; flooring gives -4 with remainder
  // 1, the divisor's sign. The two agree when the exact quotient is not negative.
  struct Case {
    const char *n, *d, *tq, *tr, *fq, *fr;
  } cases[] = {{"-7", "2", "-3", "-1", "-4", "1"},
               {"7", "-2", "-3", "1", "-4", "-1"},
               {"-7", "-2", "3", "-1", "3", "-1"},
               {"5", "7", "0", "5", "0", "5"}};
  for (const Case &c : cases) {
    mpi_ptr n = from_hex(c.n), d = from_hex(c.d), q(mpi_alloc(0)), r(mpi_alloc(0));
    mpi_tdiv_qr(q.get(), r.get(), n.get(), d.get());
    EXPECT_EQ(to_hex(q.get()) + " " + to_hex(r.get()), std::string(c.tq) + " " + c.tr) << c.n << "/" << c.d;
    mpi_fdiv_qr(q.get(), r.get(), n.get(), d.get());
    EXPECT_EQ(to_hex(q.get()) + " " + to_hex(r.get()), std::string(c.fq) + " " + c.fr) << c.n << "/" << c.d;
    mpi_fdiv_r(r.get(), n.get(), d.get());
    EXPECT_EQ(to_hex(r.get()), c.fr);
  }
  // A remainder that is the dividend itself stays unchanged.
  mpi_ptr five = from_ui(5);
  // The quotient may be null when only the remainder is wanted.
  mpi_tdiv_qr(nullptr, five.get(), five.get(), from_ui(7).get());
  EXPECT_EQ(to_hex(five.get()), "5");
}

TEST(MpiDiv, ShiftsAndSmallDivisors) {
  // u is 2^64 + 5 in three limbs. Shifting by 32 drops exactly one limb, 33 adds a bit shift, 96
  // shifts out every limb, and 0 must give a plain copy.
  mpi_ptr u = from_hex("10000000000000005"), w(mpi_alloc(0));
  const struct {
    unsigned count;
    const char *want;
  } shifts[] = {{32, "100000000"}, {33, "80000000"}, {96, "0"}, {0, "10000000000000005"}};
  for (const auto &s : shifts) {
    mpi_tdiv_q_2exp(w.get(), u.get(), s.count);
    EXPECT_EQ(to_hex(w.get()), s.want) << s.count;
  }
  mpi_ptr m = from_hex("-64"), r(mpi_alloc(0));
  // Hex 64 is 100 = 14 * 7 + 2, so the floored remainder of -100 by 7 is 7 - 2 = 5. Hex 62 is 98,
  // a multiple of 7, and hex 63 is 99, a multiple of 9.
  EXPECT_EQ(mpi_fdiv_r_ui(r.get(), m.get(), 7), 5u);
  EXPECT_EQ(to_hex(r.get()), "5");
  EXPECT_EQ(mpi_fdiv_r_ui(nullptr, from_hex("-62").get(), 7), 0u);
  EXPECT_TRUE(mpi_divisible_ui(from_hex("-63").get(), 9));
  EXPECT_FALSE(mpi_divisible_ui(from_hex("64").get(), 9));
}

// Keys from input can carry a zero modulus: every division by zero yields
// a zero quotient and the dividend as remainder instead of trapping.
TEST(MpiDiv, ZeroDivisorGivesZeroQuotientAndDividend) {
  // A second form of zero, with one stored limb whose value is 0. A check of nlimbs alone would
  // not recognise it as a zero divisor.
  mpi_ptr zero_limb(mpi_alloc(1));
  zero_limb->d[0] = 0;
  zero_limb->nlimbs = 1;
  for (MPI den : {from_ui(0).release(), zero_limb.release()}) {
    // Takes back the pointer released in the loop header, so each divisor is freed once, at the
    // end of its round.
    mpi_ptr d(den);
    mpi_ptr n = from_hex("-123456789ABCDEF0123456789"), q(mpi_alloc(0)), r(mpi_alloc(0));
    mpi_tdiv_qr(q.get(), r.get(), n.get(), d.get());
    EXPECT_EQ(to_hex(q.get()), "0");
    EXPECT_EQ(to_hex(r.get()), "-123456789ABCDEF0123456789");
    mpi_fdiv_qr(q.get(), r.get(), n.get(), d.get());
    EXPECT_EQ(to_hex(q.get()), "0");
    EXPECT_EQ(to_hex(r.get()), "-123456789ABCDEF0123456789");
    mpi_mulm(r.get(), n.get(), n.get(), d.get());
    // r still held a negative remainder from the division before. The product of two negative
    // numbers is positive, so the old sign must be gone.
    EXPECT_EQ(r->sign, 0);
    EXPECT_EQ(mpi_fdiv_r_ui(nullptr, n.get(), 0), 0u);
  }
}

TEST(MpiBits, SetClearAndHighBits) {
  mpi_ptr a = from_ui(1);
  // Bit 100 lies in limb 100 / 32 = 3, so the number grows from one limb to four. The limbs
  // skipped in between must be set to 0, as the new array could hold anything.
  mpi_set_bit(a.get(), 100);
  EXPECT_EQ(a->nlimbs, 4);
  EXPECT_EQ(a->d[1], 0u);
  EXPECT_EQ(a->d[2], 0u);
  EXPECT_EQ(to_hex(a.get()), "10000000000000000000000001");
  EXPECT_EQ(mpi_test_bit(a.get(), 100), 1);
  EXPECT_EQ(mpi_test_bit(a.get(), 99), 0);
  // Bits beyond the top limb read as 0, and clearing one of them, as with bit 5000 below, must
  // change nothing.
  EXPECT_EQ(mpi_test_bit(a.get(), 1000), 0);
  mpi_clear_bit(a.get(), 100);
  mpi_clear_bit(a.get(), 5000);
  EXPECT_EQ(to_hex(a.get()), "1");

  // Setting the high bit also clears all bits above it, while clearing it removes that bit and all
  // above: FF at bit 3 becomes F or 7. In the third case bit 70 goes and bit 40 comes, which
  // leaves 2^40 + 1 and shrinks three limbs to two.
  const struct {
    const char *in;
    bool set;
    unsigned bit;
    const char *want;
    int nlimbs;
  } cases[] = {{"FF", true, 3, "F", 1},
               {"FF", false, 3, "7", 1},
               {"400000000000000001", true, 40, "10000000001", 2},
               {"FF", false, 40, "FF", 1}};
  for (const auto &c : cases) {
    mpi_ptr v = from_hex(c.in);
    (c.set ? mpi_set_highbit : mpi_clear_highbit)(v.get(), c.bit);
    EXPECT_EQ(to_hex(v.get()), c.want) << c.in << " bit " << c.bit;
    EXPECT_EQ(v->nlimbs, c.nlimbs);
  }
}

TEST(MpiBits, ShiftsAndTrailingZeros) {
  mpi_ptr a = from_hex("-10000000000000001"), x(mpi_alloc(0));
  // The shift works on the magnitude and keeps the sign: 2^64 + 1 loses its lowest bit and becomes
  // 2^63, without rounding towards minus infinity. The emptied top limb must no longer be counted.
  mpi_rshift(x.get(), a.get(), 1);
  EXPECT_EQ(to_hex(x.get()), "-8000000000000000");
  EXPECT_EQ(x->nlimbs, 2);
  mpi_ptr b = from_hex("ABC");
  // Two limbs are 64 bits, or 16 hex digits. Shifting right by more limbs than there are leaves
  // none, and shifting that zero left must not add zero limbs.
  mpi_lshift_limbs(b.get(), 2);
  EXPECT_EQ(to_hex(b.get()), "ABC0000000000000000");
  mpi_rshift_limbs(b.get(), 1);
  EXPECT_EQ(to_hex(b.get()), "ABC00000000");
  mpi_rshift_limbs(b.get(), 5);
  EXPECT_EQ(b->nlimbs, 0);
  mpi_lshift_limbs(b.get(), 3);
  EXPECT_EQ(b->nlimbs, 0);

  EXPECT_EQ(mpi_trailing_zeros(from_hex("10000000000").get()), 40u);
  // A zero with two stored limbs has no set bit to find, so the count stops at the end of the
  // limbs, 2 * 32 = 64.
  mpi_ptr z(mpi_alloc(2));
  z->d[0] = z->d[1] = 0;
  z->nlimbs = 2;
  EXPECT_EQ(mpi_trailing_zeros(z.get()), 64u);
}

TEST(MpiMul, ByLimbAndPowerOfTwo) {
  mpi_ptr w(mpi_alloc(0));
  // The sign flag of the negative zero must not survive the multiplication.
  mpi_mul_ui(w.get(), neg(0).get(), 5);
  EXPECT_EQ(w->sign, 0);
  mpi_mul_ui(w.get(), from_hex("-FFFFFFFF").get(), 0xFFFFFFFF);
  EXPECT_EQ(to_hex(w.get()), "-FFFFFFFE00000001");
  mpi_mul_2exp(w.get(), neg(0).get(), 5);
  EXPECT_EQ(w->sign, 0);
  mpi_ptr u = from_hex("-80000001");
  // Shifts in place by one whole limb and one bit. The top bit of 80000001 moves into a third
  // limb, so the array has to grow while it is also the source.
  mpi_mul_2exp(u.get(), u.get(), 33);
  EXPECT_EQ(to_hex(u.get()), "-10000000200000000");
}

// A product with a secret factor never leaves partial products in ordinary
// memory, yet an ordinary result stays ordinary.
TEST(MpiMul, SecureFactorIntoOrdinaryResult) {
  mpi_ptr s = from_hex("123456789ABCDEF0FEDCBA9876543210", true), v = from_hex("FFFFFFFFFFFFFFFFFFFF");
  // One limb is too small for the product, so w must get a larger array during the call, and that
  // array must again be ordinary memory.
  mpi_ptr w(mpi_alloc(1));
  ASSERT_TRUE(m_is_secure(s->d));
  mpi_mul(w.get(), s.get(), v.get());
  EXPECT_FALSE(m_is_secure(w->d));
  EXPECT_EQ(w->flags & 1, 0u);
  EXPECT_EQ(to_hex(w.get()), "123456789ABCDEF0FEDCA8641FDB9753210F0123456789ABCDF0");
  mpi_ptr x = from_hex("-FFFFFFFFFFFFFFFFFFFFFFFF");
  mpi_mul(x.get(), x.get(), x.get());
  EXPECT_EQ(to_hex(x.get()), "FFFFFFFFFFFFFFFFFFFFFFFE000000000000000000000001");
}

TEST(MpiGcdInvm, SmallCases) {
  mpi_ptr g(mpi_alloc(0));
  // The return value is 1 only for coprime operands: 12 and 18 share 6, while 35 and 12 share
  // nothing. The gcd of 0 and 0 is 0 and does not count as coprime.
  EXPECT_EQ(mpi_gcd(g.get(), from_hex("C").get(), from_hex("12").get()), 0);
  EXPECT_EQ(to_hex(g.get()), "6");
  EXPECT_EQ(mpi_gcd(g.get(), from_hex("23").get(), from_hex("C").get()), 1);
  EXPECT_EQ(mpi_gcd(g.get(), from_ui(0).get(), from_ui(0).get()), 0);
  EXPECT_EQ(to_hex(g.get()), "0");

  // Each product is one more than a multiple of n: 3 * 5 = 2 * 7 + 1 and 10 * 26 = 7 * 37 + 1. The
  // last case has a larger than n, where 38 is 1 modulo 37.
  const struct {
    unsigned long a, n, want;
  } inv[] = {{3, 7, 5}, {2, 9, 5}, {10, 37, 26}, {38, 37, 1}};
  for (const auto &c : inv) {
    mpi_ptr x(mpi_alloc(0));
    mpi_invm(x.get(), from_ui(c.a).get(), from_ui(c.n).get());
    EXPECT_EQ(to_hex(x.get()), to_hex(from_ui(c.want).get())) << c.a << " mod " << c.n;
  }
  // No inverse: some value, no error.
  mpi_ptr x(mpi_alloc(0));
  // 4 and 6 share the factor 2. The test passes if the call returns; the value is left open.
  mpi_invm(x.get(), from_ui(4).get(), from_ui(6).get());
}

// Inputs without an inverse that used to loop for ever (a crafted ElGamal
// ciphertext can produce them) end with 0.
TEST(MpiGcdInvm, InverseOfZeroResidueOrTinyModulusIsZero) {
  const struct {
    const char *a, *n;
  } cases[] = {{"0", "7"}, {"E", "7"}, {"0", "10000000000000000"}, {"5", "1"}, {"5", "0"}, {"5", "-7"},
               {"-E", "7"}};
  for (const auto &c : cases) {
    // Starts from a nonzero value, so a call that returns early without storing its result would
    // fail the check.
    mpi_ptr x = from_hex("99");
    mpi_invm(x.get(), from_hex(c.a).get(), from_hex(c.n).get());
    EXPECT_EQ(to_hex(x.get()), "0") << c.a << " mod " << c.n;
  }
  // A negative a is taken modulo n: -3 = 4 mod 7, whose inverse is 2.
  mpi_ptr x(mpi_alloc(0));
  mpi_invm(x.get(), from_hex("-3").get(), from_ui(7).get());
  EXPECT_EQ(to_hex(x.get()), "2");
}

}  // namespace
