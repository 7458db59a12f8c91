// The helper framework: the request-header parser and its OPTION handling,
// the search classifier, the key-block writer fed in awkward splits, and
// the check that a fetched block holds the key that was asked for.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksutil.h"
#include "util.h"

namespace {

std::string read_file(const std::string &name) {
  std::ifstream in(std::string(ORVIX_TEST_DATA) + "/keyserver/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ks_options_deleter {
  void operator()(struct ks_options *o) const { free_ks_options(o); }
};
using options_ptr = std::unique_ptr<struct ks_options, ks_options_deleter>;

// Feeds lines to a fresh record; the result of the last line.
int parse_lines(struct ks_options *opt, const std::vector<std::string> &lines) {
  int rc = 0;
  for (const std::string &l : lines) {
    rc = parse_ks_options(l.c_str(), opt);
  }
  return rc;
}

// A fresh record after an OPTION line for each option, which names them in
// *trace.
options_ptr with_options(const std::vector<std::string> &options, std::string *trace) {
  options_ptr opt(init_ks_options());
  for (const std::string &o : options) {
    *trace += o + " ";
    // Every OPTION line is left to the helper as well.
    EXPECT_EQ(parse_ks_options(("OPTION " + o + "\n").c_str(), opt.get()), -1);
  }
  return opt;
}

TEST(KsOptions, Defaults) {
  options_ptr opt(init_ks_options());
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->action, KS_UNKNOWN);
  EXPECT_STREQ(opt->path, "/");
  EXPECT_EQ(opt->host, nullptr);
  EXPECT_EQ(opt->timeout, 120u);
  EXPECT_EQ(opt->max_fetch, KS_MAX_FETCH_SIZE);
  EXPECT_EQ(opt->flags.include_disabled, 0u);
  EXPECT_EQ(opt->flags.include_revoked, 1u);
  EXPECT_EQ(opt->flags.include_subkeys, 1u);
  EXPECT_EQ(opt->flags.check_cert, 1u);
}

TEST(KsOptions, HeaderLines) {
  const struct {
    const char *line;
    int rc;
  } results[] = {
      {"# This is a Orvix 1.4.10 keyserver communications file\n", 0},
      {"VERSION 1\n", 0},
      {"VERSION 2\n", KS_ERR_VERSION},
      {"VERSION 0\n", KS_ERR_VERSION},
      {"VERSION 99999999999999999999\n", KS_ERR_VERSION},
      {"VERSION x\n", -1},
      {"PROGRAM 1.4.10\n", -1},
      {"COMMAND frobnicate\n", 0},
      {"OPTION verbose\n", -1},
      {"SOMETHING else\n", -1},
      {"HOST \n", -1},
  };
  for (const auto &r : results) {
    SCOPED_TRACE(r.line);
    options_ptr opt(init_ks_options());
    EXPECT_EQ(parse_ks_options(r.line, opt.get()), r.rc);
  }

  options_ptr opt(init_ks_options());
  const std::string host100(100, 'h');
  parse_lines(opt.get(), {"COMMAND GetName\n", "HOST first.example second.example\n", "HOST " + host100 + "\n",
                          "PORT 11371\n", "SCHEME hkps\n", "AUTH user:pass\n", "PATH /keys/\n",
                          "OPAQUE //x:y\n"});
  EXPECT_EQ(opt->action, KS_GETNAME);
  EXPECT_EQ(std::string(opt->host), std::string(80, 'h'));  // the later value, cut to 80
  EXPECT_STREQ(opt->port, "11371");
  EXPECT_STREQ(opt->scheme, "hkps");
  EXPECT_STREQ(opt->auth, "user:pass");
  EXPECT_STREQ(opt->path, "/keys/");
  EXPECT_STREQ(opt->opaque, "//x:y");
  parse_lines(opt.get(), {"COMMAND unknown\n"});
  EXPECT_EQ(opt->action, KS_GETNAME);  // an unknown word leaves the action

  options_ptr first(init_ks_options());
  parse_lines(first.get(), {"HOST first.example second.example\n"});
  EXPECT_STREQ(first->host, "first.example");
}

TEST(KsOptions, FetchSizeBound) {
  const struct {
    std::vector<std::string> options;
    size_t max_fetch;
  } cases[] = {
      {{"max-fetch-size=1000"}, 1000},
      {{"MAX-FETCH-SIZE=20971520"}, 20971520},
      {{"max-fetch-size=0"}, KS_MAX_FETCH_SIZE},
      {{"max-fetch-size=-5"}, KS_MAX_FETCH_SIZE},
      {{"max-fetch-size"}, KS_MAX_FETCH_SIZE},
      {{"max-fetch-size=1000", "no-max-fetch-size"}, KS_MAX_FETCH_SIZE},
  };
  for (const auto &c : cases) {
    std::string trace;
    options_ptr opt = with_options(c.options, &trace);
    SCOPED_TRACE(trace);
    EXPECT_EQ(opt->max_fetch, c.max_fetch);
  }
}

TEST(KsOptions, GenericOptionQuirks) {
  struct Case {
    std::vector<std::string> options;
    unsigned verbose, debug, timeout;
    unsigned include_revoked, include_disabled;
    const char *ca_cert_file;
  };
  const Case cases[] = {
      {{"verbose", "verbose"}, 2, 0, 120, 1, 0, nullptr},
      {{"verbose", "verbose=0"}, 0, 0, 120, 1, 0, nullptr},
      {{"verbose=3", "no-verbose=5"}, 0, 0, 120, 1, 0, nullptr},
      {{"VERBOSE", "verbosely"}, 2, 0, 120, 1, 0, nullptr},
      {{"debug=3"}, 0, 3, 120, 1, 0, nullptr},
      {{"debug"}, 0, 1, 120, 1, 0, nullptr},
      {{"debug=3", "debugging"}, 0, 3, 120, 1, 0, nullptr},
      {{"debug=3", "No-Debug"}, 0, 0, 120, 1, 0, nullptr},
      {{"timeout=5", "timeout"}, 0, 0, 120, 1, 0, nullptr},
      {{"no-timeout"}, 0, 0, 0, 1, 0, nullptr},
      {{"timeout=5", "timeouts"}, 0, 0, 5, 1, 0, nullptr},
      {{"timeout=-5"}, 0, 0, 0, 1, 0, nullptr},
      {{"no-include-revoked", "include-disabled"}, 0, 0, 120, 0, 1, nullptr},
      {{"no-include-revoked", "include-revoked=yes"}, 0, 0, 120, 0, 0, nullptr},
      {{"ca-cert-file=/etc/ca.pem"}, 0, 0, 120, 1, 0, "/etc/ca.pem"},
      {{"ca-cert-file=/etc/ca.pem", "no-ca-cert-file"}, 0, 0, 120, 1, 0, nullptr},
      {{"ca-cert-file", "http-proxy=http://p:1"}, 0, 0, 120, 1, 0, nullptr},
  };
  for (const Case &c : cases) {
    std::string trace;
    options_ptr opt = with_options(c.options, &trace);
    SCOPED_TRACE(trace);
    EXPECT_EQ(opt->verbose, c.verbose);
    EXPECT_EQ(opt->debug, c.debug);
    EXPECT_EQ(opt->timeout, c.timeout);
    EXPECT_EQ(opt->flags.include_revoked, c.include_revoked);
    EXPECT_EQ(opt->flags.include_disabled, c.include_disabled);
    if (c.ca_cert_file) {
      EXPECT_STREQ(opt->ca_cert_file, c.ca_cert_file);
    } else {
      EXPECT_EQ(opt->ca_cert_file, nullptr);
    }
  }
}

TEST(KsSearch, Classify) {
  const struct {
    const char *text;
    ks_search_type type;
    const char *rest;
  } cases[] = {
      {"*alice", KS_SEARCH_SUBSTR, "alice"},
      {"=Alice <a@example.test>", KS_SEARCH_EXACT, "Alice <a@example.test>"},
      {"<a@example.test>", KS_SEARCH_MAIL, "a@example.test>"},
      {"@example.test", KS_SEARCH_MAILSUB, "example.test"},
      {"0x1234ABCD", KS_SEARCH_KEYID_SHORT, "1234ABCD"},
      {"0x1234abcd1234ABCD", KS_SEARCH_KEYID_LONG, "1234abcd1234ABCD"},
      {"0x12x4ABCD", KS_SEARCH_KEYID_SHORT, "12x4ABCD"},
      {"1234ABCD", KS_SEARCH_KEYID_SHORT, "1234ABCD"},
      {"1234abcd1234ABCD", KS_SEARCH_KEYID_LONG, "1234abcd1234ABCD"},
      {"0x1234", KS_SEARCH_SUBSTR, "0x1234"},
      {"1234ABCG", KS_SEARCH_SUBSTR, "1234ABCG"},
      {"alice example", KS_SEARCH_SUBSTR, "alice example"},
      {"", KS_SEARCH_SUBSTR, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const char *s = c.text;
    EXPECT_EQ(classify_ks_search(&s), c.type);
    EXPECT_STREQ(s, c.rest);
  }
}

TEST(KsSearch, TransferResults) {
  EXPECT_EQ(curl_err_to_ovx_err(CURLE_OK), KS_ERR_NONE);
  EXPECT_EQ(curl_err_to_ovx_err(CURLE_UNSUPPORTED_PROTOCOL), KS_ERR_NO_HANDLER);
  EXPECT_EQ(curl_err_to_ovx_err(CURLE_COULDNT_CONNECT), KS_ERR_UNREACHABLE);
  EXPECT_EQ(curl_err_to_ovx_err(CURLE_FTP_COULDNT_RETR_FILE), KS_ERR_KEY_NOT_FOUND);
  EXPECT_EQ(curl_err_to_ovx_err(CURLE_HTTP_RETURNED_ERROR), KS_ERR_INTERNAL);
  EXPECT_EQ(curl_err_to_ovx_err(CURLE_WRITE_ERROR), KS_ERR_INTERNAL);
  EXPECT_EQ(curl_err_to_ovx_err(CURLE_FILESIZE_EXCEEDED), KS_ERR_TOO_LARGE);
  EXPECT_EQ(curl_err_to_ovx_err(CURLE_HEADER_TOO_LONG), KS_ERR_TOO_LARGE);
  EXPECT_STREQ(ks_action_to_string(KS_GETNAME), "GETNAME");
  EXPECT_STREQ(ks_action_to_string(static_cast<ks_action>(9)), "?");
}

// ---- Key-block writer ----------------------------------------------------------
struct WriterRun {
  std::string out;
  bool done;
};

// Feeds doc to a fresh writer in pieces cut at the given offsets.
WriterRun write_split(const std::string &doc, const std::vector<size_t> &cuts) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&buf, &len);
  struct curl_writer_ctx ctx {};
  ctx.stream = mem;
  size_t start = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(doc.size());
  for (size_t end : ends) {
    if (end > start) {
      EXPECT_EQ(curl_writer(doc.data() + start, 1, end - start, &ctx), end - start);
      start = end;
    }
  }
  curl_writer_finalize(&ctx);
  std::fclose(mem);
  WriterRun r{std::string(buf, len), ctx.flags.done != 0};
  std::free(buf);
  return r;
}

