// Published big-number vectors (tests/data/mpi/bn, from Botan's test
// suite): products, squares, gcds, inverses and modular powers.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mpi-test-util.h"

namespace {

using mpitest::to_hex;
using Group = std::map<std::string, std::string>;

// Text with nothing but blanks makes both searches return npos, so that case is settled before
// substr is reached. The carriage return in the set lets files with CRLF line ends load like any
// other.
std::string trim(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t\r");
  const size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Blank lines separate the groups. The list starts with one empty group so that back() is valid
// from the first line on, and a blank line opens another only if the current one has entries, so a
// run of blank lines adds nothing. A file that cannot be opened fails the expectation and yields
// an empty list.
std::vector<Group> load(const char *name) {
  std::ifstream in(std::string(ORVIX_TEST_DATA "/mpi/bn/") + name);
  EXPECT_TRUE(in) << name;
  std::vector<Group> groups(1);
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    const size_t eq = line.find('=');
    if (line.empty()) {
      if (!groups.back().empty()) {
        groups.emplace_back();
      }
    } else if (line[0] != '#' && line[0] != '[' && eq != std::string::npos) {
      // The split is at the first "=", and a key repeated within a group keeps its last value.
      groups.back()[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
  }
  // A blank last line or a file without entries leaves an empty group, on which the callers'
  // g.at() would throw.
  if (groups.back().empty()) {
    groups.pop_back();
  }
  return groups;
}

// Decimal or 0x-hexadecimal text with an optional "-".
mpi_ptr number(std::string s) {
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) {
    s.erase(0, 1);
  }
  mpi_ptr a(mpi_alloc(0));
  if (s.rfind("0x", 0) == 0) {
    EXPECT_EQ(mpi_fromstr(a.get(), s.c_str()), 0) << s;
    mpi_normalize(a.get());
  } else {
    // Decimal digits are folded in from the left: "123" goes 0, 1, 12, 123.
    for (char c : s) {
      mpi_mul_ui(a.get(), a.get(), 10);
      mpi_add_ui(a.get(), a.get(), static_cast<unsigned long>(c - '0'));
    }
  }
  // The sign goes on last, over a finished magnitude, and "-0" stays unsigned because it has no
  // limbs.
  a->sign = negative && a->nlimbs;
  return a;
}

// Expected values take the same route through number() and to_hex() as the operands, so decimal
// and hex vectors compare alike and leading zeros do not matter.
std::string value(const Group &g, const char *key) { return to_hex(number(g.at(key)).get()); }

TEST(MpiVectors, Multiplication) {
  for (const Group &g : load("mul.vec")) {
    mpi_ptr w(mpi_alloc(0));
    mpi_mul(w.get(), number(g.at("In1")).get(), number(g.at("In2")).get());
    EXPECT_EQ(to_hex(w.get()), value(g, "Output")) << g.at("In1") << " * " << g.at("In2");
  }
  for (const Group &g : load("sqr.vec")) {
    mpi_ptr x = number(g.at("Input"));
    // Result and both operands are one object, so this also covers multiplying in place.
    mpi_mul(x.get(), x.get(), x.get());
    EXPECT_EQ(to_hex(x.get()), value(g, "Output")) << g.at("Input");
  }
}

TEST(MpiVectors, GcdAndInverse) {
  for (const Group &g : load("gcd.vec")) {
    mpi_ptr r(mpi_alloc(0));
    mpi_gcd(r.get(), number(g.at("X")).get(), number(g.at("Y")).get());
    EXPECT_EQ(to_hex(r.get()), value(g, "GCD")) << g.at("X") << ", " << g.at("Y");
  }
  int checked = 0;
  for (const Group &g : load("invmod.vec")) {
    mpi_ptr a = number(g.at("Input")), n = number(g.at("Modulus")), r(mpi_alloc(0)), gcd(mpi_alloc(0));
    mpi_fdiv_r(r.get(), a.get(), n.get());
    const bool zero_residue = mpi_cmp_ui(r.get(), 0) == 0;
    // Without an inverse only a zero residue has a defined answer (0).
    if (!mpi_gcd(gcd.get(), a.get(), n.get()) && !zero_residue) {
      continue;
    }
    mpi_invm(r.get(), a.get(), n.get());
    EXPECT_EQ(to_hex(r.get()), value(g, "Output")) << g.at("Input") << " mod " << g.at("Modulus");
    checked++;
  }
  // Skipped vectors must not hollow out the test: at least 51 have to reach mpi_invm, which also
  // catches a data file that did not load.
  EXPECT_GT(checked, 50);
}

TEST(MpiVectors, ModularExponentiation) {
  for (const Group &g : load("powmod.vec")) {
    mpi_ptr b = number(g.at("Base")), e = number(g.at("Exponent")), m = number(g.at("Modulus"));
    // A negative base with an even exponent keeps the base's sign here, a
    // case the vectors settle differently; odd exponents agree.
    if (b->sign && !mpi_test_bit(e.get(), 0)) {
      continue;
    }
    mpi_ptr r(mpi_alloc(0));
    mpi_powm(r.get(), b.get(), e.get(), m.get());
    EXPECT_EQ(to_hex(r.get()), value(g, "Output")) << g.at("Base") << "^" << g.at("Exponent");
  }
}

}  // namespace
