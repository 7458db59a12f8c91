// The option table, command combination, the exit-status rule, groups and
// policy URLs, and the files ovx opens for its descriptors.
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child-run.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "cli/ovx-run.h"
#include "tempdir.h"
#include "util.h"

namespace {

TEST(OptionTable, RowsFlagsAndNames) {
  std::map<unsigned, int> flags;
  int rows = 0, long_names = 0, short_only = 0, headings = 0;
  std::set<std::string> names;
  for (const ARGPARSE_OPTS *o = ovx_opts; o->short_opt; o++) {
    rows++;
    if (o->short_opt >= oHeadingCommands && o->short_opt <= oHeadingExamples) {
      headings++;
      EXPECT_EQ(o->flags, 0u);
      continue;
    }
    flags[o->flags]++;
    if (o->long_opt) {
      long_names++;
      EXPECT_TRUE(names.insert(o->long_opt).second) << o->long_opt;
    } else {
      short_only++;
    }
  }
  EXPECT_EQ(rows, 319);
  EXPECT_EQ(headings, 4);
  EXPECT_EQ(long_names, 312);
  EXPECT_EQ(short_only, 3);
  EXPECT_EQ(flags[0], 157);
  EXPECT_EQ(flags[1], 18);
  EXPECT_EQ(flags[2], 81);
  EXPECT_EQ(flags[4], 1);
  EXPECT_EQ(flags[0x14], 3);
  EXPECT_EQ(flags[0x100], 55);
  EXPECT_EQ(ovx_opts[0].short_opt, oHeadingCommands);
  EXPECT_EQ(ovx_opts[55].short_opt, oHeadingOptions);
  EXPECT_EQ(ovx_opts[173].short_opt, oHeadingManPage);
  EXPECT_EQ(ovx_opts[174].short_opt, oHeadingExamples);
  EXPECT_EQ(std::string(ovx_list_options[kListOptionRows - 2].name), "show-sig-subpackets");
  EXPECT_EQ(ovx_list_options[kListOptionRows - 1].name, nullptr);
  EXPECT_EQ(std::string(ovx_verify_options[kVerifyOptionRows - 2].name), "pka-trust-increase");
  EXPECT_EQ(ovx_verify_options[kVerifyOptionRows - 1].name, nullptr);
}

TEST(OptionTable, EnumerationValues) {
  static_assert(oFingerprint == 577 && oOptions == 589 && oCompletesNeeded == 599);
  static_assert(oCipherAlgo == 614 && oNoSecmemWarn == 630 && oHomedir == 641);
  static_assert(oComment == 662 && oS2KMode == 678 && oKeyServer == 690);
  static_assert(oDisableCipherAlgo == 705 && oAutoKeyRetrieve == 725);
  static_assert(oDefaultPreferenceList == 740 && oGroup == 750 && oExitOnStatusWriteError == 760);
  static_assert(oCTAPIDriver == 763 && oPCSCDriver == 764 && oAllowMultisigVerification == 770);
  static_assert(oNoop == 775 && aChangePIN == 562 && aListSecretKeys == 'K');
}

TEST(SetCmd, Combinations) {
  const struct {
    int first, second, result;
  } cases[] = {
      {aNull, aSign, aSign},         {aSign, aSign, aSign},           {aSign, aEncr, aSignEncr},
      {aEncr, aSign, aSignEncr},     {aSign, aSym, aSignSym},         {aSym, aSign, aSignSym},
      {aSym, aEncr, aEncrSym},       {aEncr, aSym, aEncrSym},         {aKMode, aSym, aKModeC},
      {aSignEncr, aSym, aSignEncrSym}, {aSignSym, aEncr, aSignEncrSym}, {aEncrSym, aSign, aSignEncrSym},
      {aSign, aClearsign, aClearsign}, {aClearsign, aSign, aClearsign},
  };
  for (const auto &c : cases) {
    int cmd = c.first;
    set_cmd(&cmd, c.second);
    EXPECT_EQ(cmd, c.result) << c.first << " + " << c.second;
  }
  for (auto [first, second] : {std::pair{aEncr, aDecrypt}, {aSym, aKMode}, {aSignSym, aSym},
                               {aClearsign, aEncr}, {aListKeys, aImport}}) {
    ChildResult r = run_in_child([first, second] {
      int cmd = first;
      set_cmd(&cmd, second);
    });
    EXPECT_EQ(r.status, 2) << first << " + " << second;
    EXPECT_EQ(r.err, "?: conflicting commands\n");
  }
}

TEST(Exit, StatusRule) {
  const struct {
    int rc;
    bool error_logged;
    bool bad_signature;
    int status;
  } cases[] = {
      {0, false, false, 0}, {0, false, true, 1}, {0, true, true, 2},
      {0, true, false, 2},  {3, true, true, 3},  {1, false, false, 1},
  };
  for (const auto &c : cases) {
    ChildResult r = run_in_child([&c] {
      if (c.error_logged) {
        k27_log_error("an error\n");
      }
      k27_errors_seen = c.bad_signature;
      k27_exit(c.rc);
    });
    EXPECT_EQ(r.status, c.status) << c.rc << c.error_logged << c.bad_signature;
  }
}

TEST(Groups, DefineExtendRemove) {
  opt = ovx_options{};
  char a[] = "Friends  =alice bob";
  char b[] = "friends= \tcarol";
  char c[] = "other=dave";
  add_group(a);
  add_group(b);
  add_group(c);
  ASSERT_NE(opt.grouplist, nullptr);
  EXPECT_STREQ(opt.grouplist->name, "other");
  const struct groupitem *friends = opt.grouplist->next;
  ASSERT_NE(friends, nullptr);
  EXPECT_STREQ(friends->name, "Friends");
  std::string members;
  for (STRLIST sl = friends->values; sl; sl = sl->next) {
    members += std::string(sl->d) + ",";
  }
  EXPECT_EQ(members, "carol,bob,alice,");
  char gone[] = "FRIENDS ";
  rm_group(gone);
  ASSERT_NE(opt.grouplist, nullptr);
  EXPECT_EQ(opt.grouplist->next, nullptr);
  char none[] = "nobody";
  rm_group(none);
  EXPECT_STREQ(opt.grouplist->name, "other");
  opt = ovx_options{};
}

TEST(PolicyUrls, CriticalMarkAndInvalidText) {
  opt = ovx_options{};
  ChildResult r = run_in_child([] {
    add_policy_url("!http://a.example/policy", 0);
    add_policy_url("http://b\x01", 1);
    add_policy_url("", 0);
    add_keyserver_url("!hkp://keys.example", 0);
    std::printf("%s %u|%s %u|%s %u|%s %u", opt.sig_policy_url->next->d, opt.sig_policy_url->next->flags,
                opt.sig_policy_url->d, opt.sig_policy_url->flags, opt.cert_policy_url->d,
                opt.cert_policy_url->flags, opt.sig_keyserver_url->d, opt.sig_keyserver_url->flags);
    std::printf("|%d", log_get_errorcount(0));
  });
  EXPECT_EQ(r.out, "http://a.example/policy 1| 0|http://b\x01 0|hkp://keys.example 1|2");
  EXPECT_EQ(r.err,
            "?: the given certification policy URL is invalid\n"
            "?: the given signature policy URL is invalid\n");
}

TEST(InfoFiles, CreatedPrivate) {
  const std::string dir = make_temp_dir("ovx-info");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/status";
  const mode_t old = ::umask(0);
  const int fd = open_info_file(path.c_str(), 1);
  ::umask(old);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ChildResult r = run_in_child([&] { std::printf("%d", open_info_file((dir + "/missing").c_str(), 0)); });
  EXPECT_EQ(r.out, "-1");
  EXPECT_EQ(r.err, "?: can't open `" + dir + "/missing': No such file or directory\n");
  remove_temp_dir(dir);
}

}  // namespace
