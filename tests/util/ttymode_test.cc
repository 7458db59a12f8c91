// The batch and no-terminal switches of the terminal module; what they do to
// input and output is tested on a pseudo-terminal by ttyio_test.py.
#include <gtest/gtest.h>

#include "util.h"

TEST(TtyModes, BatchModeQueryLeavesTheSetting) {
  EXPECT_EQ(tty_batchmode(-1), 0);
  EXPECT_EQ(tty_batchmode(1), 0);
  EXPECT_EQ(tty_batchmode(-1), 1);
  EXPECT_EQ(tty_batchmode(-1), 1);
  EXPECT_EQ(tty_batchmode(0), 1);
  EXPECT_EQ(tty_batchmode(-1), 0);
}

TEST(TtyModes, NoTerminalStoresAFlag) {
  EXPECT_EQ(tty_no_terminal(5), 0);
  EXPECT_EQ(tty_no_terminal(-1), 1);  // any nonzero value sets it, -1 included
  EXPECT_EQ(tty_no_terminal(0), 1);
  EXPECT_EQ(tty_no_terminal(0), 0);
}

TEST(TtyModes, TerminalNameComesFromCtermid) {
  const char *name = tty_get_ttyname();
  EXPECT_STREQ(name, "/dev/tty");
  EXPECT_EQ(tty_get_ttyname(), name);  // looked up once and kept
}
