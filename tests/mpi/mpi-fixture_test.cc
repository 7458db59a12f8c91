// Differential test: every case of tests/data/mpi/arith.txt (results from
// Python's integers) through each way the result may alias an operand, and
// with operands in secure memory.
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mpi-test-util.h"

namespace {

using mpitest::copy;
using mpitest::from_hex;
using mpitest::to_hex;

// Operands and results stay as hex text, so each check can build fresh MPIs from them and compare
// against to_hex output. The data file must therefore spell numbers just as to_hex prints them.
// The line number counts from 1 and appears in failure messages.
struct Case {
  int line;
  std::string op;
  std::vector<std::string> args;
  std::vector<std::string> results;
};

// Each line reads as operation, arguments, a colon and results, for example "add 5 -3 : 2". A file
// that cannot be opened gives an empty list here; the count in the test body then turns that into
// a failure.
std::vector<Case> load_cases() {
  std::ifstream in(ORVIX_TEST_DATA "/mpi/arith.txt");
  std::vector<Case> cases;
  std::string text;
  // The counter also advances for skipped blank and comment lines, so it matches the line in the
  // file.
  for (int line = 1; std::getline(in, text); line++) {
    if (text.empty() || text[0] == '#') {
      continue;
    }
    std::istringstream words(text);
    Case c{line, {}, {}, {}};
    words >> c.op;
    bool after_colon = false;
    for (std::string w; words >> w;) {
      if (w == ":") {
        after_colon = true;
      } else {
        (after_colon ? c.results : c.args).push_back(w);
      }
    }
    cases.push_back(c);
  }
  return cases;
}

// Read once, on first use, and then shared by the tests of all operations.
const std::vector<Case> &cases() {
  static const std::vector<Case> all = load_cases();
  return all;
}

// A line with too few arguments makes at() throw, which gtest reports as a failure of the running
// test. An operand that cannot be parsed is only recorded, and the caller carries on.
mpi_ptr arg(const Case &c, size_t i, bool secure = false) {
  mpi_ptr a = from_hex(c.args.at(i), secure);
  EXPECT_TRUE(a) << "line " << c.line;
  return a;
}

using BinaryOp = std::function<void(MPI, MPI, MPI)>;

// w = op(u, v) with w separate, w = u, w = v, u = v (when equal) and
// secure operands; operands that are not the result stay unchanged.
void check_binary(const Case &c, const BinaryOp &op, const std::string &want) {
  const std::string &a = c.args[0];
  const std::string &b = c.args[1];
  SCOPED_TRACE("line " + std::to_string(c.line) + ": " + c.op);
  for (bool secure : {false, true}) {
    // w starts with no room, so the operation has to allocate the result itself.
    mpi_ptr u = from_hex(a, secure), v = from_hex(b, secure), w(mpi_alloc(0));
    op(w.get(), u.get(), v.get());
    EXPECT_EQ(to_hex(w.get()), want) << "separate result, secure " << secure;
    EXPECT_EQ(to_hex(u.get()), a);
    EXPECT_EQ(to_hex(v.get()), b);
  }
  {
    // The operands are built anew for each layout because the call overwrites one of them.
    mpi_ptr u = from_hex(a), v = from_hex(b);
    op(u.get(), u.get(), v.get());
    EXPECT_EQ(to_hex(u.get()), want) << "result is u";
    EXPECT_EQ(to_hex(v.get()), b);
  }
  {
    mpi_ptr u = from_hex(a), v = from_hex(b);
    op(v.get(), u.get(), v.get());
    EXPECT_EQ(to_hex(v.get()), want) << "result is v";
    EXPECT_EQ(to_hex(u.get()), a);
  }
  // Equal text means equal value, so one MPI can stand for both operands, and finally for the
  // result too.
  if (a == b) {
    mpi_ptr u = from_hex(a), w(mpi_alloc(0));
    op(w.get(), u.get(), u.get());
    EXPECT_EQ(to_hex(w.get()), want) << "u is v";
    op(u.get(), u.get(), u.get());
    EXPECT_EQ(to_hex(u.get()), want) << "result, u and v one MPI";
  }
}

void check_division(const Case &c, bool floored) {
  SCOPED_TRACE("line " + std::to_string(c.line) + ": " + c.op);
  const std::string &a = c.args[0];
  const std::string &b = c.args[1];
  const std::string &wq = c.results[0];
  const std::string &wr = c.results[1];
  // The truncated and floored functions have the same signatures, so the layouts below serve both.
  auto qr = floored ? mpi_fdiv_qr : mpi_tdiv_qr;
  auto r_only = floored ? mpi_fdiv_r : mpi_tdiv_r;
  // Which MPI holds quotient and remainder: 0 = fresh, 1 = num, 2 = den.
  const int layouts[][2] = {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {0, 2}, {1, 2}, {2, 1}};
  // Quotient and remainder never share an MPI, as one would overwrite the other. In {1, 2} and {2,
  // 1} both operands are overwritten, so the division must not read either of them after it starts
  // storing results.
  for (const auto &lay : layouts) {
    mpi_ptr n = from_hex(a), d = from_hex(b);
    mpi_ptr fq(mpi_alloc(0)), fr(mpi_alloc(0));
    // Index 0 only fills the place of "fresh"; the next two lines use fq or fr instead of reading
    // it.
    MPI pick[] = {nullptr, n.get(), d.get()};
    MPI q = lay[0] ? pick[lay[0]] : fq.get();
    MPI r = lay[1] ? pick[lay[1]] : fr.get();
    qr(q, r, n.get(), d.get());
    EXPECT_EQ(to_hex(q), wq) << "quotient, layout " << lay[0] << lay[1];
    EXPECT_EQ(to_hex(r), wr) << "remainder, layout " << lay[0] << lay[1];
  }
  // 0 writes to a fresh remainder with the dividend in secure memory, 1 writes over the dividend
  // and 2 over the divisor.
  for (int alias = 0; alias < 3; alias++) {
    mpi_ptr n = from_hex(a, alias == 0), d = from_hex(b), fr(mpi_alloc(0));
    MPI r = alias == 1 ? n.get() : alias == 2 ? d.get() : fr.get();
    r_only(r, n.get(), d.get());
    EXPECT_EQ(to_hex(r), wr) << "remainder only, alias " << alias;
  }
  if (floored) {
    mpi_ptr n = from_hex(a), d = from_hex(b), q(mpi_alloc(0));
    mpi_fdiv_q(q.get(), n.get(), d.get());
    EXPECT_EQ(to_hex(q.get()), wq) << "quotient only";
  }
}

void check_powm(const Case &c) {
  SCOPED_TRACE("line " + std::to_string(c.line) + ": " + c.op);
  const std::string &want = c.results[0];
  mpi_ptr m = arg(c, 2);
  // Twice the modulus size plus two limbs, so that a full product of two reduced values fits and
  // the result's array need not be replaced during the call.
  const unsigned roomy = static_cast<unsigned>(2 * m->nlimbs + 2);
  // Which operand the result is: 0 none, 1 base, 2 exponent, 3 modulus;
  // each with the result's array too small and big enough.
  for (int alias = 0; alias < 4; alias++) {
    for (bool grow : {false, true}) {
      // The slots match the alias numbers: slot 0 is a separate result and slots 1 to 3 are base,
      // exponent and modulus. ops[alias] is thus the result in every round, and all four are
      // rebuilt because the call changes one.
      mpi_ptr ops[] = {mpi_ptr(mpi_alloc(0)), arg(c, 0), arg(c, 1), arg(c, 2)};
      if (grow) {
        mpi_resize(ops[alias].get(), roomy);
      }
      mpi_powm(ops[alias].get(), ops[1].get(), ops[2].get(), ops[3].get());
      EXPECT_EQ(to_hex(ops[alias].get()), want) << "alias " << alias << " grown " << grow;
    }
  }
  // The mask takes the values 1, 2 and 4, so exactly one of base, exponent and modulus is secure
  // in each round.
  for (int secure_mask = 1; secure_mask < 8; secure_mask <<= 1) {
    mpi_ptr b = arg(c, 0, secure_mask & 1), e = arg(c, 1, secure_mask & 2), mm = arg(c, 2, secure_mask & 4);
    mpi_ptr r(mpi_alloc(0));
    mpi_powm(r.get(), b.get(), e.get(), mm.get());
    EXPECT_EQ(to_hex(r.get()), want) << "secure operands " << secure_mask;
  }
}

// The arguments are base, exponent, base, exponent, ..., modulus.  Each
// case runs with separate MPIs, with one MPI for all operands of equal
// value, with each kind of operand secure, and into a result that already
// has room and a value; the operands stay unchanged and a zero result
// carries no sign.
void check_mulpowm(const Case &c) {
  SCOPED_TRACE("line " + std::to_string(c.line));
  const size_t n = c.args.size();
  struct Variant {
    const char *name;
    bool share;
    int secure;  // bit 0 bases, bit 1 exponents, bit 2 modulus
    bool roomy;
  };
  const Variant variants[] = {{"separate", false, 0, false},       {"equal operands shared", true, 0, false},
                              {"secure bases", false, 1, false},   {"secure exponents", false, 2, false},
                              {"secure modulus", false, 4, false}, {"all secure, shared, roomy", true, 7, true}};
  for (const Variant &v : variants) {
    // owned frees each MPI once, while ops may list the same pointer several times when operands
    // are shared.
    std::vector<mpi_ptr> owned;
    std::vector<MPI> ops(n);
    for (size_t i = 0; i < n; i++) {
      size_t same = 0;
      // Looks for the first earlier argument with the same text. With arguments 3 5 3 7 B, index 2
      // stops at 0 and reuses that MPI. Without sharing the search always runs up to i, so a new
      // one is made.
      while (same < i && !(v.share && c.args[same] == c.args[i])) {
        same++;
      }
      if (same < i) {
        ops[i] = ops[same];
        continue;
      }
      // The last argument is the modulus; before it, even positions are bases and odd ones
      // exponents. The values match the bits of Variant::secure.
      const int kind = i + 1 == n ? 4 : i % 2 ? 2 : 1;
      owned.push_back(arg(c, i, v.secure & kind));
      ops[i] = owned.back().get();
    }
    std::vector<MPI> bases, exps;
    // Stops before the modulus, which has no partner.
    for (size_t i = 0; i + 1 < n; i += 2) {
      bases.push_back(ops[i]);
      exps.push_back(ops[i + 1]);
    }
    // No count is passed to mpi_mulpowm, so a null pointer marks the end of each list.
    bases.push_back(nullptr);
    exps.push_back(nullptr);
    mpi_ptr r(mpi_alloc(0));
    if (v.roomy) {
      // The old negative value is there to show up if its sign or high limbs leak into the result.
      r = from_hex("-123456789ABCDEF");
      mpi_resize(r.get(), static_cast<unsigned>(2 * ops[n - 1]->nlimbs + 2));
    }
    mpi_mulpowm(r.get(), bases.data(), exps.data(), ops[n - 1]);
    EXPECT_EQ(to_hex(r.get()), c.results[0]) << v.name;
    // Checked on the raw fields: a nonzero result needs a nonzero top limb, and a zero result
    // needs a clear sign flag.
    EXPECT_TRUE(r->nlimbs ? r->d[r->nlimbs - 1] != 0 : !r->sign) << "normalised, " << v.name;
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(to_hex(ops[i]), c.args[i]) << "operand " << i << ", " << v.name;
    }
  }
}