std::string with_crlf(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// The armored block of a fixture from its begin marker through its end
// marker, as the writer must give it.
std::string block_of(const std::string &armored) {
  const size_t b = armored.find("-----BEGIN PGP PUBLIC KEY BLOCK-----");
  const std::string end = "-----END PGP PUBLIC KEY BLOCK-----";
  return armored.substr(b, armored.find(end) + end.size() - b);
}

TEST(KeyBlockWriter, TextDocumentsInAwkwardSplits) {
  const std::string alice = read_file("alice.asc");
  const std::string bob = read_file("bob.asc");
  const std::string expect = block_of(alice);
  // Text before the block, CR LF line ends, a second block after it.
  const std::string doc = with_crlf("<html><pre>\nsome text ---- BEGIN\n" + alice + "trailing text\n" + bob);
  const size_t marker = doc.find("-----BEGIN");
  const size_t endmarker = doc.find("-----END");
  const std::vector<std::vector<size_t>> splits = {
      {},                                             // one block
      {marker + 10},                                  // inside the begin marker
      {marker + 1, marker + 2, marker + 36},          // around its first and last byte
      {endmarker + 5, endmarker + 20},                // inside the end marker
      {doc.find('\r', marker), doc.find('\r', marker) + 1},  // between CR and LF
  };
  for (const auto &cuts : splits) {
    SCOPED_TRACE(cuts.empty() ? 0 : cuts[0]);
    const WriterRun r = write_split(doc, cuts);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.out, expect);
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < doc.size(); i++) {
    every.push_back(i);
  }
  const WriterRun bytewise = write_split(doc, every);
  EXPECT_TRUE(bytewise.done);
  EXPECT_EQ(bytewise.out, expect);
}

