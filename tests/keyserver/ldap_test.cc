// The LDAP helper: its search filters byte for byte, the attributes built
// from the INFO records of a SEND, the reply escapes, the time texts, and
// the dedicated-keyserver branch, which a general directory cannot play,
// against a small directory of our own behind the helper's LDAP seam.
#include <getopt.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ks-ldap.h"
#include "tempdir.h"
#include "util.h"

namespace {

// A file that can't be opened gives an empty string rather than a test failure, so a missing
// fixture or reply shows up in the comparison that follows.
std::string read_file(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string &name) { return read_file(std::string(ORVIX_TEST_DATA) + "/keyserver/" + name); }

// Lets a unique_ptr release the option record with free_ks_options, also when an ASSERT leaves the
// test early.
struct options_deleter {
  void operator()(struct ks_options *o) const { free_ks_options(o); }
};
using options_ptr = std::unique_ptr<struct ks_options, options_deleter>;

// Takes ownership of a string the helper allocated: copies it, frees it and returns the copy. A
// null pointer becomes "(null)", so a filter that was not built fails its comparison instead of
// crashing the test.
std::string take(char *s) {
  std::string r = s ? s : "(null)";
  xfree(s);
  return r;
}

TEST(LdapFilters, ExactFilters) {
  options_ptr opt(init_ks_options());
  ASSERT_TRUE(opt);
  const std::string fpr = "D4521259CFC8683A373336B33DC21A54D0CB0D14";
  // A 40-digit fingerprint is searched by its last 16 digits, the long key ID, so it gives the
  // same filter as the ID itself. Eight digits go to pgpkeyid, without a subkey clause.
  EXPECT_EQ(take(ldap_key_filter(fpr.c_str(), opt.get())),
            "(|(pgpcertid=3DC21A54D0CB0D14)(pgpsubkeyid=3DC21A54D0CB0D14))");
  EXPECT_EQ(take(ldap_key_filter("3DC21A54D0CB0D14", opt.get())),
            "(|(pgpcertid=3DC21A54D0CB0D14)(pgpsubkeyid=3DC21A54D0CB0D14))");
  EXPECT_EQ(take(ldap_key_filter("D0CB0D14", opt.get())), "(pgpkeyid=D0CB0D14)");
  // Without subkeys the OR falls away and only the certificate ID is compared. The flag is put
  // back afterwards because the rest of the test uses the same record.
  opt->flags.include_subkeys = 0;
  EXPECT_EQ(take(ldap_key_filter(fpr.c_str(), opt.get())), "(pgpcertid=3DC21A54D0CB0D14)");
  opt->flags.include_subkeys = 1;

  struct {
    bool disabled, revoked;
    const char *name, *want;
  } names[] = {
      {false, true, "alice", "(&(pgpUserID=*alice*)(pgpDisabled=0))"},
      {true, true, "alice", "(pgpUserID=*alice*)"},
      {false, false, "alice", "(&(pgpUserID=*alice*)(pgpDisabled=0)(pgpRevoked=0))"},
      {true, false, "alice", "(&(pgpUserID=*alice*)(pgpRevoked=0))"},
      {true, true, "a(b)*c\\d", "(pgpUserID=*a\\28b\\29\\2Ac\\5Cd*)"},
  };
  for (const auto &c : names) {
    opt->flags.include_disabled = c.disabled;
    opt->flags.include_revoked = c.revoked;
    EXPECT_EQ(take(ldap_name_filter(c.name, opt.get())), c.want) << c.name;
  }

  // Search texts arrive already quoted and joined by "*".
  struct {
    bool disabled;
    const char *text, *want, *classified;
    enum ks_search_type type;
  } searches[] = {
      {false, "john*doe", "(&(pgpUserID=*john*doe*)(pgpDisabled=0))", "john*doe", KS_SEARCH_SUBSTR},
      // The closing ">" of an address is not doubled by the frame.
      {true, "<alice@example.test>", "(pgpUserID=*<alice@example.test>*)", "alice@example.test>", KS_SEARCH_MAIL},
      {true, "<alice", "(pgpUserID=*<alice>*)", "alice", KS_SEARCH_MAIL},
      {true, "@example.test", "(pgpUserID=*<*example.test*>*)", "example.test", KS_SEARCH_MAILSUB},
      {true, "=Alice Example", "(pgpUserID=Alice Example)", "Alice Example", KS_SEARCH_EXACT},
      {true, "0x3DC21A54D0CB0D14", "(pgpCertID=3DC21A54D0CB0D14)", "3DC21A54D0CB0D14", KS_SEARCH_KEYID_LONG},
      {true, "D0CB0D14", "(pgpKeyID=D0CB0D14)", "D0CB0D14", KS_SEARCH_KEYID_SHORT},
  };
  // Revoked keys stay included from here on, so the expected filters differ only by the disabled
  // clause and the kind of search.
  opt->flags.include_revoked = 1;
  for (const auto &c : searches) {
    opt->flags.include_disabled = c.disabled;
    enum ks_search_type type;
    const char *classified = nullptr;
    EXPECT_EQ(take(ldap_search_filter(c.text, opt.get(), &type, &classified)), c.want) << c.text;
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_STREQ(classified, c.classified);
  }
}

// The attributes of a modification list, "name=value" in order.
std::vector<std::string> attrs_of(LDAPMod **list) {
  // Flattens the list so that tests can compare order, grouping and values at once; two values
  // under one attribute come out as two neighbouring strings.
  std::vector<std::string> out;
  for (LDAPMod **m = list; m && *m; m++) {
    EXPECT_EQ((*m)->mod_op, LDAP_MOD_REPLACE);
    // A modification without a value array is a replace with nothing, which in LDAP removes the
    // attribute. It is shown as a bare "name=" to set it apart from one that carries values.
    if (!(*m)->mod_values) {
      out.push_back(std::string((*m)->mod_type) + "=");
    }
    for (char **v = (*m)->mod_values; v && *v; v++) {
      out.push_back(std::string((*m)->mod_type) + "=" + *v);
    }
  }
  return out;
}

std::vector<std::string> build(const std::vector<std::string> &records) {
  // An empty modification list is an array holding just the terminating null pointer. It must be
  // on the heap, and build_attrs gets its address, so that the array can be replaced as it grows.
  LDAPMod **list = static_cast<LDAPMod **>(xcalloc(1, sizeof(LDAPMod *)));
  for (const std::string &r : records) {
    // The parser takes a writable line, so each record is copied first. A result of 0 is expected
    // for every record, including those that are dropped or add no attribute.
    std::string line = r + "\n";
    EXPECT_EQ(build_attrs(&list, line.data(), stderr), 0) << r;
  }
  // The values are copied out before the list that owns them is freed.
  std::vector<std::string> out = attrs_of(list);
  free_modlist(list);
  return out;
}

TEST(LdapSend, InfoRecords) {
  using V = std::vector<std::string>;
  // Sizes are written with five digits, so 3072 becomes 03072, while 99999 gives no size at all.
  // Results are grouped by attribute, not by record: the ID of the second subkey joins the first
  // one's ahead of both sizes, and repeating that subkey adds nothing. In the escape case %3A and
  // %25 decode to ":" and "%", the invalid %zz becomes "?", and the cut-off %4 is kept.
  const struct {
    V records;
    V want;
  } cases[] = {
      {{"pub:3DC21A54D0CB0D14:1:3072:1798324349:1892995130:"},
       {"pgpCertID=3DC21A54D0CB0D14", "pgpKeyID=D0CB0D14", "pgpKeyType=RSA", "pgpKeySize=03072",
        "pgpKeyCreateTime=20261226223229Z", "pgpKeyExpireTime=20291226155850Z", "pgpDisabled=0", "pgpRevoked=0"}},
      // Elgamal has no key type, size 0 and expiry 0 give nothing; flags r.
      {{"pub:0123456789ABCDEF:16:0:1:0:r \t\r"},
       {"pgpCertID=0123456789ABCDEF", "pgpKeyID=89ABCDEF", "pgpKeyCreateTime=19700101000001Z", "pgpDisabled=0",
        "pgpRevoked=1"}},
      {{"pub:0123456789ABCDEF:17:1024:0:0:Dr"},
       {"pgpCertID=0123456789ABCDEF", "pgpKeyID=89ABCDEF", "pgpKeyType=DSS/DH", "pgpKeySize=01024",
        "pgpDisabled=1", "pgpRevoked=1"}},
      // Without a flags field neither flag is set; a short key ID drops the record.
      {{"pub:0123456789ABCDEF:1:99999:0:0", "pub:0123:1:2048:0:0:"}, {"pgpCertID=0123456789ABCDEF",
                                                                     "pgpKeyID=89ABCDEF", "pgpKeyType=RSA"}},
      {{"sub:663D25A86B444AF1:1:3072:1:0:", "sub:9C8FCB9D97786C71:1:2048:1:0:", "sub:9C8FCB9D97786C71:1:2048:1:0:"},
       {"pgpSubKeyID=663D25A86B444AF1", "pgpSubKeyID=9C8FCB9D97786C71", "pgpKeySize=03072", "pgpKeySize=02048"}},
      // Escapes are decoded; "%" with fewer than two characters after it stays.
      {{"uid:Alice %3A %25 Example%zz%4:1:0:", "uid::1:0:", "uid:end%:0:0:"},
       {"pgpUserID=Alice : % Example?%4", "pgpUserID=end%"}},
      // Two signatures of one issuer give one value; other classes of record nothing.
      {{"sig:3DC21A54D0CB0D14:13:1:0", "sig:3DC21A54D0CB0D14:10:2:0", "sig:short:10:2:0", "uat:1:2:3", "INFO x"},
       {"pgpSignerID=3DC21A54D0CB0D14"}},
      // A stored line feed would forge records in another user's search.
      {{"uid:Mallory%0Apub%3AFORGED:1:0:", "uid:Tab%09:1:0:", "uid:Del%7F:1:0:", "uid:Bob:1:0:"}, {"pgpUserID=Bob"}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(build(c.records), c.want) << c.records[0];
  }
}

TEST(LdapSend, ModificationLists) {
  LDAPMod **mods = static_cast<LDAPMod **>(xcalloc(1, sizeof(LDAPMod *)));
  LDAPMod **adds = static_cast<LDAPMod **>(xcalloc(1, sizeof(LDAPMod *)));
  // Attribute names are compared without regard to case, so the second call finds the first entry
  // and adds no other. In the second list the values a, b, a collapse to a, b under the spelling
  // used first.
  ASSERT_EQ(make_one_attr(&mods, "pgpUserID", nullptr), 1);
  ASSERT_EQ(make_one_attr(&mods, "PGPUSERID", nullptr), 1);
  ASSERT_EQ(make_one_attr(&adds, "pgpUserID", "a"), 1);
  ASSERT_EQ(make_one_attr(&adds, "pgpuserid", "b"), 1);
  ASSERT_EQ(make_one_attr(&adds, "pgpUserID", "a"), 1);
  // The entry that clears the attribute must stay ahead of the one that sets it; in the opposite
  // order a server applying them in turn would remove the new values.
  ASSERT_EQ(join_two_modlists(&mods, adds), 1);
  EXPECT_EQ(attrs_of(mods), (std::vector<std::string>{"pgpUserID=", "pgpUserID=a", "pgpUserID=b"}));
  // The joined lists share their records: freed once, with the first.
  free_modlist(mods);
  // Only the second pointer array is left to free; its records now belong to the joined list and
  // went with it.
  xfree(adds);
}

TEST(LdapReplies, QuotingAndTimes) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&buf, &len);
  // The delimiter, the percent sign and control characters are each written as "%" and two
  // lower-case hex digits. The line feed becomes %0a, so text from a directory cannot start a
  // reply line of its own.
  printquoted(mem, "Eve: 100%\nuid:forged\x01", ':');
  // The buffer and its length are only reliable once the memory stream is flushed or closed, so
  // closing comes before the comparison.
  std::fclose(mem);
  EXPECT_EQ(std::string(buf, len), "Eve%3a 100%25%0auid%3aforged%01");
  std::free(buf);

