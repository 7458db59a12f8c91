// Status lines: the prefix and keyword, the escaping of texts and buffers,
// wrapping of long buffers, and the filter while a key is fetched.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/options.h"
#include "runtime/status.h"
#include "status-pipe.h"

namespace {

// Collects the status stream through a pipe for the duration of a test.
class StatusCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    static int next_fd = 100;
    ASSERT_EQ(status_pipe::open(fds_, &next_fd), 0);
  }
  void TearDown() override {
    set_status_fd(-1);
    ::close(fds_[0]);
    glo_ctrl.in_auto_key_retrieve = 0;
  }
  std::string take() { return read_fd(fds_[0]); }
  int fds_[2];
};

TEST_F(StatusCapture, TextLines) {
  write_status(STATUS_GOODSIG);
  write_status_text(STATUS_GOODSIG, "");
  write_status_text(STATUS_NODATA, "1\nline\rend");
  write_status_text(STATUS_SIGEXPIRED, "x");
  write_status_text(78, "none");
  write_status_text(86, nullptr);
  EXPECT_EQ(take(),
            "[ORVIX:] GOODSIG\n"
            "[ORVIX:] GOODSIG \n"
            "[ORVIX:] NODATA 1\\nline\\rend\n"
            "[ORVIX:] SIGEXPIRED deprecated-use-keyexpired-instead x\n"
            "[ORVIX:] ? none\n"
            "[ORVIX:] ?\n");
  EXPECT_TRUE(is_status_enabled());
  EXPECT_STREQ(get_status_string(STATUS_ERROR), "ERROR");
  EXPECT_STREQ(get_status_string(0), "?");
}

TEST_F(StatusCapture, BufferEscapingAndWrapping) {
  const char bytes[] = {'a', ' ', 'b', '%', '\x7f', '\x1f', '\xe9'};
  write_status_buffer(STATUS_POLICY_URL, bytes, sizeof bytes, 0);
  write_status_buffer(STATUS_USERID_HINT, bytes, sizeof bytes, -1);
  write_status_text_and_buffer(STATUS_NOTATION_NAME, "pre ", bytes, 3, 0);
  EXPECT_EQ(take(),
            "[ORVIX:] POLICY_URL a%20b%25%7F%1F\xe9\n"
            "[ORVIX:] USERID_HINT a b%25%7F%1F\xe9\n"
            "[ORVIX:] NOTATION_NAME pre a%20b\n");

  const std::string value(120, 'v');
  write_status_buffer(STATUS_NOTATION_DATA, value.data(), value.size(), 50);
  const std::string head = "[ORVIX:] NOTATION_DATA ";
  EXPECT_EQ(take(), head + std::string(50, 'v') + "\n" + head + std::string(50, 'v') + "\n" + head +
                        std::string(20, 'v') + "\n");
  // The leading string counts toward the first line; an escaped byte counts once.
  write_status_text_and_buffer(STATUS_NOTATION_DATA, "1234", "ab%cd", 5, 6);
  EXPECT_EQ(take(), head + "1234ab\n" + head + "%25cd\n");
  // Exactly wrap bytes need no continuation line.
  write_status_buffer(STATUS_NOTATION_DATA, value.data(), 50, 50);
  EXPECT_EQ(take(), head + std::string(50, 'v') + "\n");
}

TEST_F(StatusCapture, OnlyImportAndPromptLinesWhileFetchingAKey) {
  glo_ctrl.in_auto_key_retrieve = 1;
  for (int code = 1; code <= STATUS_ERROR; code++) {
    write_status(code);
  }
  EXPECT_EQ(take(),
            "[ORVIX:] IMPORTED\n[ORVIX:] IMPORT_RES\n[ORVIX:] GET_BOOL\n[ORVIX:] GET_LINE\n"
            "[ORVIX:] GET_HIDDEN\n[ORVIX:] GOT_IT\n[ORVIX:] IMPORT_OK\n[ORVIX:] IMPORT_CHECK\n");
}

TEST_F(StatusCapture, ProgressLines) {
  progress_cb(const_cast<char *>("primegen"), '+');
  progress_cb(const_cast<char *>("a-label-longer-than-twenty"), '\n');
  EXPECT_EQ(take(), "[ORVIX:] PROGRESS primegen + 0 0\n[ORVIX:] PROGRESS a-label-longer-than- X 100 100\n");
}

TEST(Status, OffUntilADescriptorIsSet) {
  set_status_fd(-1);
  EXPECT_FALSE(is_status_enabled());
  write_status(STATUS_GOODSIG);  // nothing to write to, nothing happens
}

}  // namespace
