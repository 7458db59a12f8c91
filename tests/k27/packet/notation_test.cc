// Notations: the option text with its "-" and "!" prefixes and the rules
// for names and values, and the list read back from a signature.
#include <string>

#include <gtest/gtest.h>

#include "runtime/options.h"
#include "writer_test_util.h"

using writer_test::new_body;
using writer_test::notation_data;

namespace {

// Each row resets the error counter, captures stderr and converts one text. A refused row must
// give null, its message and exactly one logged error. An accepted row must match field by field
// and leave stderr empty.
TEST(StringToNotation, OptionTexts) {
  struct Case {
    const char *text;
    // In these rows expert mode lifts only the demand for an '@': "foo=bar" passes with it, while
    // "a@b@c=d" is refused either way.
    bool expert;
    int is_utf8;
    const char *name;   // null: refused
    const char *value;  // null: no value
    bool critical;
    bool ignore;
    const char *error;  // part of the message when refused
  } cases[] = {
      {"foo@example.org=bar", false, 0, "foo@example.org", "bar", false, false, nullptr},
      {"!foo@example.org=bar", false, 0, "foo@example.org", "bar", true, false, nullptr},
      {"-foo@example.org=bar", false, 0, "foo@example.org", "bar", false, true, nullptr},
      {"-foo@example.org", false, 0, "foo@example.org", nullptr, false, true, nullptr},
      {"-!foo@example.org=x", false, 0, "foo@example.org", "x", true, true, nullptr},
      {"foo@example.org=", false, 0, "foo@example.org", "", false, false, nullptr},
      {"my note@x=a=b", false, 0, "my note@x", "a=b", false, false, nullptr},
      {"foo@example.org", false, 0, nullptr, nullptr, false, false, "end with an '='"},
      {"foo=bar", false, 0, nullptr, nullptr, false, false, "must contain the '@' character"},
      {"foo=bar", true, 0, "foo", "bar", false, false, nullptr},
      {"=bar", false, 0, nullptr, nullptr, false, false, "must contain the '@' character"},
      {"a@b@c=d", false, 0, nullptr, nullptr, false, false, "more than one '@'"},
      {"a@b@c=d", true, 0, nullptr, nullptr, false, false, "more than one '@'"},
      {"!-a@b=c", false, 0, "-a@b", "c", true, false, nullptr},  // the prefixes in their order only
      {"f\x01o@b=c", false, 0, nullptr, nullptr, false, false, "only printable characters"},
      {"f\xe9o@b=c", false, 0, nullptr, nullptr, false, false, "only printable characters"},
      {"foo@b=ba\x1bz", false, 0, nullptr, nullptr, false, false, "must not use any control characters"},
      {"foo@b=caf\xe9", false, 0, "foo@b", "caf\xc3\xa9", false, false, nullptr},  // from Latin-1
      {"foo@b=caf\xc3\xa9", false, 1, "foo@b", "caf\xc3\xa9", false, false, nullptr},
  };
  // The Latin-1 row depends on this: with is_utf8 at 0, the byte E9 is read in the native charset
  // and must come out as C3 A9.
  ASSERT_EQ(set_native_charset("iso-8859-1"), 0);
  for (const auto &c : cases) {
    opt.expert = c.expert;
    // Reading the counter with 1 also clears it, so the check for exactly one error counts this
    // row alone.
    log_get_errorcount(1);
    testing::internal::CaptureStderr();
    struct notation *n = string_to_notation(c.text, c.is_utf8);
    std::string err = testing::internal::GetCapturedStderr();
    if (!c.name) {
      EXPECT_EQ(n, nullptr) << c.text;
      EXPECT_NE(err.find(c.error), std::string::npos) << c.text << ": " << err;
      EXPECT_EQ(log_get_errorcount(1), 1) << c.text;
      continue;
    }
    // Stops before the null pointer would be read below.
    ASSERT_NE(n, nullptr) << c.text << ": " << err;
    EXPECT_STREQ(n->name, c.name);
    if (c.value) {
      EXPECT_STREQ(n->value, c.value) << c.text;
    } else {
      EXPECT_EQ(n->value, nullptr) << c.text;
    }
    EXPECT_EQ(n->flags.critical, c.critical) << c.text;
    EXPECT_EQ(n->flags.ignore, c.ignore) << c.text;
    EXPECT_EQ(n->next, nullptr);
    EXPECT_EQ(err, "");
    free_notation(n);
  }
  // Both settings are global to the process and would otherwise carry over into tests that run
  // later.
  opt.expert = 0;
  set_native_charset("utf-8");
}

// Three notations are added as text, crit, bin and must come back as bin, crit, text.
TEST(SigToNotation, ReadsTheHashedAreaInReverseOrder) {
  PKT_signature *sig = new_body<PKT_signature>();
  sig->version = 4;
  auto add = [&](int type, const std::string &d) {
    // The length is passed along with the bytes, so data with embedded zeros arrives whole.
    build_sig_subpkt(sig, static_cast<sigsubpkttype_t>(type), reinterpret_cast<const byte *>(d.data()), d.size());
  };
  add(SIGSUBPKT_NOTATION, notation_data("text@x", "hello", true));
  add(SIGSUBPKT_NOTATION | SIGSUBPKT_FLAG_CRITICAL, notation_data("crit@x", "c", true));
  // The explicit 3 is needed because the value starts with a zero byte; built from the bare
  // literal, the string would be empty.
  add(SIGSUBPKT_NOTATION, notation_data("bin@x", std::string("\x00\x01\x02", 3), false));
  // The unhashed area is not read.
  add(SIGSUBPKT_ISSUER, std::string(8, '\x01'));
  std::string unhashed_note = notation_data("hidden@x", "h", true);
  // The length byte counts the type byte too, hence the + 1: 17 bytes of notation data give 18. It
  // must be computed before the type is inserted behind it.
  unhashed_note.insert(0, 1, static_cast<char>(unhashed_note.size() + 1));
  unhashed_note.insert(1, 1, SIGSUBPKT_NOTATION);
  // The block may move when it grows, so the result has to be stored back in the signature.
  sig->unhashed = static_cast<subpktarea_t *>(
      xrealloc(sig->unhashed, sizeof(subpktarea_t) + sig->unhashed->len + unhashed_note.size()));
  std::memcpy(sig->unhashed->data + sig->unhashed->len, unhashed_note.data(), unhashed_note.size());
  // The old length was the offset for the copy above, so it may grow only after that copy.
  sig->unhashed->len += unhashed_note.size();
  sig->unhashed->size = sig->unhashed->len;

  // The head stays in list because n moves along the chain, and the release at the end needs the
  // head.
  struct notation *list = sig_to_notation(sig);
  struct notation *n = list;
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->name, "bin@x");
  // A binary notation carries a readable placeholder in value and its real bytes in bdat with
  // their count in blen. A text notation leaves bdat null.
  EXPECT_STREQ(n->value, "[ not human readable ]");
  ASSERT_EQ(n->blen, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(n->bdat), 3), std::string("\x00\x01\x02", 3));
  EXPECT_FALSE(n->flags.critical);
  n = n->next;
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->name, "crit@x");
  EXPECT_STREQ(n->value, "c");
  EXPECT_TRUE(n->flags.critical);
  EXPECT_EQ(n->bdat, nullptr);
  n = n->next;
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->name, "text@x");
  EXPECT_STREQ(n->value, "hello");
  EXPECT_EQ(n->next, nullptr);
  free_notation(list);
  free_seckey_enc(sig);

  // With no subpackets added the result is an empty list, that is null, which free_notation must
  // accept as well.
  PKT_signature *none = new_body<PKT_signature>();
  EXPECT_EQ(sig_to_notation(none), nullptr);
  free_seckey_enc(none);
  free_notation(nullptr);
}

}  // namespace