  // Each stamp is converted in both directions. The last is 2 to the 32nd minus 1, the largest
  // 32-bit time, which would turn negative if it passed through a signed 32-bit value.
  const struct {
    time_t stamp;
    const char *text;
  } times[] = {{0, "19700101000000Z"}, {1798324349, "20261226223229Z"}, {4294967295, "21060207062815Z"}};
  for (const auto &t : times) {
    EXPECT_EQ(take(epoch2ldaptime(t.stamp)), t.text);
    EXPECT_EQ(ldap2epochtime(t.text), t.stamp);
  }
  EXPECT_EQ(ldap_err_to_ovx_err(LDAP_ALREADY_EXISTS), KS_ERR_KEY_EXISTS);
  EXPECT_EQ(ldap_err_to_ovx_err(LDAP_SERVER_DOWN), KS_ERR_UNREACHABLE);
  EXPECT_EQ(ldap_err_to_ovx_err(LDAP_CONNECT_ERROR), KS_ERR_UNREACHABLE);
  EXPECT_EQ(ldap_err_to_ovx_err(LDAP_INSUFFICIENT_ACCESS), KS_ERR_GENERAL);
}

// ---- A dedicated keyserver behind the seam -------------------------------------
// It keeps cn=pgpServerInfo at the top of its tree, has no root entry to
// read, and answers key searches from a table of filters.

