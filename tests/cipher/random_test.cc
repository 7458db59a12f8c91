// The random pool seen through its counters and a stub gatherer: the pool is
// process-wide, so every case runs in a child process of its own and starts
// from a fresh pool.  No case reads /dev/random.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "child-run.h"
#include "cipher.h"
#include "rndpool.h"
#include "test-hooks.h"

namespace {

struct gather_call {
  int requester;
  size_t length;
  int level;
};

gather_call calls[64];
size_t ncalls;
byte next_byte;

// Hands out a counting byte pattern and records each request.
int stub_gather(random_add_fn add, int requester, size_t length, int level) {
  if (ncalls < DIM(calls)) {
    calls[ncalls] = {requester, length, level};
  }
  ncalls++;
  byte chunk[97];
  while (length) {
    size_t n = length < sizeof chunk ? length : sizeof chunk;
    for (size_t i = 0; i < n; i++) {
      chunk[i] = next_byte++;
    }
    add(chunk, n, requester);
    length -= n;
  }
  return 0;
}

int failing_gather(random_add_fn, int, size_t, int) { return -1; }

// Runs BODY in a child with a fresh pool and the stub gatherer; the child's
// failures are printed by the child and fail the case here.
template <class F>
void isolated(F body) {
  const ChildResult r = run_in_child([&] {
    random_set_gatherer(stub_gather);
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

random_stats stats() {
  random_stats s;
  random_get_stats(&s);
  return s;
}

// Level-2 device requests (source 3) recorded since call index FROM.
size_t level2_bytes_since(size_t from) {
  size_t total = 0;
  for (size_t i = from; i < ncalls && i < DIM(calls); i++) {
    if (calls[i].requester == 3) {
      EXPECT_EQ(calls[i].level, 2);
      total += calls[i].length;
    }
  }
  return total;
}

void draw(size_t nbytes, int level) { xfree(get_random_bits(nbytes * 8, level, 0)); }

TEST(RandomPool, FirstLevel1RequestFillsThePoolBySlowPolls) {
  isolated([] {
    draw(16, 1);
    random_stats s = stats();
    EXPECT_EQ(s.slowpolls, 5u);  // 5 x 120 bytes from write position 0
    ASSERT_EQ(ncalls, 5u);
    for (size_t i = 0; i < ncalls; i++) {
      EXPECT_EQ(calls[i].requester, 2);
      EXPECT_EQ(calls[i].length, 120u);
      EXPECT_EQ(calls[i].level, 1);
    }
    EXPECT_EQ(s.fastpolls, 1u);
    EXPECT_EQ(s.getbytes1, 16u);
    EXPECT_EQ(s.ngetbytes1, 1u);
    EXPECT_EQ(s.ngetbytes2, 0u);
    EXPECT_EQ(s.addbytes, 600u + 8 + sizeof(struct rusage) + sizeof(time_t) + sizeof(clock_t));

    // A filled pool needs no further polls.
    draw(16, 1);
    EXPECT_EQ(stats().slowpolls, 5u);
    EXPECT_EQ(ncalls, 5u);
  });
}

TEST(RandomPool, Level2BalanceDecidesWhatIsReadFromTheDevice) {
  isolated([] {
    draw(16, 2);
    EXPECT_EQ(level2_bytes_since(0), 300u);  // the first request reads at least 300
    size_t mark = ncalls;
    draw(16, 2);
    EXPECT_EQ(level2_bytes_since(mark), 0u);  // balance 284 covers it
    mark = ncalls;
    draw(600, 2);
    EXPECT_EQ(level2_bytes_since(mark), 600u - 268u);
    mark = ncalls;
    draw(700, 2);  // two extractions, each covered afresh: 600, then 100
    EXPECT_EQ(level2_bytes_since(mark), 700u);
    random_stats s = stats();
    EXPECT_EQ(s.getbytes2, 16u + 16 + 600 + 700);
    EXPECT_EQ(s.ngetbytes2, 4u);
  });
}

TEST(RandomPool, LargeFirstLevel2RequestReadsItsLength) {
  isolated([] {
    draw(450, 2);
    EXPECT_EQ(level2_bytes_since(0), 450u);
  });
}

TEST(RandomPool, LevelsOutsideTheRangeAreClamped) {
  isolated([] {
    draw(8, 3);
    draw(8, -1);
    random_stats s = stats();
    EXPECT_EQ(s.ngetbytes2, 1u);
    EXPECT_EQ(s.getbytes2, 8u);
    EXPECT_EQ(s.ngetbytes1, 0u);  // level 0 is not counted
    EXPECT_EQ(level2_bytes_since(0), 300u);
  });
}

TEST(RandomPool, QuickRandomServesLevel2AsLevel1) {
  isolated([] {
    EXPECT_EQ(quick_random_gen(1), 0);
    EXPECT_EQ(quick_random_gen(-1), 1);
    EXPECT_NE(random_is_faked(), 0);
    draw(32, 2);
    random_stats s = stats();
    EXPECT_EQ(s.ngetbytes2, 0u);
    EXPECT_EQ(s.ngetbytes1, 1u);
    EXPECT_EQ(level2_bytes_since(0), 0u);
    EXPECT_EQ(quick_random_gen(0), 1);
    EXPECT_EQ(random_is_faked(), 0);
  });
}

TEST(RandomPool, ZeroBitsGiveAnAllocationAndDrawNothing) {
  isolated([] {
    byte *p = get_random_bits(0, 1, 0);
    EXPECT_NE(p, nullptr);
    xfree(p);
    random_stats s = stats();
    EXPECT_EQ(s.fastpolls, 0u);
    EXPECT_EQ(s.slowpolls, 0u);
    EXPECT_EQ(ncalls, 0u);
  });
}

TEST(RandomPool, LongRequestsAreServedInExtractionsOf600) {
  isolated([] {
    draw(1201, 1);  // 600 + 600 + 1
    random_stats s = stats();
    EXPECT_EQ(s.fastpolls, 3u);
    EXPECT_EQ(s.mixkey, 3u);
    EXPECT_EQ(s.getbytes1, 1201u);
    EXPECT_EQ(s.ngetbytes1, 1u);
  });
}

TEST(RandomPool, OutputsDifferAndLookRandom) {
  isolated([] {
    constexpr size_t n = 4096;
    for (int level : {0, 1, 2}) {
      byte *a = get_random_bits(n * 8, level, 0);
      byte *b = get_random_bits(n * 8, level, 0);
      EXPECT_NE(std::memcmp(a, b, n), 0) << "level " << level;
      size_t ones = 0;
      for (size_t i = 0; i < n; i++) {
        ones += static_cast<size_t>(__builtin_popcount(a[i]));
      }
      // 32768 fair bits: the mean is 16384 with a deviation of about 90.
      EXPECT_GT(ones, 15900u) << "level " << level;
      EXPECT_LT(ones, 16900u) << "level " << level;
      xfree(a);
      xfree(b);
    }
    // Two level-1 extractions of 10 bytes come from different key pools.
    byte x[10], y[10];
    randomize_buffer(x, sizeof x, 1);
    randomize_buffer(y, sizeof y, 1);
    EXPECT_NE(std::memcmp(x, y, sizeof x), 0);
  });
}

TEST(RandomPool, SecureRequestsUseSecureMemoryWhenThePoolIsSecure) {
  isolated([] {
    secmem_init(32768);
    secure_randoxmalloc();
    byte *s = get_random_bits(128, 1, 1);
    byte *o = get_random_bits(128, 1, 0);
    EXPECT_TRUE(m_is_secure(s));
    EXPECT_FALSE(m_is_secure(o));
    xfree(s);
    xfree(o);
  });
  isolated([] {
    byte *s = get_random_bits(128, 1, 1);
    EXPECT_FALSE(m_is_secure(s));  // without secure_randoxmalloc
    xfree(s);
  });
}

TEST(RandomPool, FastPollAddsProcessStatistics) {
  isolated([] {
    fast_random_poll();
    fast_random_poll();
    random_stats s = stats();
    EXPECT_EQ(s.fastpolls, 2u);
    EXPECT_EQ(s.naddbytes, 8u);
    EXPECT_EQ(s.addbytes, 2 * (8 + sizeof(struct rusage) + sizeof(time_t) + sizeof(clock_t)));
    EXPECT_EQ(ncalls, 0u);  // the fast poll reads no device
  });
}

TEST(RandomPool, StatisticsLine) {
  isolated([] {
    draw(10, 1);
    testing::internal::CaptureStderr();
    random_dump_stats();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("random usage: poolsize=600 mixed=", 0), 0u) << out;
    EXPECT_NE(out.find(" polls=5/1 added="), std::string::npos) << out;
    EXPECT_NE(out.find("\n              outmix=1 getlvl1=1/10 getlvl2=0/0\n"), std::string::npos)
        << out;
  });
}

TEST(RandomPoolDeathTest, GathererFailureIsFatal) {
  EXPECT_EXIT(
      {
        random_set_gatherer(failing_gather);
        draw(1, 1);
      },
      testing::ExitedWithCode(2), "No way to gather entropy for the RNG");
}

TEST(RandomPoolDeathTest, SecondSeedFileNameIsABug) {
  EXPECT_DEATH(
      {
        set_random_seed_file("/nonexistent/a");
        set_random_seed_file("/nonexistent/b");
      },
      "");
}

// The device gatherer on /dev/urandom: chunks of at most 768 bytes, tagged
// with the requester, adding up to the length asked for.
size_t device_total;
size_t device_chunks;
size_t device_largest;
int device_source;

void count_device_bytes(const void *, size_t length, int source) {
  device_total += length;
  device_chunks++;
  device_largest = length > device_largest ? length : device_largest;
  device_source = source;
}

TEST(RandomDevice, UrandomChunksAddUp) {
  for (int level : {0, 1}) {
    device_total = device_chunks = device_largest = 0;
    EXPECT_EQ(rndlinux_gather_random(count_device_bytes, 2, 2000, level), 0);
    EXPECT_EQ(device_total, 2000u);
    EXPECT_GE(device_chunks, 3u);
    EXPECT_LE(device_largest, 768u);
    EXPECT_EQ(device_source, 2);
  }
}

}  // namespace
