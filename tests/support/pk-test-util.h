// Shared pieces of the public-key tests: the process set-up (secure pool,
// pools in secure memory, quick-random mode), MPIs from hex text and owners
// for key arrays and factor lists.
#ifndef ORVIX_TEST_PK_TEST_UTIL_H
#define ORVIX_TEST_PK_TEST_UTIL_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "algorithms.h"
#include "cipher.h"

class PkEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    secmem_init(32768);
    secure_randoxmalloc();
    quick_random_gen(1);
  }
};

inline testing::Environment *const pk_environment = testing::AddGlobalTestEnvironment(new PkEnvironment);

// HEX without "0x"; an empty string is zero.
inline MPI mpi_hex(const std::string &hex) {
  MPI a = mpi_alloc(0);
  if (!hex.empty() && mpi_fromstr(a, ("0x" + hex).c_str())) {
    ADD_FAILURE() << "bad hex " << hex;
  }
  return a;
}

inline MPI mpi_ui(unsigned long v) { return mpi_alloc_set_ui(v); }

// An array of up to 6 MPIs that the test owns.
struct KeyArray {
  MPI a[6] = {};
  KeyArray() = default;
  KeyArray(const KeyArray &) = delete;
  KeyArray &operator=(const KeyArray &) = delete;
  ~KeyArray() {
    for (MPI m : a) {
      mpi_free(m);
    }
  }
  MPI &operator[](size_t i) { return a[i]; }
  operator MPI *() { return a; }
};

// A null-terminated factor list handed out by key or prime generation.
struct FactorList {
  MPI *list = nullptr;
  FactorList() = default;
  FactorList(const FactorList &) = delete;
  FactorList &operator=(const FactorList &) = delete;
  ~FactorList() {
    for (MPI *f = list; f && *f; f++) {
      mpi_free(*f);
    }
    xfree(list);
  }
  size_t size() const {
    size_t n = 0;
    while (list && list[n]) {
      n++;
    }
    return n;
  }
};

// Collects progress characters.
inline void collect_progress(void *data, int c) { static_cast<std::string *>(data)->push_back(static_cast<char>(c)); }

// a^e mod m == 1.
inline bool powm_is_one(MPI a, MPI e, MPI m) {
  mpi_ptr r(mpi_alloc(0));
  mpi_powm(r.get(), a, e, m);
  return !mpi_cmp_ui(r.get(), 1);
}

#endif