using Attrs = std::map<std::string, std::vector<std::string>>;

struct FakeResult;
// The address of an entry is handed to the helper as an LDAPMessage. It carries its owner and
// position because the step to the next entry is given only the current one.
struct FakeEntry {
  FakeResult *owner;
  size_t index;
  Attrs attrs;  // names in lower case
};
struct FakeResult {
  std::vector<FakeEntry> entries;
};

// The state of the pretend server: tests set the version, base, answers and add result before a
// run and read the two logs after it. The logs grow across runs until a test clears them.
struct FakeKeyserver {
  std::string version = "2";
  std::string basedn = "ou=keys,o=dedicated";
  std::map<std::string, std::vector<Attrs>> answers;  // by filter
  int add_result = LDAP_SUCCESS;
  std::vector<std::string> searches;  // "base|filter|attr,attr,..."
  std::vector<std::string> adds;      // "dn|op|type|value"
};

// The seam consists of plain function pointers that cannot carry an object, so the fakes reach the
// current test's server through this pointer. It is set in SetUp and null again after TearDown.
FakeKeyserver *fake;
// Only its address is used, as a connection handle that is not null; none of the fakes reads
// through it.
char fake_handle;

std::string lower(std::string s) {
  for (char &c : s) {
    c = static_cast<char>(ascii_tolower(c));
  }
  return s;
}

