// The agent protocol client against the stand-in agent (tests/drivers/
// fake-agent): greeting, data, status, inquiries, END, ERR and OK, the line
// limits in both directions, escaping, and the peer check.
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "taqlin.h"
#include "tempdir.h"
#include "util.h"

namespace {

// What the callbacks of a transaction saw, in order.
struct Seen {
  // Each entry starts with its kind: "D:", "S:", "OK:" or "INQUIRE:" followed by the text. The end
  // of data is the bare word "END".
  std::vector<std::string> events;
  std::string inquire_answer;
  // Set by run() before the transaction starts, because on_inquire has to send its answer over the
  // same connection.
  taqlin_context_t ctx = nullptr;
};

// The client reports an END line by calling this with a null buf, so null has to be told apart
// from data before a string is built from it.
taqlin_error_t on_data(void *arg, const void *buf, size_t len) {
  static_cast<Seen *>(arg)->events.push_back(buf ? "D:" + std::string(static_cast<const char *>(buf), len)
                                                 : std::string("END"));
  return 0;
}
taqlin_error_t on_status(void *arg, const char *line) {
  static_cast<Seen *>(arg)->events.push_back(std::string("S:") + line);
  return 0;
}
taqlin_error_t on_okay(void *arg, const char *line) {
  static_cast<Seen *>(arg)->events.push_back(std::string("OK:") + line);
  return 0;
}
// Sends only the data. The closing END comes from the client after this returns 0, so an empty
// answer puts a lone END on the wire.
taqlin_error_t on_inquire(void *arg, const char *line) {
  Seen *s = static_cast<Seen *>(arg);
  s->events.push_back(std::string("INQUIRE:") + line);
  return taqlin_send_data(s->ctx, s->inquire_answer.data(), s->inquire_answer.size());
}
// The three refusing callbacks return different codes, so a test can tell that the callback's own
// result, not the agent's reply, is what the transaction returns.
taqlin_error_t refuse_status(void *, const char *) { return TAQLIN_Canceled; }
taqlin_error_t refuse_inquiry(void *, const char *) { return 1111; }
taqlin_error_t refuse_data(void *, const void *, size_t) { return 1112; }

class TaqlinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir("taqlin-test");
    ASSERT_FALSE(dir.empty());
    socket_path = dir + "/S.agent";
  }
  void TearDown() override {
    // Still positive only if the test ended before agent_status() reaped the process. The agent is
    // then killed and waited for before its directory goes away.
    if (agent > 0) {
      ::kill(agent, SIGKILL);
      ::waitpid(agent, nullptr, 0);
    }
    ASSERT_TRUE(remove_temp_dir(dir));
  }

  // Starts the stand-in agent on a script and waits until it listens.
  void start(const std::string &script, int uid = -1) {
    const std::string script_path = dir + "/script";
    FILE *f = std::fopen(script_path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    // The agent's standard output goes into this pipe. Its "ready" line holds the test back until
    // a connect can succeed.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Built before the fork so that the child can pass it straight to execl. With a negative uid a
    // null takes its place and ends the argument list early, so the agent gets no user id.
    const std::string uidtext = std::to_string(uid);
    agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(ORVIX_TEST_DRIVERS "/fake-agent", "fake-agent", socket_path.c_str(), script_path.c_str(),
              uid < 0 ? nullptr : uidtext.c_str(), (char *)nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // Zero-filled, and read with one byte to spare, so the text is terminated for the string
    // comparison.
    char buf[16] = "";
    // The parent has closed its copy of the write end by now. If the agent dies before it is
    // ready, the read therefore returns 0 and the test fails instead of hanging.
    ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
    ::close(out[0]);
    ASSERT_STREQ(buf, "ready\n");
  }
  // The agent's exit status: 0 when the client did just what the script says.
  int agent_status() {
    // Blocks until the agent exits, so a test must first do what the script still waits for,
    // usually the BYE that taqlin_disconnect sends.
    int status;
    ::waitpid(agent, &status, 0);
    // The process is reaped, so TearDown must not signal this number, which the system may give to
    // another process.
    agent = -1;
    // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  taqlin_context_t connect_ok() {
    taqlin_context_t ctx = nullptr;
    // An ASSERT can't be used in a function that returns a value, so a failure is only recorded
    // here and the tests check ctx themselves.
    EXPECT_EQ(taqlin_socket_connect(&ctx, socket_path.c_str(), 0), 0);
    return ctx;
  }
  // The four callbacks get the same Seen, which is what puts their events into one ordered list.
  taqlin_error_t run(taqlin_context_t ctx, const char *cmd, Seen *seen, bool with_data = true) {
    seen->ctx = ctx;
    return taqlin_transact2(ctx, cmd, with_data ? on_data : nullptr, seen, on_inquire, seen, on_status, seen,
                            on_okay, seen);
  }

  std::string dir, socket_path;
  // -1 while there is no child to reap.
  pid_t agent = -1;
};

TEST_F(TaqlinTest, DataStatusEndAndOkInOneTransaction) {
  start("> OK Pleased to meet you\n"
        "< GETINFO version\n"
        "> # a comment line\n"
        ">\n"
        "> S PROGRESS  1 2\n"
        "> D 1.4%25%0a%0D %\n"
        "> END\n"
        "> OK   done here\n"
        "< BYE\n"
        "eof\n");
  taqlin_context_t ctx = connect_ok();
  ASSERT_TRUE(ctx);
  Seen seen;
  EXPECT_EQ(run(ctx, "GETINFO version", &seen), 0);
  // The comment line and the empty line leave no event. Status text keeps its inner double space,
  // the blanks after OK are dropped, and %25, %0a and %0D decode to a percent sign, LF and CR.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"S:PROGRESS  1 2", "D:1.4%\n\r %", "END", "OK:done here"}));
  // Must come before agent_status(): the script still expects BYE and the end of the connection,
  // and the agent would not exit without them.
  taqlin_disconnect(ctx);
  EXPECT_EQ(agent_status(), 0);
}

// A "%" that does not start a two-digit hex escape is data, not an escape.
TEST_F(TaqlinTest, MalformedEscapesInDataStayAsTheyAre) {
  start("> OK hi\n"
        "< GETINFO x\n"
        "> D 5%zz%4g%41%2\n"
        "> OK\n"
        "< BYE\n"
        "eof\n");
  taqlin_context_t ctx = connect_ok();
  ASSERT_TRUE(ctx);
  Seen seen;
  EXPECT_EQ(run(ctx, "GETINFO x", &seen), 0);
  // Only %41 is a full escape and becomes A. %zz and %4g have a non-hex digit, and %2 is cut off
  // by the end of the line.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"D:5%zz%4gA%2", "OK:"}));
  taqlin_disconnect(ctx);
  EXPECT_EQ(agent_status(), 0);
}

TEST_F(TaqlinTest, LinesArrivingTogetherAndCrLfEndings) {
  // With ">|" the script spells out its own line endings. The second such line delivers three
  // replies in one piece, so the client has to keep what follows the first line feed for its next
  // reads.
  start(">| OK hi\\r\\n\n"
        "< X\n"
        ">| S one\\r\\nS two\\nOK\\r\\n\n"
        "< BYE\n");
  taqlin_context_t ctx = connect_ok();
  ASSERT_TRUE(ctx);
  Seen seen;
  EXPECT_EQ(run(ctx, "X", &seen), 0);
  // The CR before a line feed is not part of the text, and an OK without text reaches the callback
  // as an empty string.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"S:one", "S:two", "OK:"}));
  taqlin_disconnect(ctx);
  EXPECT_EQ(agent_status(), 0);
}

TEST_F(TaqlinTest, ErrorNumbers) {
  start("> OK\n"
        "< A\n> ERR 67108881 some text\n"
        "< B\n> ERR 5 small\n"
        "< C\n> ERR\n"
        "< D\n> ERR 107 line too long\n"
        "< E\n> ERR 99999999999 huge\n"
        "< BYE\n");
  taqlin_context_t ctx = connect_ok();
  ASSERT_TRUE(ctx);
  Seen seen;
  EXPECT_EQ(run(ctx, "A", &seen), 67108881);
  // The number holds a source above bit 24 and a code below it: 67108881 is 4 * 16777216 + 17,
  // hence 4.17.
  EXPECT_STREQ(taqlin_strerror(67108881), "ec=4.17");
  // A number as small as 5, a missing number and one too large for 32 bits are each reported as a
  // server fault, while 107 comes through as the client's own code.
  EXPECT_EQ(run(ctx, "B", &seen), TAQLIN_Server_Fault);
  EXPECT_EQ(run(ctx, "C", &seen), TAQLIN_Server_Fault);
  EXPECT_EQ(run(ctx, "D", &seen), TAQLIN_Line_Too_Long);
  EXPECT_EQ(run(ctx, "E", &seen), TAQLIN_Server_Fault);
  // ERR is delivered through the return value alone; no callback sees it.
  EXPECT_TRUE(seen.events.empty());
  taqlin_disconnect(ctx);
  EXPECT_EQ(agent_status(), 0);
}

TEST_F(TaqlinTest, InquireIsAnsweredWithEscapedDataLines) {
  // The answer is 1500 plain bytes and four more, too long for one line. The first D line carries
  // 996 of them, the second the other 504 and the escaped tail, in which %, CR and LF take three
  // characters each and x stays plain.
  const std::string bulk(1500, 'a');
  start("> OK\n"
        "< PXR SETATTR KEY\n"
        "> INQUIRE KEYDATA  now\n"
        "< D " + std::string(996, 'a') + "\n" +
        "< D " + std::string(504, 'a') + "%25%0D%0Ax\n" +
        "< END\n"
        "> OK\n"
        "< PXR AGAIN\n"
        "> INQUIRE NEEDPIN\n"
        "< END\n"
        "> OK\n"
        "< BYE\n");
  taqlin_context_t ctx = connect_ok();
  ASSERT_TRUE(ctx);
  Seen seen;
  seen.inquire_answer = bulk + "%\r\nx";
  EXPECT_EQ(run(ctx, "PXR SETATTR KEY", &seen), 0);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"INQUIRE:KEYDATA  now", "OK:"}));
  // Without data no D line is sent, but the inquiry still has to be closed with END, or the agent
  // would go on waiting.
  seen.inquire_answer.clear();
  EXPECT_EQ(run(ctx, "PXR AGAIN", &seen), 0);
  taqlin_disconnect(ctx);
  EXPECT_EQ(agent_status(), 0);
}

