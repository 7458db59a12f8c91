// Shared pieces of the key-database tests: a temporary home with keyring
// files, the fixtures of tests/data/keydb and their key IDs, small crafted
// packets, and tests run in a child process (the resource registry is
// process-wide and only grows).
#ifndef ORVIX_TESTS_K27_KEYDB_HELPERS_H
#define ORVIX_TESTS_K27_KEYDB_HELPERS_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-run.h"
#include "keydb/keydb.h"
#include "trust/trustdb.h"
#include "packet-helpers.h"
#include "tempdir.h"

namespace kdb_test {

using pkt_test::be;
using pkt_test::new_pkt;
using pkt_test::old_pkt;
using pkt_test::sub;

inline void write_file(const std::string &path, const std::string &bytes, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

inline bool exists(const std::string &path) { return !::access(path.c_str(), F_OK); }

inline std::string fixture(const std::string &name) {
  return read_file(std::string(ORVIX_TEST_DATA) + "/keydb/" + name);
}

// The long key ID (16 hex digits) or the fingerprint of a key by name, as
// the lines "NAME KEYID FINGERPRINT" of tests/data/<folder>/keys.txt give
// them; "" (and a failure) when it has none of that name.
inline std::string data_key(const std::string &folder, const std::string &name, bool fingerprint = false) {
  std::istringstream in(read_file(std::string(ORVIX_TEST_DATA) + "/" + folder + "/keys.txt"));
  std::string n, kid, fpr;
  while (in >> n >> kid >> fpr) {
    if (n == name) {
      return fingerprint ? fpr : kid;
    }
  }
  ADD_FAILURE() << "no fixture key " << name;
  return "";
}

// The long key ID and fingerprint of a fixture key of tests/data/keydb.
inline std::string fixture_key(const std::string &name, bool fingerprint = false) {
  return data_key("keydb", name, fingerprint);
}

inline void keyid_of(const std::string &hex, u32 *kid) {
  kid[0] = static_cast<u32>(std::stoul(hex.substr(0, 8), nullptr, 16));
  kid[1] = static_cast<u32>(std::stoul(hex.substr(8, 8), nullptr, 16));
}

inline std::string hex_keyid(const u32 *kid) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08X%08X", kid[0], kid[1]);
  return buf;
}

// A fresh home directory, made the ovx home for the key database. The key
// database alone takes every key as not disabled and of unknown ownertrust;
// TrustedHome adds the trust database.
struct TempHome {
  std::string dir = make_temp_dir("keydb");
  TempHome() { opt.homedir = dir.c_str(); }
  ~TempHome() { remove_temp_dir(dir); }
  std::string path(const std::string &name) const { return dir + "/" + name; }
  std::string add(const std::string &name, const std::string &bytes, mode_t mode = 0600) const {
    write_file(path(name), bytes, mode);
    return path(name);
  }
};

// A home whose trust database (which the lookup asks about ownertrust and
// disabled keys) is made there on first use, as ovx's start-up arranges;
// for the tests of the layers above the trust database.
struct TrustedHome : TempHome {
  TrustedHome() { setup_trustdb(1, nullptr); }
};

// Runs a test body in a child process, whose failures fail the test.
template <typename F>
void isolated(F f) {
  const ChildResult r = run_in_child([&] {
    f();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// ---- Crafted packets (not signed: for searching and reading) ------------------

// A version-4 RSA key body whose modulus is built from seed.
inline std::string key_body(u32 created, unsigned seed) {
  return std::string("\x04", 1) + be(created, 4) + "\x01" + std::string("\x00\x40", 2) + be(0x80000000u | seed, 4) +
         be(0x12345601u + seed, 4) + std::string("\x00\x02\x03", 3);
}

// Old-format headers, as our writer makes them: a block read and written
// back keeps its bytes.
inline std::string key_pkt(int tag, unsigned seed) { return old_pkt(tag, key_body(0x60000000u, seed)); }

inline std::string uid_pkt(const std::string &name) { return old_pkt(PKT_USER_ID, name); }

// A version-4 signature of class cls by the key ID issuer (unverifiable).
inline std::string sig_pkt(int cls, u32 issuer_lo) {
  const std::string hashed = sub(SIGSUBPKT_SIG_CREATED, be(0x66000000u, 4));
  const std::string unhashed = sub(SIGSUBPKT_ISSUER, be(0x11111111u, 4) + be(issuer_lo, 4));
  return old_pkt(PKT_SIGNATURE, std::string("\x04", 1) + static_cast<char>(cls) + "\x01\x08" +
                                    be(hashed.size(), 2) + hashed + be(unhashed.size(), 2) + unhashed + "\xab\xcd" +
                                    std::string("\x00\x08\xff", 3));
}

// A ring-trust packet with the given body.
inline std::string trust_pkt(const std::string &body) { return old_pkt(PKT_RING_TRUST, body); }

// The long key IDs of the key packets of a packet stream, in order.
inline std::vector<std::string> keyids_in(const std::string &bytes) {
  std::vector<std::string> ids;
  IOBUF a = pkt_test::mem_input(bytes);
  PACKET pkt;
  init_packet(&pkt);
  while (parse_packet(a, &pkt) != -1) {
    if (pkt.pkttype == PKT_PUBLIC_KEY || pkt.pkttype == PKT_PUBLIC_SUBKEY) {
      u32 kid[2];
      keyid_from_pk(pkt.pkt.public_key, kid);
      ids.push_back(hex_keyid(kid));
    }
    free_packet(&pkt);
    init_packet(&pkt);
  }
  (void)iobuf_close(a);
  return ids;
}

// The key ID of the first key packet of a block.
inline std::string block_keyid(KBNODE kb) {
  u32 kid[2];
  if (kb->pkt->pkttype == PKT_SECRET_KEY || kb->pkt->pkttype == PKT_SECRET_SUBKEY) {
    keyid_from_sk(kb->pkt->pkt.secret_key, kid);
  } else {
    keyid_from_pk(kb->pkt->pkt.public_key, kid);
  }
  return hex_keyid(kid);
}

struct kb_free {
  void operator()(KBNODE kb) const noexcept { release_kbnode(kb); }
};
using kb_ptr = std::unique_ptr<kbnode_struct, kb_free>;

// A key block read from packets, up to the first that does not parse,
// without any merging.
inline kb_ptr block_of(const std::string &bytes) {
  IOBUF a = pkt_test::mem_input(bytes);
  KBNODE root = nullptr;
  for (;;) {
    auto *pkt = static_cast<PACKET *>(xmalloc(sizeof(PACKET)));
    init_packet(pkt);
    if (parse_packet(a, pkt)) {
      xfree(pkt);
      break;
    }
    if (!root) {
      root = new_kbnode(pkt);
    } else {
      add_kbnode(root, new_kbnode(pkt));
    }
  }
  (void)iobuf_close(a);
  return kb_ptr(root);
}

}  // namespace kdb_test

#endif
