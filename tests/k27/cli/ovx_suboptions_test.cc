// The sub-option tables of ovx (--verify-options, --list-options):
// abbreviations, negation, ambiguity, the help listing and the
// list-options side effects.
#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "child-run.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "cli/ovx-run.h"

namespace {

// Parses text against a copy of the verify table, starting from bits.
int parse_verify(const char *text, unsigned *bits) {
  struct parse_options table[kVerifyOptionRows];
  std::memcpy(table, ovx_verify_options, sizeof table);
  std::string copy(text);
  return parse_options(copy.data(), bits, table, 0);
}

TEST(SubOptions, ParseOptions) {
  const struct {
    const char *text;
    unsigned start;
    int ok;
    unsigned bits;  // when ok
  } cases[] = {
      {"show-photos", 0, 1, 0x1},
      {"no-show-photos", 0x3, 1, 0x2},
      {"NO-SHOW-PHOTOS", 0x3, 1, 0x2},
      {"show-notations", 0, 1, 0xC},
      {"show-n", 0, 1, 0xC},            // a unique prefix
      {"show-p", 0, 0, 0},              // show-photos, show-policy-urls, show-primary-uid-only
      {"pka-l,show-ph", 0, 1, 0x81},
      {"show-s", 0, 0, 0},              // show-std-notations and show-standard-notations
      {"=x", 0, 0, 0},                  // an empty name abbreviates every row
      {"show-photos,,show-uid-validity", 0, 1, 0x21},
      {"nonesuch", 0, 0, 0},
      {"show-photos nonesuch show-uid-validity", 0, 0, 0x1},  // earlier items keep their effect
  };
  for (const auto &c : cases) {
    unsigned bits = c.start;
    const int ok = parse_verify(c.text, &bits);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok || c.bits) {
      EXPECT_EQ(bits, c.bits) << c.text;
    }
  }
}

TEST(SubOptions, NoisyReportsAndHelp) {
  ChildResult r = run_in_child([] {
    unsigned bits = 0;
    struct parse_options table[kVerifyOptionRows];
    std::memcpy(table, ovx_verify_options, sizeof table);
    char amb[] = "show-s";
    char unknown[] = "no-frob=1";
    parse_options(amb, &bits, table, 1);
    parse_options(unknown, &bits, table, 1);
  });
  EXPECT_EQ(r.err, "?: ambiguous option `show-s'\n?: unknown option `no-frob=1'\n");

  r = run_in_child([] {
    unsigned bits = 0;
    struct parse_options table[kVerifyOptionRows];
    std::memcpy(table, ovx_verify_options, sizeof table);
    char help[] = "help";
    parse_options(help, &bits, table, 1);
  });
  EXPECT_EQ(r.status, 0);
  // The eleven rows with help texts, aligned two columns past the longest
  // listed name (show-primary-uid-only).
  EXPECT_EQ(r.out.substr(0, 71),
            "show-photos            display photo IDs during signature verification\n");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 11);
  EXPECT_EQ(r.out.find("show-standard-notations"), std::string::npos);
}

std::string subpackets() {
  std::string s;
  for (const byte *p = opt.show_subpackets; p && *p; p++) {
    s += std::to_string(*p) + " ";
  }
  return s;
}

TEST(SubOptions, ListOptionsAndSubpacketSet) {
  opt = ovx_options{};
  char all[] = "show-sig-subpackets";
  ASSERT_EQ(parse_list_options(all), 1);
  EXPECT_EQ(opt.list_options & LIST_SHOW_SIG_SUBPACKETS, 0u);  // cleared again
  EXPECT_EQ(subpackets().substr(0, 12), "127 126 125 ");
  EXPECT_EQ(std::strlen(reinterpret_cast<char *>(opt.show_subpackets)), 127u);

  char off[] = "no-show-sig-subpackets";
  ASSERT_EQ(parse_list_options(off), 1);
  EXPECT_EQ(opt.show_subpackets, nullptr);

  char two[] = "show-sig-subpackets=\"2,20\"";
  ASSERT_EQ(parse_list_options(two), 1);
  EXPECT_EQ(subpackets(), "20 2 ");
  char more[] = "show-sig-subpackets=\"7 2\" show-keyring";
  ASSERT_EQ(parse_list_options(more), 1);
  EXPECT_EQ(subpackets(), "20 7 2 ");
  EXPECT_EQ(opt.list_options, static_cast<unsigned>(LIST_SHOW_KEYRING));

  char bad[] = "show-sig-subpackets=128";
  EXPECT_EQ(parse_list_options(bad), 0);
  EXPECT_EQ(subpackets(), "20 7 2 ");  // unchanged
  char zero[] = "show-sig-subpackets=0";
  EXPECT_EQ(parse_list_options(zero), 0);
  char word[] = "show-sig-subpackets=x";
  EXPECT_EQ(parse_list_options(word), 0);

  // --verbose turns on the unusable-uid and -subkey bits; the negated
  // names take them off again.
  opt.list_options = LIST_SHOW_UNUSABLE_UIDS | LIST_SHOW_UNUSABLE_SUBKEYS;
  char neg[] = "no-show-unusable-uids,no-show-unusable-subkeys";
  ASSERT_EQ(parse_list_options(neg), 1);
  EXPECT_EQ(opt.list_options, 0u);
  opt = ovx_options{};
}

}  // namespace
