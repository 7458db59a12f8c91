// The option table, the effect of options on the option record and the
// run, command combination, the exit-status rule, groups and policy URLs,
// and the files ovx opens for its descriptors.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <type_traits>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child-run.h"
#include "cipher.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "cli/ovx-run.h"
#include "tempdir.h"
#include "util.h"

namespace {

// Walks the table up to the row whose short_opt is 0 and sorts each row into headings, rows with a
// long name and rows with only a short one. The totals must agree: 4 + 312 + 3 = 319. Adding or
// removing an option therefore means updating the row count, one of the name counts, one flags
// count and possibly the heading positions.
TEST(OptionTable, RowsFlagsAndNames) {
  std::map<unsigned, int> flags;
  int rows = 0, long_names = 0, short_only = 0, headings = 0;
  std::set<std::string> names;
  for (const ARGPARSE_OPTS *o = ovx_opts; o->short_opt; o++) {
    rows++;
    // The range test needs the four heading constants to be consecutive in the enumeration, with
    // no real option between them. Headings skip the flags tally below, so their zero flags do not
    // add to flags[0].
    if (o->short_opt >= oHeadingCommands && o->short_opt <= oHeadingExamples) {
      headings++;
      EXPECT_EQ(o->flags, 0u);
      continue;
    }
    flags[o->flags]++;
    if (o->long_opt) {
      long_names++;
      // insert reports false in second when the name is already in the set, so a long name used by
      // two rows fails here.
      EXPECT_TRUE(names.insert(o->long_opt).second) << o->long_opt;
    } else {
      short_only++;
    }
  }
  EXPECT_EQ(rows, 319);
  EXPECT_EQ(headings, 4);
  EXPECT_EQ(long_names, 312);
  EXPECT_EQ(short_only, 3);
  // These six counts add up to 315, which is the 319 rows less the 4 headings, so no row can carry
  // a flags value other than the six listed.
  EXPECT_EQ(flags[0], 157);
  EXPECT_EQ(flags[1], 18);
  EXPECT_EQ(flags[2], 81);
  EXPECT_EQ(flags[4], 1);
  EXPECT_EQ(flags[0x14], 3);
  EXPECT_EQ(flags[0x100], 55);
  // The positions fix the size of each section: 54 rows between the first two headings, 117
  // between the second and third, none between the last two, and 144 after the examples heading.
  EXPECT_EQ(ovx_opts[0].short_opt, oHeadingCommands);
  EXPECT_EQ(ovx_opts[55].short_opt, oHeadingOptions);
  EXPECT_EQ(ovx_opts[173].short_opt, oHeadingManPage);
  EXPECT_EQ(ovx_opts[174].short_opt, oHeadingExamples);
  // The last row of each sub-option table is a terminator with a null name, so the last real entry
  // sits at the row count minus 2.
  EXPECT_EQ(std::string(ovx_list_options[kListOptionRows - 2].name), "show-sig-subpackets");
  EXPECT_EQ(ovx_list_options[kListOptionRows - 1].name, nullptr);
  EXPECT_EQ(std::string(ovx_verify_options[kVerifyOptionRows - 2].name), "pka-trust-increase");
  EXPECT_EQ(ovx_verify_options[kVerifyOptionRows - 1].name, nullptr);
}

// Checked while compiling, so a shifted value stops the build. The samples are spread over the
// enumeration: an enumerator inserted without an explicit value moves the ones after it and breaks
// the next sample.
TEST(OptionTable, EnumerationValues) {
  static_assert(oFingerprint == 577 && oOptions == 589 && oCompletesNeeded == 599);
  static_assert(oCipherAlgo == 614 && oNoSecmemWarn == 630 && oHomedir == 641);
  static_assert(oComment == 662 && oS2KMode == 678 && oKeyServer == 690);
  static_assert(oDisableCipherAlgo == 705 && oAutoKeyRetrieve == 725);
  static_assert(oDefaultPreferenceList == 740 && oGroup == 750 && oExitOnStatusWriteError == 760);
  static_assert(oCTAPIDriver == 763 && oPCSCDriver == 764 && oAllowMultisigVerification == 770);
  static_assert(oNoop == 775 && aChangePIN == 562 && aListSecretKeys == 'K');
}

// Every option of the constant table stores its rows' constants, in order,
// and changes nothing else of the option record or of the run.
TEST(ApplyOption, ConstantRowsStoreOnlyTheirFields) {
  // The test takes byte images of both records with memcpy and compares them with memcmp, which is
  // only valid for trivially copyable types.
  static_assert(std::is_trivially_copyable_v<ovx_options> && std::is_trivially_copyable_v<ovx_run>);
  ASSERT_GT(kOptionConstantRows, 0u);
  constexpr int kUnset = -7;  // no row stores it
  // With a plain zeroed record, a row that stores 0 would look the same whether or not it was
  // applied; filling the target with -7 first makes the store visible.
  for (size_t first = 0; first < kOptionConstantRows;) {
    const int option = ovx_option_constants[first].option;
    size_t end = first;
    // Rows of one option stand next to each other and are applied by a single call, so [first,
    // end) is handled as a group. With rows for options A, A, B the first group is 0 to 2 and the
    // next starts at 2.
    while (end < kOptionConstantRows && ovx_option_constants[end].option == option) {
      end++;
    }
    opt = ovx_options{};
    ovx_run run;
    // A row may point at a global outside opt, which resetting opt does not restore. utf8_strings
    // is saved here and put back once the group has been checked.
    const int saved_utf8 = utf8_strings;
    for (size_t i = first; i < end; i++) {
      const option_constant &row = ovx_option_constants[i];
      // Exactly one of the two targets must be set: both null or both non-null makes the negated
      // values equal and stops the test.
      ASSERT_NE(!row.field, !row.run_field) << "row " << i << " stores into one place";
      if (row.field) {
        *row.field = kUnset;
      } else {
        run.*row.run_field = kUnset;
      }
    }
    // The expected images start as copies of the records after the -7 fill, so every byte that no
    // row of this option names, padding included, must come out of apply_option unchanged.
    unsigned char want_opt[sizeof opt], want_run[sizeof run];
    std::memcpy(want_opt, &opt, sizeof opt);
    std::memcpy(want_run, &run, sizeof run);
    std::map<int *, int> want_other;  // fields outside the record
    // Replays the rows on the images in table order, so when two rows name the same field the
    // later value is the one expected.
    for (size_t i = first; i < end; i++) {
      const option_constant &row = ovx_option_constants[i];
      auto *at = reinterpret_cast<unsigned char *>(row.field);
      auto *record = reinterpret_cast<unsigned char *>(&opt);
      // Tested first because field is null for such a row. The value goes through a typed copy,
      // since a member pointer cannot be applied to a raw byte array.
      if (row.run_field) {
        ovx_run copy;
        std::memcpy(&copy, want_run, sizeof copy);
        copy.*row.run_field = row.value;
        std::memcpy(want_run, &copy, sizeof copy);
      } else if (at >= record && at < record + sizeof opt) {
        // The distance from the start of opt is also the offset of the field within the image.
        std::memcpy(want_opt + (at - record), &row.value, sizeof row.value);
      } else {
        // Targets outside opt have no image, so their final values are kept by address and
        // compared one by one after the call.
        want_other[row.field] = row.value;
      }
    }
    ARGPARSE_ARGS pargs{};
    pargs.r_opt = option;
    apply_option(run, pargs, nullptr);
    EXPECT_EQ(pargs.err, 0) << option;
    EXPECT_EQ(std::memcmp(want_opt, &opt, sizeof opt), 0) << "option record after option " << option;
    EXPECT_EQ(std::memcmp(want_run, &run, sizeof run), 0) << "run after option " << option;
    for (const auto &[field, value] : want_other) {
      EXPECT_EQ(*field, value) << option;
    }
    utf8_strings = saved_utf8;
    first = end;
  }
  opt = ovx_options{};
}

// The options applied by code: one or more of each kind (commands, counted
// and stored arguments, lists, bits of opt.flags, checked values, warnings
// of deprecated options on the command line and in a file, sub-option
// lists), and an option apply_option does not know.
TEST(ApplyOption, OptionsWithCode) {
  // Each row gives the option, its argument, whether it comes from a file, the exact stderr text
  // and a check of the resulting state. Bit values are compared from a fresh record: retrieving
  // keys automatically gives 0x38 and the negated option 0x30, so the two differ only in bit 0x08.
  // The aNull rows cover the unknown option, where pargs.err becomes 2 on the command line and 1
  // in a file.
  const struct {
    int option;
    const char *arg;
    bool in_file;
    const char *err;
    bool (*check)(const ovx_run &run, const ARGPARSE_ARGS &pargs);
  } cases[] = {
      {aEncrFiles, "", false, "",
       [](const ovx_run &r, const ARGPARSE_ARGS &) { return r.cmd == aEncr && r.multifile == 1; }},
      {aEditKey, "", false, "",
       [](const ovx_run &r, const ARGPARSE_ARGS &) { return r.cmd == aEditKey && r.greeting == 1; }},
      {oFingerprint, "", false, "",
       [](const ovx_run &r, const ARGPARSE_ARGS &) { return opt.fingerprint == 1 && r.fpr_maybe_cmd == 1; }},
      {aListOwnerTrust, "", true,
       "?: ovx.conf:7: deprecated option \"list-ownertrust\"\n"
       "?: please use \"export-ownertrust\" instead\n",
       [](const ovx_run &r, const ARGPARSE_ARGS &) { return r.cmd == aExportOwnerTrust; }},
      {oVerbose, "", false, "",
       [](const ovx_run &, const ARGPARSE_ARGS &) {
         return opt.verbose == 1 &&
                opt.list_options == (LIST_SHOW_UNUSABLE_UIDS | LIST_SHOW_UNUSABLE_SUBKEYS);
       }},
      {oOutput, "out.pgp", false, "",
       [](const ovx_run &, const ARGPARSE_ARGS &p) { return opt.outfile == p.r.ret_str; }},
      {oHiddenEncryptTo, "bob", false, "",
       [](const ovx_run &r, const ARGPARSE_ARGS &) {
         // The recipient is stored with flags of exactly 3 and must not count as one the user
         // named explicitly, so any_explicit_recipient stays unset.
         return r.remusr && !std::strcmp(r.remusr->d, "bob") && r.remusr->flags == 3 &&
                !r.any_explicit_recipient;
       }},
      {oDebugAll, "", false, "", [](const ovx_run &, const ARGPARSE_ARGS &) { return opt.debug == ~0u; }},
      {oRFC4880, "", false, "",
       [](const ovx_run &, const ARGPARSE_ARGS &) {
         return opt.compliance == CO_RFC4880 && opt.flags.dsa2 && opt.escape_from == 1 &&
                opt.compress_algo == -1 && opt.s2k_cipher_algo == CIPHER_ALGO_TRIPLEDES &&
                opt.allow_freeform_uid == 1;
       }},
      {oNoRequireCrossCert, "", false, "",
       [](const ovx_run &, const ARGPARSE_ARGS &) { return !opt.flags.require_cross_cert; }},
      {oCompressAlgo, "2", false, "",
       [](const ovx_run &r, const ARGPARSE_ARGS &) { return !std::strcmp(r.compress_algo_string, "Z2"); }},
      {oDefSigExpire, "tomorrow", false, "?: `tomorrow' is not a valid signature expiration\n",
       [](const ovx_run &, const ARGPARSE_ARGS &) { return !std::strcmp(opt.def_sig_expire, "0"); }},
      {oShowNotation, "", false,
       "?: WARNING: \"--show-notation\" is a deprecated option\n"
       "?: please use \"--list-options show-notations\" instead\n"
       "?: WARNING: \"--show-notation\" is a deprecated option\n"
       "?: please use \"--verify-options show-notations\" instead\n",
       [](const ovx_run &, const ARGPARSE_ARGS &) {
         // The list options must equal the notation bits exactly, while the verify options are
         // masked first, so other bits may be set there.
         return opt.list_options == LIST_SHOW_NOTATIONS &&
                (opt.verify_options & VERIFY_SHOW_NOTATIONS) == VERIFY_SHOW_NOTATIONS;
       }},
      {oExportOptions, "no-such-option", true,
       "?: unknown option `no-such-option'\n"
       "?: ovx.conf:7: invalid export options\n",
       [](const ovx_run &, const ARGPARSE_ARGS &) { return true; }},
      {oAutoKeyRetrieve, "", false,
       "?: WARNING: \"--auto-key-retrieve\" is a deprecated option\n"
       "?: please use \"--keyserver-options auto-key-retrieve\" instead\n",
       [](const ovx_run &, const ARGPARSE_ARGS &) { return opt.keyserver_options.options == 0x38; }},
      {oMergeOnly, "", false,
       "?: WARNING: \"--merge-only\" is a deprecated option\n"
       "?: please use \"--import-options merge-only\" instead\n",
       [](const ovx_run &, const ARGPARSE_ARGS &) { return opt.import_options == (8 | 0x10); }},
      {oNoAutoKeyRetrieve, "", false,
       "?: WARNING: \"--no-auto-key-retrieve\" is a deprecated option\n"
       "?: please use \"--keyserver-options no-auto-key-retrieve\" instead\n",
       [](const ovx_run &, const ARGPARSE_ARGS &) { return opt.keyserver_options.options == 0x30; }},
      {oKeyidFormat, "0xlong", false, "",
       [](const ovx_run &, const ARGPARSE_ARGS &) { return opt.keyid_format == KF_0xLONG; }},
      {oKeyidFormat, "medium", false, "?: unknown keyid-format `medium'\n",
       [](const ovx_run &, const ARGPARSE_ARGS &) { return opt.keyid_format == KF_SHORT; }},
      {aNull, "", false, "", [](const ovx_run &, const ARGPARSE_ARGS &p) { return p.err == 2; }},
      {aNull, "", true, "", [](const ovx_run &, const ARGPARSE_ARGS &p) { return p.err == 1; }},
  };
  // Every case runs in a child of its own, which keeps its options and its log output away from
  // the other cases and lets stderr be compared as a whole.
  for (const auto &c : cases) {
    ChildResult r = run_in_child([&c] {
      opt = ovx_options{};
      ovx_run run;
      // The messages expected from the in_file rows quote this name and line number as
      // "ovx.conf:7".
      char name[] = "ovx.conf";
      run.configname = name;
      run.configlineno = 7;
      // Gives apply_option writable text that outlives the check. This matters for oOutput, whose
      // check compares pointers: opt.outfile is the argument itself and not a copy.
      std::string arg = c.arg;
      ARGPARSE_ARGS pargs{};
      pargs.r_opt = c.option;
      pargs.r.ret_str = arg.data();
      // A non-null stream marks the option as coming from a configuration file; null means the
      // command line.
      apply_option(run, pargs, c.in_file ? stdin : nullptr);
      // The check has to run in the child, where the changed records are, so its verdict travels
      // back to the parent as "1" or "0" on stdout.
      std::printf("%d", c.check(run, pargs) ? 1 : 0);
    });
    EXPECT_EQ(r.out, "1") << c.option << " " << c.arg;
    EXPECT_EQ(r.err, c.err) << c.option << " " << c.arg;
  }
}

// set_cmd folds a second command into the one already chosen. Signing, encrypting and symmetric
// encryption combine in either order, and a third joins a pair: aSign with aEncr gives aSignEncr,
// which with aSym gives aSignEncrSym. Repeating aSign is harmless, and aClearsign absorbs aSign
// from either side.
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
  // Order matters for aKMode: followed by aSym it becomes aKModeC, as above, but aSym followed by
  // aKMode is a conflict. A symmetric command added to aSignSym is refused too, unlike a repeated
  // aSign. A conflict ends the process with status 2, hence the child.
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
  // A non-zero code is passed through whatever else happened, as with 3. For code 0, a logged
  // error gives 2 and takes precedence over a bad signature, which alone gives 1.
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
    // k27_exit does not return, and both the error count and k27_errors_seen are process-wide, so
    // each case needs a fresh process.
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
  // The blanks before "=" are not part of the name, and the second definition matches it without
  // regard to case. It therefore extends the first group, which keeps its original spelling
  // "Friends".
  char a[] = "Friends  =alice bob";
  char b[] = "friends= \tcarol";
  char c[] = "other=dave";
  add_group(a);
  add_group(b);
  add_group(c);
  ASSERT_NE(opt.grouplist, nullptr);
  // New groups go to the front of the list, so the one defined last comes first.
  EXPECT_STREQ(opt.grouplist->name, "other");
  const struct groupitem *friends = opt.grouplist->next;
  ASSERT_NE(friends, nullptr);
  EXPECT_STREQ(friends->name, "Friends");
  std::string members;
  for (STRLIST sl = friends->values; sl; sl = sl->next) {
    members += std::string(sl->d) + ",";
  }
  // Members are put in front one at a time: alice, then bob before her, then carol from the second
  // definition before both.
  EXPECT_EQ(members, "carol,bob,alice,");
  // Removal ignores case and a trailing blank just as the definition does. "other" must then be
  // the only group left, and removing an unknown name changes nothing.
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
  // The second argument selects the list, 0 for signatures and 1 for certifications. A leading "!"
  // is cut off and recorded as flag 1.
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
  // An invalid URL is reported and counted but still stored: the empty text heads the signature
  // list, in front of the valid URL added earlier, and the count is 2.
  EXPECT_EQ(r.out, "http://a.example/policy 1| 0|http://b\x01 0|hkp://keys.example 1|2");
  EXPECT_EQ(r.err,
            "?: the given certification policy URL is invalid\n"
            "?: the given signature policy URL is invalid\n");
}

TEST(InfoFiles, CreatedPrivate) {
  const std::string dir = make_temp_dir("ovx-info");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/status";
  // With the mask cleared, the file's mode is exactly what open_info_file asked for. Under a mask
  // of 077, even a request for 0666 would show up as 0600.
  const mode_t old = ::umask(0);
  const int fd = open_info_file(path.c_str(), 1);
  ::umask(old);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With 0 as second argument the file must already exist. A missing one is logged and gives -1,
  // and the process carries on.
  ChildResult r = run_in_child([&] { std::printf("%d", open_info_file((dir + "/missing").c_str(), 0)); });
  EXPECT_EQ(r.out, "-1");
  EXPECT_EQ(r.err, "?: can't open `" + dir + "/missing': No such file or directory\n");
  remove_temp_dir(dir);
}

}  // namespace
