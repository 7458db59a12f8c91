// Extension modules and the IDEA slot: how registered names become paths,
// which module is asked, and what the registry then holds. Every scenario
// runs in a fresh process, since the path list and the table are filled
// once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cipher.h"

namespace {

// Registers loadable modules and checks the paths their names turn into, the order in which they
// are asked for IDEA, and how the cipher of an accepted module behaves through lookups and
// handles. Each scenario function returns 0 or 1, which becomes the exit status of a death test's
// child, and the test also matches what the child wrote to stderr. Within a scenario the
// registrations come before the first cipher lookup, except where lateness is the point.
const std::string modules = std::string(ORVIX_TEST_DRIVERS) + "/../modules/";

// Index 0 is the path registered last. A mismatch goes to stderr, where the death test shows it
// along with the failed exit status.
bool newest_is(const std::string &want) {
  const char *got = dynload_enum_module_names(0);
  if (!got || want != got) {
    std::fprintf(stderr, "newest path: %s, wanted %s\n", got ? got : "(none)", want.c_str());
    return false;
  }
  return true;
}

// Once a check fails, ok stays false and the later checks are skipped, so the first wrong path is
// the one printed.
int register_scenario() {
  ::setenv("HOME", "/home/u", 1);
  bool ok = true;
  // A bare name is placed under the library directory.
  register_cipher_extension("ovx", "idea.so");
  ok = ok && newest_is(std::string(ORVIX_LIBDIR) + "/idea.so");
  register_cipher_extension("ovx", "~/mods/idea.so");
  ok = ok && newest_is("/home/u/mods/idea.so");
  // A name with a slash in it is kept as given, even when relative.
  register_cipher_extension("ovx", "mods/idea.so");
  ok = ok && newest_is("mods/idea.so");
  // A parenthesised note at the very end is cut off; the next path has its parentheses in the
  // middle and keeps them.
  register_cipher_extension("ovx", "/opt/x/idea.so(IDEA cipher)");
  ok = ok && newest_is("/opt/x/idea.so");
  register_cipher_extension("ovx", "/opt/x(y)/idea.so");
  ok = ok && newest_is("/opt/x(y)/idea.so");
  register_cipher_extension("ovx", "/opt/x/idea.so");  // already there
  ok = ok && newest_is("/opt/x(y)/idea.so");
  const char *order[] = {"/opt/x(y)/idea.so", "/opt/x/idea.so", "mods/idea.so", "/home/u/mods/idea.so"};
  for (int i = 0; i < 4; i++) {
    const char *p = dynload_enum_module_names(i);
    ok = ok && p && !std::strcmp(p, order[i]);
  }
  // Six registrations with one duplicate leave five paths, at indexes 0 to 4. Index 4 is the first
  // one registered; 5 and -1 are outside the list.
  ok = ok && dynload_enum_module_names(4) && !dynload_enum_module_names(5) && !dynload_enum_module_names(-1);
  return ok ? 0 : 1;
}

TEST(IdeaSlot, RegisteredNamesBecomePaths) {
  // This style runs the test program anew for the child instead of only forking, so nothing the
  // parent has already filled in is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(register_scenario()), testing::ExitedWithCode(0),
              "extension `/opt/x/idea.so' already registered\n$");
}

// The module answers for identifier 1 and works through a handle.
bool idea_row_works(const char *name) {
  if (check_cipher_algo(CIPHER_ALGO_IDEA) || std::strcmp(cipher_algo_to_string(CIPHER_ALGO_IDEA), name) ||
      string_to_cipher_algo(name) != CIPHER_ALGO_IDEA || cipher_get_keylen(CIPHER_ALGO_IDEA) != 128 ||
      cipher_get_blocksize(CIPHER_ALGO_IDEA) != 8) {
    return false;
  }
  // 21 bytes are two 8-byte blocks and 5 bytes more, so a partial last block is covered too.
  byte key[16], iv[8] = {}, msg[21], buf[21];
  for (int i = 0; i < 16; i++) {
    key[i] = static_cast<byte>(i + 1);
  }
  for (int i = 0; i < 21; i++) {
    msg[i] = buf[i] = static_cast<byte>(i * 3);
  }
  CIPHER_HANDLE h = cipher_open(CIPHER_ALGO_IDEA, CIPHER_MODE_AUTO_CFB, 0);
  bool ok = cipher_setkey(h, key, 16) == 0;
  cipher_setiv(h, iv, 8);
  cipher_encrypt(h, buf, buf, 21);
  // Without this a cipher that changed nothing would pass the round trip.
  ok = ok && std::memcmp(buf, msg, 21);
  // Encrypting has moved the chaining state on; decryption must start from the same IV again.
  cipher_setiv(h, iv, 8);
  cipher_decrypt(h, buf, buf, 21);
  ok = ok && !std::memcmp(buf, msg, 21);
  cipher_close(h);
  return ok;
}

