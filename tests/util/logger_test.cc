// The logger's prefixes, levels and error count, and the error texts.
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util.h"

namespace {

// Runs f with stderr redirected and returns the text it wrote, so a test can compare a whole log
// line, prefix and newline included. f has to return normally: calls that end the process go into
// the death tests further down.
template <typename F>
std::string captured(F f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

class LoggerTest : public ::testing::Test {
 protected:
  // The logger's settings are global to the process and outlive a test, so each one is put back
  // here. The argument 1 makes log_get_errorcount clear the count after reading it.
  void SetUp() override {
    log_set_name(nullptr);
    log_set_pid(0);
    log_set_strict(0);
    log_get_errorcount(1);
  }
};

TEST_F(LoggerTest, PrefixNamesProgramOrQuestionMark) {
  EXPECT_EQ(captured([] { k27_log_info("hello %d\n", 7); }), "?: hello 7\n");
  log_set_name("ovx");
  EXPECT_EQ(captured([] { k27_log_info("hello\n"); }), "ovx: hello\n");
  log_set_pid(42);
  EXPECT_EQ(captured([] { k27_log_debug("x\n"); }), "ovx[42]: DBG: x\n");
  EXPECT_STREQ(log_get_name(), "ovx");
  log_set_name(nullptr);
  // Without a name the getter gives an empty string, not null, although the prefix shows a
  // question mark.
  EXPECT_STREQ(log_get_name(), "");
}

TEST_F(LoggerTest, ErrorsCountAndWarningsOnlyWhenStrict) {
  log_set_name("ovx");
  EXPECT_EQ(captured([] { k27_log_error("bad\n"); }), "ovx: bad\n");
  EXPECT_EQ(captured([] { k27_log_warning("hm\n"); }), "ovx: WARNING: hm\n");
  // Only the error was counted; the warning before it left the count at 1.
  EXPECT_EQ(log_get_errorcount(0), 1);
  // The return value is the previous setting, here the 0 from SetUp.
  EXPECT_EQ(log_set_strict(1), 0);
  EXPECT_EQ(captured([] { k27_log_warning("hm\n"); }), "ovx: ERROR: hm\n");
  // The error and the strict warning make 2. This read also resets, hence the 0 on the next line.
  EXPECT_EQ(log_get_errorcount(1), 2);
  EXPECT_EQ(log_get_errorcount(0), 0);
  log_inc_errorcount();
  EXPECT_EQ(log_get_errorcount(0), 1);
}

TEST_F(LoggerTest, HexdumpPrintsUnsignedBytes) {
  const byte data[] = {0x00, 0x7f, 0xff};
  EXPECT_EQ(captured([&] { k27_log_hexdump("key:", data, sizeof data); }), "?: key: 00 7F FF\n");
}

TEST_F(LoggerTest, LogfileSelectsStandardStreams) {
  log_set_logfile(nullptr, 1);
  EXPECT_EQ(log_stream(), stdout);
  // Ending on descriptor 2 matters: SetUp does not reset the stream, and captured() sees only
  // stderr.
  log_set_logfile(nullptr, 2);
  EXPECT_EQ(log_stream(), stderr);
}

TEST(LoggerDeath, ClosedDescriptorForLogIsFatal) {
  EXPECT_EXIT(log_set_logfile(nullptr, 987), ::testing::ExitedWithCode(2),
              "fatal: can't open fd 987 for logging");
}

TEST(LoggerDeath, FatalExitsWithTwo) {
  EXPECT_EXIT(k27_log_fatal("the end\n"), ::testing::ExitedWithCode(2), "fatal: the end\n");
}

TEST(LoggerDeath, BugAborts) {
  EXPECT_DEATH(k27_log_bug("broken %d\n", 3), "Ohhhh jeeee: broken 3");
  // The text is a regular expression, so literal dots and parentheses are escaped and any line
  // number matches.
  EXPECT_DEATH(BUG(), "you found a bug \\.\\.\\. \\(.*logger_test.cc:[0-9]+\\)");
  EXPECT_DEATH(k27_assert(1 == 2), "1 == 2");
}

TEST(ErrorTexts, KnownAndUnknownCodes) {
  // 44, 49 and 59 lie between or next to codes with a text; such gaps, like the negative -2, fall
  // back to the number.
  struct Case {
    int code;
    const char *text;
  } cases[] = {{-1, "eof"},           {0, "okay"},
               {1, "general error"},  {30, "bad MPI"},
               {43, "weak key"},      {44, "k27err=44"},
               {49, "k27err=49"},     {50, "selftest failed"},
               {58, "no data"},       {59, "k27err=59"},
               {-2, "k27err=-2"}};
  for (const Case &c : cases) {
    EXPECT_STREQ(k27_errstr(c.code), c.text) << c.code;
  }
}

}  // namespace