// The second argument is hex even where it is a shift count, so "20" means 32 bits.
unsigned long small(const Case &c, size_t i) { return std::stoul(c.args.at(i), nullptr, 16); }

// Operations with an unsigned second argument: w separate and w = u.
void check_with_ui(const Case &c, void (*op)(MPI, MPI, unsigned long)) {
  SCOPED_TRACE("line " + std::to_string(c.line) + ": " + c.op);
  mpi_ptr u = arg(c, 0), w(mpi_alloc(0));
  op(w.get(), u.get(), small(c, 1));
  EXPECT_EQ(to_hex(w.get()), c.results[0]);
  op(u.get(), u.get(), small(c, 1));
  EXPECT_EQ(to_hex(u.get()), c.results[0]) << "result is u";
}

// Picks the check by the operation's name. A new operation needs a branch here and also its name
// in the list at the end, since only cases of listed names are run.
void run(const Case &c) {
  const std::string &op = c.op;
  if (op == "add") {
    check_binary(c, mpi_add, c.results[0]);
  } else if (op == "sub") {
    check_binary(c, mpi_sub, c.results[0]);
  } else if (op == "mul") {
    check_binary(c, mpi_mul, c.results[0]);
  } else if (op == "tdiv" || op == "fdiv") {
    check_division(c, op == "fdiv");
  } else if (op == "gcd") {
    check_binary(c, [](MPI g, MPI a, MPI b) { mpi_gcd(g, a, b); }, c.results[0]);
    // check_binary looks only at the gcd itself, so the return value, the second result in the
    // file, gets a call of its own.
    mpi_ptr a = arg(c, 0), b = arg(c, 1), g(mpi_alloc(0));
    EXPECT_EQ(mpi_gcd(g.get(), a.get(), b.get()), std::stoi(c.results[1])) << "line " << c.line;
  } else if (op == "invm") {
    check_binary(c, mpi_invm, c.results[0]);
  } else if (op == "powm") {
    check_powm(c);
  } else if (op == "mulpowm") {
    check_mulpowm(c);
  } else if (op == "add_ui") {
    check_with_ui(c, mpi_add_ui);
  } else if (op == "sub_ui") {
    check_with_ui(c, mpi_sub_ui);
  } else if (op == "mul_ui") {
    check_with_ui(c, mpi_mul_ui);
  } else if (op == "mul_2exp") {
    check_with_ui(c, [](MPI w, MPI u, unsigned long n) { mpi_mul_2exp(w, u, static_cast<unsigned>(n)); });
  } else if (op == "rshift") {
    check_with_ui(c, [](MPI w, MPI u, unsigned long n) { mpi_rshift(w, u, static_cast<unsigned>(n)); });
  } else if (op == "tdiv_q_2exp") {
    // The magnitude moves; w keeps its own sign.
    check_with_ui(c, [](MPI w, MPI u, unsigned long n) {
      mpi_tdiv_q_2exp(w, u, static_cast<unsigned>(n));
      // The sign is cleared so that only the magnitude is compared; in the second call w is u and
      // may be negative.
      w->sign = 0;
    });
  } else if (op == "fdiv_r_ui") {
    mpi_ptr u = arg(c, 0), r(mpi_alloc(0));
    const unsigned long got = mpi_fdiv_r_ui(r.get(), u.get(), small(c, 1));
    // The remainder comes back twice, as the return value and in r, and both must match. It must
    // be zero exactly when mpi_divisible_ui says yes.
    EXPECT_EQ(got, std::stoul(c.results[0], nullptr, 16)) << "line " << c.line;
    EXPECT_EQ(to_hex(r.get()), c.results[0]) << "line " << c.line;
    EXPECT_EQ(mpi_divisible_ui(u.get(), small(c, 1)), c.results[0] == "0") << "line " << c.line;
  } else if (op == "cmp") {
    mpi_ptr u = arg(c, 0), v = arg(c, 1);
    const int got = mpi_cmp(u.get(), v.get());
    // mpi_cmp promises only a sign, so the answer is reduced to -1, 0 or 1 before the comparison.
    EXPECT_EQ((got > 0) - (got < 0), std::stoi(c.results[0])) << "line " << c.line;
  } else {
    ADD_FAILURE() << "unknown operation " << op << " on line " << c.line;
  }
}

// The parameter is an operation name, so each operation is a test of its own and a failure shows
// which one broke.
class MpiFixtureOp : public ::testing::TestWithParam<const char *> {};

TEST_P(MpiFixtureOp, MatchesPythonIntegers) {
  // Without this count an operation that has no cases, or a data file that was not found, would
  // pass unnoticed.
  int seen = 0;
  for (const Case &c : cases()) {
    if (c.op == GetParam()) {
      run(c);
      seen++;
    }
  }
  EXPECT_GT(seen, 0);
}

// The names also become the test names, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(MpiFixture, MpiFixtureOp,
                         ::testing::Values("add", "sub", "mul", "tdiv", "fdiv", "gcd", "invm", "powm", "mulpowm",
                                           "add_ui", "sub_ui", "mul_ui", "mul_2exp", "rshift", "tdiv_q_2exp",
                                           "fdiv_r_ui", "cmp"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

}  // namespace
