// Files and descriptors: standard streams, the descriptor cache and its
// invalidation, special names, seeking, abandoning, and write failures that
// must reach the caller of iobuf_close.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "iobuf-helpers.h"
#include "pipe-feeder.h"
#include "tempdir.h"

using iobuf_test::as_string;
using iobuf_test::read_to_eof;
using iobuf_test::stderr_of;

namespace {

// Drives iobuf streams that sit on real files and descriptors, and checks what a caller can
// observe: return codes, file contents, positions, logged messages and whether a descriptor is
// still open. A fixture gives each test its own temporary directory and puts the process-wide
// switches back afterwards. Most tests write a file with one stream, close it and read it back
// with a second, so a descriptor cached by one step can be picked up by the next, and the order of
// opens and closes matters. Descriptor numbers are noted before a close, because the stream cannot
// be asked once it is closed.
bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

class IobufFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("iobuf");
    ASSERT_FALSE(dir_.empty());
    iobuf_enable_special_filenames(0);
  }
  void TearDown() override {
    // Both switches belong to the process, not to a stream. A test that stops at a failed
    // assertion, or that leaves special names enabled, would otherwise pass its setting on to the
    // next one.
    iobuf_debug_mode = 0;
    iobuf_enable_special_filenames(0);
    iobuf_ioctl(nullptr, 2, 0, nullptr);
    ASSERT_TRUE(remove_temp_dir(dir_));
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }
  // A failing ASSERT returns from this helper alone. The calling test records the failure but
  // carries on with its next statement.
  static void put_file(const std::string &name, const std::string &content) {
    IOBUF a = iobuf_create(name.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(iobuf_write(a, content.data(), content.size()), 0);
    ASSERT_EQ(iobuf_close(a), 0);
  }
  // ASSERT macros need a void function, so a failed open is recorded with EXPECT and handled by
  // hand. Closing the stream here can leave the file's descriptor in the cache, which several
  // tests use as their setup step.
  static std::string get_file(const std::string &name) {
    IOBUF a = iobuf_open(name.c_str());
    EXPECT_NE(a, nullptr);
    if (!a) {
      return "";
    }
    std::string s = read_to_eof(a);
    EXPECT_EQ(iobuf_close(a), 0);
    return s;
  }
  std::string dir_;
};

