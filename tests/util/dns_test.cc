// SRV, CERT and PKA lookups over crafted answers handed in through the query
// seam: the orderings, every record form, and hostile or cut answers.
#include <arpa/nameser.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns-wire.h"
#include "iobuf.h"
#include "srv.h"
#include "util.h"

namespace {

using dns_wire::Bytes;
using dns_wire::name_bytes;
using dns_wire::put16;

// An answer message under construction (RFC 1035, 4.1).
struct Answer {
  Bytes b;
  // The header is six 16-bit words, so the first question name starts at byte 12. The flags 0x8180
  // mark a response with recursion desired and available, and rcode fills the low four bits.
  // ancount is written as given and not compared with the records added later, so a test can
  // announce five records and append one.
  Answer(unsigned qtype, unsigned ancount, unsigned rcode = 0, unsigned qdcount = 1) {
    put16(b, 0x1234);
    put16(b, 0x8180 | rcode);
    put16(b, qdcount);
    put16(b, ancount);
    put16(b, 0);
    put16(b, 0);
    for (unsigned i = 0; i < qdcount; i++) {
      const Bytes q = name_bytes("q.example.org");
      b.insert(b.end(), q.begin(), q.end());
      put16(b, qtype);
      put16(b, C_IN);
    }
  }
  // A record whose owner is a pointer to the question's name.
  Answer &record(unsigned type, const Bytes &data, int dlen = -1, unsigned cls = C_IN) {
    // The top two bits mark a compression pointer and the rest is the offset, here 0x00c = 12,
    // where the first question name begins. This needs a message built with at least one question.
    put16(b, 0xc00c);
    put16(b, type);
    put16(b, cls);
    put16(b, 0);
    put16(b, 300);
    // A negative dlen means the true size. Another value goes into the length field while the data
    // stays whole, so the field can disagree with the bytes that follow.
    put16(b, dlen < 0 ? static_cast<unsigned>(data.size()) : static_cast<unsigned>(dlen));
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
  Answer &srv(unsigned prio, unsigned weight, unsigned port, const std::string &target, int extra_dlen = 0) {
    Bytes d;
    put16(d, prio);
    put16(d, weight);
    put16(d, port);
    const Bytes t = name_bytes(target);
    d.insert(d.end(), t.begin(), t.end());
    // extra_dlen shifts only the stated length: 1 claims a byte past the record, -1 leaves the
    // last byte of the target outside. The sum can't turn negative with these shifts, because the
    // three fixed fields alone take six bytes, so record() doesn't mistake it for its default.
    return record(T_SRV, d, static_cast<int>(d.size()) + extra_dlen);
  }
};

// Type, key tag and algorithm take five bytes ahead of the payload, so a stated data length below
// 5 ends inside these fixed fields.
Bytes cert_data(unsigned ctype, const Bytes &payload) {
  Bytes d;
  put16(d, ctype);
  put16(d, 0);    // key tag
  d.push_back(0); // algorithm
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Bytes txt_data(const std::vector<std::string> &strings) {
  Bytes d;
  for (const std::string &s : strings) {
    // Each string gets a one-byte length prefix, so a string must not exceed 255 bytes or the cast
    // would cut its length.
    d.push_back(static_cast<byte>(s.size()));
    d.insert(d.end(), s.begin(), s.end());
  }
  return d;
}

// The query seam: serves one prepared answer and records the question.
Bytes served;
// When nonzero, this is returned in place of a length and the answer buffer stays untouched, which
// stands for a failed query.
int served_result_override = 0;
int queries;
std::string asked_name;
int asked_type;
// The return value is the full size of the answer even if only anslen bytes were copied. That is
// how a caller learns that its buffer was too small.
int fake_query(const char *dname, int cls, int type, unsigned char *answer, int anslen) {
  queries++;
  asked_name = dname;
  asked_type = type;
  EXPECT_EQ(cls, C_IN);
  if (served_result_override) {
    return served_result_override;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!served.empty()) {
    std::memcpy(answer, served.data(), std::min(served.size(), static_cast<size_t>(anslen)));
  }
  return static_cast<int>(served.size());
}

class DnsTest : public ::testing::Test {
 protected:
  // The seam is process-wide state, so each test installs the fake and clears what an earlier test
  // left. asked_name and asked_type are not cleared and mean something only after a query.
  void SetUp() override {
    dns_set_query_function(fake_query);
    served.clear();
    served_result_override = 0;
    queries = 0;
  }
  void TearDown() override { dns_set_query_function(nullptr); }
};

// Turns each entry into "priority/weight/port/target", so that a whole list can be compared as
// strings. The array belongs to the caller and is released here with std::free, which also accepts
// the null of an empty or failed lookup.
std::vector<std::string> srv_list(const char *name, int *count) {
  // The bogus non-null start value makes the null check below fail if getsrv leaves its output
  // alone when it returns zero or less.
  srventry *list = reinterpret_cast<srventry *>(&count);  // must be reset
  *count = getsrv(name, &list);
  std::vector<std::string> r;
  for (int i = 0; i < *count; i++) {
    r.push_back(std::to_string(list[i].priority) + "/" + std::to_string(list[i].weight) + "/" +
                std::to_string(list[i].port) + "/" + list[i].target);
  }
  if (*count <= 0) {
    EXPECT_EQ(list, nullptr);
  }
  std::free(list);
  return r;
}

TEST_F(DnsTest, SrvOrderedByPriorityThenWeight) {
  served = Answer(T_SRV, 3).srv(20, 1, 389, "c.example.org").srv(10, 1, 389, "a.example.org")
               .srv(10, 1, 390, "b.example.org").b;
  int count;
  const auto list = srv_list("_pgpkey-ldap._tcp.example.org", &count);
  EXPECT_EQ(asked_name, "_pgpkey-ldap._tcp.example.org");
  EXPECT_EQ(asked_type, T_SRV);
  ASSERT_EQ(count, 3);
  // Both priority 10 records have weight 1, so either may be drawn first. Priority 20 was served
  // first but has to come last.
  EXPECT_TRUE((list[0] == "10/1/389/a.example.org" && list[1] == "10/1/390/b.example.org") ||
              (list[1] == "10/1/389/a.example.org" && list[0] == "10/1/390/b.example.org"));
  EXPECT_EQ(list[2], "20/1/389/c.example.org");
}

TEST_F(DnsTest, SrvWeightsDecideWithinPriority) {
  int count;
  served = Answer(T_SRV, 2).srv(5, 0, 1, "zero.example.org").srv(5, 5, 2, "five.example.org").b;
  for (int i = 0; i < 20; i++) {  // weight 0 wins only on a zero draw
    EXPECT_EQ(srv_list("s", &count)[0], "5/5/2/five.example.org");
  }
  // With weights that are all zero there is nothing to draw by, and the records keep the order of
  // the answer.
  served = Answer(T_SRV, 2).srv(5, 0, 1, "first.example.org").srv(5, 0, 2, "second.example.org").b;
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(srv_list("s", &count), (std::vector<std::string>{"5/0/1/first.example.org", "5/0/2/second.example.org"}));
  }
}

TEST_F(DnsTest, SrvResults) {
  // A result of 0 means that there is no service and -1 that the answer is unusable. A root target
  // gives 0 even after a good host. The nine data bytes of the wrong-type record would cover the
  // fixed SRV fields, so it is the type that rules it out. The last case is one byte short of the
  // 12-byte header.
  struct Case {
    const char *what;
    Bytes answer;
    int expected;
  } cases[] = {
      {"root target", Answer(T_SRV, 1).srv(0, 0, 0, "").b, 0},
      {"root after a host", Answer(T_SRV, 2).srv(1, 1, 1, "h.example.org").srv(0, 0, 0, "").b, 0},
      {"name error", Answer(T_SRV, 0, 3).b, 0},
      {"no answers", Answer(T_SRV, 0).b, 0},
      {"count beyond records", Answer(T_SRV, 5).srv(1, 1, 1, "h.example.org").b, 1},
      {"data length too long", Answer(T_SRV, 1).srv(1, 1, 1, "h.example.org", 1).b, -1},
      {"data length too short", Answer(T_SRV, 1).srv(1, 1, 1, "h.example.org", -1).b, -1},
      {"wrong type", Answer(T_SRV, 1).record(T_A, {1, 2, 3, 4, 5, 6, 7, 8, 9}).b, -1},
      {"wrong class", Answer(T_SRV, 1).record(T_SRV, Bytes(12, 1), -1, 3).b, -1},
      {"short header", Bytes(11, 0), -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    served = c.answer;
    int count;
    srv_list("s", &count);
    EXPECT_EQ(count, c.expected);
  }
  served_result_override = -1;
  srventry *list;
  EXPECT_EQ(getsrv("s", &list), -1);
  // fake_query looks at the override first, so it has to be cleared before a served answer can
  // take effect again.
  served_result_override = 0;
  served = Answer(T_SRV, 1).srv(1, 1, 1, "h.example.org").b;
  // The padding follows a record that gives 1 in the table above, so only the size can cause the
  // refusal.
  served.resize(3000);  // more than the 2048-byte buffer took
  EXPECT_EQ(getsrv("s", &list), -1);
  EXPECT_EQ(list, nullptr);
}

// Every cut of an answer and every single-byte change of it must be handled
// without reading outside it (the sanitizer build checks).
template <typename F>
void hostile_variants(const Bytes &good, F lookup) {
  // Cuts run from the empty message to one byte short of the full one.
  for (size_t len = 0; len < good.size(); len++) {
    served.assign(good.begin(), good.begin() + static_cast<long>(len));
    lookup();
  }
  // Starting at byte 12 leaves the header whole, so the lookup still sees a good response with its
  // counts and goes on to parse the damaged part.
  for (size_t i = 12; i < good.size(); i++) {
    // As a length byte, 0x00 ends a name, 0x3f is the longest label, 0xc0 starts a compression
    // pointer and 0xff is a pointer with its offset bits set.
    for (byte v : {byte{0x00}, byte{0x3f}, byte{0xc0}, byte{0xff}}) {
      served = good;
      served[i] = v;
      lookup();
    }
  }
}

TEST_F(DnsTest, HostileAnswersAreHandledSafely) {
  hostile_variants(Answer(T_SRV, 2).srv(1, 1, 1, "h.example.org").srv(2, 1, 1, "i.example.org").b, [] {
    srventry *list;
    // Some changes leave a usable answer, so just the lower bound of the result is fixed.
    const int n = getsrv("s", &list);
    EXPECT_GE(n, -1);
    std::free(list);
  });
  // The IPGP payload reads as fingerprint length 2, the bytes 9 and 9, then the URL "u". The TXT
  // record ahead of it makes the lookup step over a foreign record too.
  hostile_variants(Answer(T_CERT, 2).record(T_TXT, {3, 'a', 'b', 'c'}).record(T_CERT, cert_data(6, {2, 9, 9, 'u'})).b,
                   [] {
                     byte *fpr;
                     size_t fpr_len;
                     char *url;
                     IOBUF io = nullptr;
                     const int rc = get_cert("c", 16384, &io, &fpr, &fpr_len, &url);
                     if (rc == 2) {
                       xfree(fpr);
                       xfree(url);
                     }
                     EXPECT_EQ(iobuf_close(io), 0);
                   });
  hostile_variants(Answer(T_TXT, 1).record(T_TXT, txt_data({"v=pka1;fpr=" + std::string(40, 'A')})).b, [] {
    unsigned char fpr[20];
    // A rejected answer gives a null result, so this relies on xfree accepting null.
    xfree(get_pka_info("a@example.org", fpr));
  });
  // A compression pointer to itself.
  served = Answer(T_SRV, 1).b;
  // The size before the append is the offset at which the pointer lands. After the 12-byte header
  // and the 19-byte question that is 31, so the pointer 0xc01f at byte 31 names itself. Following
  // it without a limit would never end.
  put16(served, 0xc000 | static_cast<unsigned>(served.size()));
  srventry *list;
  EXPECT_EQ(getsrv("s", &list), -1);
}

struct CertResult {
  int rc;
  Bytes key;
  Bytes fpr;
  // The flags keep a missing fingerprint or URL apart from an empty one, which the containers
  // alone can't show.
  bool has_fpr = false;
  std::string url;
  bool has_url = false;
};

CertResult cert_lookup(size_t max_size = 16384, bool want_iobuf = true, bool want_ipgp = true) {
  CertResult r;
  IOBUF io = nullptr;
  // Both pointers start as garbage and the length as 77, so the checks below notice if get_cert
  // fails to reset them.
  byte *fpr = reinterpret_cast<byte *>(&r);
  char *url = reinterpret_cast<char *>(&r);
  size_t fpr_len = 77;
  r.rc = get_cert("alice.example.org", max_size, want_iobuf ? &io : nullptr, want_ipgp ? &fpr : nullptr,
                  want_ipgp ? &fpr_len : nullptr, want_ipgp ? &url : nullptr);
  if (want_ipgp) {
    EXPECT_TRUE(r.rc == 2 || (!fpr && !url));
  }
  if (io) {
    byte buf[256];
    int n;
    while ((n = iobuf_read(io, buf, sizeof buf)) > 0) {
      r.key.insert(r.key.end(), buf, buf + n);
    }
    EXPECT_EQ(iobuf_close(io), 0);
  }
  // Only result 2 hands over a fingerprint and URL, and either may be null. The caller owns both
  // and frees them.
  if (r.rc == 2) {
    r.has_fpr = fpr != nullptr;
    if (fpr) {
      r.fpr.assign(fpr, fpr + fpr_len);
    } else {
      EXPECT_EQ(fpr_len, 0u);
    }
    r.has_url = url != nullptr;
    if (url) {
      r.url = url;
    }
    xfree(fpr);
    xfree(url);
  }
  return r;
}

TEST_F(DnsTest, CertPgpRecordGivesTheKeyBytes) {
  const Bytes key = {0x99, 0x01, 0x0d, 0x04, 0xab, 0xcd};
  // The TXT record comes first and must be passed over, and the five fixed CERT bytes must not
  // show up in the key.
  served = Answer(T_CERT, 2).record(T_TXT, {1, 'x'}).record(T_CERT, cert_data(3, key)).b;
  const CertResult r = cert_lookup();
  EXPECT_EQ(asked_name, "alice.example.org");
  EXPECT_EQ(asked_type, T_CERT);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.key, key);
  // Without somewhere to put a key, the record does not count.
  EXPECT_EQ(cert_lookup(16384, false).rc, -1);
  // An answer larger than the caller's limit is refused.
  EXPECT_EQ(cert_lookup(served.size() - 1).rc, -1);
}

TEST_F(DnsTest, CertIpgpRecords) {
  const Bytes fpr(20, 0xa5);
  // An IPGP payload is a length byte, that many fingerprint bytes, and the URL in whatever
  // remains: here 20, then 20 bytes of 0xa5.
  Bytes full = {20};
  full.insert(full.end(), fpr.begin(), fpr.end());
  const std::string url = "https://keys.example.org/alice.asc";
  Bytes with_url = full;
  with_url.insert(with_url.end(), url.begin(), url.end());
  // Length 0 means no fingerprint, so the URL starts at the second byte.
  Bytes url_only = {0};
  url_only.insert(url_only.end(), url.begin(), url.end());

  served = Answer(T_CERT, 1).record(T_CERT, cert_data(6, with_url)).b;
  CertResult r = cert_lookup();
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.fpr, fpr);
  EXPECT_EQ(r.url, url);