// Keeps only the attributes that were asked for, so a request that forgets one gets an entry
// without it, as from a real server. Unlike there, a null attribute list keeps nothing.
LDAPMessage *make_result(const std::vector<Attrs> &entries, char **attrs) {
  auto *res = new FakeResult;
  for (const Attrs &a : entries) {
    Attrs kept;
    for (const auto &[name, vals] : a) {
      for (char **want = attrs; want && *want; want++) {
        if (lower(*want) == name) {
          kept[name] = vals;
        }
      }
    }
    // Growing the vector may move the entries, but their addresses are handed out only after the
    // result is complete. The owner pointer stays valid because the result itself is on the heap.
    res->entries.push_back({res, res->entries.size(), kept});
  }
  return reinterpret_cast<LDAPMessage *>(res);
}

// Logs every search first, including those that fail, and then answers by base: the empty base has
// no entry, cn=pgpServerInfo gives the server information, and any other base is looked up by the
// exact filter text. A filter without an answer succeeds with no entries.
int fake_search(LDAP *, const char *base, int, const char *filter, char **attrs, int, LDAPMessage **res) {
  std::string record = std::string(base) + "|" + filter + "|";
  for (char **a = attrs; a && *a; a++) {
    record += std::string(a == attrs ? "" : ",") + *a;
  }
  fake->searches.push_back(record);
  *res = nullptr;
  if (!*base) {
    return LDAP_NO_SUCH_OBJECT;  // no root entry to read
  }
  if (!std::strcmp(base, "cn=pgpServerInfo")) {
    Attrs info = {{"version", {fake->version}}, {"software", {"Dedicated Keyserver 2.0"}}};
    // An empty basedn leaves the attribute out altogether, which is how a test plays a server that
    // does not name its key space.
    if (!fake->basedn.empty()) {
      info["basekeyspacedn"] = {fake->basedn};
    }
    *res = make_result({info}, attrs);
    return LDAP_SUCCESS;
  }
  *res = make_result(fake->answers[filter], attrs);
  return LDAP_SUCCESS;
}

