// Key location through DNS and keyservers: CERT records holding a key or
// naming a fingerprint and a keyserver, PKA records, the LDAP servers of a
// domain from its SRV records, fetches by fingerprint, and the lookup by
// name that tries the mechanisms of --auto-key-locate. The DNS answers
// are crafted; the keyserver is a recording helper on the exec path that
// keeps the request and answers with an empty reply.
#include <arpa/nameser.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns-wire.h"
#include "exchange/import.h"
#include "keydb-helpers.h"
#include "exchange/keyserver.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "srv.h"

namespace {

using kdb_test::isolated;
using kdb_test::TrustedHome;
using kdb_test::write_file;
using Bytes = std::string;

// The wire pieces as text, to be joined with the text of record data.
void put16(Bytes &b, unsigned v) {
  dns_wire::Bytes w;
  dns_wire::put16(w, v);
  b.append(w.begin(), w.end());
}

Bytes name_bytes(const std::string &name) {
  const dns_wire::Bytes w = dns_wire::name_bytes(name);
  return Bytes(w.begin(), w.end());
}

// One answer message (RFC 1035, 4.1) with records of one type, each owned
// by the question's name.
Bytes answer(unsigned type, const std::vector<Bytes> &rdata) {
  Bytes b;
  put16(b, 0x1234);
  put16(b, 0x8180);
  put16(b, 1);
  put16(b, static_cast<unsigned>(rdata.size()));
  put16(b, 0);
  put16(b, 0);
  b += name_bytes("q.example.org");
  put16(b, type);
  put16(b, C_IN);
  for (const Bytes &d : rdata) {
    put16(b, 0xc00c);
    put16(b, type);
    put16(b, C_IN);
    put16(b, 0);
    put16(b, 300);
    put16(b, static_cast<unsigned>(d.size()));
    b += d;
  }
  return b;
}

Bytes cert(unsigned ctype, const Bytes &payload) {
  Bytes d;
  put16(d, ctype);
  put16(d, 0);
  d += '\0';
  return d + payload;
}

Bytes srv(unsigned port, const std::string &target) {
  Bytes d;
  put16(d, 0);
  put16(d, 0);
  put16(d, port);
  return d + name_bytes(target);
}

Bytes txt(const std::string &s) { return static_cast<char>(s.size()) + s; }

// What the fake DNS serves, and the names it was asked for.
Bytes served;
std::vector<std::string> asked;

int fake_query(const char *dname, int, int, unsigned char *buf, int anslen) {
  asked.emplace_back(dname);
  if (served.empty()) {
    return -1;
  }
  const size_t n = std::min(served.size(), static_cast<size_t>(anslen));
  std::memcpy(buf, served.data(), n);
  return static_cast<int>(served.size());
}

const std::string kFpr(20, '\xa5');
const char kFprHex[] = "A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5";

// A home with an empty keyring, the fake DNS and a recording helper for
// hkp and ldap on the exec path.
struct Locate {
  TrustedHome home;
  std::string requests = home.path("requests");
  Locate() {
    const std::string bin = home.path("bin");
    ::mkdir(bin.c_str(), 0700);
    const std::string script = "#!/bin/sh\n/bin/cat >> '" + requests +
                               "'\necho ==== >> '" + requests + "'\nprintf 'VERSION 1\\nPROGRAM 1.4.10\\n\\n'\n";
    for (const char *name : {"ovxkeys_hkp", "ovxkeys_ldap"}) {
      write_file(bin + "/" + name, script, 0700);
    }
    ::setenv("PATH", bin.c_str(), 1);
    opt.exec_path_set = 1;
    opt.batch = 1;
    home.add("pubring.ovx", "");
    keydb_add_resource("pubring.ovx", KEYDB_RESOURCE_FLAG_PRIMARY, 0);
    dns_set_query_function(fake_query);
  }
  // The requests made so far, each from its first line to its last.
  std::vector<std::string> runs() const {
    std::vector<std::string> v;
    const std::string all = read_file(requests);
    size_t start = 0;
    for (size_t end; (end = all.find("====\n", start)) != std::string::npos; start = end + 5) {
      v.push_back(all.substr(start, end - start));
    }
    return v;
  }
};

std::string body(const std::string &request) {
  const size_t at = request.find("COMMAND ");
  return at == std::string::npos ? "" : request.substr(at);
}

TEST(KeyLocation, CertRecordHoldingTheKey) {
  isolated([] {
    Locate l;
    served = answer(T_CERT, {cert(3, read_file(std::string(ORVIX_TEST_DATA) + "/keyserver/alice.pgp"))});
    unsigned char *fpr = nullptr;
    size_t fpr_len = 0;
    EXPECT_EQ(keyserver_import_cert("alice@example.test", &fpr, &fpr_len), 0);
    EXPECT_EQ(asked, std::vector<std::string>{"alice.example.test"});
    ASSERT_EQ(fpr_len, 20u);
    std::string hex;
    for (size_t i = 0; i < fpr_len; i++) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", fpr[i]);
      hex += two;
    }
    EXPECT_EQ(hex, "D4521259CFC8683A373336B33DC21A54D0CB0D14");
    xfree(fpr);
    EXPECT_TRUE(l.runs().empty());
    // The key is stored.
    PKT_public_key pk{};
    u32 kid[2] = {0x3DC21A54, 0xD0CB0D14};
    EXPECT_EQ(get_pubkey_fast(&pk, kid), 0);
    release_public_key_parts(&pk);
  });
}

