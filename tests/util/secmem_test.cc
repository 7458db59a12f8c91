// The secure pool: block arithmetic, free blocks split and merged, the wipe,
// a long churn of mixed sizes in the first region, the growth by further
// regions up to the limit, and the exits on exhausted or missing memory.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "util.h"

namespace {

// Every test starts with a fresh pool of the front end's size.
class SecmemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secmem_term();
    secmem_init(32768);
  }
  void TearDown() override { secmem_term(); }
};

ptrdiff_t gap(const void *a, const void *b) {
  return static_cast<const byte *>(b) - static_cast<const byte *>(a);
}

TEST_F(SecmemTest, RequestSizesMapToWholeBlocks) {
  // Consecutive carves from the tail are one block apart.
  struct Case {
    size_t request;
    ptrdiff_t block;
  } cases[] = {{0, 32}, {1, 32}, {16, 32}, {17, 64}, {48, 64}, {49, 96}, {100, 128}};
  for (const Case &c : cases) {
    void *a = xmalloc_secure(c.request);
    void *b = xmalloc_secure(1);
    EXPECT_EQ(gap(a, b), c.block) << "request " << c.request;
    EXPECT_TRUE(m_is_secure(a));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  }
}

TEST_F(SecmemTest, SmallestBlockHas24UsableBytes) {
  void *a = xmalloc_secure(1);
  EXPECT_EQ(xrealloc(a, 24), a);
  void *b = xrealloc(a, 25);
  EXPECT_NE(b, a);
  EXPECT_TRUE(m_is_secure(b));
}

// The bytes in use by the pool's statistics line: "secmem usage: N/...".
// The count lives for the process, across pools: tests compare two readings.
unsigned bytes_in_use() {
  ::testing::internal::CaptureStderr();
  secmem_dump_stats();
  const std::string line = ::testing::internal::GetCapturedStderr();
  return static_cast<unsigned>(std::stoul(line.substr(line.find(':') + 1)));
}

TEST_F(SecmemTest, FreeBlocksAreSplitAndTheFirstFitTaken) {
  const unsigned before = bytes_in_use();
  void *big = xmalloc_secure(100);  // a 128-byte block
  void *guard = xmalloc_secure(1);
  xfree(big);
  // A small request takes the front of the free block, whose rest stays
  // free for the next one; only what is taken counts as in use.
  void *small = xmalloc_secure(1);
  EXPECT_EQ(small, big);
  EXPECT_EQ(bytes_in_use() - before, 64u);
  void *next = xmalloc_secure(40);  // 64 bytes
  EXPECT_EQ(gap(small, next), 32);
  // The last 32 bytes before the guard are a block of their own.
  EXPECT_EQ(gap(xmalloc_secure(1), guard), 32);
}

TEST_F(SecmemTest, FreedBlocksMergeWithTheirFreeNeighbours) {
  // Three 64-byte blocks in a row: freed in any order, they become one
  // block that a 192-byte request fits.
  const int orders[][3] = {{0, 2, 1}, {1, 0, 2}, {2, 1, 0}};
  for (const auto &order : orders) {
    SCOPED_TRACE(order[0] * 100 + order[1] * 10 + order[2]);
    secmem_term();
    secmem_init(32768);
    void *b[3];
    for (void *&p : b) {
      p = xmalloc_secure(40);
    }
    void *guard = xmalloc_secure(1);
    for (int i : order) {
      xfree(b[i]);
    }
    EXPECT_EQ(xmalloc_secure(150), b[0]);
    EXPECT_EQ(gap(guard, xmalloc_secure(1)), 32);
  }
  // Freed up to the untouched end, the whole pool is one block again.
  secmem_term();
  secmem_init(32768);
  const unsigned before = bytes_in_use();
  void *first = xmalloc_secure(1);
  xfree(xmalloc_secure(3000));
  xfree(first);
  void *all = xmalloc_secure(32768 - 16);
  EXPECT_EQ(all, first);
  EXPECT_EQ(bytes_in_use() - before, 32768u);
}

TEST_F(SecmemTest, MergedFreeSpaceIsWiped) {
  byte *a = static_cast<byte *>(xmalloc_secure(40));
  byte *b = static_cast<byte *>(xmalloc_secure(40));
  void *guard = xmalloc_secure(1);
  std::memset(a, 0x5a, 56);
  std::memset(b, 0x5a, 56);
  xfree(b);
  xfree(a);
  // One free block from a: beyond its link nothing is left, not even the
  // header b had.
  for (size_t i = sizeof(void *); i < 120; i++) {
    ASSERT_EQ(a[i], 0) << "offset " << i;
  }
  xfree(guard);
}

// Blocks of the sizes RSA keys and their work take, coming and going in
// random order with a bounded amount in use: in the first region, never
// grown, this never runs out; blocks reused whole and never merged wore
// the pool into pieces too small within a hundred rounds.
TEST_F(SecmemTest, LongChurnOfMixedSizesFitsTheFixedPool) {
  const unsigned before = bytes_in_use();
  std::mt19937 rng(20261227);
  const size_t sizes[] = {24, 100, 260, 516, 1024, 1056, 2048, 5552};
  std::vector<std::pair<void *, size_t>> live;
  size_t in_use = 0;
  for (int round = 0; round < 20000; round++) {
    const size_t n = sizes[rng() % std::size(sizes)];
    while (in_use + n > 16384) {
      const size_t victim = rng() % live.size();
      in_use -= live[victim].second;
      xfree(live[victim].first);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    void *p = secmem_malloc(n);
    ASSERT_NE(p, nullptr) << "round " << round << " with " << in_use << " bytes in use";
    ASSERT_TRUE(m_is_secure(p));
    live.emplace_back(p, n);
    in_use += n;
  }
  for (auto &[p, n] : live) {
    xfree(p);
  }
  EXPECT_EQ(bytes_in_use(), before);
  ::testing::internal::CaptureStderr();
  secmem_dump_stats();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("/32768\n"), std::string::npos);
}

