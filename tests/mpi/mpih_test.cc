// The limb-vector primitives: carries and borrows at the edges, shifts,
// Karatsuba against schoolbook at the threshold and on unbalanced shapes,
// and the long division's special steps.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "mpi-internal.h"
#include "mpi-test-util.h"

namespace {

using Limbs = std::vector<mpi_limb_t>;
constexpr mpi_limb_t ONES = 0xFFFFFFFFu;

Limbs random_limbs(std::mt19937 &rng, size_t n) {
  Limbs v(n);
  for (auto &x : v) {
    // Mostly random, with all-ones and zero limbs to exercise carries.
    const unsigned kind = rng() % 8;
    x = kind == 0 ? ONES : kind == 1 ? 0 : static_cast<mpi_limb_t>(rng());
  }
  if (n) {
    v[n - 1] |= 1;
  }
  return v;
}

TEST(MpihAddSub, CarriesAndBorrowsRunOffTheTop) {
  Limbs a(4, ONES), res(4);
  EXPECT_EQ(mpihelp_add_n(res.data(), a.data(), a.data(), 4), 1u);
  EXPECT_EQ(res, (Limbs{ONES - 1, ONES, ONES, ONES}));

  Limbs zero(3, 0), one{1, 0, 0};
  EXPECT_EQ(mpihelp_sub_n(res.data(), zero.data(), one.data(), 3), 1u);
  EXPECT_EQ(Limbs(res.begin(), res.begin() + 3), (Limbs{ONES, ONES, ONES}));

  Limbs s{ONES, ONES, ONES};
  EXPECT_EQ(mpihelp_add_1(s.data(), s.data(), 3, 1), 1u);
  EXPECT_EQ(s, (Limbs{0, 0, 0}));

  // With a separate result the limbs above the carry are copied.
  Limbs t{ONES, 5, 7, 9}, r(4, 0xDEAD);
  EXPECT_EQ(mpihelp_add_1(r.data(), t.data(), 4, 1), 0u);
  EXPECT_EQ(r, (Limbs{0, 6, 7, 9}));
  EXPECT_EQ(mpihelp_sub_1(r.data(), r.data(), 4, 1), 0u);
  EXPECT_EQ(r, (Limbs{ONES, 5, 7, 9}));
  Limbs small{0, 0, 1}, r2(3);
  EXPECT_EQ(mpihelp_sub_1(r2.data(), small.data(), 3, 1), 0u);
  EXPECT_EQ(r2, (Limbs{ONES, ONES, 0}));

  // Mixed sizes: s2 shorter than s1, the carry continues through s1.
  Limbs big{ONES, ONES, ONES, 4}, sm{1, 0}, out(4);
  EXPECT_EQ(mpihelp_add(out.data(), big.data(), 4, sm.data(), 2), 0u);
  EXPECT_EQ(out, (Limbs{0, 0, 0, 5}));
  EXPECT_EQ(mpihelp_sub(out.data(), out.data(), 4, sm.data(), 2), 0u);
  EXPECT_EQ(out, big);
}

TEST(MpihCmpShift, EdgeValues) {
  Limbs a{1, 2, 3}, b{1, 2, 3}, c{2, 2, 3};
  EXPECT_EQ(mpihelp_cmp(a.data(), b.data(), 3), 0);
  EXPECT_EQ(mpihelp_cmp(a.data(), c.data(), 0), 0);
  EXPECT_EQ(mpihelp_cmp(c.data(), a.data(), 3), 1);
  EXPECT_EQ(mpihelp_cmp(a.data(), c.data(), 3), -1);

  mpi_limb_t x = 0x80000000u;
  EXPECT_EQ(mpihelp_lshift(&x, &x, 1, 1), 1u);
  EXPECT_EQ(x, 0u);
  x = 1;
  EXPECT_EQ(mpihelp_rshift(&x, &x, 1, 1), 0x80000000u);
  EXPECT_EQ(x, 0u);

  // In place over several limbs, by 31 bits both ways.
  Limbs v{0x12345678, 0x9ABCDEF0, 0x0FEDCBA9};
  const Limbs orig = v;
  const mpi_limb_t out = mpihelp_lshift(v.data(), v.data(), 3, 31);
  EXPECT_EQ(out, orig[2] >> 1);
  mpihelp_rshift(v.data(), v.data(), 3, 31);
  v[2] |= out << 1;
  EXPECT_EQ(v, orig);
}

TEST(MpihMul1, ProductsWithCarry) {
  Limbs a{ONES, ONES}, r(2);
  EXPECT_EQ(mpihelp_mul_1(r.data(), a.data(), 2, ONES), ONES - 1);
  EXPECT_EQ(r, (Limbs{1, ONES}));
  Limbs acc{ONES, ONES};
  EXPECT_EQ(mpihelp_addmul_1(acc.data(), a.data(), 2, ONES), ONES);
  EXPECT_EQ(acc, (Limbs{0, ONES}));
  Limbs sub{0, 0};
  EXPECT_EQ(mpihelp_submul_1(sub.data(), a.data(), 2, 2), 2u);
  EXPECT_EQ(sub, (Limbs{2, 0}));
}

// Karatsuba products and squares agree with the schoolbook loop at and
// around the threshold.
TEST(MpihMul, KaratsubaMatchesSchoolbook) {
  std::mt19937 rng(7);
  for (mpi_size_t n : {16, 17, 32, 33, 48, 64, 97}) {
    const Limbs u = random_limbs(rng, n), v = random_limbs(rng, n);
    Limbs school(2 * n), kara(2 * n), tspace(2 * n);
    mul_n_basecase(school.data(), u.data(), v.data(), n);
    mul_n(kara.data(), u.data(), v.data(), n, tspace.data());
    EXPECT_EQ(kara, school) << "product, size " << n;
    mpihelp_mul_n(kara.data(), u.data(), v.data(), n);
    EXPECT_EQ(kara, school) << "mpihelp_mul_n, size " << n;

    mpih_sqr_n_basecase(school.data(), u.data(), n);
    mpih_sqr_n(kara.data(), u.data(), n, tspace.data());
    EXPECT_EQ(kara, school) << "square, size " << n;
    mpihelp_mul_n(kara.data(), u.data(), u.data(), n);
    EXPECT_EQ(kara, school) << "mpihelp_mul_n square, size " << n;
  }
}

// Unbalanced shapes: remainders below the threshold (40x16, 40x17) and one
// of 16 limbs that recurses on the chained context (56x20); the context is
// reused across calls as an exponentiation does.
TEST(MpihMul, UnbalancedKaratsubaMatchesSchoolbook) {
  std::mt19937 rng(11);
  karatsuba_ctx ctx = {};
  const mpi_size_t shapes[][2] = {{40, 16}, {40, 17}, {56, 20}, {130, 33}, {20, 20}, {56, 20}};
  for (const auto &shape : shapes) {
    const mpi_size_t us = shape[0], vs = shape[1];
    const Limbs u = random_limbs(rng, us), v = random_limbs(rng, vs);
    Limbs school(us + vs, 0), kara(us + vs);
    for (mpi_size_t i = 0; i < vs; i++) {
      school[i + us] = mpihelp_addmul_1(school.data() + i, u.data(), us, v[i]);
    }
    mpihelp_mul_karatsuba_case(kara.data(), u.data(), us, v.data(), vs, &ctx);
    EXPECT_EQ(kara, school) << us << "x" << vs;
    Limbs viamul(us + vs);
    EXPECT_EQ(mpihelp_mul(viamul.data(), u.data(), us, v.data(), vs), school.back());
    EXPECT_EQ(viamul, school) << "mpihelp_mul " << us << "x" << vs;
  }
  EXPECT_NE(ctx.next, nullptr);
  mpihelp_release_karatsuba_ctx(&ctx);
  EXPECT_EQ(ctx.next, nullptr);
  EXPECT_EQ(ctx.tspace, nullptr);
}

TEST(MpihMul, ZeroAndOneMultiplierLimbs) {
  Limbs u{5, ONES, 7}, v{0, 1, 0, 1}, prod(7);
  // u * (B + B^3): the 1 limbs add u in, the 0 limbs add nothing.
  EXPECT_EQ(mpihelp_mul(prod.data(), u.data(), 3, v.data(), 4), 0u);
  EXPECT_EQ(prod, (Limbs{0, 5, ONES, 12, ONES, 7, 0}));
  // vsize 0 writes nothing.
  Limbs untouched(3, 9);
  EXPECT_EQ(mpihelp_mul(untouched.data(), u.data(), 3, v.data(), 0), 0u);
  EXPECT_EQ(untouched, Limbs(3, 9));
}

TEST(MpihDiv, OneLimbDivisors) {
  const Limbs n{0x89ABCDEF, 0x01234567, 0xFEDCBA98};
  EXPECT_EQ(mpihelp_mod_1(n.data(), 0, 7), 0u);
  EXPECT_EQ(mpihelp_mod_1(n.data(), 3, 1), 0u);
  // Compare with 64-bit arithmetic on the low two limbs.
  const u64 low = (static_cast<u64>(n[1]) << 32) | n[0];
  for (mpi_limb_t d : {3u, 10u, 0x80000000u, ONES}) {
    Limbs q(2);
    EXPECT_EQ(mpihelp_divmod_1(q.data(), n.data(), 2, d), low % d) << d;
    EXPECT_EQ((static_cast<u64>(q[1]) << 32) | q[0], low / d) << d;
  }
  // The quotient may overwrite the dividend.
  Limbs inplace = n;
  const mpi_limb_t r = mpihelp_divmod_1(inplace.data(), inplace.data(), 3, 1000);
  EXPECT_EQ(r, mpihelp_mod_1(n.data(), 3, 1000));
}

// A zero divisor must not trap: remainder 0, quotient limbs zero, and the
// long division leaves the dividend in place.
TEST(MpihDiv, ZeroDivisorIsDefined) {
  Limbs n{1, 2, 3}, q(3, 0xAA);
  EXPECT_EQ(mpihelp_mod_1(n.data(), 3, 0), 0u);
  EXPECT_EQ(mpihelp_divmod_1(q.data(), n.data(), 3, 0), 0u);
  EXPECT_EQ(q, Limbs(3, 0));
  Limbs q2(3, 0xAA);
  EXPECT_EQ(mpihelp_divrem(q2.data(), 0, n.data(), 3, nullptr, 0), 0u);
  EXPECT_EQ(n, (Limbs{1, 2, 3}));
  EXPECT_EQ(q2, Limbs(3, 0));
}

TEST(MpihDiv, DivremSpecialSteps) {
  // Top dsize limbs equal to the divisor: top quotient limb 1, zero window.
  const Limbs d{5, 0, 0x80000000};
  Limbs n{7, 5, 0, 0x80000000};
  Limbs q(1);
  EXPECT_EQ(mpihelp_divrem(q.data(), 0, n.data(), 4, d.data(), 3), 1u);
  EXPECT_EQ(q[0], 0u);
  EXPECT_EQ(Limbs(n.begin(), n.begin() + 3), (Limbs{7, 0, 0}));

  // Two-limb divisor whose top limb equals the running top limb: the
  // all-ones estimate. (2^31 B^2 + 3) / (2^31 B + 1) = B - 1 rest 2^31 B - 2^32 + 4.
  const Limbs d2{1, 0x80000000};
  Limbs n2{3, 0, 0x80000000};
  Limbs q2(1);
  EXPECT_EQ(mpihelp_divrem(q2.data(), 0, n2.data(), 3, d2.data(), 2), 0u);
  EXPECT_EQ(q2[0], ONES);
  EXPECT_EQ(n2[0], 4u);
  EXPECT_EQ(n2[1], 0x7FFFFFFFu);

  // The quotient may overwrite the consumed top of the dividend.
  Limbs n3{1, 2, 3, 4, 5, 6, 0x7FFFFFFF};
  const Limbs d3{9, 8, 0x80000001};
  Limbs sep = n3, q3(4);
  const mpi_limb_t top = mpihelp_divrem(q3.data(), 0, sep.data(), 7, d3.data(), 3);
  const mpi_limb_t top_in_place = mpihelp_divrem(n3.data() + 3, 0, n3.data(), 7, d3.data(), 3);
  EXPECT_EQ(top, top_in_place);
  EXPECT_EQ(Limbs(n3.begin() + 3, n3.end()), q3);
  EXPECT_EQ(Limbs(n3.begin(), n3.begin() + 3), Limbs(sep.begin(), sep.begin() + 3));
}

TEST(MpihTables, ClzTableHoldsBitLengths) {
  EXPECT_EQ(__clz_tab[0], 0);
  EXPECT_EQ(__clz_tab[1], 1);
  EXPECT_EQ(__clz_tab[127], 7);
  EXPECT_EQ(__clz_tab[128], 8);
  EXPECT_EQ(__clz_tab[255], 8);
  EXPECT_EQ(count_leading_zeros(1), 31u);
  EXPECT_EQ(count_leading_zeros(0x80000000u), 0u);
}

}  // namespace
