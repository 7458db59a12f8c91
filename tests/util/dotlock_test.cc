// Lock files: the files made, contention between two processes, stale locks,
// locks of other hosts, the waits and their messages, and the clean-up.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "child-run.h"
#include "tempdir.h"
#include "util.h"

namespace {

std::string nodename() {
  struct utsname u;
  return ::uname(&u) ? "unknown" : u.nodename;
}

// The number is right-aligned to ten characters, so 4242 becomes six spaces, "4242" and a newline.
// Even the longest int needs only 13 bytes with its newline and terminator.
std::string pidline(int pid) {
  char b[16];
  std::snprintf(b, sizeof b, "%10d\n", pid);
  return b;
}

bool exists(const std::string &p) {
  struct stat st;
  // lstat looks at the entry itself, so a dangling symbolic link counts as existing. An error of
  // another kind counts as absence.
  return ::lstat(p.c_str(), &st) == 0;
}

void spew(const std::string &p, const std::string &data) {
  FILE *f = std::fopen(p.c_str(), "wb");
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_TRUE(f);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// A process id that belongs to no running process.
int dead_pid() {
  // The child must be reaped as well as ended, because a zombie still holds its process id and
  // would pass for a running process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The wait seam: records each wait and runs an action instead of sleeping.
std::vector<unsigned> waits;
std::string remove_after_path;
// Counts waits from 1, so 0 never matches and leaves the lock file in place until the cap of 50 is
// passed.
size_t remove_after = 0;
void recording_wait(unsigned seconds) {
  // The wait is recorded before the comparison, so remove_after = 13 removes the lock file during
  // the thirteenth wait, in time for the next attempt.
  waits.push_back(seconds);
  if (waits.size() == remove_after || waits.size() > 50) {  // never wait forever
    ::unlink(remove_after_path.c_str());
  }
}

class DotlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir("dotlock-test");
    ASSERT_FALSE(dir.empty());
    file = dir + "/pubring.ovx";
    waits.clear();
    remove_after = 0;
    dotlock_set_wait_function(recording_wait);
  }
  // Locks go first, since several tests leave their handles undestroyed and the directory must be
  // free of lock files before it is removed. The wait function stays in place until then.
  void TearDown() override {
    remove_lockfiles();
    dotlock_set_wait_function(nullptr);
    ASSERT_TRUE(remove_temp_dir(dir));
  }
  // Makes the lock file look taken by another holder.
  void foreign_lock(int pid, const std::string &host) { spew(file + ".lock", pidline(pid) + host + "\n"); }
  std::string dir, file;
};

TEST_F(DotlockTest, LockFileIsLinkToTemporaryFileNamingUs) {
  DOTLOCK h = create_dotlock(file.c_str());
  ASSERT_TRUE(h);
  // Copied because the name is still needed after destroy_dotlock has ended the handle.
  const std::string tname = h->tname;
  EXPECT_EQ(h->lockname, file + ".lock");
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(tname.rfind(dir + "/.#lk", 0), 0u);
  // nodename_off is the index in tname where the host name starts, so the rest reads "host.pid".
  EXPECT_EQ(tname.substr(h->nodename_off), nodename() + "." + std::to_string(::getpid()));
  const std::string content = pidline(::getpid()) + nodename() + "\n";
  EXPECT_EQ(read_file(tname), content);
  EXPECT_FALSE(exists(file + ".lock"));

  // A second argument of -1 waits as long as needed, while 0 gives up at once if the lock is held.
  EXPECT_EQ(make_dotlock(h, -1), 0);
  EXPECT_EQ(read_file(file + ".lock"), content);
  struct stat st;
  ASSERT_EQ(::stat(tname.c_str(), &st), 0);
  // Two links show that the lock file is a hard link to the temporary file and not a copy of it.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(release_dotlock(h), 0);
  EXPECT_FALSE(exists(file + ".lock"));
  // Release removes only the lock name. The temporary file stays until destroy, so the handle can
  // lock again.
  EXPECT_TRUE(exists(tname));
  destroy_dotlock(h);
  EXPECT_FALSE(exists(tname));
  EXPECT_TRUE(waits.empty());
}

TEST_F(DotlockTest, PathWithoutSlashUsesCurrentDirectory) {
  // The working directory belongs to the whole process and has to be put back before the temporary
  // directory is removed.
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  DOTLOCK h = create_dotlock("trustdb.ovx");
  ASSERT_TRUE(h);
  // Only the temporary name gains "./", while the lock name keeps the path as it was given.
  EXPECT_EQ(std::string(h->tname).rfind("./.#lk", 0), 0u);
  EXPECT_STREQ(h->lockname, "trustdb.ovx.lock");
  EXPECT_EQ(make_dotlock(h, -1), 0);
  EXPECT_TRUE(exists(dir + "/trustdb.ovx.lock"));
  // The lock is still held here, so destroy must release it too.
  destroy_dotlock(h);
  EXPECT_FALSE(exists(dir + "/trustdb.ovx.lock"));
  ASSERT_EQ(::chdir(old), 0);
}

TEST_F(DotlockTest, UnwritableDirectoryGivesNoHandle) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(create_dotlock((dir + "/missing/pubring.ovx").c_str()), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("failed to create temporary file `"), std::string::npos);
}