TEST_F(TaqlinTest, MissingCallbacks) {
  start("> OK\n"
        "< A\n> INQUIRE PASSPHRASE\n< END\n> ERR 100 discarded\n"
        "< B\n> D data\n> OK\n"
        "< C\n> END\n> OK\n"
        "< D\n> S ignored\n> OK\n"
        "< BYE\n");
  taqlin_context_t ctx = connect_ok();
  ASSERT_TRUE(ctx);
  // The inquiry is answered with a bare END, and the ERR 100 that follows is read but does not
  // replace the client's own error.
  EXPECT_EQ(taqlin_transact(ctx, "A", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            TAQLIN_No_Inquire_Callback);
  EXPECT_EQ(taqlin_transact(ctx, "B", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), TAQLIN_No_Data_Callback);
  // END counts as data, so it needs the data callback even when no D line came before it.
  EXPECT_EQ(taqlin_transact(ctx, "C", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), TAQLIN_No_Data_Callback);
  // Status lines are optional information: without a callback they are skipped and the command
  // still succeeds.
  EXPECT_EQ(taqlin_transact(ctx, "D", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  taqlin_disconnect(ctx);
  EXPECT_EQ(agent_status(), 0);
}

TEST_F(TaqlinTest, CallbackResultEndsTransaction) {
  start("> OK\n< A\n> S first\n> S second\n> OK\n< BYE\n");
  taqlin_context_t ctx = connect_ok();
  ASSERT_TRUE(ctx);
  // The refusal of the first status line decides the result. The second one and the OK are still
  // consumed, which leaves the connection ready for BYE.
  EXPECT_EQ(taqlin_transact(ctx, "A", nullptr, nullptr, nullptr, nullptr, refuse_status, nullptr), TAQLIN_Canceled);
  taqlin_disconnect(ctx);
  EXPECT_EQ(agent_status(), 0);
}

TEST_F(TaqlinTest, CommentCommandIsSentWithoutWaiting) {
  start("> OK\n< # note\n<\n< NOP\n> OK\n< BYE\n");
  taqlin_context_t ctx = connect_ok();
  ASSERT_TRUE(ctx);
  Seen seen;
  // The script sends no reply to a comment or an empty line, so a client that waited for one would
  // hang here. NOP shows that the next real command is matched with its own OK.
  EXPECT_EQ(run(ctx, "# note", &seen), 0);
  EXPECT_EQ(run(ctx, "", &seen), 0);
  EXPECT_EQ(run(ctx, "NOP", &seen), 0);
  taqlin_disconnect(ctx);
  EXPECT_EQ(agent_status(), 0);
}

TEST_F(TaqlinTest, OutgoingLinesAreCutAtLineFeedAndLength) {
  const std::string l1000(1000, 'c'), l1001(1001, 'c');
  start("> OK\n< " + l1000 + "\n< " + std::string(999, 'c') + "\n< FIRST\n< BYE\n");
  taqlin_context_t ctx = connect_ok();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(taqlin_write_line(ctx, l1000.c_str()), 0);
  // A line of 1000 bytes goes out whole, but a longer one is cut to 999, as the script expects.
  EXPECT_EQ(taqlin_write_line(ctx, l1001.c_str()), 0);
  // Only the part before the line feed is sent, so one call can't put a second command on the
  // wire.
  EXPECT_EQ(taqlin_write_line(ctx, "FIRST\nSECOND"), 0);
  EXPECT_EQ(taqlin_write_line(nullptr, "X"), TAQLIN_Invalid_Value);
  EXPECT_EQ(taqlin_send_data(nullptr, "x", 1), TAQLIN_Invalid_Value);
  // A null buffer is refused only together with a length. Null with length 0 is a flush, as
  // BadResponsesAndEndOfFile uses it.
  EXPECT_EQ(taqlin_send_data(ctx, nullptr, 1), TAQLIN_Invalid_Value);
  taqlin_disconnect(ctx);
  EXPECT_EQ(agent_status(), 0);
}

TEST_F(TaqlinTest, IncomingLineLimits) {
  // 1001 bytes before the line feed fit the buffer; 1002 do not.
  start("> OK\n"
        "< A\n> D " + std::string(999, 'd') + "\n> OK\n"
        "< B\n> D " + std::string(1000, 'd') + "\n" +
        "close\n");
  taqlin_context_t ctx = connect_ok();
  ASSERT_TRUE(ctx);
  Seen seen;
  EXPECT_EQ(run(ctx, "A", &seen), 0);
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[0], "D:" + std::string(999, 'd'));
  // The agent closes without answering B, yet the result stays the first error, the long line, and
  // not the failed read that follows it.
  EXPECT_EQ(run(ctx, "B", &seen), TAQLIN_Line_Too_Long);
  taqlin_disconnect(ctx);
  EXPECT_EQ(agent_status(), 0);
}

TEST_F(TaqlinTest, BadResponsesAndEndOfFile) {
  // An unknown line ends the transaction, whose reply is still read to its
  // end; a reply cut off by the agent's end makes the connection unusable.
  start("> OK\n< A\n> BOGUS line\n> OK\n< B\n>| OK no line feed\nclose\n");
  taqlin_context_t ctx = connect_ok();
  ASSERT_TRUE(ctx);
  Seen seen;
  // The OK after the unknown line is read but not passed on, which is why the event list below is
  // still empty.
  EXPECT_EQ(run(ctx, "A", &seen), TAQLIN_Invalid_Response);
  EXPECT_EQ(run(ctx, "B", &seen), TAQLIN_Line_Not_Terminated);
  // This script ends with close, so the agent exits by itself. Waiting for it here, before the
  // disconnect, makes sure the peer is gone when the writes below are tried.
  EXPECT_EQ(agent_status(), 0);
  EXPECT_EQ(run(ctx, "C", &seen), TAQLIN_Line_Not_Terminated);  // nothing is sent
  EXPECT_TRUE(seen.events.empty());
  // A single byte is only buffered, so the broken connection goes unnoticed until the flush with a
  // null buffer in the next call.
  EXPECT_EQ(taqlin_send_data(ctx, "x", 1), 0);          // still pending
  EXPECT_EQ(taqlin_send_data(ctx, nullptr, 0), TAQLIN_Write_Error);
  EXPECT_EQ(taqlin_send_data(ctx, "x", 1), TAQLIN_Write_Error);  // sticky
  taqlin_disconnect(ctx);  // BYE fails quietly
}

// The tail of an over-long line is dropped up to its line feed and the
// command's own reply is read, so neither the tail nor that reply is taken
// for the answer to a later command.
TEST_F(TaqlinTest, TailOfAnOverlongLineIsNeverTakenForAReply) {
  // In A the forged OK starts after 1002 bytes, just where the line has become too long, so a
  // reader that dropped only the full buffer would take it for a reply. The 3000 bytes in B
  // stretch the tail further.
  start("> OK\n"
        "< A\n> D " + std::string(1000, 'x') + "OK forged\n> OK real reply of A\n"
        "< B\n> D " + std::string(3000, 'y') + "S FORGED\n> S real\n> ERR 100 real error of B\n"
        "< C\n> OK real reply of C\n"
        "< BYE\n");
  taqlin_context_t ctx = connect_ok();
  ASSERT_TRUE(ctx);
  Seen seen;
  EXPECT_EQ(run(ctx, "A", &seen), TAQLIN_Line_Too_Long);
  // The agent's ERR 100 is read to finish B but does not replace the earlier error.
  EXPECT_EQ(run(ctx, "B", &seen), TAQLIN_Line_Too_Long);
  EXPECT_EQ(run(ctx, "C", &seen), 0);
  // Neither the forged lines nor the real OK of A and status of B appear: after the long line the
  // rest of a reply is discarded without callbacks.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"OK:real reply of C"}));
  taqlin_disconnect(ctx);
  EXPECT_EQ(agent_status(), 0);
}

// A callback that fails ends its transaction only after the command is
// finished: an inquiry is cancelled with "CAN", and the remaining lines up
// to the closing OK or ERR are read, so the next command gets its own reply.
TEST_F(TaqlinTest, FailedCallbacksFinishTheirCommand) {
  // In A a second inquiry arrives after the failure and has to be cancelled too, or the agent
  // would wait for an answer while the client waits for its reply.
  start("> OK\n"
        "< A\n> INQUIRE PIN\n< CAN\n> S after\n> INQUIRE AGAIN\n< CAN\n> ERR 111 canceled\n"
        "< B\n> ERR 100 reply of B\n"
        "< C\n> D one\n> D two\n> END\n> OK\n"
        "< D\n> OK reply of D\n"
        "< BYE\n");
  taqlin_context_t ctx = connect_ok();
  ASSERT_TRUE(ctx);
  // The first failure wins: 1111 is returned although the agent closes the command with ERR 111.
  EXPECT_EQ(taqlin_transact(ctx, "A", nullptr, nullptr, refuse_inquiry, nullptr, nullptr, nullptr), 1111);
  EXPECT_EQ(taqlin_transact(ctx, "B", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 100);
  // The data callback fails on the first D line; the second one, END and OK are read and dropped,
  // so D starts with a clean stream.
  EXPECT_EQ(taqlin_transact(ctx, "C", refuse_data, nullptr, nullptr, nullptr, nullptr, nullptr), 1112);
  Seen seen;
  EXPECT_EQ(run(ctx, "D", &seen), 0);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"OK:reply of D"}));
  taqlin_disconnect(ctx);
  EXPECT_EQ(agent_status(), 0);
}

