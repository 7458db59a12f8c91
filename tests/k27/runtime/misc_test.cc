// The front end's small helpers: checksums, the S2K count coding, key usage,
// compression names, compliance fall-back, percent-unescaping, mailboxes,
// the program path and output names.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child-run.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "tempdir.h"
#include "util.h"

namespace {

// An MPI's checksum adds the two bytes of its bit count to its magnitude bytes. All sums here are
// kept to 16 bits.
TEST(Misc, Checksums) {
  MPI one = mpi_alloc_set_ui(1);
  EXPECT_EQ(checksum_mpi(one), 2);  // bit count 1, magnitude byte 01
  mpi_free(one);
  MPI big = mpi_alloc_set_ui(0x1ff);
  // 0x1ff has nine significant bits and the magnitude bytes 01 ff, so the sum is 9 + 1 + 255 =
  // 265.
  EXPECT_EQ(checksum_mpi(big), 9 + 1 + 0xff);
  mpi_free(big);
  const byte b[] = {1, 2, 3, 4};
  // The first byte is the most significant: 0x01020304 is 16909060.
  EXPECT_EQ(buffer_to_u32(b), 16909060u);
  const byte ff[300] = {};
  EXPECT_EQ(checksum(ff, sizeof ff), 0);
  byte all[300];
  std::memset(all, 0xff, sizeof all);
  // 300 * 255 is 76500, which wraps past 65536 to 10964; the cast gives the expected value the
  // same wrap.
  EXPECT_EQ(checksum(all, sizeof all), static_cast<u16>(300 * 0xff));
  EXPECT_EQ(checksum_u16(0x1234), 0x12 + 0x34);
}

// Requests below the smallest count, 1024, give code 0, and those above the largest, 65011712,
// give 255 instead of overflowing the single byte.
TEST(Misc, S2kCountCoding) {
  const struct {
    int request;
    int code;
  } cases[] = {{-5, 0},         {1024, 0},        {1025, 1},        {1088, 1},   {1089, 2},
               {65536, 96},     {65537, 97},      {65011711, 255},  {65011712, 255},
               {0x7fffffff, 255}};
  for (const auto &c : cases) {
    EXPECT_EQ(encode_s2k_iterations(c.request), c.code) << c.request;
  }
  // Every code is the smallest whose count is not below the request.
  for (int c = 1; c < 256; c++) {
    // The low four bits of a code are a mantissa added to 16, the high four a shift on top of 6.
    // Code 97 is 17 << 12 = 69632, which is why a request of 65537 rounds up to it.
    const long count = (16L + (c & 15)) << ((c >> 4) + 6);
    // The loop starts at 1 because each code is compared with the one before. At c = 16 the
    // mantissa rolls over: the count is 16 << 7 = 2048 and the one below is 31 << 6 = 1984, so
    // 1985 must already give 16.
    const long below = (16L + ((c - 1) & 15)) << (((c - 1) >> 4) + 6);
    EXPECT_EQ(encode_s2k_iterations(static_cast<int>(count)), c);
    EXPECT_EQ(encode_s2k_iterations(static_cast<int>(below + 1)), c);
  }
}

// Usages are bit masks, so 15 combines four of them, and 0 means that the algorithm may not be
// used at all.
TEST(Misc, KeyUsageByAlgorithm) {
  const struct {
    int algo;
    int usage;
  } cases[] = {{1, 15}, {2, 2}, {3, 5}, {16, 2}, {17, 13}, {20, 0}, {99, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(openpgp_pk_algo_usage(c.algo), c.usage) << c.algo;
  }
  // Algorithm 20 gets a usage only in this mode; the table above expects 0 for it. The options are
  // global, so the mode is set again afterwards for the tests that follow.
  opt.compliance = CO_RFC2440;
  EXPECT_EQ(openpgp_pk_algo_usage(20), 2);
  opt.compliance = CO_ORVIX;
}

// Names match in any letter case, as does "z" followed by the number. Since 0 is a real choice (no
// compression), an unknown name gives -1.
TEST(Misc, CompressionAlgorithms) {
  const struct {
    const char *name;
    int algo;
  } cases[] = {{"ZLIB", 2}, {"zip", 1}, {"BZip2", 3}, {"Z3", 3}, {"z0", 0}, {"none", 0},
               {"Uncompressed", 0}, {"z4", -1}, {"gzip", -1}, {"", -1}};
  for (const auto &c : cases) {
    EXPECT_EQ(string_to_compress_algo(c.name), c.algo) << c.name;
  }
  EXPECT_STREQ(compress_algo_to_string(3), "BZIP2");
  EXPECT_EQ(compress_algo_to_string(4), nullptr);
  EXPECT_EQ(check_compress_algo(3), 0);
  EXPECT_EQ(check_compress_algo(4), K27ERR_UNKNOWN_COMPRESS_ALGORITHM);
  EXPECT_EQ(check_compress_algo(-1), K27ERR_UNKNOWN_COMPRESS_ALGORITHM);
}

// The call both warns, naming the mode being left, and changes the global mode, so the option
// string read after it is already the new one.
TEST(Misc, ComplianceFailureFallsBack) {
  ChildResult r = run_in_child([] {
    opt.compliance = CO_PGP7;
    compliance_failure();
    std::printf("%s", compliance_option_string());
  });
  EXPECT_EQ(r.err, "?: this message may not be usable by PGP 7.x\n");
  EXPECT_EQ(r.out, "--orvix");
}

TEST(Misc, OneTimeNotes) {
  ChildResult r = run_in_child([] {
    print_cipher_algo_note(100);
    print_cipher_algo_note(101);
    print_pubkey_algo_note(20);
    print_pubkey_algo_note(20);
    idea_cipher_warn(0);
    idea_cipher_warn(0);
  });
  const std::string &e = r.err;
  // The first and last positions agree when the text does not occur twice, so algorithms 100 and
  // 101 share one note. The Elgamal note is expected to repeat, hence the opposite check.
  EXPECT_EQ(e.find("experimental cipher algorithm"), e.rfind("experimental cipher algorithm"));
  EXPECT_NE(e.find("Elgamal sign+encrypt keys are deprecated"),
            e.rfind("Elgamal sign+encrypt keys are deprecated"));
  EXPECT_EQ(e.find("IDEA cipher plugin is not present"), e.rfind("IDEA cipher plugin is not present"));
}

TEST(Misc, UnescapePercent) {
  const unsigned char in[] = "a%20b+c%00%4a%4g%2";
  char *out = unescape_percent_string(in);
  // "%00" turns into 0xff, as a zero byte would end the C string early; it sits at index 5, after
  // "a b c". "+" becomes a space, while the malformed "%4g" and the cut-off "%2" stay as they are.
  EXPECT_EQ(std::string(out), std::string("a b cJ%4g%2").insert(5, 1, '\xff'));
  xfree(out);
}

// A "+" is accepted before the "@" but not in the domain, and bytes outside ASCII are allowed in
// the local part.
TEST(Misc, Mailboxes) {
  const struct {
    const char *address;
    int valid;
  } cases[] = {{"joe@example.org", 1},  {"joe+tag@example.org", 1}, {"joe@ex+ample.org", 0},
               {"j@o@example.org", 0},  {"@example.org", 0},        {"joe@", 0},
               {"joe@example.org.", 0}, {"joe@example..org", 0},    {"jo e@example.org", 0},
               {"", 0},                 {"j\xc3\xb6@example.org", 1}};
  for (const auto &c : cases) {
    EXPECT_EQ(is_valid_mailbox(c.address), c.valid) << c.address;
  }
  // This helper looks at the characters alone, so a second "@" passes here though the full mailbox
  // check refuses it.
  EXPECT_EQ(has_invalid_email_chars("a@b@c"), 0);
}

TEST(Misc, PathAccess) {
  const std::string dir = make_temp_dir("ovx-path");
  ASSERT_FALSE(dir.empty());
  const std::string a = dir + "/a", b = dir + "/b";
  ::mkdir(a.c_str(), 0700);
  ::mkdir(b.c_str(), 0700);
  std::ofstream(b + "/prog") << "x";
  ChildResult r = run_in_child([&] {
    ::setenv("PATH", (a + "::" + b).c_str(), 1);
    // The program is only in the last directory, so the search must get past both a miss and the
    // empty element between the colons. A name containing a slash is tested as a path.
    std::printf("%d %d %d", path_access("prog", F_OK), path_access("missing", F_OK),
                path_access((b + "/prog").c_str(), F_OK));
    ::unsetenv("PATH");
    std::printf(" %d", path_access("prog", F_OK));
  });
  EXPECT_EQ(r.out, "0 -1 0 -1");
  remove_temp_dir(dir);
}

// Suffixes are matched with their case, and a bare ".ovx" is refused because nothing would be left
// as a name. Standard input, given as "-" or null, maps to "-".
TEST(Misc, OutputNames) {
  const struct {
    const char *in;
    const char *out;  // null: unknown suffix
  } cases[] = {{"a.sig", "a"},   {"a.sign", "a"},     {"msg.txt.ovx", "msg.txt"}, {"b.pgp", "b"},
               {"c.asc", "c"},   {"a.SIG", nullptr},  {"a.txt", nullptr},         {".ovx", nullptr},
               {"-", "-"},       {nullptr, "-"}};
  for (const auto &c : cases) {
    char *name = make_outfile_name(c.in);
    if (c.out) {
      ASSERT_NE(name, nullptr) << c.in;
      EXPECT_STREQ(name, c.out);
    } else {
      EXPECT_EQ(name, nullptr) << c.in;
    }
    xfree(name);
  }
  ChildResult r = run_in_child([] { xfree(make_outfile_name("a.txt")); });
  EXPECT_EQ(r.err, "?: a.txt: unknown suffix\n");
}

TEST(Misc, HomeDirectoryCreation) {
  const std::string dir = make_temp_dir("ovx-home");
  ASSERT_FALSE(dir.empty());
  opt = ovx_options{};
  // A directory whose name is not the default home's is left uncreated, without an error.
  try_make_homedir((dir + "/elsewhere").c_str());
  EXPECT_NE(::access((dir + "/elsewhere").c_str(), F_OK), 0);
  ChildResult r = run_in_child([&] { try_make_homedir((dir + "/.orvix").c_str()); });
  struct stat st;
  ASSERT_EQ(::stat((dir + "/.orvix").c_str(), &st), 0);
  // The mask covers the set-id and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(r.err.find("directory `" + dir + "/.orvix' created"), std::string::npos);
  opt.dry_run = 1;
  try_make_homedir((dir + "/x/.orvix").c_str());
  EXPECT_NE(::access((dir + "/x/.orvix").c_str(), F_OK), 0);
  // Clears dry_run, which would otherwise carry over into later tests through the global options.
  opt = ovx_options{};
  remove_temp_dir(dir);
}

}  // namespace
