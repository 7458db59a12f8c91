// The frame shared by the block-cipher modules: the once-per-process
// known-answer self-test with its test seam.
#ifndef ORVIX_CIPHER_BLOCK_FRAME_H
#define ORVIX_CIPHER_BLOCK_FRAME_H

#include <cstdio>
#include <cstring>

#include "util.h"

namespace blockframe {

// A module's self-test state: whether the test has run, its failure text
// (never cleared once set), and the check that the test seam makes fail.
struct selftest_state {
  int initialized;
  const char *selftest_failed;
  int fault;
};

// Runs the test on the first call (marking it run first, so that the key
// setups the test makes itself pass through), prints a failure with `format`
// straight to standard error, and answers 50 from then on after a failure.
inline int selftest_gate(selftest_state &s, const char *(*test)(), const char *format) {
  if (!s.initialized) {
    s.initialized = 1;
    s.selftest_failed = test();
    if (s.selftest_failed) {
      std::fprintf(stderr, format, s.selftest_failed);
    }
  }
  return s.selftest_failed ? K27ERR_SELFTEST_FAILED : 0;
}

// Back to the untested state, with check `fault` forced to fail (0: none).
inline void selftest_reset(selftest_state &s, int fault) { s = {0, nullptr, fault}; }

// Whether self-test check number `check` fails: the n bytes differ from the
// expected ones, or the seam selects this check.
inline bool differs(const selftest_state &s, const byte *got, const byte *want, size_t n, int check) {
  return std::memcmp(got, want, n) != 0 || s.fault == check;
}

}  // namespace blockframe

#endif