TEST_F(DotlockTest, TwiceThroughOneHandleAndSecondHandleOfOurs) {
  DOTLOCK h = create_dotlock(file.c_str());
  ASSERT_TRUE(h);
  ::testing::internal::CaptureStderr();
  // Releasing an unlocked handle and locking a locked one both return 0 and just log a message.
  EXPECT_EQ(release_dotlock(h), 0);
  EXPECT_EQ(make_dotlock(h, -1), 0);
  EXPECT_EQ(make_dotlock(h, -1), 0);
  DOTLOCK h2 = create_dotlock(file.c_str());
  ASSERT_TRUE(h2);
  // The lock file names our own process, so the second handle counts as locked at once. Waiting
  // would mean waiting for ourselves.
  EXPECT_EQ(make_dotlock(h2, 0), 0);
  EXPECT_TRUE(h2->locked);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("DBG: oops, `" + file + ".lock' is not locked\n"), std::string::npos);
  EXPECT_NE(err.find("DBG: oops, `" + file + ".lock' is already locked\n"), std::string::npos);
  EXPECT_NE(err.find("Oops: lock already held by us\n"), std::string::npos);
  destroy_dotlock(h2);
  destroy_dotlock(h);
}

TEST_F(DotlockTest, StaleLockOfDeadProcessIsRemoved) {
  const int pid = dead_pid();
  // The lock names this host, because a process id can be tested for life only on the machine it
  // belongs to.
  foreign_lock(pid, nodename());
  DOTLOCK h = create_dotlock(file.c_str());
  ASSERT_TRUE(h);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(make_dotlock(h, -1), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("removing stale lockfile (created by " +
                                                           std::to_string(pid) + ")\n"),
            std::string::npos);
  EXPECT_EQ(read_file(file + ".lock"), pidline(::getpid()) + nodename() + "\n");
  EXPECT_TRUE(waits.empty());
}

TEST_F(DotlockTest, LockOfAnotherHostIsWaitedForEvenWithOurPid) {
  // The process id matches ours but the host doesn't, so comparing ids alone would wrongly take
  // the lock as our own.
  foreign_lock(::getpid(), "otherhost");
  DOTLOCK h = create_dotlock(file.c_str());
  ASSERT_TRUE(h);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(make_dotlock(h, 0), -1);
  remove_after_path = file + ".lock";
  remove_after = 13;
  EXPECT_EQ(make_dotlock(h, -1), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Waits grow by a second each time and stay at 11 from the eleventh on. The list starts at 1
  // because the attempt with 0 before it did not wait.
  EXPECT_EQ(waits, (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 11}));
  EXPECT_NE(err.find("waiting for lock (held by " + std::to_string(::getpid()) + ") ...\n"), std::string::npos);
  EXPECT_EQ(err.find("deadlock"), std::string::npos);
  EXPECT_TRUE(h->locked);
}

TEST_F(DotlockTest, WaitingWhileHoldingAnotherLockHintsAtDeadlock) {
  // The hint depends on this process holding some other lock. The previous test waits without one
  // and sees no such hint.
  DOTLOCK held = create_dotlock((dir + "/trustdb.ovx").c_str());
  ASSERT_TRUE(held);
  ASSERT_EQ(make_dotlock(held, -1), 0);
  foreign_lock(4242, "otherhost");
  DOTLOCK h = create_dotlock(file.c_str());
  ASSERT_TRUE(h);
  remove_after_path = file + ".lock";
  remove_after = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(make_dotlock(h, -1), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("waiting for lock (held by 4242) (deadlock?) ...\n"),
            std::string::npos);
}

TEST_F(DotlockTest, MalformedLockFilesAreRefused) {
  // The first case has eleven digits where ten characters and a newline belong, and is reported as
  // pid -1. The next two are well formed but hold no positive id, and the last is too short to
  // hold the pid line.
  struct Case {
    std::string content, message;
  } cases[] = {
      {"12345678901\nhost\n", "invalid pid -1 in lockfile `"},
      {"         0\nhost\n", "invalid pid 0 in lockfile `"},
      {"        -7\nhost\n", "invalid pid -7 in lockfile `"},
      {"12\n", "invalid size of lockfile `"},
  };
  DOTLOCK h = create_dotlock(file.c_str());
  ASSERT_TRUE(h);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    spew(file + ".lock", c.content);
    ::testing::internal::CaptureStderr();
    // Although -1 would wait for a held lock, a malformed file ends the attempt at once, as the
    // empty list of waits confirms.
    EXPECT_EQ(make_dotlock(h, -1), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message + file + ".lock'\n"), std::string::npos) << err;
    EXPECT_NE(err.find("cannot read lockfile\n"), std::string::npos);
    EXPECT_FALSE(h->locked);
  }
  EXPECT_TRUE(waits.empty());
}

