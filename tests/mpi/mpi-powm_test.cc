// Modular exponentiation beyond the differential fixture: the zero
// modulus, signs, the product of powers at its limits, and the fast path
// against the portable one.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-run.h"
#include "mpi-internal.h"
#include "mpi-mont.h"

#include "mpi-test-util.h"

namespace {

using mpitest::from_hex;
using mpitest::from_ui;
using mpitest::to_hex;

std::string powm(const char *b, const char *e, const char *m) {
  mpi_ptr r(mpi_alloc(0));
  mpi_powm(r.get(), from_hex(b).get(), from_hex(e).get(), from_hex(m).get());
  EXPECT_EQ(r->nlimbs == 0 || r->d[r->nlimbs - 1] != 0, true) << "result normalised";
  return to_hex(r.get()) + (r->sign ? " (negative flag)" : "");
}

TEST(MpiPowm, SmallCasesAndSigns) {
  EXPECT_EQ(powm("3", "0", "7"), "1");
  EXPECT_EQ(powm("3", "0", "1"), "0");
  EXPECT_EQ(powm("0", "5", "7"), "0");
  EXPECT_EQ(powm("2", "A", "3E8"), "18");
  EXPECT_EQ(powm("5", "1", "3"), "2");
  // (-2)^3 mod 7 = 7 - 1, with the modulus's sign.
  EXPECT_EQ(powm("-2", "3", "7"), "6");
  // The exponent's sign is ignored.
  EXPECT_EQ(powm("2", "-A", "3E8"), "18");
  // A base of more limbs than the modulus is reduced first.
  EXPECT_EQ(powm("123456789ABCDEF0123456789", "3", "7"), powm("5", "3", "7"));
}

// Keys from input can carry a zero modulus; the result is 0, no trap.
TEST(MpiPowm, ZeroModulusGivesZero) {
  EXPECT_EQ(powm("5", "3", "0"), "0");
  EXPECT_EQ(powm("5", "0", "0"), "0");
  mpi_ptr zero_limb(mpi_alloc(2));
  zero_limb->d[0] = 0;
  zero_limb->nlimbs = 1;
  mpi_ptr r = from_hex("77");
  mpi_powm(r.get(), from_ui(5).get(), from_ui(3).get(), zero_limb.get());
  EXPECT_EQ(to_hex(r.get()), "0");

  MPI bases[] = {from_ui(2).release(), nullptr};
  MPI exps[] = {from_ui(5).release(), nullptr};
  mpi_ptr b0(bases[0]), e0(exps[0]);
  mpi_mulpowm(r.get(), bases, exps, zero_limb.get());
  EXPECT_EQ(to_hex(r.get()), "0");
}

TEST(MpiMulpowm, AllZeroExponentsAndNineBases) {
  mpi_ptr m = from_hex("3E8"), r(mpi_alloc(0));
  std::vector<mpi_ptr> own;
  MPI bases[10] = {}, exps[10] = {};
  for (int i = 0; i < 2; i++) {
    own.push_back(from_ui(2 + i));
    bases[i] = own.back().get();
    own.push_back(from_ui(0));
    exps[i] = own.back().get();
  }
  mpi_mulpowm(r.get(), bases, exps, m.get());
  EXPECT_EQ(to_hex(r.get()), "1");

  // Nine bases 2..10 with exponents 1..9 modulo a large prime-ish number.
  own.clear();
  mpi_ptr big = from_hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61");
  mpi_ptr want = from_ui(1);
  for (int i = 0; i < 9; i++) {
    own.push_back(from_ui(2 + i));
    bases[i] = own.back().get();
    own.push_back(from_ui(1 + i));
    exps[i] = own.back().get();
    mpi_ptr p(mpi_alloc(0));
    mpi_powm(p.get(), bases[i], exps[i], big.get());
    mpi_mulm(want.get(), want.get(), p.get(), big.get());
  }
  bases[9] = exps[9] = nullptr;
  mpi_mulpowm(r.get(), bases, exps, big.get());
  EXPECT_EQ(to_hex(r.get()), to_hex(want.get()));
}

TEST(MpiMulpowm, BuildIndexTakesOneBitPerExponent) {
  mpi_ptr e0 = from_hex("5"), e1 = from_hex("4");
  MPI exps[] = {e0.get(), e1.get(), nullptr};
  // t = 3 bits; bit position t - i for i = 1, 2, 3 is 2, 1, 0.
  EXPECT_EQ(build_index(exps, 2, 1, 3), 3);
  EXPECT_EQ(build_index(exps, 2, 2, 3), 0);
  EXPECT_EQ(build_index(exps, 2, 3, 3), 1);
}


// The exponentiations on IFMA (where the processor has it) against the
// portable code, which the differential fixture checks against Python: odd
// moduli of every size the fast path takes, with and without leading zero
// bits, bases of 0, 1, m - 1, m and above, short (one limb, public) and
// long exponents, secure and ordinary operands, one at a time and in pairs
// of different sizes.
class MpiPowmPaths : public testing::Test {
 protected:
  void TearDown() override { mpi_force_portable(0); }