LDAPMessage *fake_first(LDAP *, LDAPMessage *chain) {
  auto *res = reinterpret_cast<FakeResult *>(chain);
  return res->entries.empty() ? nullptr : reinterpret_cast<LDAPMessage *>(&res->entries[0]);
}

LDAPMessage *fake_next(LDAP *, LDAPMessage *e) {
  auto *entry = reinterpret_cast<FakeEntry *>(e);
  const size_t next = entry->index + 1;
  return next < entry->owner->entries.size() ? reinterpret_cast<LDAPMessage *>(&entry->owner->entries[next])
                                             : nullptr;
}

// Returns a null-terminated copy that the caller releases through fake_value_free, or null when
// the entry lacks the attribute. The extra element from calloc is the terminator.
char **fake_values(LDAP *, LDAPMessage *e, const char *attr) {
  const Attrs &attrs = reinterpret_cast<FakeEntry *>(e)->attrs;
  const auto it = attrs.find(lower(attr));
  if (it == attrs.end()) {
    return nullptr;
  }
  auto **vals = static_cast<char **>(std::calloc(it->second.size() + 1, sizeof(char *)));
  for (size_t i = 0; i < it->second.size(); i++) {
    vals[i] = strdup(it->second[i].c_str());
  }
  return vals;
}

void fake_value_free(char **vals) {
  for (char **v = vals; *v; v++) {
    std::free(*v);
  }
  std::free(vals);
}

// Logs the attempt before giving the configured result, so refused additions are counted too. Each
// modification must hold at least one value, since the first is read unchecked.
int fake_add(LDAP *, const char *dn, LDAPMod **mods) {
  for (LDAPMod **m = mods; *m; m++) {
    fake->adds.push_back(std::string(dn) + "|" + std::to_string((*m)->mod_op) + "|" + (*m)->mod_type + "|" +
                         (*m)->mod_values[0]);
  }
  return fake->add_result;
}

// The entries are positional and must follow the order of the members of ks_ldap_ops. The lambdas
// capture nothing, which is what allows them to become function pointers. The operation after
// fake_add takes the same kind of list but refuses, so a SEND that relied on it would get an error
// and leave no record in adds.
const struct ks_ldap_ops kFakeOps = {
    [](const char *, int) { return reinterpret_cast<LDAP *>(&fake_handle); },
    [](LDAP *, int, const void *) { return LDAP_OPT_SUCCESS; },
    [](LDAP *, int, void *value) {
      *static_cast<int *>(value) = LDAP_SUCCESS;
      return LDAP_OPT_SUCCESS;
    },
    [](LDAP *, const char *, const char *) { return LDAP_SUCCESS; },
    fake_search,
    [](LDAP *, LDAPMessage *chain) { return static_cast<int>(reinterpret_cast<FakeResult *>(chain)->entries.size()); },
    fake_first,
    fake_next,
    fake_values,
    fake_value_free,
    [](LDAPMessage *res) {
      // Frees the result with all its entries, so entry pointers obtained from it end here as
      // well.
      delete reinterpret_cast<FakeResult *>(res);
      return 0;
    },
    fake_add,
    [](LDAP *, const char *, LDAPMod **) { return LDAP_UNWILLING_TO_PERFORM; },
    [](int err) -> const char * { return err == LDAP_ALREADY_EXISTS ? "Already exists" : "Other"; },
    [](LDAP *) { return 0; },
    [](LDAP *, size_t) { return 0; },
};

