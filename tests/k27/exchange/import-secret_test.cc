// Card key stubs made for the keys a card reports, and the public and stub
// blocks derived from secret and public key blocks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/import.h"
#include "keydb-helpers.h"

namespace {

using namespace kdb_test;

std::string import_fixture(const std::string &name) {
  return read_file(std::string(ORVIX_TEST_DATA) + "/import/" + name);
}

// The 20 fingerprint bytes of an import fixture key.
std::string import_fpr(const std::string &name) {
  const std::string fpr = data_key("import", name, true);
  if (fpr.empty()) {
    return std::string(20, '\0');
  }
  std::string bytes;
  for (size_t i = 0; i < fpr.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(fpr.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

const byte *bytes(const std::string &s) { return reinterpret_cast<const byte *>(s.data()); }

constexpr char kSerial[] = "D2760001240102000005000012340000";

// The stored secret block (the first of the secret keyring), or null.
KBNODE stored_secret_block() {
  KEYDB_HANDLE hd = keydb_new(1);
  KBNODE kb = nullptr;
  if (keydb_search_first(hd) || keydb_get_keyblock(hd, &kb)) {
    kb = nullptr;
  }
  keydb_release(hd);
  return kb;
}

// (mode, serial number bytes) of each key of a secret block, in order.
std::vector<std::pair<int, std::string>> stub_modes(KBNODE kb) {
  std::vector<std::pair<int, std::string>> out;
  for (KBNODE n = kb; n; n = n->next) {
    if (n->pkt->pkttype == PKT_SECRET_KEY || n->pkt->pkttype == PKT_SECRET_SUBKEY) {
      const PKT_secret_key *sk = n->pkt->pkt.secret_key;
      out.emplace_back(sk->is_protected ? sk->protect.s2k.mode : 0,
                       std::string(reinterpret_cast<const char *>(sk->protect.iv), sk->protect.ivlen));
    }
  }
  return out;
}

std::string serial_bytes() {
  std::string s;
  for (size_t i = 0; i < 32; i += 2) {
    s += static_cast<char>(std::stoi(std::string(kSerial + i, 2), nullptr, 16));
  }
  return s;
}

}  // namespace

TEST(CardKeyStubs, MalformedSerialNumbersMakeNoStubs) {
  isolated([] {
    TrustedHome home;
    ASSERT_EQ(keydb_add_resource(home.add("pubring.ovx", import_fixture("base.pgp")).c_str(), 0, 0), 0);
    ASSERT_EQ(keydb_add_resource(home.add("secring.ovx", "").c_str(), 0, 1), 0);
    const std::string sub = import_fpr("base-sub");
    const std::string s(kSerial);
    std::string other_prefix(kSerial);
    other_prefix[11] = '2';
    for (const std::string &serial : {s.substr(0, 31), s + "0", other_prefix}) {
      EXPECT_EQ(auto_create_card_key_stub(serial.c_str(), bytes(sub), nullptr, nullptr), K27ERR_GENERAL_ERROR)
          << serial;
    }
    EXPECT_EQ(auto_create_card_key_stub(nullptr, bytes(sub), nullptr, nullptr), K27ERR_GENERAL_ERROR);
    // No stored key for any fingerprint the card reports.
    const std::string other = import_fpr("other");
    EXPECT_EQ(auto_create_card_key_stub(kSerial, bytes(other), nullptr, bytes(other)), K27ERR_GENERAL_ERROR);
    EXPECT_EQ(read_file(home.path("secring.ovx")), "");
  });
}

TEST(CardKeyStubs, StubsForTheCardKeysAndNotesForOthers) {
  const ChildResult r = run_in_child([] {
    TrustedHome home;
    ASSERT_EQ(keydb_add_resource(home.add("pubring.ovx", import_fixture("base.pgp")).c_str(), 0, 0), 0);
    ASSERT_EQ(keydb_add_resource(home.add("secring.ovx", "").c_str(), 0, 1), 0);
    const std::string sub = import_fpr("base-sub");
    // The card holds the subkey: the primary key becomes a stub without
    // secret parts, the subkey a card stub with the serial number.
    ASSERT_EQ(auto_create_card_key_stub(kSerial, nullptr, bytes(sub), nullptr), 0);
    kb_ptr kb(stored_secret_block());
    ASSERT_TRUE(kb);
    using modes = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(stub_modes(kb.get()), (modes{{1001, ""}, {1002, serial_bytes()}}));
    // Asked again, nothing changes; a card of another serial number is noted.
    const std::string before = read_file(home.path("secring.ovx"));
    EXPECT_EQ(auto_create_card_key_stub(kSerial, nullptr, bytes(sub), nullptr), 0);
    std::string other(kSerial);
    other[31] = '1';
    std::fprintf(stderr, "--other card\n");
    EXPECT_EQ(auto_create_card_key_stub(other.c_str(), nullptr, bytes(sub), nullptr), 0);
    EXPECT_EQ(read_file(home.path("secring.ovx")), before);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Only the card of the other serial number is noted.
  const std::string note = "NOTE: a key's S/N does not match the card's one\n";
  const size_t marker = r.err.find("--other card\n");
  ASSERT_NE(marker, std::string::npos) << r.err;
  ASSERT_NE(r.err.find(note), std::string::npos) << r.err;
  EXPECT_GT(r.err.find(note), marker) << r.err;
  EXPECT_EQ(r.err.find(note), r.err.rfind(note)) << r.err;
}

TEST(CardKeyStubs, KeysWithSecretPartsAreOnlyNoted) {
  const ChildResult r = run_in_child([] {
    TrustedHome home;
    ASSERT_EQ(keydb_add_resource(home.add("pubring.ovx", import_fixture("base.pgp")).c_str(), 0, 0), 0);
    ASSERT_EQ(keydb_add_resource(home.add("secring.ovx", import_fixture("base-sec.pgp")).c_str(), 0, 1), 0);
    const std::string before = read_file(home.path("secring.ovx"));
    const std::string main = import_fpr("base"), sub = import_fpr("base-sub");
    EXPECT_EQ(auto_create_card_key_stub(kSerial, bytes(main), bytes(sub), nullptr), 0);
    EXPECT_EQ(read_file(home.path("secring.ovx")), before);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("NOTE: primary key is online and stored on card\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("NOTE: secondary key is online and stored on card\n"), std::string::npos) << r.err;
}

TEST(DerivedBlocks, PublicFromSecretAndStubsFromPublic) {
  isolated([] {
    kb_ptr sec_kb = block_of(import_fixture("base-sec.pgp"));
    ASSERT_TRUE(sec_kb);

    kb_ptr pub_kb(sec_to_pub_keyblock(sec_kb.get()));
    ASSERT_TRUE(pub_kb);
    std::vector<std::string> ids;
    for (KBNODE n = pub_kb.get(); n; n = n->next) {
      if (n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
        byte fpr[20];
        size_t len = 0;
        fingerprint_from_pk(n->pkt->pkt.public_key, fpr, &len);
        ids.emplace_back(reinterpret_cast<const char *>(fpr), len);
      } else {
        // User IDs and signatures are shared with the secret block.
        EXPECT_TRUE(is_cloned_kbnode(n));
      }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{import_fpr("base"), import_fpr("base-sub")}));

    kb_ptr stubs(pub_to_sec_keyblock(pub_kb.get()));
    ASSERT_TRUE(stubs);
    using modes = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(stub_modes(stubs.get()), (modes{{1001, ""}, {1001, ""}}));
    // The stubs name the same keys.
    for (KBNODE s = stubs.get(), p = pub_kb.get(); s && p; s = s->next, p = p->next) {
      if (s->pkt->pkttype == PKT_SECRET_KEY || s->pkt->pkttype == PKT_SECRET_SUBKEY) {
        EXPECT_EQ(cmp_public_secret_key(p->pkt->pkt.public_key, s->pkt->pkt.secret_key), 0);
      }
    }
    stubs.reset();
    pub_kb.reset();
  });
}
