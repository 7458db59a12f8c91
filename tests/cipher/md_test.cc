// The digest registry and the hash handle: lookups, several digests over one
// stream, the inline buffer, copies, intermediate digests, reset, the error
// paths and the debug copy files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cipher.h"
#include "tempdir.h"
#include "vecfile.h"

namespace {

class SecmemEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { secmem_init(32768); }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new SecmemEnvironment);

template <typename F>
std::string captured(F f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

std::string hex(const byte *p, size_t n) { return vec_hex(p, n, true); }

const byte *bytes(const std::string &s) { return reinterpret_cast<const byte *>(s.data()); }

// The digest of data by a fresh single-digest handle.
std::string oneshot(int algo, const std::string &data) {
  MD_HANDLE h = md_open(algo, 0);
  md_write(h, bytes(data), data.size());
  md_final(h);
  const std::string out = hex(md_read(h, algo), static_cast<size_t>(md_digest_length(algo)));
  md_close(h);
  return out;
}

std::string read_hex(MD_HANDLE h, int algo) {
  return hex(md_read(h, algo), static_cast<size_t>(md_digest_length(algo)));
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>((i * 131 + 7) >> 3);
  }
  return s;
}

TEST(DigestRegistry, NamesAndIdentifiers) {
  const struct {
    int algo;
    const char *name;
    int mdlen;
    size_t asnlen;
  } table[] = {{1, "MD5", 16, 18},     {2, "SHA1", 20, 15},    {3, "RIPEMD160", 20, 15},
               {8, "SHA256", 32, 19},  {9, "SHA384", 48, 19},  {10, "SHA512", 64, 19},
               {11, "SHA224", 28, 19}};
  for (const auto &e : table) {
    EXPECT_STREQ(digest_algo_to_string(e.algo), e.name);
    EXPECT_EQ(check_digest_algo(e.algo), 0);
    EXPECT_EQ(md_digest_length(e.algo), e.mdlen);
    EXPECT_EQ(string_to_digest_algo(e.name), e.algo);
    size_t asnlen = 0, mdlen = 0;
    const byte *asn = md_asn_oid(e.algo, &asnlen, &mdlen);
    EXPECT_EQ(asnlen, e.asnlen);
    EXPECT_EQ(mdlen, static_cast<size_t>(e.mdlen));
    EXPECT_EQ(asn[asnlen - 1], e.mdlen) << "the prefix ends with the digest's length byte";
    EXPECT_EQ(md_asn_oid(e.algo, nullptr, nullptr), asn);
  }
  for (int unknown : {0, 4, 7, 12, 110, -1}) {
    EXPECT_EQ(digest_algo_to_string(unknown), nullptr);
    EXPECT_EQ(check_digest_algo(unknown), K27ERR_UNKNOWN_DIGEST_ALGORITHM);
  }
  EXPECT_EQ(load_digest_module(), 0) << "built once, by the first lookup";
}

TEST(DigestRegistry, NameLookup) {
  const struct {
    const char *name;
    int algo;
  } table[] = {
      {"ripemd160", 3}, {"RIPEMD160", 3}, {"RiPeMd160", 3}, {"sha1", 2},  {"Sha224", 11},
      {"H11", 11},      {"h2", 2},        {"H1", 1},        {"H", 0},     {"h", 0},
      {"H12", 0},       {"H1x", 0},       {"H0", 0},        {"SHA-1", 0}, {"", 0},
      {"H4294967298", 0}, {"MD5 ", 0},
  };
  for (const auto &e : table) {
    EXPECT_EQ(string_to_digest_algo(e.name), e.algo) << '"' << e.name << '"';
  }
}

TEST(DigestRegistry, UnknownIdentifierErrors) {
  log_get_errorcount(1);
  EXPECT_NE(captured([] { EXPECT_EQ(md_digest_length(12), 0); })
                .find("WARNING: no length for md algo 12\n"),
            std::string::npos);
  EXPECT_EQ(log_get_errorcount(1), 1);
  EXPECT_DEATH(md_asn_oid(12, nullptr, nullptr), "no asn for md algo 12");
}

