// Helpers for the trust database tests. The trust layer keeps process-wide
// state, so every test runs its body in a child process (run_in_child)
// over a fresh database file; a body reports a failed check on standard
// output and ends with status 1.
#ifndef ORVIX_TESTS_K27_TRUST_HELPERS_H
#define ORVIX_TESTS_K27_TRUST_HELPERS_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "child-run.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "tempdir.h"
#include "trust/trustdb.h"
#include "util.h"

// Inside a child: print what failed and end with status 1.
#define CHILD_CHECK(cond)                                                       \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);      \
      std::fflush(stdout);                                                      \
      ::_exit(1);                                                               \
    }                                                                           \
  } while (0)

namespace trust_test {

// A temporary directory holding the database file "trustdb.ovx".
struct TdbDir {
  std::string dir = make_temp_dir("ovx-tdb");
  std::string db = dir + "/trustdb.ovx";
  ~TdbDir() { remove_temp_dir(dir); }
};

// Runs body in a child that must end with status 0; returns what it wrote.
template <typename F>
ChildResult run_ok(F body) {
  ChildResult r = run_in_child([&] {
    ::alarm(20);  // a walk that never ends fails the test instead of hanging it
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r;
}

inline void spit(const std::string &path, const std::string &data) {
  FILE *fp = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), fp);
  std::fclose(fp);
}

// Record n of a database image.
inline std::string record(const std::string &file, unsigned long n) {
  return file.substr(n * TRUST_RECORD_LEN, TRUST_RECORD_LEN);
}

inline std::string be32(unsigned long v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) {
    s[i] = static_cast<char>(v >> (24 - 8 * i));
  }
  return s;
}

// A 40-byte record: the type, then the given bytes from offset 2, zeros to
// the end.
inline std::string rec_bytes(int type, const std::string &from2 = "") {
  std::string r(TRUST_RECORD_LEN, '\0');
  r[0] = static_cast<char>(type);
  r.replace(2, from2.size(), from2);
  return r.substr(0, TRUST_RECORD_LEN);
}

// A version record: default settings, the given table and free list heads.
inline std::string version_bytes(unsigned long htbl, unsigned long firstfree = 0, int version = 3) {
  std::string r(TRUST_RECORD_LEN, '\0');
  r.replace(0, 9, std::string("\x01ovx\x03\x03\x01\x05\x01", 9));
  r[4] = static_cast<char>(version);
  r.replace(28, 4, be32(firstfree));
  r.replace(36, 4, be32(htbl));
  return r;
}

// The 29 records of an empty hash table.
inline std::string empty_table() {
  std::string t;
  for (int i = 0; i < HTBL_RECORDS; i++) {
    t += rec_bytes(TDBREC_HTBL);
  }
  return t;
}

// A version 4 RSA key whose modulus is n: distinct n, distinct fingerprints.
inline PKT_public_key *make_pk(unsigned long n) {
  auto *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
  pk->version = 4;
  pk->pubkey_algo = PUBKEY_ALGO_RSA;
  pk->timestamp = 0x5F000000;
  pk->pkey[0] = mpi_alloc_set_ui(n);
  pk->pkey[1] = mpi_alloc_set_ui(65537);
  return pk;
}

inline std::string fpr_of(PKT_public_key *pk) {
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t n;
  fingerprint_from_pk(pk, fpr, &n);
  return std::string(reinterpret_cast<char *>(fpr), n);
}

// Points the trust layer at the database file (creating it when missing).
inline void open_trustdb(const std::string &db) {
  setup_trustdb(1, db.c_str());
  init_trustdb();
}

// A database at path whose version record stores the given model and
// settings, with its hash table made.
inline std::string db_with(int model, int marginals = 3) {
  std::string v = version_bytes(1);
  v[8] = static_cast<char>(model);
  v[5] = static_cast<char>(marginals);
  return v + empty_table();
}

inline PKT_public_key *primary(unsigned long n) {
  PKT_public_key *pk = make_pk(n);
  keyid_from_pk(pk, pk->main_keyid);
  return pk;
}

// Writes the ownertrust and min_ownertrust bytes straight into the key's
// trust record (made when missing).
inline void set_trust_bytes(PKT_public_key *pk, byte ownertrust, byte min_ownertrust) {
  update_ownertrust(pk, ownertrust);
  TRUSTREC rec;
  CHILD_CHECK(read_trust_record(pk, &rec) == 0);
  rec.r.trust.min_ownertrust = min_ownertrust;
  write_record(&rec);
  tdbio_write_nextcheck(0);
  do_sync();
}

}  // namespace trust_test

#endif
