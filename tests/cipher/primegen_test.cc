// Prime generation: random primes, the Lim-Lee split and its subset walker,
// Lim-Lee primes with their factor lists and generator, and the fatal paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "child-run.h"
#include "pk-test-util.h"
#include "test-hooks.h"

namespace {

// Fermat tests to bases other than the generator's own base 2.
bool probably_prime(MPI n) {
  mpi_ptr e(mpi_alloc(0));
  mpi_sub_ui(e.get(), n, 1);
  for (unsigned long b : {3ul, 5ul, 7ul, 11ul}) {
    mpi_ptr base(mpi_ui(b));
    if (!powm_is_one(base.get(), e.get(), n)) {
      return false;
    }
  }
  return true;
}

TEST(PrimegenTest, RandomPrimesHaveTheirSizeAndTopBits) {
  for (unsigned nbits : {16u, 17u, 100u, 512u}) {
    mpi_ptr p(generate_public_prime(nbits));
    EXPECT_EQ(mpi_get_nbits(p.get()), nbits);
    EXPECT_FALSE(mpi_is_secure(p.get()));
    EXPECT_TRUE(probably_prime(p.get())) << nbits;
  }
  mpi_ptr p16(generate_public_prime(16));
  for (unsigned long d = 3; d * d < 65536; d += 2) {
    EXPECT_FALSE(mpi_divisible_ui(p16.get(), d)) << d;
  }
  for (unsigned nbits : {16u, 512u}) {
    mpi_ptr s(generate_secret_prime(nbits));
    EXPECT_EQ(mpi_get_nbits(s.get()), nbits);
    EXPECT_TRUE(mpi_test_bit(s.get(), nbits - 2));
    EXPECT_TRUE(mpi_is_secure(s.get()));
    EXPECT_TRUE(probably_prime(s.get()));
  }
}

TEST(PrimegenTest, ProgressGoesToTheCallbackAndEndsWithLineFeed) {
  std::string seen;
  register_primegen_progress(collect_progress, &seen);
  mpi_ptr p(generate_public_prime(256));
  register_primegen_progress(nullptr, nullptr);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), '\n');
  EXPECT_EQ(seen.find_first_not_of(".:+\n"), std::string::npos) << seen;
  // The five Miller-Rabin rounds of the prime found.
  EXPECT_EQ(seen.substr(seen.size() - 6), "+++++\n");
}

TEST(PrimegenTest, LimLeeSizes) {
  struct {
    int mode;
    unsigned pbits, qbits;
    int rc;
    unsigned n, fbits, first_qbits;
  } cases[] = {
      {0, 1024, 160, 0, 5, 172, 164},
      {1, 1024, 160, 0, 4, 175, 164},
      {1, 512, 160, 0, 1, 191, 161},
      {0, 480, 160, 0, 1, 319, 161},
      {1, 480, 160, -1, 0, 0, 0},  // one factor only: no room for q0
      {0, 512, 300, -1, 0, 0, 0},  // 211 < 300
      {0, 300, 300, -1, 0, 0, 0},
      {0, 1024, 0, -1, 0, 0, 0},
  };
  for (const auto &c : cases) {
    unsigned n = 0, fbits = 0, qbits = 0;
    const int rc = primegen_limlee_sizes(c.mode, c.pbits, c.qbits, &n, &fbits, &qbits);
    EXPECT_EQ(rc, c.rc) << c.mode << " " << c.pbits << " " << c.qbits;
    if (!rc) {
      EXPECT_EQ(n, c.n);
      EXPECT_EQ(fbits, c.fbits);
      EXPECT_EQ(qbits, c.first_qbits);
    }
  }
}

std::string places(const char *a, int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    s += a[i] ? '1' : '0';
  }
  return s;
}

TEST(PrimegenTest, SubsetWalkerFiveTakeTwo) {
  char a[5] = {1, 1, 0, 0, 0};
  const char *expected[] = {"10100", "10010", "10001", "00011", "00110",
                            "00101", "01100", "01010", "01001", "11000"};
  for (const char *e : expected) {
    primegen_m_out_of_n(a, 2, 5);
    EXPECT_EQ(places(a, 5), e);
  }
}

TEST(PrimegenTest, SubsetWalkerVisitsEverySubsetOnce) {
  const struct {
    int m, n;
    size_t count;  // C(n, m)
  } cases[] = {{1, 5, 5},   {2, 3, 3},     {2, 6, 15},   {3, 6, 20},  {3, 7, 35},
               {4, 9, 126}, {5, 11, 462}, {4, 25, 12650}, {5, 25, 53130}};
  for (const auto &c : cases) {
    std::string a(static_cast<size_t>(c.n), '\0');
    for (int i = 0; i < c.m; i++) {
      a[static_cast<size_t>(i)] = 1;
    }
    const std::string first = a;
    std::set<std::string> seen;
    size_t steps = 0;
    do {
      const std::string before = a;
      primegen_m_out_of_n(a.data(), c.m, c.n);
      steps++;
      int changed = 0, ones = 0;
      for (size_t i = 0; i < a.size(); i++) {
        changed += a[i] != before[i];
        ones += a[i];
      }
      ASSERT_EQ(changed, c.m == c.n ? 0 : 2) << c.m << " of " << c.n;
      ASSERT_EQ(ones, c.m) << c.m << " of " << c.n;
      seen.insert(a);
    } while (a != first && steps <= c.count);
    EXPECT_EQ(steps, c.count) << c.m << " of " << c.n;
    EXPECT_EQ(seen.size(), c.count) << c.m << " of " << c.n;
  }
  // No choice to make: nothing changes.
  char all[3] = {1, 1, 1};
  primegen_m_out_of_n(all, 3, 3);
  primegen_m_out_of_n(all, 0, 3);
  EXPECT_EQ(places(all, 3), "111");
}