TEST(KeyBlockWriter, IncompleteAndEmptyDocuments) {
  const std::string alice = read_file("alice.asc");
  const std::string cut = alice.substr(0, alice.find("-----END"));
  const WriterRun r = write_split("junk\n" + cut, {});
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.out, cut.substr(cut.find("-----BEGIN")));
  EXPECT_FALSE(write_split("<html>no key here</html>\n", {}).done);
  struct curl_writer_ctx ctx {};
  ctx.stream = stdout;
  EXPECT_EQ(curl_writer("", 1, 0, &ctx), 0u);
  EXPECT_EQ(ctx.flags.initialized, 0u);
}

// The base64 body of an armored block, decoded.
std::string dearmor_body(const std::string &armored) {
  const size_t start = armored.find("\n\n") + 2;
  const std::string body = armored.substr(start, armored.find("-----END") - start);
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : body) {
    const size_t v = alphabet.find(c);
    if (v == std::string::npos) {
      continue;
    }
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits);
    }
  }
  return out;
}

TEST(KeyBlockWriter, BinaryDocumentsAreArmored) {
  const std::string begin = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n";
  const std::string end = "-----END PGP PUBLIC KEY BLOCK-----";
  EXPECT_EQ(write_split(std::string("\x99\x01\x02\x03", 4), {}).out, begin + "mQECAw==\n" + end);
  EXPECT_EQ(write_split(std::string("\x99\x01\x02\x03\x04", 5), {1, 2}).out, begin + "mQECAwQ=\n" + end);
  // A last line that is full is not followed by an empty one.
  const WriterRun full = write_split(std::string(54, '\x99'), {});
  std::string groups;
  for (int i = 0; i < 18; i++) {
    groups += "mZmZ";
  }
  EXPECT_EQ(full.out, begin + groups + "\n" + end);

  // A real key with a run of more than 1024 bytes without a line feed,
  // in blocks that split its three-byte groups.
  const std::string key = read_file("alice.pgp");
  const WriterRun r = write_split(key, {1, 2, 1000, 1025, 4000});
  EXPECT_TRUE(r.done);
  EXPECT_EQ(dearmor_body(r.out), key);
  std::istringstream lines(r.out.substr(begin.size()));
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 72u);
  }
}

