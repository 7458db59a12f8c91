// The secure pool: block arithmetic, whole-block reuse, the wipe and the
// exits on exhausted or missing memory.
#include <cstdint>
#include <cstring>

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

TEST_F(SecmemTest, FreedBlocksAreReusedWholeFirstFit) {
  void *big = xmalloc_secure(100);  // a 128-byte block
  void *small = xmalloc_secure(1);  // a 32-byte block
  void *tail = xmalloc_secure(1);
  xfree(big);
  xfree(small);
  // Most recently freed first: the 32-byte block fits a 1-byte request.
  EXPECT_EQ(xmalloc_secure(1), small);
  // The 128-byte block is handed out whole to the next small request.
  EXPECT_EQ(xmalloc_secure(1), big);
  // With no free block left, the request is carved after the last block.
  void *next = xmalloc_secure(20);
  EXPECT_EQ(gap(tail, next), 32);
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
  while (secmem_malloc(1000)) {
  }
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