TEST_F(TaqlinTest, BadGreetingIsLoggedEscapedAndSaysBye) {
  start("> ERR 1 go away \\x01\\t\\x80\\x1b\n< BYE\neof\n");
  // Starts as a non-null value so that the check below proves that a failed connect resets it to
  // null.
  taqlin_context_t ctx = reinterpret_cast<taqlin_context_t>(&ctx);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(taqlin_socket_connect(&ctx, socket_path.c_str(), 0), TAQLIN_Connect_Failed);
  // The greeting is logged with its control bytes escaped, the tab as \x09, while 0x80 is written
  // raw.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "can't connect to server: `ERR 1 go away \\x01\\x09\x80\\x1b'\n");
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(agent_status(), 0);
}

TEST_F(TaqlinTest, GreetingCutShortIsAReadFailure) {
  start("close\n");
  taqlin_context_t ctx = nullptr;
  ::testing::internal::CaptureStderr();
  // With no complete greeting the result is a plain -1, unlike the TAQLIN_Connect_Failed for a
  // greeting that is not OK.
  EXPECT_EQ(taqlin_socket_connect(&ctx, socket_path.c_str(), 0), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("can't connect to server: "), std::string::npos);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(agent_status(), 0);
}

TEST_F(TaqlinTest, SocketNamesThatAreRefused) {
  taqlin_context_t ctx = nullptr;
  ::testing::internal::CaptureStderr();
  // The path is 107 bytes long with its slash, which is already too much.
  EXPECT_EQ(taqlin_socket_connect(&ctx, ("/" + std::string(106, 's')).c_str(), 0), TAQLIN_Invalid_Value);
  EXPECT_EQ(taqlin_socket_connect(&ctx, "relative/S.agent", 0), TAQLIN_Invalid_Value);
  EXPECT_EQ(taqlin_socket_connect(&ctx, nullptr, 0), TAQLIN_Invalid_Value);
  EXPECT_EQ(taqlin_socket_connect(nullptr, "/x", 0), TAQLIN_Invalid_Value);
  // Bad arguments are reported by the return value alone. A log line appears only once a connect
  // was really tried, as with the missing socket below.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(taqlin_socket_connect(&ctx, (dir + "/missing").c_str(), 0), TAQLIN_Connect_Failed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "can't connect to `" + dir + "/missing': " + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(ctx, nullptr);
}