  static mpi_ptr random_odd(std::mt19937_64 &rng, unsigned bits, bool secure) {
    mpi_ptr a(secure ? mpi_alloc_secure(0) : mpi_alloc(0));
    std::vector<byte> b((bits + 7) / 8);
    for (byte &x : b) {
      x = static_cast<byte>(rng());
    }
    b[0] &= static_cast<byte>(0xff >> (b.size() * 8 - bits));
    b[0] |= static_cast<byte>(0x80 >> (b.size() * 8 - bits));
    b.back() |= 1;
    mpi_set_buffer(a.get(), b.data(), static_cast<unsigned>(b.size()), 0);
    return a;
  }
  static mpi_ptr random_below(std::mt19937_64 &rng, MPI m, bool secure) {
    mpi_ptr a = random_odd(rng, mpi_get_nbits(m) + 8, secure);
    mpi_fdiv_r(a.get(), a.get(), m);
    return a;
  }
  // b^e mod m on the portable code and on the fastest one.
  static void expect_same(MPI b, MPI e, MPI m, const std::string &what) {
    mpi_ptr want(mpi_alloc(0)), got(mpi_alloc(0));
    mpi_force_portable(1);
    mpi_powm(want.get(), b, e, m);
    mpi_force_portable(0);
    mpi_powm(got.get(), b, e, m);
    EXPECT_EQ(to_hex(got.get()), to_hex(want.get())) << what;
  }
};

TEST_F(MpiPowmPaths, SingleExponentiations) {
  std::mt19937_64 rng(20261227);
  for (unsigned bits : {511u, 512u, 513u, 700u, 1023u, 1024u, 1040u, 1089u, 1536u, 2047u, 2048u, 4127u}) {
    for (bool secure : {false, true}) {
      mpi_ptr m = random_odd(rng, bits, secure);
      mpi_ptr mm1(mpi_alloc(0)), big(mpi_alloc(0));
      mpi_sub_ui(mm1.get(), m.get(), 1);
      mpi_add_ui(big.get(), m.get(), 12345);
      mpi_ptr e_long = random_odd(rng, bits, secure), e_mid = random_odd(rng, 200, secure);
      mpi_ptr e_short = from_ui(65537), e_one = from_ui(1), e_three = from_ui(3), e_ones = from_ui(0xffffffff);
      mpi_ptr e_two(mpi_alloc(0));
      mpi_set_ui(e_two.get(), 0);
      mpi_set_bit(e_two.get(), 40);  // two limbs, one bit set
      const std::string tag = std::to_string(bits) + (secure ? " secure" : "");
      const mpi_ptr bases[] = {from_ui(0), from_ui(1), random_below(rng, m.get(), secure), mpi_ptr(mpi_copy(mm1.get())),
                               mpi_ptr(mpi_copy(m.get())), mpi_ptr(mpi_copy(big.get()))};
      const bool large = bits > 3000;  // slow on the portable code: fewer cases
      for (const mpi_ptr &b : bases) {
        if (large && b.get() != bases[2].get()) {
          continue;
        }
        // A one-limb exponent (RSA's e) takes the fast path's square and
        // multiply: 1 (nothing to do after the top bit), 3, 65537, and one of
        // 32 set bits.
        for (MPI e : {e_long.get(), e_mid.get(), e_short.get(), e_two.get(), e_one.get(), e_three.get(),
                      e_ones.get()}) {
          expect_same(b.get(), e, m.get(), tag + " base " + to_hex(b.get()).substr(0, 8));
        }
      }
    }
  }
}

// The bytes the secure pool has handed out, from its statistics line.
unsigned secure_bytes_in_use() {
  testing::internal::CaptureStderr();
  secmem_dump_stats();
  const std::string line = testing::internal::GetCapturedStderr();
  return static_cast<unsigned>(std::stoul(line.substr(line.find(':') + 1)));
}

// The secure working memory of a secret exponentiation on IFMA is taken
// for the time it runs: afterwards the small pool holds none of it. In a
// child, so that the first such exponentiation of the process is measured.
TEST_F(MpiPowmPaths, SecureWorkspaceIsGivenBack) {
  if (!mpihelp_ifma_usable(32, 32, 1)) {
    GTEST_SKIP() << "no AVX-512 IFMA on this processor";
  }
  const ChildResult r = run_in_child([] {
    std::mt19937_64 rng(11);
    mpi_ptr m1 = random_odd(rng, 1024, true), m2 = random_odd(rng, 1024, true);
    mpi_ptr x = random_odd(rng, 2000, true);
    mpi_ptr e1 = random_odd(rng, 1023, true), e2 = random_odd(rng, 1023, true);
    mpi_ptr r1(mpi_alloc_secure(80)), r2(mpi_alloc_secure(80));
    const unsigned before = secure_bytes_in_use();
    mpi_powm_pair(r1.get(), x.get(), e1.get(), m1.get(), r2.get(), x.get(), e2.get(), m2.get());
    std::printf("%u", secure_bytes_in_use() - before);
    std::fflush(stdout);
    ::_exit(0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0");
}

TEST_F(MpiPowmPaths, PairsGiveWhatTwoExponentiationsGive) {
  std::mt19937_64 rng(7);
  const struct {
    unsigned bits1, bits2;
  } sizes[] = {{512, 512}, {1024, 1024}, {1023, 1025}, {1024, 960}, {520, 1000}, {2048, 2048}, {1500, 2100}};
  for (const auto &sz : sizes) {
    for (bool secure : {true, false}) {
      if (secure && sz.bits1 + sz.bits2 > 2100) {
        continue;  // secure operands that large are the portable code's (and too big for this pool)
      }
      mpi_ptr m1 = random_odd(rng, sz.bits1, secure), m2 = random_odd(rng, sz.bits2, secure);
      mpi_ptr x = random_odd(rng, sz.bits1 + sz.bits2 - 3, secure);
      mpi_ptr e1 = random_odd(rng, sz.bits1 - 1, secure), e2 = random_odd(rng, sz.bits2 / 3, secure);
      mpi_ptr want1(mpi_alloc(0)), want2(mpi_alloc(0));
      mpi_force_portable(1);
      mpi_powm(want1.get(), x.get(), e1.get(), m1.get());
      mpi_powm(want2.get(), x.get(), e2.get(), m2.get());
      mpi_force_portable(0);
      mpi_ptr r1(mpi_alloc_secure(0)), r2(mpi_alloc(0));
      mpi_powm_pair(r1.get(), x.get(), e1.get(), m1.get(), r2.get(), x.get(), e2.get(), m2.get());
      const std::string tag = std::to_string(sz.bits1) + "/" + std::to_string(sz.bits2) + (secure ? " secure" : "");
      EXPECT_EQ(to_hex(r1.get()), to_hex(want1.get())) << tag;
      EXPECT_EQ(to_hex(r2.get()), to_hex(want2.get())) << tag;
      // Each result may be its own half's base.
      mpi_ptr b1(mpi_copy(x.get())), b2(mpi_copy(x.get()));
      mpi_fdiv_r(b1.get(), b1.get(), m1.get());
      mpi_fdiv_r(b2.get(), b2.get(), m2.get());
      mpi_powm_pair(b1.get(), b1.get(), e1.get(), m1.get(), b2.get(), b2.get(), e2.get(), m2.get());
      EXPECT_EQ(to_hex(b1.get()), to_hex(want1.get())) << tag << " in place";
      EXPECT_EQ(to_hex(b2.get()), to_hex(want2.get())) << tag << " in place";
    }
  }
  // A half that needs no exponentiation, an even modulus.
  mpi_ptr m = random_odd(rng, 1024, false), even = random_odd(rng, 1024, false), x = random_odd(rng, 900, false);
  mpi_sub_ui(even.get(), even.get(), 1);
  mpi_ptr e = random_odd(rng, 1000, false), zero = from_ui(0), r1(mpi_alloc(0)), r2(mpi_alloc(0)), want(mpi_alloc(0));
  mpi_powm(want.get(), x.get(), e.get(), m.get());
  mpi_powm_pair(r1.get(), x.get(), e.get(), m.get(), r2.get(), x.get(), zero.get(), m.get());
  EXPECT_EQ(to_hex(r1.get()), to_hex(want.get()));
  EXPECT_EQ(to_hex(r2.get()), "1");
  mpi_powm(want.get(), x.get(), e.get(), even.get());
  mpi_powm_pair(r1.get(), x.get(), e.get(), even.get(), r2.get(), x.get(), e.get(), m.get());
  EXPECT_EQ(to_hex(r1.get()), to_hex(want.get()));
}

}  // namespace