// ---- Checking the fetched key ----------------------------------------------------
// sq's fingerprints of the fixture keys (make-keys.sh).
constexpr const char *kAliceFpr = "D4521259CFC8683A373336B33DC21A54D0CB0D14";
constexpr const char *kAliceSubkeyFpr = "47D2C12D53AA92B6E107EBFC110A665B63786C31";
constexpr const char *kBobFpr = "07BAB6D6C799161F1C95BB23277D5DCAF0A6CE5C";

struct CheckRun {
  int rc;
  std::string out;
};

// The check of block for the key want, or for every public key when want
// is empty.
CheckRun check(const std::string &block, const std::string &want) {
  struct ks_keyspec spec;
  if (!want.empty()) {
    EXPECT_EQ(ks_parse_keyspec(want.c_str(), &spec), 0) << want;
  }
  char *buf = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&buf, &len);
  const int rc = ks_write_matching_keys(mem, block.data(), block.size(), want.empty() ? nullptr : &spec);
  std::fclose(mem);
  CheckRun r{rc, std::string(buf, len)};
  std::free(buf);
  return r;
}

// The packets of binary key data (new-format headers, as sq writes them),
// each with its tag.
std::vector<std::pair<int, std::string>> packets_of(const std::string &blob) {
  std::vector<std::pair<int, std::string>> out;
  for (size_t i = 0; i + 1 < blob.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(blob[i + k]); };
    size_t head = 2, n = b(1);
    if (n >= 224) {
      head = 6;
      n = static_cast<size_t>(b(2)) << 24 | static_cast<size_t>(b(3)) << 16 | b(4) << 8 | b(5);
    } else if (n >= 192) {
      head = 3;
      n = ((n - 192) << 8) + b(2) + 192;
    }
    out.emplace_back(b(0) & 0x3f, blob.substr(i, head + n));
    i += head + n;
  }
  return out;
}