TEST_F(IobufFile, StandardStreamsAreNamedButNeverClosed) {
  // The cast gives both list elements the same type; a bare nullptr next to "-" would leave the
  // list type undeducible.
  for (const char *name : {static_cast<const char *>(nullptr), "-"}) {
    IOBUF a = iobuf_open(name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(iobuf_get_fd(a), 0);
    EXPECT_STREQ(iobuf_get_fname(a), "[stdin]");
    EXPECT_EQ(iobuf_get_real_fname(a), nullptr);
    EXPECT_EQ(iobuf_close(a), 0);
    EXPECT_TRUE(fd_is_open(0));
  }
  IOBUF out = iobuf_create("-");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(iobuf_get_fd(out), 1);
  EXPECT_STREQ(iobuf_get_fname(out), "[stdout]");
  EXPECT_EQ(iobuf_get_real_fname(out), nullptr);
  EXPECT_EQ(iobuf_close(out), 0);
  EXPECT_TRUE(fd_is_open(1));
}

TEST_F(IobufFile, ReopeningAFileUsesItsCachedDescriptorRewound) {
  const std::string name = path("ring");
  put_file(name, "abcdef");
  IOBUF a = iobuf_open(name.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(iobuf_get_real_fname(a), name.c_str());
  int fd = iobuf_get_fd(a);
  byte buf[3];
  // Moves the descriptor at least three bytes on, so reading the whole of "abcdef" after the
  // reopen shows that it was set back to the start.
  EXPECT_EQ(iobuf_read(a, buf, 3), 3);
  EXPECT_EQ(iobuf_close(a), 0);
  EXPECT_TRUE(fd_is_open(fd));

  iobuf_debug_mode = 1;
  // An equal descriptor number alone would prove little, since the system hands out freed numbers
  // again. The log line, together with the descriptor still being open after the close, shows that
  // it is the same one.
  std::string log = stderr_of([&] { a = iobuf_open(name.c_str()); });
  iobuf_debug_mode = 0;
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(contains(log, "fd_cache_open (" + name + ") using cached fp")) << log;
  EXPECT_EQ(iobuf_get_fd(a), fd);
  EXPECT_EQ(read_to_eof(a), "abcdef");
  EXPECT_EQ(iobuf_close(a), 0);
}

TEST_F(IobufFile, AReplacedFileIsSeenOnlyAfterInvalidation) {
  const std::string name = path("ring");
  const std::string tmp = path("ring.tmp");
  put_file(name, "old");
  EXPECT_EQ(get_file(name), "old");  // now cached
  put_file(tmp, "new");
  ASSERT_EQ(::rename(tmp.c_str(), name.c_str()), 0);
  // The rename gave the name to another inode, but the cached descriptor still refers to the old
  // one, so the old content is read.
  EXPECT_EQ(get_file(name), "old");
  // After these two requests the name is opened afresh and leads to the new inode.
  EXPECT_EQ(iobuf_ioctl(nullptr, 4, 0, const_cast<char *>(name.c_str())), 0);
  EXPECT_EQ(iobuf_ioctl(nullptr, 2, 0, const_cast<char *>(name.c_str())), 0);
  EXPECT_EQ(get_file(name), "new");
}

TEST_F(IobufFile, CreatingAFileClosesItsCachedDescriptorsAndCachesNone) {
  const std::string name = path("out");
  put_file(name, "first");
  // This read leaves a descriptor in the cache, so the create below has something to invalidate.
  EXPECT_EQ(get_file(name), "first");
  iobuf_debug_mode = 1;
  std::string log = stderr_of([&] { put_file(name, "second"); });
  EXPECT_TRUE(contains(log, "fd_cache_invalidate (" + name + ")")) << log;
  EXPECT_TRUE(contains(log, "                did (" + name + ")")) << log;
  EXPECT_TRUE(contains(log, "fd_cache_close (")) << log;
  EXPECT_TRUE(contains(log, ") real")) << log;
  // The write-only descriptor of the create was not cached.
  std::string got;
  // A write-only descriptor taken from the cache would make this read fail, so the open has to
  // report that it found nothing.
  log = stderr_of([&] { got = get_file(name); });
  EXPECT_EQ(got, "second");
  EXPECT_TRUE(contains(log, "fd_cache_open (" + name + ") not cached")) << log;
}

TEST_F(IobufFile, CreatingANewFileRefusesEveryExistingName) {
  const std::string name = path("new"), victim = path("victim"), link = path("link");
  IOBUF a = iobuf_create_new(name.c_str(), 0600);
  ASSERT_TRUE(a);
  EXPECT_STREQ(iobuf_get_real_fname(a), name.c_str());
  ASSERT_EQ(iobuf_write(a, "new", 3), 0);
  ASSERT_EQ(iobuf_close(a), 0);
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  // The umask can only take bits away, and the usual ones leave the owner's read and write bits
  // alone, so the mode can be compared exactly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(get_file(name), "new");
  // An existing file, a link to one and a dangling link are all refused;
  // nothing they name changes.
  put_file(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  for (const std::string &existing : {name, link, path("dangling")}) {
    // Cleared so that EEXIST must come from this call and not from the previous round.
    errno = 0;
    EXPECT_FALSE(iobuf_create_new(existing.c_str(), 0600)) << existing;
    EXPECT_EQ(errno, EEXIST) << existing;
  }
  EXPECT_EQ(get_file(victim), "precious");
  // Following the dangling link would have created its target, so the target must still be
  // missing.
  EXPECT_NE(::access(path("nowhere").c_str(), F_OK), 0);
  // Elsewhere "-" stands for standard output, which is not a new file, so it is refused here.
  EXPECT_FALSE(iobuf_create_new("-", 0600));
}

TEST_F(IobufFile, WriteFailuresReachTheCallerOfClose) {
  // Opening /dev/full succeeds, but each write to it fails for lack of space, so the error appears
  // only when the buffer is flushed. Streams from create and from openrw must both report it.
  for (bool update : {false, true}) {
    SCOPED_TRACE(update ? "openrw" : "create");
    IOBUF a = update ? iobuf_openrw("/dev/full") : iobuf_create("/dev/full");
    ASSERT_NE(a, nullptr);
    int fd = iobuf_get_fd(a);
    std::string small(100, 'k');
    // 100 bytes fit in the buffer, so the write succeeds and close is the first call that can
    // report the failure.
    ASSERT_EQ(iobuf_write(a, small.data(), small.size()), 0);  // still buffered
    int rc = 0;
    std::string log = stderr_of([&] { rc = iobuf_close(a); });
    EXPECT_EQ(rc, K27ERR_FILE_WRITE_ERROR);
    EXPECT_TRUE(contains(log, "/dev/full: write error: ")) << log;
    EXPECT_TRUE(contains(log, "iobuf_flush failed on close")) << log;
    EXPECT_FALSE(fd_is_open(fd));  // closed for real, not cached

    a = update ? iobuf_openrw("/dev/full") : iobuf_create("/dev/full");
    ASSERT_NE(a, nullptr);
    // Three buffers' worth cannot be held back, so the write itself fails. Close must still return
    // the error although the caller has already been told once. The capture only keeps the
    // messages out of the test output.
    std::string big(3 * IOBUF_BUFFER_SIZE, 'k');
    stderr_of([&] {
      EXPECT_EQ(iobuf_write(a, big.data(), big.size()), -1);
      EXPECT_EQ(iobuf_close(a), K27ERR_FILE_WRITE_ERROR);
    });
  }
}

TEST_F(IobufFile, LargeWritesReachTheFileInOrderAndKeepTheLastBlockBuffered) {
  const size_t B = IOBUF_BUFFER_SIZE;
  // The sizes put the running total on a block edge or just past it. The last case goes through B
  // - 1, 2B + 1, 6B + 1 and 6B + 2, leaving B - 1, 1, 1 and 2 bytes buffered.
  const std::vector<std::vector<size_t>> cases = {
      {3 * B + 5}, {2 * B}, {100, 3 * B}, {B, 2 * B + 1}, {B - 1, B + 2, 4 * B, 1}};
  for (const auto &sizes : cases) {
    std::string name = path("large");
    IOBUF a = iobuf_create(name.c_str());
    ASSERT_NE(a, nullptr);
    std::string all;
    for (size_t n : sizes) {
      std::string piece;
      for (size_t i = 0; i < n; i++) {
        // The pattern runs on across pieces, because all grows only after a piece is complete. It
        // starts 0, 131, 11 and repeats every 251 bytes, so a lost or swapped block shows up
        // unless the shift is a multiple of 251.
        piece += static_cast<char>((all.size() + i) * 131 % 251);
      }
      ASSERT_EQ(iobuf_write(a, piece.data(), piece.size()), 0);
      all += piece;
      // Whole blocks go out while more bytes follow; the last one stays.
      size_t buffered = (all.size() - 1) % B + 1;
      // The count lies between 1 and B, not 0 and B - 1: a total of 2B leaves a full block of B
      // buffered, and 3B + 5 leaves 5. What has reached the file is therefore a whole number of
      // blocks.
      EXPECT_EQ(a->d.len, buffered);
      struct stat st {};
      ASSERT_EQ(::fstat(iobuf_get_fd(a), &st), 0);
      EXPECT_EQ(static_cast<size_t>(st.st_size), all.size() - buffered);
    }
    ASSERT_EQ(iobuf_close(a), 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print several blocks of binary data.
    EXPECT_TRUE(get_file(name) == all);
  }
}

// A bulk read from a file fills the reader's block in one system call
// rather than one per buffer, and from a pipe, whose reads come short, it
// still fills the block whole: the bytes, counts and position are those of
// reading byte by byte, whatever the buffer held before.
TEST_F(IobufFile, BulkReadsFillTheWholeBlockFromAFileAndAPipe) {
  const size_t B = IOBUF_BUFFER_SIZE, kBlock = 16 * B;
  std::string all;
  for (size_t i = 0; i < 2 * kBlock + 12345; i++) {
    all += static_cast<char>(i * 131 % 251);
  }
  put_file(path("bulk"), all);
  for (bool piped : {false, true}) {
    // Declared outside the branch so that the feeder lives until the reads below are done.
    std::unique_ptr<pipe_feeder> feeder;
    IOBUF a;
    if (piped) {
      feeder = std::make_unique<pipe_feeder>(all, 1000);
      ASSERT_NE(feeder->read_end(), -1);
      a = iobuf_fdopen(feeder->read_end(), "rb");
    } else {
      a = iobuf_open(path("bulk").c_str());
    }
    ASSERT_NE(a, nullptr);
    std::string got(3, '\0');
    ASSERT_EQ(iobuf_read(a, got.data(), 3), 3);  // the buffer now holds the rest of its first fill
    std::vector<char> block(kBlock);
    // With 3 bytes already taken, the first two reads return full blocks and the third the
    // remaining 12345 - 3 = 12342 bytes. The read after the loop then finds only the end.
    for (size_t want : {kBlock, kBlock, kBlock}) {
      const int n = iobuf_read(a, block.data(), static_cast<unsigned>(want));
      const size_t expect = std::min(want, all.size() - got.size());
      ASSERT_EQ(n, static_cast<int>(expect)) << piped;
      got.append(block.data(), expect);
      EXPECT_EQ(iobuf_tell(a), static_cast<std::int64_t>(got.size())) << piped;
    }
    EXPECT_EQ(iobuf_read(a, block.data(), static_cast<unsigned>(kBlock)), -1) << piped;
    EXPECT_TRUE(got == all) << piped;
    EXPECT_EQ(iobuf_close(a), 0) << piped;
  }
}

// Offsets past 4 GiB, in a sparse file: a seek there, a bulk read across
// the 4 GiB mark and to the end, the position and the file's length, and a
// second reading of a descriptor handed over at such an offset.
TEST_F(IobufFile, PositionsPastFourGiB) {
  // The shift is done in 64 bits, since a plain int cannot hold 1 << 32. The file ends 64 KiB past
  // the 4 GiB mark.
  constexpr std::int64_t k4G = std::int64_t{1} << 32, kSize = k4G + 65536;
  const std::string name = path("sparse");
  {
    unique_fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(fd);
    // Extends the file without writing data, so it takes little space where sparse files are
    // supported. A file system that refuses the size skips the test instead of failing it.
    if (::ftruncate(fd.get(), kSize)) {
      GTEST_SKIP() << "no file of 4 GiB here: " << std::strerror(errno);
    }
    // Puts "01234" just below the mark and "56789" from the mark on, so an offset cut to 32 bits
    // would miss these bytes.
    ASSERT_EQ(::pwrite(fd.get(), "0123456789", 10, k4G - 5), 10);
  }
  std::vector<char> block(128 * 1024);
  IOBUF a = iobuf_open(name.c_str());
  ASSERT_NE(a, nullptr);
  int overflow = 1;
  EXPECT_EQ(iobuf_get_filelength(a, &overflow), kSize);
  EXPECT_EQ(overflow, 0);
  ASSERT_EQ(iobuf_seek(a, k4G - 5), 0);
  // The block holds 131072 bytes, more than the 5 + 65536 that remain, so the count comes from the
  // end of the file. Ten of those are the digits and the other 65531 are zeros from the hole.
  ASSERT_EQ(iobuf_read(a, block.data(), static_cast<unsigned>(block.size())), 65536 + 5);
  EXPECT_EQ(std::string(block.data(), 10), "0123456789");
  EXPECT_EQ(std::count(block.begin() + 10, block.begin() + 65541, '\0'), 65531);
  EXPECT_EQ(iobuf_tell(a), kSize);
  EXPECT_EQ(iobuf_read(a, block.data(), static_cast<unsigned>(block.size())), -1);
  EXPECT_EQ(iobuf_close(a), 0);

  const int fd = ::open(name.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // One byte past the mark is the digit 6, so 65535 bytes remain: "6789" and 65531 zeros.
  ASSERT_EQ(::lseek(fd, k4G + 1, SEEK_SET), k4G + 1);
  IOBUF d = iobuf_fdopen(fd, "rb");
  IOBUF r = iobuf_reread(d);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(read_to_eof(d), "6789" + std::string(65531, '\0'));
  EXPECT_EQ(read_to_eof(r).substr(0, 4), "6789");
  EXPECT_EQ(iobuf_close(r), 0);
  EXPECT_EQ(iobuf_close(d), 0);
}

TEST_F(IobufFile, ReadErrorsSetTheLayersErrorFlag) {
  IOBUF a = iobuf_open(dir_.c_str());  // a directory opens but cannot be read
  ASSERT_NE(a, nullptr);
  std::string log = stderr_of([&] { EXPECT_EQ(iobuf_readbyte(a), -1); });
  EXPECT_TRUE(contains(log, dir_ + ": read error: ")) << log;
  EXPECT_EQ(a->error, K27ERR_FILE_READ_ERROR);
  EXPECT_EQ(iobuf_readbyte(a), -1);
  // Close does not report a read error, unlike a write error. A reader has to look at the error
  // flag to tell a failure from a normal end.
  EXPECT_EQ(iobuf_close(a), 0);
  EXPECT_EQ(iobuf_open(path("missing").c_str()), nullptr);
}

TEST_F(IobufFile, SpecialNamesOpenDescriptorsOnlyWhenEnabled) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // F_DUPFD gives the lowest free number from the given one up, so the names are built from the
  // results and not from 50 and 60. With the originals closed, these are the only two ends of the
  // pipe, and closing the write end is what gives the reader its end of input.
  int rfd = ::fcntl(p[0], F_DUPFD, 50);
  int wfd = ::fcntl(p[1], F_DUPFD, 60);
  ::close(p[0]);
  ::close(p[1]);
  const std::string rname = "-&" + std::to_string(rfd);
  const std::string wname = "-&" + std::to_string(wfd);

  // Off: ordinary (here missing) file names.
  EXPECT_EQ(iobuf_open(rname.c_str()), nullptr);
  EXPECT_FALSE(iobuf_is_pipe_filename(rname.c_str()));

  iobuf_enable_special_filenames(1);
  // After "-&" there may be digits or nothing. A trailing letter, a blank or a sign makes it an
  // ordinary name, including forms that a lenient number parser would accept.
  struct {
    const char *name;
    int pipe;
  } names[] = {{nullptr, 1}, {"-", 1}, {"-&", 1}, {"-&12", 1}, {"-&1x", 0}, {"-& 1", 0}, {"-&-1", 0}, {"file", 0}};
  for (const auto &n : names) {
    EXPECT_EQ(iobuf_is_pipe_filename(n.name), n.pipe) << (n.name ? n.name : "(null)");
  }
  EXPECT_EQ(iobuf_open("-&1x"), nullptr);
  EXPECT_EQ(iobuf_open("-& 1"), nullptr);
  // Without a number this name means descriptor 0, which stays open after the close, while the
  // numbered descriptors below are closed with their streams.
  IOBUF in0 = iobuf_open("-&");
  ASSERT_NE(in0, nullptr);
  EXPECT_EQ(iobuf_get_fd(in0), 0);
  EXPECT_EQ(iobuf_close(in0), 0);
  EXPECT_TRUE(fd_is_open(0));

  IOBUF out = iobuf_create(wname.c_str());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->use, 2);
  EXPECT_EQ(iobuf_get_fname(out), "[fd " + std::to_string(wfd) + "]");
  EXPECT_EQ(iobuf_get_real_fname(out), nullptr);
  // The text is small enough for the pipe to hold, so it can be written in full before anything
  // reads.
  ASSERT_EQ(iobuf_writestr(out, "through the pipe"), 0);
  EXPECT_EQ(iobuf_close(out), 0);
  EXPECT_FALSE(fd_is_open(wfd));

  IOBUF in = iobuf_open(rname.c_str());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->use, 1);
  EXPECT_EQ(read_to_eof(in), "through the pipe");
  EXPECT_EQ(iobuf_close(in), 0);
  EXPECT_FALSE(fd_is_open(rfd));
}

TEST_F(IobufFile, KeepOpenLeavesAWrappedDescriptorOpen) {
  // The directory only supplies a valid descriptor; nothing is read from it.
  int fd = ::open(dir_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  IOBUF a = iobuf_fdopen(fd, "rb");
  EXPECT_EQ(iobuf_ioctl(a, 1, 1, nullptr), 0);
  EXPECT_EQ(iobuf_close(a), 0);
  EXPECT_TRUE(fd_is_open(fd));
  ::close(fd);

  IOBUF t = iobuf_temp();
  // These requests are all refused: 1 on a stream without a file, 2 when given a stream, 4 without
  // a name, and 9 as an unknown request.
  EXPECT_EQ(iobuf_ioctl(t, 1, 1, nullptr), -1);
  EXPECT_EQ(iobuf_ioctl(t, 2, 0, nullptr), -1);
  EXPECT_EQ(iobuf_ioctl(nullptr, 4, 0, nullptr), -1);
  EXPECT_EQ(iobuf_ioctl(nullptr, 9, 0, nullptr), -1);
  EXPECT_EQ(iobuf_close(t), 0);
}

TEST_F(IobufFile, SeekRepositionsAndResetsTheCount) {
  const std::string name = path("data");
  put_file(name, "0123456789");
  IOBUF a = iobuf_open(name.c_str());
  ASSERT_NE(a, nullptr);
  // Starts at 1 so that the check below proves the call clears it.
  int overflow = 1;
  EXPECT_EQ(iobuf_get_filelength(a, &overflow), 10);
  EXPECT_EQ(overflow, 0);
  byte buf[4];
  EXPECT_EQ(iobuf_read(a, buf, 4), 4);
  // The seek must drop what was read ahead. Reading 3 bytes from offset 2 then gives 2, 3 and 4
  // and leaves the position at 5, counted from the start of the file and not from the seek.
  ASSERT_EQ(iobuf_seek(a, 2), 0);
  EXPECT_EQ(iobuf_tell(a), 2);
  EXPECT_EQ(iobuf_read(a, buf, 3), 3);
  EXPECT_EQ(iobuf_tell(a), 5);
  EXPECT_EQ(read_to_eof(a), "56789");
  EXPECT_EQ(iobuf_close(a), 0);

  // Pending output is written before the descriptor moves.
  IOBUF w = iobuf_openrw(name.c_str());
  ASSERT_NE(w, nullptr);
  // Opening for update keeps the old content. "ab" goes to offsets 0 and 1 and "YZ" to 8 and 9, so
  // 234567 survives between them; without the flush in the seek, "ab" would land at 8 too.
  ASSERT_EQ(iobuf_writestr(w, "ab"), 0);
  ASSERT_EQ(iobuf_seek(w, 8), 0);
  ASSERT_EQ(iobuf_writestr(w, "YZ"), 0);
  EXPECT_EQ(iobuf_close(w), 0);
  EXPECT_EQ(get_file(name), "ab234567YZ");

  IOBUF t = iobuf_temp();
  // A temporary stream has no file beneath it, so it cannot seek and its length is 0. The overflow
  // pointer may be null.
  EXPECT_EQ(iobuf_seek(t, 0), -1);
  EXPECT_EQ(iobuf_get_filelength(t, nullptr), 0);
  EXPECT_EQ(iobuf_close(t), 0);
}

// A second reading of a file, as the packet driver makes when a signature
// turns up after data it did not hash: it starts where the first stream
// started (also for a descriptor handed over at an offset), neither reading
// moves the other, and it outlives the first.
TEST_F(IobufFile, RereadStartsWhereTheStreamStartedAndLeavesItAlone) {
  const std::string name = path("data");
  put_file(name, "0123456789");
  IOBUF a = iobuf_open(name.c_str());
  ASSERT_NE(a, nullptr);
  byte buf[4];
  EXPECT_EQ(iobuf_read(a, buf, 3), 3);
  // The first stream has already taken 3 bytes, yet the second must start at 0. The two cannot
  // share a file offset, or each read would move the other.
  IOBUF r = iobuf_reread(a);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(iobuf_read(r, buf, 4), 4);
  EXPECT_EQ(as_string(buf, 4), "0123");
  EXPECT_EQ(read_to_eof(a), "3456789");
  EXPECT_EQ(iobuf_reread(a), nullptr);  // its file is closed at its end
  EXPECT_EQ(iobuf_close(a), 0);
  // Noted before reading to the end, since a stream's file is closed there. The check after the
  // close then shows that this descriptor was not kept in the cache.
  const int rfd = iobuf_get_fd(r);
  EXPECT_EQ(read_to_eof(r), "456789");
  EXPECT_EQ(iobuf_close(r), 0);
  EXPECT_FALSE(fd_is_open(rfd));

  int fd = ::open(name.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 6, SEEK_SET), 6);
  IOBUF d = iobuf_fdopen(fd, "rb");
  IOBUF rd = iobuf_reread(d);
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(read_to_eof(d), "6789");
  EXPECT_EQ(read_to_eof(rd), "6789");
  EXPECT_EQ(iobuf_close(rd), 0);
  EXPECT_EQ(iobuf_close(d), 0);

  // Only a regular file can be read again, and only from where it began.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  IOBUF in = iobuf_fdopen(p[0], "rb");
  EXPECT_EQ(iobuf_reread(in), nullptr);
  EXPECT_EQ(iobuf_close(in), 0);
  ::close(p[1]);
  IOBUF s = iobuf_open(name.c_str());
  // A seek is enough to rule out a second reading, even though nothing has been read yet.
  ASSERT_EQ(iobuf_seek(s, 2), 0);
  EXPECT_EQ(iobuf_reread(s), nullptr);
  EXPECT_EQ(iobuf_close(s), 0);
  IOBUF t = iobuf_temp();
  EXPECT_EQ(iobuf_reread(t), nullptr);
  EXPECT_EQ(iobuf_close(t), 0);
}

TEST_F(IobufFile, CancelRemovesTheOutputFile) {
  const std::string name = path("abandoned");
  IOBUF a = iobuf_create(name.c_str());
  ASSERT_NE(a, nullptr);
  // With a filter on top, the file is no longer in the head layer. Both the name lookup and the
  // cancel have to reach it further down the chain.
  ASSERT_EQ(iobuf_push_filter(a, iobuf_test::copy_filter, nullptr), 0);
  ASSERT_EQ(iobuf_writestr(a, "half a message"), 0);
  EXPECT_EQ(iobuf_get_real_fname(a), name);
  EXPECT_EQ(iobuf_cancel(a), 0);
  struct stat st;
  EXPECT_EQ(::stat(name.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Only a regular file is taken back: a link named as the output, and what it
// points to, stay (the same rule keeps /dev/null and pipes).
TEST_F(IobufFile, CancelLeavesWhatIsNotARegularFile) {
  const std::string target = path("kept");
  const std::string link = path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The target does not exist yet, so creating through the link makes it. Cancel must then leave
  // both in place.
  IOBUF a = iobuf_create(link.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(iobuf_writestr(a, "half a message"), 0);
  EXPECT_EQ(iobuf_cancel(a), 0);
  struct stat st;
  // lstat looks at the link itself, while the stat below follows it to the target.
  EXPECT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(::stat(target.c_str(), &st), 0);
  ::unlink(link.c_str());
  ::unlink(target.c_str());
}

}  // namespace