// toyidea.so is registered last and so asked first. Opening noentry.so would leave a complaint on
// stderr, and the test demands that stderr be empty.
int newest_accepted_scenario() {
  register_cipher_extension("ovx", (modules + "noentry.so").c_str());
  register_cipher_extension("ovx", (modules + "toyidea.so").c_str());
  bool ok = idea_row_works("IDEA");
  // The module's weak-key answer comes through unchanged.
  CIPHER_HANDLE h = cipher_open(CIPHER_ALGO_IDEA, CIPHER_MODE_CFB, 0);
  const byte zero[16] = {};
  ok = ok && cipher_setkey(h, zero, 16) == K27ERR_WEAK_KEY && cipher_setkey(h, zero, 8) == K27ERR_WRONG_KEYLEN;
  cipher_close(h);
  return ok ? 0 : 1;
}

TEST(IdeaSlot, NewestModuleIsAskedAndOlderNeverOpened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(newest_accepted_scenario()), testing::ExitedWithCode(0), testing::Eq(""));
}

// Asked in reverse order: the missing file, then the module without an entry point, and at last
// toyidea.so, which answers.
int invalid_then_next_scenario() {
  register_cipher_extension("ovx", (modules + "toyidea.so").c_str());
  register_cipher_extension("ovx", (modules + "noentry.so").c_str());
  register_cipher_extension("ovx", "/nonexistent/idea.so");
  return idea_row_works("IDEA") ? 0 : 1;
}

TEST(IdeaSlot, InvalidModulesAreReportedAndSkipped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected order of the two messages also shows that the search goes from newest to oldest.
  EXPECT_EXIT(std::exit(invalid_then_next_scenario()), testing::ExitedWithCode(0),
              testing::ContainsRegex("invalid module `/nonexistent/idea.so': .*\n"
                                     ".*invalid module `[^']*noentry.so': .*idea_get_info"));
}

// badidea.so is asked first and its answer refused. toyidea.so, which would do, is not tried after
// it, while the built-in ciphers stay available.
int rejected_answer_scenario() {
  register_cipher_extension("ovx", (modules + "toyidea.so").c_str());
  register_cipher_extension("ovx", (modules + "badidea.so").c_str());
  const bool ok = check_cipher_algo(CIPHER_ALGO_IDEA) == K27ERR_UNKNOWN_CIPHER_ALGORITHM &&
                  !cipher_algo_to_string(CIPHER_ALGO_IDEA) && string_to_cipher_algo("BADIDEA") == 0 &&
                  string_to_cipher_algo("IDEA") == 0 && check_cipher_algo(CIPHER_ALGO_CAMELLIA256) == 0;
  return ok ? 0 : 1;
}

TEST(IdeaSlot, RejectedAnswerLeavesNoRowAndStopsTheSearch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(rejected_answer_scenario()), testing::ExitedWithCode(0), testing::Eq(""));
}

// The row carries the name the module gives, here UIDEA, and not a fixed one.
int underscored_scenario() {
  register_cipher_extension("ovx", (modules + "uidea.so").c_str());
  return idea_row_works("UIDEA") ? 0 : 1;
}

TEST(IdeaSlot, UnderscoredEntryPointIsAccepted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(underscored_scenario()), testing::ExitedWithCode(0), testing::Eq(""));
}

int late_registration_scenario() {
  // This lookup fills the table, so the registration after it comes too late. Checking its result
  // makes sure the table really was in place.
  const bool filled = string_to_cipher_algo("AES") == CIPHER_ALGO_AES;
  register_cipher_extension("ovx", (modules + "toyidea.so").c_str());
  return filled && check_cipher_algo(CIPHER_ALGO_IDEA) == K27ERR_UNKNOWN_CIPHER_ALGORITHM ? 0 : 1;
}

TEST(IdeaSlot, ModulesRegisteredAfterTheFirstLookupAreIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(late_registration_scenario()), testing::ExitedWithCode(0), testing::Eq(""));
}

}  // namespace