// The binary data armored by the key-block writer.
std::string armored(const std::string &blob) { return write_split(blob, {}).out; }

TEST(KeyCheck, KeySpecs) {
  struct ks_keyspec spec;
  EXPECT_EQ(ks_parse_keyspec("0x1234ABCD", &spec), 0);
  EXPECT_EQ(spec.len, 4u);
  EXPECT_EQ(spec.id[3], 0xCD);
  EXPECT_EQ(ks_parse_keyspec("1234abcd1234abcd", &spec), 0);
  EXPECT_EQ(spec.len, 8u);
  EXPECT_EQ(ks_parse_keyspec(kAliceFpr, &spec), 0);
  EXPECT_EQ(spec.len, 20u);
  for (const char *bad : {"", "0x", "1234", "1234ABCG", "1234ABCD1", "alice@example.test"}) {
    EXPECT_EQ(ks_parse_keyspec(bad, &spec), -1) << bad;
  }
}

TEST(KeyCheck, OnlyRequestedKeysPass) {
  const std::string alice = block_of(read_file("alice.asc"));
  const std::string fpr = kAliceFpr;
  const std::string sub = kAliceSubkeyFpr;
  // The primary key by fingerprint, long and short key ID, and a subkey.
  for (const std::string &want : {fpr, fpr.substr(24), fpr.substr(32), sub, sub.substr(24), sub.substr(32)}) {
    SCOPED_TRACE(want);
    const CheckRun r = check(alice, want);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, alice);
  }
  // Another key, or a short ID taken from the middle of the fingerprint.
  for (const std::string &want : {std::string(kBobFpr), std::string(kBobFpr).substr(24), fpr.substr(16, 8)}) {
    SCOPED_TRACE(want);
    const CheckRun r = check(alice, want);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
  }
}

TEST(KeyCheck, ForeignKeysAreDroppedFromABlock) {
  // One block holding Bob's key and then Alice's, as a keyserver might send
  // for a short key ID that both share.
  const std::string both = write_split(read_file("bob.pgp") + read_file("alice.pgp"), {}).out;
  const CheckRun r = check(both, kAliceFpr);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(dearmor_body(r.out), read_file("alice.pgp"));
  const CheckRun none = check(both, "1234567890ABCDEF");
  EXPECT_EQ(none.rc, 0);
}