// A CERT record is outside input as a keyserver's reply is: a secret key
// block planted in one is not imported.
TEST(KeyLocation, CertRecordHoldingASecretKeyImportsNoSecretKey) {
  isolated([] {
    Locate l;
    l.home.add("secring.ovx", "");
    keydb_add_resource("secring.ovx", KEYDB_RESOURCE_FLAG_PRIMARY, 1);
    served = answer(T_CERT, {cert(3, read_file(std::string(ORVIX_TEST_DATA) + "/sign/alice.sec"))});
    unsigned char *fpr = nullptr;
    size_t fpr_len = 0;
    keyserver_import_cert("alice@example.test", &fpr, &fpr_len);
    xfree(fpr);
    EXPECT_EQ(read_file(l.home.path("secring.ovx")), "");
  });
}

TEST(KeyLocation, CertRecordNamingAFingerprint) {
  isolated([] {
    Locate l;
    unsigned char *fpr = nullptr;
    size_t fpr_len = 0;
    // A fingerprint and a keyserver: the key is asked for there.
    served = answer(T_CERT, {cert(6, "\x14" + kFpr + "hkp://certs.example.org")});
    keyserver_import_cert("bob@example.org", &fpr, &fpr_len);
    xfree(fpr);
    // A fingerprint alone: the configured keyserver is asked.
    opt.keyserver = parse_keyserver_uri("hkp://configured.example.org", 0, nullptr, 0);
    served = answer(T_CERT, {cert(6, "\x14" + kFpr)});
    fpr = nullptr;
    keyserver_import_cert("bob@example.org", &fpr, &fpr_len);
    xfree(fpr);
    // A keyserver alone names no key: nothing is fetched.
    served = answer(T_CERT, {cert(6, std::string("\0", 1) + "hkp://certs.example.org")});
    fpr = nullptr;
    EXPECT_EQ(keyserver_import_cert("bob@example.org", &fpr, &fpr_len), K27ERR_GENERAL_ERROR);
    xfree(fpr);
    const std::vector<std::string> runs = l.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].find("\nHOST certs.example.org\n"), std::string::npos);
    EXPECT_NE(runs[1].find("\nHOST configured.example.org\n"), std::string::npos);
    for (const std::string &r : runs) {
      EXPECT_EQ(body(r), std::string("COMMAND GET\n\n0x") + kFprHex + "\n\n");
    }
  });
}

TEST(KeyLocation, PkaRecord) {
  isolated([] {
    Locate l;
    served = answer(T_TXT, {txt(std::string("v=pka1;fpr=") + kFprHex + ";uri=hkp://pka.example.org")});
    unsigned char *fpr = nullptr;
    size_t fpr_len = 0;
    // The fingerprint of the record is handed back with the fetch's result.
    EXPECT_EQ(keyserver_import_pka("carol@example.org", &fpr, &fpr_len), 0);
    ASSERT_TRUE(fpr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(fpr), fpr_len), kFpr);
    xfree(fpr);
    fpr = nullptr;
    std::vector<std::string> runs = l.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].find("\nHOST pka.example.org\n"), std::string::npos);
    EXPECT_EQ(body(runs[0]), std::string("COMMAND GET\n\n0x") + kFprHex + "\n\n");
    // A record without a keyserver fetches nothing.
    served = answer(T_TXT, {txt(std::string("v=pka1;fpr=") + kFprHex)});
    EXPECT_EQ(keyserver_import_pka("carol@example.org", &fpr, &fpr_len), -1);
    EXPECT_EQ(fpr, nullptr);
    EXPECT_EQ(l.runs().size(), 1u);
  });
}

