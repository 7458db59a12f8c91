// Modular exponentiation beyond the differential fixture: the zero
// modulus, signs, and the product of powers at its limits.
#include <vector>

#include <gtest/gtest.h>

#include "mpi-internal.h"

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

}  // namespace
