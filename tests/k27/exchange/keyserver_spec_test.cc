// Keyserver URIs and options: the URI forms and the ones refused, options
// after the URI, --keyserver-options as ovx and the helpers see them, the
// comparison of specs, preferred keyservers of signatures, and the helper
// program a spec is served by.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/keyserver.h"
#include "runtime/options.h"
#include "tempdir.h"
#include "util.h"

namespace {

struct spec_deleter {
  void operator()(struct keyserver_spec *ks) const noexcept { free_keyserver_spec(ks); }
};
using spec_ptr = std::unique_ptr<struct keyserver_spec, spec_deleter>;

std::string field(const char *s) { return s ? s : "(null)"; }

std::vector<std::string> strings(STRLIST sl) {
  std::vector<std::string> v;
  for (; sl; sl = sl->next) {
    v.emplace_back(sl->d);
  }
  return v;
}

// Resets the global keyserver option state between tests.
class KeyserverOptions : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    free_strlist(opt.keyserver_options.other);
    opt.keyserver_options.other = nullptr;
    opt.keyserver_options.options = 0x30;
    opt.keyserver_options.import_options = 2;
    opt.keyserver_options.export_options = 2;
    max_cert_size = 16384;
  }
  static void parse(const char *text) {
    std::string copy(text);
    EXPECT_EQ(parse_keyserver_options(copy.data()), 1);
  }
};

