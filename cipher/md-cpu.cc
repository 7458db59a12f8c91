// The choice between the portable digest compression functions and those
// built on processor extensions, made once per process.
#include "algorithms.h"
#include "test-hooks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

struct cpu_features {
  int sha;   // SHA extensions with the SSSE3 and SSE4.1 shuffles they need
  int avx2;  // AVX2 with its state saved by the system, and BMI and BMI2
};

#if defined(__x86_64__) || defined(__i386__)
// The system saves the SSE and AVX register state (XCR0 bits 1 and 2).
bool os_saves_avx() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) {
    return false;
  }
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 6) == 6;
}
#endif

cpu_features detect() {
  cpu_features f{};
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) {
    return f;
  }
  const bool sse = (c & bit_SSSE3) && (c & bit_SSE4_1);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    return f;
  }
  f.sha = sse && (b & bit_SHA) ? 1 : 0;
  f.avx2 = (b & bit_AVX2) && (b & bit_BMI) && (b & bit_BMI2) && os_saves_avx() ? 1 : 0;
#endif
  return f;
}

const cpu_features &features() {
  static const cpu_features f = detect();
  return f;
}

int forced_portable;

}  // namespace

int md_sha_extensions(void) { return features().sha && !forced_portable; }

int md_cpu_avx2(void) { return features().avx2 && !forced_portable; }

int md_force_portable(int on) {
  forced_portable = on ? 1 : 0;
  return md_sha_extensions();
}
