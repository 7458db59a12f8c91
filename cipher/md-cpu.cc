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
  int bmi2;  // three-operand rotates and shifts
};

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
  f.bmi2 = (b & bit_BMI2) ? 1 : 0;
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

int md_cpu_bmi2(void) { return features().bmi2 && !forced_portable; }

int md_force_portable(int on) {
  forced_portable = on ? 1 : 0;
  return md_sha_extensions();
}