// The pool's size in its statistics line: "... of pool USED/SIZE".
unsigned long pool_size() {
  ::testing::internal::CaptureStderr();
  secmem_dump_stats();
  const std::string line = ::testing::internal::GetCapturedStderr();
  return std::stoul(line.substr(line.rfind('/') + 1));
}

TEST_F(SecmemTest, FullPoolGrowsByFurtherRegions) {
  const unsigned before = bytes_in_use();
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // The whole first region in one block; the next request opens a second
  // region as large as the pool so far.
  byte *first = static_cast<byte *>(xmalloc_secure(32768 - 16));
  EXPECT_EQ(pool_size(), 32768u);
  byte *more = static_cast<byte *>(xmalloc_secure(1000));
  EXPECT_TRUE(m_is_secure(more));
  EXPECT_TRUE(more < first || more >= first + 32768);
  EXPECT_EQ(pool_size(), 65536u);
  // A block larger than the pool gets a region of its own size.
  const size_t big_size = 200000;
  byte *big = static_cast<byte *>(xmalloc_secure(big_size));
  EXPECT_TRUE(m_is_secure(big) && m_is_secure(big + big_size - 1));
  const size_t big_region = (big_size + 32 + page - 1) / page * page;
  EXPECT_EQ(pool_size(), 65536u + big_region);
  std::memset(big, 0x5a, big_size);
  void *after = xrealloc(more, 3000);
  EXPECT_TRUE(m_is_secure(after));
  xfree(after);
  xfree(big);
  xfree(first);
  EXPECT_EQ(bytes_in_use(), before);
  // Each region is whole again: the largest block fits without growth.
  EXPECT_TRUE(m_is_secure(xmalloc_secure(big_region - 16)));
  EXPECT_EQ(pool_size(), 65536u + big_region);
}

TEST_F(SecmemTest, TooSmallFreeBlockIsPassedOver) {
  void *small = xmalloc_secure(1);
  void *tail = xmalloc_secure(1);
  xfree(small);
  void *p = xmalloc_secure(20);  // needs 64 bytes
  EXPECT_EQ(gap(tail, p), 32);
  EXPECT_EQ(xmalloc_secure(1), small);
}

TEST_F(SecmemTest, FreedBlockIsWipedToZero) {
  byte *p = static_cast<byte *>(xmalloc_secure(100));
  std::memset(p, 0x5a, 100);
  xfree(p);
  // The caller's area starts with the free-list link; all after it is zero.
  for (size_t i = sizeof(void *); i < 120; i++) {
    ASSERT_EQ(p[i], 0) << "offset " << i;
  }
}

TEST_F(SecmemTest, ReallocKeepsSmallerAndMovesLarger) {
  byte *p = static_cast<byte *>(xmalloc_secure(40));  // 64-byte block, 56 usable
  std::memset(p, 0x11, 40);
  EXPECT_EQ(xrealloc(p, 56), p);
  byte *q = static_cast<byte *>(xrealloc(p, 200));
  ASSERT_NE(q, p);
  EXPECT_TRUE(m_is_secure(q));
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(q[i], 0x11);
  }
  for (int i = 56; i < 200; i++) {
    ASSERT_EQ(q[i], 0);
  }
  EXPECT_EQ(p[sizeof(void *)], 0);  // the old block was wiped
}

TEST_F(SecmemTest, ExhaustedPoolReturnsNullOrExits) {
  // The pool grows up to its limit, 16 MiB, and no further.
  while (secmem_malloc(1000)) {
  }
  EXPECT_EQ(pool_size(), 16u << 20);
  EXPECT_EQ(secmem_malloc(1000), nullptr);
  EXPECT_EXIT(xmalloc_secure(1000), ::testing::ExitedWithCode(2),
              "out of secure memory while allocating 1000 bytes\n"
              ".*this may be caused by too many secret keys");
}

TEST_F(SecmemTest, SecondInitKeepsThePool) {
  void *p = xmalloc_secure(1);
  ::testing::internal::CaptureStderr();
  secmem_init(65536);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "Oops, secure memory pool already initialized"),
            std::string::npos);
  EXPECT_TRUE(m_is_secure(p));
}

TEST_F(SecmemTest, SmallPoolIsRaisedTo16K) {
  secmem_term();
  secmem_init(100);
  ::testing::internal::CaptureStderr();
  secmem_dump_stats();
  std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("of pool 0/16384\n"), std::string::npos) << line;
}

TEST(Secmem, SecureAllocationWithoutPoolExits) {
  secmem_term();
  EXPECT_EXIT(xmalloc_secure(1), ::testing::ExitedWithCode(2),
              "operation is not possible without initialized secure memory\n"
              ".*you may have used the wrong program for this task");
}

TEST(Secmem, NullPointersAreHarmless) {
  xfree(nullptr);
  EXPECT_FALSE(m_is_secure(nullptr));
  void *p = xmalloc(0);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(m_is_secure(p));
  xfree(p);
}

TEST(Secmem, CallocOverflowExitsWithWrappedProduct) {
  size_t half = (SIZE_MAX >> 1) + 2;  // half * 2 wraps to 2
  EXPECT_EXIT(xcalloc(half, 2), ::testing::ExitedWithCode(2),
              "out of  memory while allocating 2 bytes");
}

TEST(Secmem, StatsAfterDisablingPrintNothing) {
  EXPECT_EXIT(
      {
        secmem_term();
        secmem_init(0);
        secmem_dump_stats();
        ::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
