// Helpers shared by the big-integer tests: owned MPIs, signed hex in and
// out, and the secure pool every test may draw on.
#ifndef ORVIX_TESTS_MPI_TEST_UTIL_H
#define ORVIX_TESTS_MPI_TEST_UTIL_H

#include <memory>
#include <string>

#include "mpi.h"
#include "util.h"

namespace mpitest {

inline const bool secmem_ready = (secmem_init(32768), true);

// Signed hex without prefix ("-1F", "0").
inline mpi_ptr from_hex(const std::string &s, bool secure = false) {
  mpi_ptr a(secure ? mpi_alloc_secure(0) : mpi_alloc(0));
  std::string text = s[0] == '-' ? "-0x" + s.substr(1) : "0x" + s;
  if (mpi_fromstr(a.get(), text.c_str())) {
    return nullptr;
  }
  mpi_normalize(a.get());
  return a;
}

// Signed upper-case hex; zero prints "0" whatever its sign flag.
inline std::string to_hex(MPI a) {
  mpi_size_t n = a->nlimbs;
  while (n > 0 && !a->d[n - 1]) {
    n--;
  }
  if (!n) {
    return "0";
  }
  std::string out = a->sign ? "-" : "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", a->d[n - 1]);
  out += buf;
  for (mpi_size_t i = n - 2; i >= 0; i--) {
    std::snprintf(buf, sizeof buf, "%08X", a->d[i]);
    out += buf;
  }
  return out;
}

inline mpi_ptr copy(MPI a) { return mpi_ptr(mpi_copy(a)); }

inline mpi_ptr from_ui(unsigned long v) { return mpi_ptr(mpi_alloc_set_ui(v)); }

}  // namespace mpitest

#endif