  served = Answer(T_CERT, 1).record(T_CERT, cert_data(6, url_only)).b;
  r = cert_lookup();
  EXPECT_EQ(r.rc, 2);
  EXPECT_FALSE(r.has_fpr);
  EXPECT_EQ(r.url, url);

  served = Answer(T_CERT, 1).record(T_CERT, cert_data(6, full)).b;
  r = cert_lookup();
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.fpr, fpr);
  // With nothing left after the fingerprint the URL is null, not an empty string.
  EXPECT_FALSE(r.has_url);

  EXPECT_EQ(cert_lookup(16384, true, false).rc, -1);  // no place for the results
}

TEST_F(DnsTest, CertRecordsThatDoNotQualify) {
  // A payload of {21, 1, 2} promises 21 fingerprint bytes and has two. The 1023 zero bytes would
  // otherwise read as an empty fingerprint with a long URL, so their size is what counts against
  // them. The name error case holds a usable key and is still refused for its response code.
  struct Case {
    const char *what;
    Bytes answer;
  } cases[] = {
      {"fingerprint longer than data", Answer(T_CERT, 1).record(T_CERT, cert_data(6, {21, 1, 2})).b},
      {"empty IPGP", Answer(T_CERT, 1).record(T_CERT, cert_data(6, {})).b},
      {"IPGP of 1023 bytes", Answer(T_CERT, 1).record(T_CERT, cert_data(6, Bytes(1023, 0))).b},
      {"empty PGP", Answer(T_CERT, 1).record(T_CERT, cert_data(3, {})).b},
      {"other certificate type", Answer(T_CERT, 1).record(T_CERT, cert_data(1, {1, 2, 3})).b},
      {"data length below the CERT fields", Answer(T_CERT, 1).record(T_CERT, cert_data(3, {1, 2, 3}), 3).b},
      {"data length beyond the answer", Answer(T_CERT, 1).record(T_CERT, cert_data(3, {1, 2, 3}), 200).b},
      {"class not IN", Answer(T_CERT, 1).record(T_CERT, cert_data(3, {1}), -1, 3).b},
      {"name error", Answer(T_CERT, 1, 3).record(T_CERT, cert_data(3, {1})).b},
      {"no answers", Answer(T_CERT, 0).b},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    served = c.answer;
    EXPECT_EQ(cert_lookup().rc, -1);
  }
  served = Answer(T_CERT, 2).record(T_CERT, cert_data(6, {21, 1})).record(T_CERT, cert_data(3, {7})).b;
  EXPECT_EQ(cert_lookup().rc, 1);  // the bad one is skipped
}