TEST_F(DotlockTest, ReleaseRefusesLockThatIsNotOurs) {
  DOTLOCK h = create_dotlock(file.c_str());
  ASSERT_TRUE(h);
  ASSERT_EQ(make_dotlock(h, -1), 0);
  ::unlink((file + ".lock").c_str());
  // Puts another process of this host in place of our lock, so release must read the file again
  // rather than rely on its own flag.
  foreign_lock(4242, nodename());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(release_dotlock(h), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("release_dotlock: not our lock (pid=4242)\n"),
            std::string::npos);
  EXPECT_TRUE(exists(file + ".lock"));
  h->locked = 0;  // the file is someone else's: leave it on destroy
}

// The wait seam for the contention test: the first wait tells the holder to
// let go, and each wait lasts a real moment so that it can.
int holder_stdin = -1;
void release_holder_wait(unsigned seconds) {
  waits.push_back(seconds);
  // Closing the last write end gives the holder end of file on its standard input. The reset to -1
  // keeps later waits from closing the same descriptor number twice.
  if (holder_stdin >= 0) {
    ::close(holder_stdin);
    holder_stdin = -1;
  }
  // At 20 ms a wait, this limit is reached after about ten seconds.
  ASSERT_LT(waits.size(), 500u) << "the holder never let go";
  ::usleep(20000);
}

TEST_F(DotlockTest, TwoProcessesContend) {
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must drop its copy of the write end of to_child, or it would never see end of file
  // when the parent closes the other copy.
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::execl(ORVIX_TEST_DRIVERS "/dotlock-holder", "dotlock-holder", file.c_str(), (char *)nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  FILE *out = ::fdopen(from_child[0], "r");
  char line[64] = "";
  // Blocks until the holder reports its lock, so the attempts below are certain to meet a held
  // one. A holder that fails to start closes the pipe and fails this check instead of hanging.
  ASSERT_TRUE(std::fgets(line, sizeof line, out));
  EXPECT_EQ(std::string(line), "locked " + std::to_string(pid) + "\n");

  DOTLOCK h = create_dotlock(file.c_str());
  ASSERT_TRUE(h);
  EXPECT_EQ(make_dotlock(h, 0), -1);
  holder_stdin = to_child[1];
  // Replaces the recording wait, which returns at once and would give the holder no time to let
  // go.
  dotlock_set_wait_function(release_holder_wait);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(make_dotlock(h, -1), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("waiting for lock (held by " + std::to_string(pid) + ") ...\n"), std::string::npos);
  EXPECT_FALSE(waits.empty());
  EXPECT_EQ(read_file(file + ".lock"), pidline(::getpid()) + nodename() + "\n");

  ASSERT_TRUE(std::fgets(line, sizeof line, out));
  EXPECT_STREQ(line, "released\n");
  std::fclose(out);
  int status;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DotlockTest, LocksDisappearAtExitAndAfterRemoveLockfiles) {
  // The child leaves through exit and not _exit, so that exit handlers run and can remove its
  // lock.
  const ChildResult r = run_in_child([&] {
    create_dotlock(nullptr);
    DOTLOCK h = create_dotlock(file.c_str());
    ::exit(h && make_dotlock(h, -1) == 0 && exists(file + ".lock") ? 0 : 1);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(file + ".lock"));
  // ls -A also lists names that start with a dot, so leftover ".#lk" temporary files would be
  // noticed.
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir + "')\"").c_str()), 0);

  DOTLOCK h = create_dotlock(file.c_str());
  ASSERT_TRUE(h);
  ASSERT_EQ(make_dotlock(h, -1), 0);
  remove_lockfiles();
  EXPECT_FALSE(exists(file + ".lock"));
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir + "')\"").c_str()), 0);
  EXPECT_EQ(release_dotlock(h), 0);  // after the clean-up: nothing to do
}

TEST_F(DotlockTest, NeverLockMakesHandlesThatDoNothing) {
  // Runs in a child so that switching locks off can't reach the other tests in this process.
  const ChildResult r = run_in_child([&] {
    disable_dotlock();
    DOTLOCK h = create_dotlock(file.c_str());
    bool ok = h && h->disable && !h->tname && make_dotlock(h, -1) == 0 && !exists(file + ".lock") &&
              release_dotlock(h) == 0;
    destroy_dotlock(h);
    ::_exit(ok ? 0 : 1);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir + "')\"").c_str()), 0);
}

}  // namespace