// p - 1 divided by 2, q0 (when given) and every listed factor.
MPI cofactor(MPI p, MPI *factors, size_t nf) {
  MPI q = mpi_alloc(0);
  mpi_sub_ui(q, p, 1);
  mpi_ptr r(mpi_alloc(0));
  mpi_ptr two(mpi_ui(2));
  mpi_fdiv_qr(q, r.get(), q, two.get());
  EXPECT_EQ(mpi_cmp_ui(r.get(), 0), 0);
  for (size_t i = 0; i < nf; i++) {
    mpi_fdiv_qr(q, r.get(), q, factors[i]);
    EXPECT_EQ(mpi_cmp_ui(r.get(), 0), 0) << "factor " << i << " does not divide p - 1";
  }
  return q;
}

bool is_generator(MPI g, MPI p, MPI *factors, size_t nf, MPI q) {
  mpi_ptr pm1(mpi_alloc(0)), e(mpi_alloc(0)), two(mpi_ui(2));
  mpi_sub_ui(pm1.get(), p, 1);
  for (size_t i = 0; i < nf + 2; i++) {
    mpi_fdiv_q(e.get(), pm1.get(), i < nf ? factors[i] : i == nf ? q : two.get());
    if (powm_is_one(g, e.get(), p)) {
      return false;
    }
  }
  return true;
}

TEST(PrimegenTest, ElgamalModePrimeFactorsAndGenerator) {
  mpi_ptr g(mpi_alloc(1));
  FactorList f;
  std::string seen;
  register_primegen_progress(collect_progress, &seen);
  mpi_ptr p(generate_elg_prime(0, 1024, 160, g.get(), &f.list));
  register_primegen_progress(nullptr, nullptr);

  EXPECT_EQ(mpi_get_nbits(p.get()), 1024u);
  EXPECT_TRUE(probably_prime(p.get()));
  ASSERT_EQ(f.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(mpi_get_nbits(f.list[i]), 172u);
    EXPECT_TRUE(probably_prime(f.list[i]));
  }
  mpi_ptr q(cofactor(p.get(), f.list, 5));
  EXPECT_TRUE(probably_prime(q.get()));
  EXPECT_GE(mpi_get_nbits(q.get()), 160u);

  EXPECT_TRUE(is_generator(g.get(), p.get(), f.list, 5, q.get()));
  // The smallest one from 3 upwards: one '^' per candidate tried.
  const size_t tried = static_cast<size_t>(std::count(seen.begin(), seen.end(), '^'));
  EXPECT_EQ(mpi_cmp_ui(g.get(), 2 + tried), 0);
  for (unsigned long c = 3; mpi_cmp_ui(g.get(), c) > 0; c++) {
    mpi_ptr cand(mpi_ui(c));
    EXPECT_FALSE(is_generator(cand.get(), p.get(), f.list, 5, q.get())) << c;
  }
  EXPECT_EQ(seen.back(), '\n');
}

TEST(PrimegenTest, DsaModePrimeListsQ0First) {
  FactorList f;
  mpi_ptr p(generate_elg_prime(1, 1024, 160, nullptr, &f.list));
  EXPECT_EQ(mpi_get_nbits(p.get()), 1024u);
  EXPECT_TRUE(probably_prime(p.get()));
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(mpi_get_nbits(f.list[0]), 160u);
  for (size_t i = 1; i < 5; i++) {
    EXPECT_EQ(mpi_get_nbits(f.list[i]), 175u);
  }
  mpi_ptr q(cofactor(p.get(), f.list, 5));
  EXPECT_TRUE(probably_prime(q.get()));
}

TEST(PrimegenTest, ImpossibleRequestsEndTheProgram) {
  ChildResult small = run_in_child([] { generate_public_prime(15); });
  EXPECT_EQ(small.status, 2);
  EXPECT_NE(small.err.find("can't generate a prime with less than 16 bits"), std::string::npos) << small.err;

  ChildResult nosplit = run_in_child([] { generate_elg_prime(0, 512, 300, nullptr, nullptr); });
  EXPECT_EQ(nosplit.status, 2);
  EXPECT_NE(nosplit.err.find("can't gen prime with pbits=512 qbits=300"), std::string::npos) << nosplit.err;

  ChildResult gen_in_dsa_mode = run_in_child([] {
    MPI g = mpi_alloc(1);
    generate_elg_prime(1, 512, 160, g, nullptr);
  });
  EXPECT_NE(gen_in_dsa_mode.status, 0);
  EXPECT_NE(gen_in_dsa_mode.status, 99);
}

}  // namespace