// The "uri:" prefix keeps a record without a URI ("uri:") apart from a failed lookup ("NULL").
// fpr_out is written only on success.
std::string pka(const char *address, Bytes *fpr_out = nullptr) {
  unsigned char fpr[20] = {};
  char *uri = get_pka_info(address, fpr);
  if (!uri) {
    return "NULL";
  }
  std::string r = uri;
  xfree(uri);
  if (fpr_out) {
    fpr_out->assign(fpr, fpr + 20);
  }
  return "uri:" + r;
}

TEST_F(DnsTest, PkaRecords) {
  const std::string hex40 = "0123456789ABCDEFabcdef0123456789abcdef01";
  Bytes fpr;
  served = Answer(T_TXT, 1).record(T_TXT, txt_data({"v=pka1;fpr=" + hex40})).b;
  // The address is split at its last "@", so "a@b" stays together as the local part.
  EXPECT_EQ(pka("a@b@example.org", &fpr), "uri:");
  EXPECT_EQ(asked_name, "a@b._pka.example.org");
  EXPECT_EQ(asked_type, T_TXT);
  EXPECT_EQ(fpr, (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67,
                        0x89, 0xab, 0xcd, 0xef, 0x01}));

  // The strings of one record are joined before parsing, so a tag may be split between them. The
  // URI runs to the end of the data, semicolons included. Of the digits, 39 are too few, while
  // other characters after the fortieth are passed over up to the semicolon.
  struct Case {
    std::vector<std::string> strings;
    const char *expected;
  } cases[] = {
      {{"v=pka1;fpr=" + hex40 + ";uri=finger:alice@example.org;x"}, "uri:finger:alice@example.org;x"},
      {{"v=pka1;fp", "r=" + hex40, ";uri=hkp://k"}, "uri:hkp://k"},
      {{"v=pka1;fpr=" + hex40 + "zz;"}, "uri:"},
      {{"v=pka1;fpr=" + hex40.substr(0, 39)}, "NULL"},
      {{"v=pka2;fpr=" + hex40}, "NULL"},
      {{"v=pka1"}, "NULL"},
      {{"v=pka1;fingerprint=" + hex40}, "NULL"},
      {{"v=pka1;fpr=" + hex40 + ";url=x"}, "NULL"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.strings[0]);
    served = Answer(T_TXT, 1).record(T_TXT, txt_data(c.strings)).b;
    EXPECT_EQ(pka("alice@example.org"), c.expected);
  }

  const Bytes good = txt_data({"v=pka1;fpr=" + hex40});
  // Two matching records are ambiguous, so neither is used.
  served = Answer(T_TXT, 2).record(T_TXT, good).record(T_TXT, good).b;
  EXPECT_EQ(pka("alice@example.org"), "NULL");
  served = Answer(T_TXT, 1).record(T_SPF, good).b;
  EXPECT_EQ(pka("alice@example.org"), "NULL");
  // A length that would make a CERT record unusable is tolerated here.
  served = Answer(T_TXT, 1).record(T_TXT, good, 300).b;  // data length past the end
  EXPECT_EQ(pka("alice@example.org"), "uri:");
  // Both questions have to be skipped to reach the record.
  served = Answer(T_TXT, 1, 0, 2).record(T_TXT, good).b;  // two questions
  EXPECT_EQ(pka("alice@example.org"), "uri:");
}

TEST_F(DnsTest, PkaAddressWithoutUsableAtSignIsNotLookedUp) {
  for (const char *address : {"@example.org", "alice@", "alice", "a@b@"}) {
    EXPECT_EQ(pka(address), "NULL") << address;
  }
  // The served answer is empty, so "NULL" alone could also come from a lookup that found nothing.
  // The count shows that no query was sent.
  EXPECT_EQ(queries, 0);
}

}  // namespace