TEST(HashHandle, SeveralDigestsOverOneStream) {
  MD_HANDLE h = md_open(DIGEST_ALGO_SHA1, 0);
  md_enable(h, DIGEST_ALGO_SHA256);
  md_enable(h, DIGEST_ALGO_MD5);
  md_enable(h, DIGEST_ALGO_SHA1);  // already there: no second copy
  EXPECT_EQ(md_algo_present(h, DIGEST_ALGO_MD5), 1);
  EXPECT_EQ(md_algo_present(h, DIGEST_ALGO_RMD160), 0);
  int n = 0;
  for (const md_digest_list_s *r = h->list; r; r = r->next) {
    n++;
  }
  EXPECT_EQ(n, 3);
  md_write(h, bytes("a"), 1);
  md_put_byte(h, 'b');
  md_write(h, bytes("c"), 1);
  md_final(h);
  // Published digests of "abc" (RFC 1321 A.5, FIPS 180-2 B.1 and C.1).
  EXPECT_EQ(read_hex(h, DIGEST_ALGO_MD5), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(read_hex(h, DIGEST_ALGO_SHA1), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(read_hex(h, DIGEST_ALGO_SHA256),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  md_close(h);
  md_close(nullptr);
}

TEST(HashHandle, PutByteAcrossTheBufferBoundary) {
  for (int secure : {0, 1}) {
    MD_HANDLE h = md_open(DIGEST_ALGO_SHA256, secure);
    EXPECT_EQ(h->bufsize, secure ? 485 : 997);
    EXPECT_EQ(m_is_secure(h) != 0, secure == 1);
    const std::string data = pattern(3 * static_cast<size_t>(h->bufsize) + 5);
    for (int i = 0; i < h->bufsize; i++) {
      md_putc(h, data[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(h->bufcount, h->bufsize) << "a full buffer stays until the next append";
    md_put_byte(h, data[static_cast<size_t>(h->bufsize)]);
    EXPECT_EQ(h->bufcount, 1);
    for (size_t i = static_cast<size_t>(h->bufsize) + 1; i < data.size(); i++) {
      md_put_byte(h, data[i]);
    }
    md_final(h);
    EXPECT_EQ(read_hex(h, DIGEST_ALGO_SHA256), oneshot(DIGEST_ALGO_SHA256, data));
    md_close(h);
  }
}

TEST(HashHandle, CopyMidStreamIsIndependent) {
  const std::string a = pattern(700), b = "tail of the original", c = "tail of the copy";
  for (int secure : {0, 1}) {
    MD_HANDLE h = md_open(DIGEST_ALGO_RMD160, secure);
    md_enable(h, DIGEST_ALGO_SHA512);
    md_write(h, bytes(a), 600);
    for (size_t i = 600; i < a.size(); i++) {
      md_put_byte(h, a[i]);  // left in the buffer: the copy drains it first
    }
    MD_HANDLE copy = md_copy(h);
    EXPECT_EQ(h->bufcount, 0);
    EXPECT_EQ(m_is_secure(copy) != 0, secure == 1);
    md_write(h, bytes(b), b.size());
    md_write(copy, bytes(c), c.size());
    md_final(h);
    md_final(copy);
    for (int algo : {DIGEST_ALGO_RMD160, DIGEST_ALGO_SHA512}) {
      EXPECT_EQ(read_hex(h, algo), oneshot(algo, a + b));
      EXPECT_EQ(read_hex(copy, algo), oneshot(algo, a + c));
    }
    md_close(h);
    md_close(copy);
  }
}

TEST(HashHandle, FirstDigestOfHandleAndCopy) {
  MD_HANDLE h = md_open(DIGEST_ALGO_SHA1, 0);
  EXPECT_EQ(md_get_algo(h), DIGEST_ALGO_SHA1);
  md_enable(h, DIGEST_ALGO_SHA256);
  log_get_errorcount(1);
  std::string err = captured([h] { EXPECT_EQ(md_get_algo(h), DIGEST_ALGO_SHA256); });
  EXPECT_NE(err.find("WARNING: more than algorithm in md_get_algo()\n"), std::string::npos);
  EXPECT_EQ(log_get_errorcount(1), 1);
  MD_HANDLE copy = md_copy(h);
  captured([copy] { EXPECT_EQ(md_get_algo(copy), DIGEST_ALGO_SHA1); });
  md_final(copy);
  err = captured([copy] {
    EXPECT_EQ(hex(md_read(copy, 0), 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  });
  EXPECT_NE(err.find("more than algorithm in md_read(0)\n"), std::string::npos);
  md_close(h);
  md_close(copy);
}

TEST(HashHandle, IntermediateDigest) {
  const std::string a = pattern(1000), b = pattern(333);
  MD_HANDLE h = md_open(DIGEST_ALGO_SHA384, 0);
  md_write(h, bytes(a), 900);
  for (size_t i = 900; i < a.size(); i++) {
    md_put_byte(h, a[i]);
  }
  EXPECT_EQ(md_digest(h, 0, nullptr, 0), 48);
  EXPECT_EQ(h->bufcount, 0);
  byte full[48];
  EXPECT_EQ(md_digest(h, DIGEST_ALGO_SHA384, full, 100), 48);
  EXPECT_EQ(hex(full, 48), oneshot(DIGEST_ALGO_SHA384, a));
  byte part[8];
  std::memset(part, 0xcc, sizeof part);
  EXPECT_EQ(md_digest(h, 0, part, 4), 4);
  EXPECT_EQ(hex(part, 8), hex(full, 4) + "cccccccc");
  md_write(h, bytes(b), b.size());
  md_final(h);
  EXPECT_EQ(read_hex(h, DIGEST_ALGO_SHA384), oneshot(DIGEST_ALGO_SHA384, a + b));
  md_close(h);
}

TEST(HashHandle, FinalTwiceAndReset) {
  MD_HANDLE h = md_open(DIGEST_ALGO_SHA224, 1);
  md_write(h, bytes("first message"), 13);
  md_final(h);
  const std::string once = read_hex(h, DIGEST_ALGO_SHA224);
  md_final(h);
  EXPECT_EQ(read_hex(h, DIGEST_ALGO_SHA224), once);
  EXPECT_EQ(once, oneshot(DIGEST_ALGO_SHA224, "first message"));
  md_reset(h);
  EXPECT_EQ(h->finalized, 0);
  md_put_byte(h, 'x');
  md_reset(h);  // drops buffered bytes too
  md_write(h, bytes("abc"), 3);
  md_final(h);
  EXPECT_EQ(read_hex(h, DIGEST_ALGO_SHA224),
            "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  md_close(h);
}

TEST(HashHandle, EmptyHandleAndUnknownDigest) {
  MD_HANDLE h = md_open(0, 0);
  md_write(h, bytes("ignored"), 7);
  md_put_byte(h, 1);
  md_final(h);
  EXPECT_EQ(h->finalized, 1);
  EXPECT_EQ(md_get_algo(h), 0);
  EXPECT_DEATH(md_read(h, 0), "");
  EXPECT_DEATH(md_digest(h, 0, nullptr, 0), "");

  log_get_errorcount(1);
  const std::string err = captured([h] { md_enable(h, 12); });
  EXPECT_NE(err.find("md_enable: algorithm 12 not available\n"), std::string::npos);
  EXPECT_EQ(log_get_errorcount(1), 1);
  EXPECT_EQ(h->list, nullptr);
  md_close(h);

  MD_HANDLE one = md_open(DIGEST_ALGO_MD5, 0);
  EXPECT_DEATH(md_read(one, DIGEST_ALGO_SHA1), "");
  md_close(one);
}

class DebugCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("orvix-mdtest");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(::getcwd(old_, sizeof old_), old_);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    old_mask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(old_mask_);
    ASSERT_EQ(::chdir(old_), 0);
    ASSERT_TRUE(remove_temp_dir(dir_));
  }
  static std::string contents(const char *name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static unsigned mode(const char *name) {
    struct stat st;
    return ::stat(name, &st) ? 0 : st.st_mode & 07777;
  }
  std::string dir_;
  char old_[4096];
  mode_t old_mask_;
};

// The only test of this program that opens debug files, so the process's
// counter starts at 1 here.
TEST_F(DebugCopies, NumberedOwnerOnlyFilesOfEveryHashedByte) {
  // A file left by an earlier run, readable by all, is reused owner-only.
  const int fd = ::open("dbgmd-00001.verify", O_WRONLY | O_CREAT, 0644);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(::write(fd, "old contents", 12), 12);
  ::close(fd);

  const std::string data = pattern(2000);
  MD_HANDLE h = md_open(DIGEST_ALGO_SHA1, 0);
  md_start_debug(h, "verify");
  EXPECT_NE(h->debug, nullptr);
  EXPECT_NE(captured([h] { md_start_debug(h, "again"); }).find("Oops: md debug already started\n"),
            std::string::npos);
  md_write(h, bytes(data), 10);
  for (size_t i = 10; i < 1500; i++) {
    md_put_byte(h, data[i]);
  }
  MD_HANDLE copy = md_copy(h);
  md_write(h, bytes(data) + 1500, 500);
  md_put_byte(copy, 'Z');
  md_stop_debug(h);
  md_stop_debug(copy);
  EXPECT_EQ(h->debug, nullptr);

  EXPECT_EQ(contents("dbgmd-00001.verify"), data);
  EXPECT_EQ(mode("dbgmd-00001.verify"), 0600u);
  EXPECT_EQ(contents("dbgmd-00002.unknown"), "Z");
  EXPECT_EQ(mode("dbgmd-00002.unknown"), 0600u);

  MD_HANDLE third = md_open(DIGEST_ALGO_MD5, 1);
  md_start_debug(third, "twelve-chars");
  md_close(third);  // closes the debug file too
  EXPECT_EQ(mode("dbgmd-00003.twelve-cha"), 0600u);

  ASSERT_EQ(::mkdir("dbgmd-00004.blocked", 0700), 0);
  MD_HANDLE fourth = md_open(DIGEST_ALGO_MD5, 0);
  EXPECT_NE(captured([fourth] { md_start_debug(fourth, "blocked"); })
                .find("md debug: can't open dbgmd-00004.blocked\n"),
            std::string::npos);
  EXPECT_EQ(fourth->debug, nullptr);
  md_close(fourth);
  md_final(h);
  EXPECT_EQ(read_hex(h, DIGEST_ALGO_SHA1), oneshot(DIGEST_ALGO_SHA1, data));
  md_close(h);
  md_close(copy);
}

}  // namespace