const char kAliceFpr[] = "D4521259CFC8683A373336B33DC21A54D0CB0D14";
// Used as a key of the answers table, so it must equal the helper's filter byte for byte; any
// difference would look like a key that was not found.
const char kAliceFilter[] = "(|(pgpcertid=3DC21A54D0CB0D14)(pgpsubkeyid=3DC21A54D0CB0D14))";
const char kReplyHeader[] = "VERSION 1\nPROGRAM 1.4.10\n\n";

// Gives each test a fresh server and directory and runs the whole helper in process, from request
// file to reply file. A test may call run several times: reply and messages are replaced each
// time, while the server keeps its state.
class DedicatedKeyserver : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &server;
    dir = make_temp_dir("ldap-test");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    set_timeout(0);
    fake = nullptr;
    remove_temp_dir(dir);
  }

  // Runs the helper on a request; its exit status, the reply in reply and
  // its messages in messages.
  int run(const std::string &request) {
    const std::string in = dir + "/tempin.txt";
    const std::string out = dir + "/tempout.txt";
    // The temporary stream is destroyed at the end of this statement, so the request is flushed
    // and closed before the helper opens it.
    std::ofstream(in, std::ios::binary) << request;
    // The strings own the writable argument text that argv points into, so they must outlive the
    // call.
    std::string args[] = {"ovxkeys_ldap", "-o", out, in};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    optind = 0;  // a fresh command line for getopt
    ::testing::internal::CaptureStderr();
    const int status = ldap_helper_main(4, argv, &kFakeOps);
    messages = ::testing::internal::GetCapturedStderr();
    reply = read_file(out);
    return status;
  }

  // Builds the header up to the blank line that ends it. The caller appends the items, and each
  // line in extra needs its own line feed.
  std::string request(const std::string &command, const std::string &extra = "") {
    return "VERSION 1\nSCHEME ldap\nHOST keys.example\nPORT 389\n" + extra + "COMMAND " + command + "\n\n";
  }

  std::string dir;
  FakeKeyserver server;
  std::string reply;
  std::string messages;
};

TEST_F(DedicatedKeyserver, GetReadsTheVersionTwoKeyAttribute) {
  const std::string key = fixture("alice.asc");
  // Names are in lower case because make_result compares them with the lowered request.
  server.answers[kAliceFilter] = {{{"pgpcertid", {"3DC21A54D0CB0D14"}}, {"pgpkeyv2", {key}}}};
  ASSERT_EQ(run(request("GET", "OPTION verbose=2\n") + "0x" + kAliceFpr + "\n\n"), 0) << messages;
  const std::string label = std::string("0x") + kAliceFpr;
  // The entry holds nothing but its ID, so the remaining fields of the pub record are empty. The
  // last byte of the fixture is swapped for a line feed, which puts the END marker on a new line
  // straight after the block.
  EXPECT_EQ(reply, std::string(kReplyHeader) + "INFO 3DC21A54D0CB0D14 BEGIN\npub:3DC21A54D0CB0D14:::::\n"
                                               "INFO 3DC21A54D0CB0D14 END\nKEY " + label + " BEGIN\n" +
                       key.substr(0, key.size() - 1) + "\nKEY " + label + " END\n");
  // No root entry: the server information at the top of the tree, asked
  // for by the attribute it holds, names the key space.
  ASSERT_EQ(server.searches.size(), 3u);
  EXPECT_EQ(server.searches[0], "|(objectClass=*)|namingContexts");
  EXPECT_EQ(server.searches[1], "cn=pgpServerInfo|(objectClass=*)|pgpBaseKeySpaceDN,baseKeySpaceDN,version,software");
  EXPECT_EQ(server.searches[2], std::string("ou=keys,o=dedicated|") + kAliceFilter +
                                    "|pgpKeyV2,pgpcertid,pgpuserid,pgpkeyid,pgprevoked,pgpdisabled,"
                                    "pgpkeycreatetime,pgpkeyexpiretime,modifytimestamp,pgpkeysize,pgpkeytype");
  EXPECT_NE(messages.find("Server: \tDedicated Keyserver 2.0\nVersion:\t2\n"), std::string::npos) << messages;
}