TEST(KeyCheck, SubkeysCountOnlyWhenTheirPrimaryBoundThem) {
  const std::string alice = read_file("alice.pgp");
  const std::string bob = read_file("bob.pgp");
  // Alice's primary key packet as one more subkey of Bob's, behind a copy
  // of a binding signature that Bob made for another subkey.
  std::string retagged = bob;
  const auto bob_packets = packets_of(bob);
  std::string alice_primary = packets_of(alice)[0].second;
  alice_primary[0] = static_cast<char>(0xC0 | 14);
  retagged += alice_primary + bob_packets[5].second;
  ASSERT_EQ(bob_packets[4].first, 14);
  ASSERT_EQ(bob_packets[5].first, 2);
  EXPECT_EQ(check(armored(retagged), kAliceFpr).rc, 0);
  EXPECT_EQ(check(armored(retagged), kBobFpr).rc, 1);
  // Alice's key with every binding signature damaged in its last byte: her
  // subkeys name nothing, her primary key still names her key.
  std::string damaged;
  int prev = 0;
  for (auto [tag, packet] : packets_of(alice)) {
    if (tag == 2 && prev == 14) {
      packet.back() = static_cast<char>(packet.back() ^ 1);
    }
    damaged += packet;
    prev = tag;
  }
  EXPECT_EQ(check(armored(damaged), kAliceSubkeyFpr).rc, 0);
  EXPECT_EQ(check(armored(damaged), kAliceFpr).rc, 1);
  // A DSA key's ElGamal subkey, bound with SHA-256.
  const std::string dora = armored(read_file("../keylist/rnp-dsa-elg.pub"));
  const CheckRun r = check(dora, "4B992BE528BB1B5D9D6531B2FB0D104086BE2814");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, dora);
}

TEST(KeyCheck, OnlyPublicKeyPacketsPass) {
  const std::string alice = read_file("alice.pgp");
  const std::string mallory = read_file("mallory.pgp");  // a secret key
  const std::string trust("\xCC\x02\x00\x00", 4);
  // Secret key packets before the first public key, after it and within
  // it, and a trust packet: only Alice's public key is left, by request or
  // without one.
  for (const std::string &blob : {mallory + alice + trust, alice + mallory, alice + trust + mallory + alice}) {
    for (const std::string &want : {std::string(kAliceFpr), std::string()}) {
      const CheckRun r = check(armored(blob), want);
      EXPECT_GE(r.rc, 1);
      EXPECT_EQ(dearmor_body(r.out), r.rc == 2 ? alice + alice : alice);
    }
  }
  EXPECT_EQ(check(armored(mallory), "").rc, 0);
  // A block of public keys only passes as it came.
  const std::string asc = block_of(read_file("alice.asc"));
  EXPECT_EQ(check(asc, "").out, asc);
}

TEST(KeyCheck, UnreadableBlocks) {
  const std::string alice = block_of(read_file("alice.asc"));
  std::string badcrc = alice;
  const size_t sum = badcrc.rfind("\n=") + 2;
  badcrc[sum] = badcrc[sum] == 'A' ? 'B' : 'A';
  std::string badchar = alice;
  badchar[badchar.find("\n\n") + 10] = '!';
  const std::string cut = write_split(read_file("alice.pgp").substr(0, 700), {}).out;
  const std::string notpacket = write_split(std::string("\x80\x05xyz", 5), {}).out;
  // A key followed by more packets than any real key has.
  std::string tiny;
  for (int i = 0; i < 100000; i++) {
    tiny += std::string("\xCD\x00", 2);
  }
  const std::string many = armored(read_file("alice.pgp") + tiny);
  for (const std::string &block :
       {badcrc, badchar, cut, notpacket, many, std::string("-----BEGIN PGP"), std::string()}) {
    EXPECT_EQ(check(block, kAliceFpr).rc, -1);
  }
}

}  // namespace