TEST_F(TaqlinTest, PeerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  // Only root can start the agent under a different user id.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the stand-in agent under another user id";
  }
  // The script expects the connection to end without a BYE, in contrast to a bad greeting, where
  // BYE is still sent.
  start("> OK Pleased to meet you\neof\n", 65534);
  taqlin_context_t ctx = nullptr;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(taqlin_socket_connect(&ctx, socket_path.c_str(), 0), TAQLIN_Connect_Failed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "can't connect to `" + socket_path + "': peer is not running under our user id\n");
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(agent_status(), 0);
}

TEST(TaqlinStrerror, Texts) {
  EXPECT_STREQ(taqlin_strerror(0), "no error");
  EXPECT_STREQ(taqlin_strerror(TAQLIN_Accept_Failed), "accept failed");
  EXPECT_STREQ(taqlin_strerror(TAQLIN_Not_Implemented), "not implemented");
  EXPECT_STREQ(taqlin_strerror(TAQLIN_Canceled), "canceled");
  EXPECT_STREQ(taqlin_strerror(TAQLIN_Not_Confirmed), "not confirmed");
  EXPECT_STREQ(taqlin_strerror(TAQLIN_USER_ERROR_FIRST), "user error first");
  EXPECT_STREQ(taqlin_strerror(TAQLIN_USER_ERROR_LAST), "user error last");
  EXPECT_STREQ(taqlin_strerror(16), "ec=16");
  EXPECT_STREQ(taqlin_strerror(129), "ec=129");
  // From bit 24 up a source is shown before the dot: 0x01000002 is source 1, code 2. Numbers
  // without a source and without a text, such as 16, are printed alone.
  EXPECT_STREQ(taqlin_strerror(0x01000002), "ec=1.2");
}

}  // namespace
