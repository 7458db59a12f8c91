// The ownertrust editor over a database file: the choices of validation's
// question and the key editor's, the menus, and the question of
// --update-trustdb for a key that is not there.
#include <unistd.h>

#include <string>

#include "message/pkclist-ownertrust.h"
#include "runtime/options.h"
#include "trust-helpers.h"

using namespace trust_test;

namespace {

// Runs the editor with the answers on the command descriptor; prints its
// result and the stored ownertrust; the menu goes to standard error.
ChildResult edit(const TdbDir &d, int mode, byte ownertrust, byte minimum, const std::string &answers) {
  return run_ok([&] {
    int fds[2];
    CHILD_CHECK(::pipe(fds) == 0);
    CHILD_CHECK(::write(fds[1], answers.data(), answers.size()) == static_cast<ssize_t>(answers.size()));
    ::close(fds[1]);
    opt.command_fd = fds[0];
    tty_batchmode(1);
    open_trustdb(d.db);
    PKT_public_key *pk = primary(401);
    set_trust_bytes(pk, ownertrust, minimum);
    const int rc = edit_ownertrust(pk, mode);
    std::printf("%d %u", rc, get_ownertrust(pk));
  });
}

TEST(OwnertrustEditor, Choices) {
  static const struct {
    const char *what;
    int mode;
    byte ownertrust, minimum;
    const char *answers;
    const char *result;
  } cases[] = {
      {"marginal", 0, 0, 0, "3\n", "1 4"},
      {"skip", 0, 0, 0, "S\n", "0 0"},
      {"quit", 0, 0, 0, "q\n", "-1 0"},
      {"minimum marginal: 2 and 5 ask again", 0, 0, TRUST_MARGINAL, "2\n5\n4\n", "1 5"},
      {"long answers ask again", 0, 0, 0, "12\n1\n", "1 2"},
      {"ultimate after yes, the disabled flag kept", 1, 0x83, 0, "5\ny\n", "1 134"},
      {"ultimate refused, then back", 1, 0, 0, "5\nn\nm\n", "0 0"},
      {"end of input goes back", 1, 0, 0, "\x04\n", "0 0"},
      {"never", 1, 0, 0, "2\n", "1 3"},
  };
  for (const auto &c : cases) {
    TdbDir d;
    spit(d.db, db_with(TM_PGP));
    ChildResult r = edit(d, c.mode, c.ownertrust, c.minimum, c.answers);
    EXPECT_EQ(r.out, c.result) << c.what << "\n" << r.err;
  }
}

TEST(OwnertrustEditor, Menus) {
  TdbDir d;
  spit(d.db, db_with(TM_PGP));
  ChildResult r = edit(d, 0, 0, TRUST_MARGINAL, "2\n\ns\n");
  const std::string &menu = r.err;
  const std::string choices =
      "  3 = I trust marginally\n"
      "  4 = I trust fully\n"
      "  s = skip this key\n"
      "  q = quit\n"
      "\n"
      "The minimum trust level for this key is: marginal\n\n";
  // Shown first and again after the empty answer; the answer 2 asks again
  // without it.
  size_t shown = 0;
  for (size_t at = 0; (at = menu.find(choices, at)) != std::string::npos; at++) {
    shown++;
  }
  EXPECT_EQ(shown, 2u) << menu;
  EXPECT_NE(menu.find("No trust value assigned to:\n"), std::string::npos) << menu;
  EXPECT_EQ(menu.find("I do NOT trust"), std::string::npos) << menu;
  r = edit(d, 1, 0, 0, "m\n");
  EXPECT_NE(r.err.find("  1 = I don't know or won't say\n  2 = I do NOT trust\n"), std::string::npos);
  EXPECT_NE(r.err.find("  5 = I trust ultimately\n  m = back to the main menu\n\n"), std::string::npos);
  EXPECT_EQ(r.err.find("No trust value assigned"), std::string::npos) << r.err;
}

TEST(OwnertrustQuestion, AMissingKeyIsNotAsked) {
  TdbDir d;
  spit(d.db, db_with(TM_PGP));
  ChildResult r = run_ok([&] {
    open_trustdb(d.db);
    u32 kid[2] = {0x01020304, 0x05060708};
    std::printf("%d", ask_ownertrust(kid, TRUST_MARGINAL));
  });
  EXPECT_EQ(r.out, "0");
  EXPECT_NE(r.err.find("public key 05060708 not found"), std::string::npos) << r.err;
}

}  // namespace