TEST_F(KeyserverOptions, UriForms) {
  const struct {
    const char *text;
    int require_scheme;
    const char *uri, *scheme, *auth, *host, *port, *path, *opaque;
    int direct;
  } cases[] = {
      {"keys.example.net", 0, "hkp://keys.example.net", "hkp", nullptr, "keys.example.net", nullptr, "/", nullptr, 0},
      {"HKP://Keys.Example.NET:11371", 0, "HKP://Keys.Example.NET:11371", "hkp", nullptr, "Keys.Example.NET", "11371",
       "/", nullptr, 0},
      {"hkp://host:", 0, "hkp://host:", "hkp", nullptr, "host", "", "/", nullptr, 0},
      {"hkp://host:/x", 0, "hkp://host:/x", "hkp", nullptr, "host", "", "/x", nullptr, 1},
      {"[::1]:11371", 0, "hkp://[::1]:11371", "hkp", nullptr, "[::1]", "11371", "/", nullptr, 0},
      {"http://user:pw@www.example.net/key.asc", 1, "http://user:pw@www.example.net/key.asc", "http", "user:pw",
       "www.example.net", nullptr, "/key.asc", nullptr, 1},
      {"finger:alice@example.net", 1, "finger:alice@example.net", "finger", nullptr, nullptr, nullptr, nullptr,
       "alice@example.net", 0},
      {"ldap://ldap.example.net/o=Keys", 1, "ldap://ldap.example.net/o=Keys", "ldap", nullptr, "ldap.example.net",
       nullptr, "/o=Keys", nullptr, 1},
      {"ldap://ldap.example.net/", 1, "ldap://ldap.example.net/", "ldap", nullptr, "ldap.example.net", nullptr, "/",
       nullptr, 0},
      {"x-hkp://k.example.net", 1, "x-hkp://k.example.net", "hkp", nullptr, "k.example.net", nullptr, "/", nullptr, 0},
      {"hkps://k.example.net", 1, "hkps://k.example.net", "hkps", nullptr, "k.example.net", nullptr, "/", nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    spec_ptr ks(parse_keyserver_uri(c.text, c.require_scheme, nullptr, 0));
    ASSERT_TRUE(ks);
    EXPECT_EQ(field(ks->uri), field(c.uri));
    EXPECT_EQ(field(ks->scheme), field(c.scheme));
    EXPECT_EQ(field(ks->auth), field(c.auth));
    EXPECT_EQ(field(ks->host), field(c.host));
    EXPECT_EQ(field(ks->port), field(c.port));
    EXPECT_EQ(field(ks->path), field(c.path));
    EXPECT_EQ(field(ks->opaque), field(c.opaque));
    EXPECT_EQ(static_cast<int>(ks->flags.direct_uri), c.direct);
  }
}

TEST_F(KeyserverOptions, InvalidUris) {
  const struct {
    const char *text;
    int require_scheme;
  } cases[] = {
      {"", 0},
      {":11371", 0},
      {"keys.example.net", 1},      // a scheme is required
      {"hkp://host:11a71", 0},      // a letter in the port
      {"hkp://@host", 0},           // empty user information
      {"hkp://", 0},                // no host
      {"[::1:11371", 0},            // no closing bracket
      {"ho[st", 0},                 // a bracket after the start
      {"finger:/alice", 1},         // a single slash
      {"../../bin/sh:x", 1},        // a scheme that would leave the helper directory
      {"ev il_$(x):opaque", 1},     // the blank cuts the URI; the rest is no scheme
      {"sh;x:opaque", 1},           // a scheme of shell syntax
      {"hkp://host\nOPTION x", 0},  // a line end would add request lines
      {"finger:a@b\r", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    spec_ptr ks(parse_keyserver_uri(c.text, c.require_scheme, nullptr, 0));
    EXPECT_FALSE(ks);
  }
}

TEST_F(KeyserverOptions, OptionsAfterTheUri) {
  spec_ptr ks(parse_keyserver_uri("hkp://k.example.net timeout = 30,http-proxy=\"http://p:3128\"", 0, nullptr, 0));
  ASSERT_TRUE(ks);
  EXPECT_EQ(field(ks->uri), "hkp://k.example.net");
  EXPECT_EQ(strings(ks->options), (std::vector<std::string>{"timeout=30", "http-proxy=http://p:3128"}));
}

TEST_F(KeyserverOptions, BrokenHkpWarnsAndSetsTheHelperOption) {
  // Even when the rest of the URI then turns out to be invalid.
  spec_ptr bad(parse_keyserver_uri("x-broken-hkp://", 0, nullptr, 0));
  EXPECT_FALSE(bad);
  EXPECT_EQ(strings(opt.keyserver_options.other), (std::vector<std::string>{"broken-http-proxy"}));
  spec_ptr ks(parse_keyserver_uri("X-Broken-HKP://k.example.net", 0, nullptr, 0));
  ASSERT_TRUE(ks);
  EXPECT_EQ(field(ks->scheme), "hkp");
}

TEST_F(KeyserverOptions, KeyserverOptions) {
  parse("honor-http-proxy,timeout = 30 no-include-revoked include-subkeys auto-key-retrieve "
        "keep-temp-files,use-temp-files-please,no-honor-keyserver-url,merge-only,export-clean,"
        "max-cert-size=4096 ca-cert-file=\"/etc/a b.pem\"");
  // Only the names neither ovx nor its import and export know reach the
  // helpers, in their canonical form.
  EXPECT_EQ(strings(opt.keyserver_options.other),
            (std::vector<std::string>{"http-proxy", "timeout=30", "ca-cert-file=/etc/a b.pem"}));
  EXPECT_EQ(opt.keyserver_options.options, static_cast<unsigned>(0x20 | KEYSERVER_AUTO_KEY_RETRIEVE |
                                                                 KEYSERVER_KEEP_TEMP_FILES |
                                                                 KEYSERVER_USE_TEMP_FILES));
  EXPECT_NE(opt.keyserver_options.import_options & 0x10, 0u);  // merge-only
  EXPECT_NE(opt.keyserver_options.export_options & 0x20, 0u);  // export-clean
  EXPECT_EQ(max_cert_size, 4096u);

  parse("no-use-temp-files no-honor-http-proxy max-cert-size=lots");
  EXPECT_EQ(opt.keyserver_options.options & KEYSERVER_USE_TEMP_FILES, 0u);
  EXPECT_EQ(strings(opt.keyserver_options.other).back(), "no-http-proxy");
  EXPECT_EQ(max_cert_size, 16384u);
}

TEST_F(KeyserverOptions, Compare) {
  const struct {
    const char *a, *b;
    int same;
  } cases[] = {
      {"hkp://K.Example.NET", "HKP://k.example.net", 0},
      {"hkp://k.example.net:11371", "hkp://k.example.net:11371/x", 0},
      {"hkp://k.example.net:11371", "hkp://k.example.net", 1},
      {"hkp://k.example.net", "ldap://k.example.net", 1},
      {"hkp://a.example.net", "hkp://b.example.net", 1},
      {"finger:Alice@example.net", "finger:alice@EXAMPLE.net", 0},
      {"finger:a@example.net", "finger:b@example.net", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    spec_ptr a(parse_keyserver_uri(c.a, 1, nullptr, 0));
    spec_ptr b(parse_keyserver_uri(c.b, 1, nullptr, 0));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(cmp_keyserver_spec(a.get(), b.get()), c.same);
  }
}

TEST_F(KeyserverOptions, MatchReusesTheConfiguredSpec) {
  struct keyserver_spec *configured = parse_keyserver_uri("hkp://k.example.net timeout=5", 0, nullptr, 0);
  ASSERT_TRUE(configured);
  opt.keyserver = configured;
  spec_ptr same(parse_keyserver_uri("hkp://K.example.net/other", 1, nullptr, 0));
  spec_ptr other(parse_keyserver_uri("hkp://x.example.net", 1, nullptr, 0));
  EXPECT_EQ(keyserver_match(same.get()), configured);
  EXPECT_EQ(keyserver_match(other.get()), other.get());
  opt.keyserver = nullptr;
  free_keyserver_spec(configured);
}

TEST_F(KeyserverOptions, PreferredKeyserver) {
  // A hashed area of one preferred-keyserver subpacket: the subpacket
  // length, its type and the text.
  const auto area = [](const std::string &text) {
    std::string body;
    body += static_cast<char>(text.size() + 1);
    body += static_cast<char>(SIGSUBPKT_PREF_KS);
    body += text;
    auto *a = static_cast<subpktarea_t *>(xmalloc(sizeof(subpktarea_t) + body.size()));
    a->len = body.size();
    a->size = body.size();
    std::memcpy(a->data, body.data(), body.size());
    return a;
  };
  PKT_signature sig{};
  sig.hashed = area("hkp://pref.example.net:11371");
  spec_ptr ks(parse_preferred_keyserver(&sig));
  ASSERT_TRUE(ks);
  EXPECT_EQ(field(ks->host), "pref.example.net");
  xfree(sig.hashed);
  // A scheme is required there.
  sig.hashed = area("pref.example.net");
  EXPECT_FALSE(spec_ptr(parse_preferred_keyserver(&sig)));
  xfree(sig.hashed);
  sig.hashed = area("");
  EXPECT_FALSE(spec_ptr(parse_preferred_keyserver(&sig)));
  xfree(sig.hashed);
  sig.hashed = nullptr;
  EXPECT_FALSE(spec_ptr(parse_preferred_keyserver(&sig)));
}

TEST_F(KeyserverOptions, PasswordsAreNotShown) {
  const struct {
    const char *uri, *shown;
  } cases[] = {
      {"hkp://user:secret@k.example.net:11371/x", "hkp://user:****@k.example.net:11371/x"},
      {"http://user:a@b@k.example.net/key@1", "http://user:****@k.example.net/key@1"},
      {"http://user@k.example.net/a:b@c", "http://user@k.example.net/a:b@c"},
      {"hkp://k.example.net:11371", "hkp://k.example.net:11371"},
      {"finger:alice@example.net", "finger:alice@example.net"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(keyserver_uri_for_display(c.uri), c.shown);
  }
}

TEST_F(KeyserverOptions, TypeMaps) {
  EXPECT_STREQ(keyserver_typemap("hkps"), "hkp");
  EXPECT_STREQ(keyserver_typemap("ldaps"), "ldap");
  EXPECT_STREQ(keyserver_typemap("http"), "http");
  EXPECT_EQ(direct_uri_map("ldap", 1), 1);
  EXPECT_EQ(direct_uri_map("ldap", 0), 0);
  EXPECT_EQ(direct_uri_map("hkp", 1), 0);
}

// Helpers are found in the directories of the exec path only, and every
// scheme without one of its own goes to the URL helper.
TEST_F(KeyserverOptions, HelperChoice) {
  const std::string top = make_temp_dir("ovx-helpers");
  ASSERT_FALSE(top.empty());
  const std::string bin = top + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  for (const char *name : {"ovxkeys_hkp", "ovxkeys_curl", "ovxkeys_ldap", "ovxkeys_finger"}) {
    const std::string p = bin + "/" + name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0700);
    ASSERT_NE(fd, -1);
    ::close(fd);
  }
  // An empty element must not make the current directory a helper directory.
  const std::string cwd_helper = top + "/ovxkeys_gopher";
  const int fd = ::open(cwd_helper.c_str(), O_WRONLY | O_CREAT, 0700);
  ASSERT_NE(fd, -1);
  ::close(fd);
  char old_cwd[4096];
  ASSERT_TRUE(::getcwd(old_cwd, sizeof(old_cwd)));
  ASSERT_EQ(::chdir(top.c_str()), 0);

  const char *old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (":" + bin + ":").c_str(), 1);
  opt.exec_path_set = 1;
  const struct {
    const char *uri;
    const char *helper;
  } cases[] = {
      {"hkp://k.example.net", "ovxkeys_hkp"},
      {"hkps://k.example.net", "ovxkeys_hkp"},
      {"ldaps://l.example.net", "ovxkeys_ldap"},
      {"ldap://l.example.net/o=Keys", "ovxkeys_curl"},  // no URI helper here
      {"finger:a@example.net", "ovxkeys_finger"},
      {"https://www.example.net/k.asc", "ovxkeys_curl"},
      {"gopher://g.example.net", "ovxkeys_curl"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uri);
    spec_ptr ks(parse_keyserver_uri(c.uri, 1, nullptr, 0));
    ASSERT_TRUE(ks);
    char *name = keyserver_helper_name(ks.get());
    ASSERT_TRUE(name);
    EXPECT_EQ(std::string(name), bin + "/" + c.helper);
    xfree(name);
  }
  // Without the URL helper there is nothing to run.
  ASSERT_EQ(::unlink((bin + "/ovxkeys_curl").c_str()), 0);
  spec_ptr gopher(parse_keyserver_uri("gopher://g.example.net", 1, nullptr, 0));
  EXPECT_EQ(keyserver_helper_name(gopher.get()), nullptr);

  opt.exec_path_set = 0;
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(::chdir(old_cwd), 0);
  remove_temp_dir(top);
}

}  // namespace