TEST_F(DedicatedKeyserver, SendAddsTheVirtualEntry) {
  const std::string send = fixture("send.req");
  // The text searched for is 15 characters long, 12 for "COMMAND SEND" and three line feeds, so
  // body starts right after it. The requests below add the third line feed themselves.
  const std::string body = send.substr(send.find("COMMAND SEND\n\n\n") + 15);
  const std::string key = fixture("alice.asc");
  server.version = "1";
  ASSERT_EQ(run(request("SEND", "") + "\n" + body), 0) << messages;
  EXPECT_EQ(reply, kReplyHeader);
  ASSERT_EQ(server.adds.size(), 1u);
  // The 0 is LDAP_MOD_ADD. A version 1 server gets the key under pgpKey, and the version 2 run
  // below under pgpKeyV2.
  EXPECT_EQ(server.adds[0], "pgpCertid=virtual,ou=keys,o=dedicated|0|pgpKey|" + key);

  // A key the keyserver holds already is reported, but is no failure.
  server.adds.clear();
  server.version = "2";
  server.add_result = LDAP_ALREADY_EXISTS;
  // The same key is sent twice in one request to show that the first refusal does not stop the
  // second: both are attempted and reported, and the exit status is still 0.
  ASSERT_EQ(run(request("SEND", "") + "\n" + body + body), 0) << messages;
  EXPECT_EQ(reply, std::string(kReplyHeader) + "KEY 3DC21A54D0CB0D14 FAILED 7\nKEY 3DC21A54D0CB0D14 FAILED 7\n");
  ASSERT_EQ(server.adds.size(), 2u);
  // The 54 characters are the DN, the operation, the attribute name and the first five dashes of
  // the armor.
  EXPECT_EQ(server.adds[1].substr(0, 54), "pgpCertid=virtual,ou=keys,o=dedicated|0|pgpKeyV2|-----");
  EXPECT_NE(messages.find("ovxkeys: error adding key 3DC21A54D0CB0D14 to keyserver: Already exists\n"),
            std::string::npos);
}

TEST_F(DedicatedKeyserver, TlsAndMissingBase) {
  server.answers[kAliceFilter] = {};
  const std::string item = std::string("0x") + kAliceFpr;
  // With "warn" the missing TLS is only reported and the search goes ahead. BEGIN is already
  // written when the empty result comes back, so the failure line follows it.
  ASSERT_EQ(run(request("GET", "OPTION tls=warn\n") + item + "\n\n"), 0);
  EXPECT_NE(messages.find("ovxkeys: unable to start TLS: the dedicated LDAP keyserver does not support TLS\n"),
            std::string::npos);
  EXPECT_EQ(reply, std::string(kReplyHeader) + "KEY " + item + " BEGIN\nKEY " + item + " FAILED 6\n");

  // With "require" the helper gives up before the item is started, so the reply has no BEGIN and
  // the exit status is 1.
  ASSERT_EQ(run(request("GET", "OPTION tls=require\n") + item + "\n\n"), 1);
  EXPECT_EQ(reply, std::string(kReplyHeader) + "KEY " + item + " FAILED 1\n");
  // The first run made three searches: root, server information and key. The second added only the
  // first two.
  EXPECT_EQ(server.searches.size(), 3u + 2u);  // no key search after the refusal

  server.basedn.clear();
  server.searches.clear();
  ASSERT_EQ(run(request("GET", "OPTION tls=try\n") + item + "\n\n"), 1);
  // The whole of stderr is compared, so this also shows that "try" passes over the missing TLS
  // silently, where "warn" reports it.
  EXPECT_EQ(messages, "ovxkeys: unable to retrieve LDAP base: not found\n");
  EXPECT_EQ(reply, std::string(kReplyHeader) + "KEY " + item + " FAILED 4\n");
}

}  // namespace