TEST(KeyLocation, LdapServersOfTheDomain) {
  isolated([] {
    Locate l;
    unsigned char *fpr = nullptr;
    size_t fpr_len = 0;
    EXPECT_EQ(keyserver_import_ldap("no-at-sign", &fpr, &fpr_len), 1);
    EXPECT_TRUE(l.runs().empty());
    EXPECT_TRUE(asked.empty());

    served = answer(T_SRV, {srv(389, "ldap1.example.org"), srv(3890, "ldap2.example.org")});
    keyserver_import_ldap("dave@example.org", &fpr, &fpr_len);
    xfree(fpr);
    EXPECT_EQ(asked, std::vector<std::string>{"_pgpkey-ldap._tcp.example.org"});
    const std::vector<std::string> runs = l.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].find("\nSCHEME ldap\nHOST ldap1.example.org ldap2.example.org:3890 keys.example.org\n"),
              std::string::npos)
        << runs[0];
    EXPECT_EQ(body(runs[0]), "COMMAND GETNAME\n\ndave@example.org\n\n");
  });
}

TEST(KeyLocation, FetchByFingerprintOrKeyId) {
  isolated([] {
    Locate l;
    struct keyserver_spec *ks = parse_keyserver_uri("hkp://k.example.org", 0, nullptr, 0);
    EXPECT_EQ(keyserver_import_fprint(reinterpret_cast<const byte *>(kFpr.data()), 19, ks), -1);
    keyserver_import_fprint(reinterpret_cast<const byte *>(kFpr.data()), 16, ks);
    u32 kid[2] = {0x01020304, 0xA0B0C0D0};
    keyserver_import_keyid(kid, ks);
    free_keyserver_spec(ks);
    const std::vector<std::string> runs = l.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(body(runs[0]), "COMMAND GET\n\n0x" + std::string(kFprHex).substr(0, 32) + "\n\n");
    EXPECT_EQ(body(runs[1]), "COMMAND GET\n\n0x01020304A0B0C0D0\n\n");
  });
}

// ---- Automatic key location ------------------------------------------------------------------

TEST(AutoKeyLocate, MechanismsInOrderWithoutRepeats) {
  isolated([] {
    char list[] = "nodefault, cert, Keyserver,local cert pka ldap";
    ASSERT_EQ(parse_auto_key_locate(list), 1);
    std::string types;
    for (const struct akl *a = opt.auto_key_locate; a; a = a->next) {
      types += std::to_string(a->type);
    }
    EXPECT_EQ(types, "0312");
    char bad[] = "cert,nosuchthing";
    EXPECT_EQ(parse_auto_key_locate(bad), 0);
    release_akl();
    EXPECT_EQ(opt.auto_key_locate, nullptr);
  });
}

TEST(AutoKeyLocate, UnknownAddressesAreFetched) {
  isolated([] {
    Locate l;
    char list[] = "cert,keyserver";
    ASSERT_EQ(parse_auto_key_locate(list), 1);
    // A name that is no mail address is never fetched; an unknown address
    // tries each mechanism in turn and stays not found: the DNS has no CERT
    // record, and without a configured keyserver none is asked.
    EXPECT_EQ(locate_pubkey_byname(nullptr, "Alice", nullptr, nullptr, 0), K27ERR_PUBLIC_KEY_NOT_FOUND);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(locate_pubkey_byname(nullptr, "nobody@example.org", nullptr, nullptr, 0), K27ERR_PUBLIC_KEY_NOT_FOUND);
    EXPECT_EQ(asked, std::vector<std::string>{"nobody.example.org"});
    // A CERT record holding the key: the key fetched is the one found.
    asked.clear();
    served = answer(T_CERT, {cert(3, read_file(std::string(ORVIX_TEST_DATA) + "/keyserver/alice.pgp"))});
    PKT_public_key pk{};
    KBNODE kb = nullptr;
    EXPECT_EQ(locate_pubkey_byname(&pk, "alice@example.test", &kb, nullptr, 0), 0);
    EXPECT_EQ(asked, std::vector<std::string>{"alice.example.test"});
    u32 kid[2];
    keyid_from_pk(&pk, kid);
    EXPECT_EQ(kid[1], 0xD0CB0D14u);
    ASSERT_NE(kb, nullptr);
    release_kbnode(kb);
    release_public_key_parts(&pk);
    // Known now: no second fetch. Without the mechanisms the plain lookup
    // fetches nothing.
    asked.clear();
    EXPECT_EQ(locate_pubkey_byname(nullptr, "alice@example.test", nullptr, nullptr, 0), 0);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(get_pubkey_byname(nullptr, "nobody@example.org", nullptr, nullptr, 0), K27ERR_PUBLIC_KEY_NOT_FOUND);
    EXPECT_TRUE(asked.empty());
    release_akl();
  });
}

}  // namespace
