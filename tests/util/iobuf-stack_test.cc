// The filter stack: where unread bytes and read limits live after a push,
// exactly one end of input per ended filter, temporary streams, line reads,
// popping, and closing that reports every failure and releases every layer.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iobuf-helpers.h"
#include "iobuf-local.h"

using namespace iobuf_test;

namespace {

// A one-layer input stream whose buffer already holds s (no filter).
IOBUF input_with(const std::string &s) {
  IOBUF a = iobuf_alloc(1, IOBUF_BUFFER_SIZE);
  std::memcpy(a->d.buf, s.data(), s.size());
  a->d.len = s.size();
  return a;
}

// Passes `left` bytes up from its chain in upper case, then ends: together
// with the last bytes (eof_with_data) or in a call of its own.
struct Slice {
  size_t left;
  bool eof_with_data;
  int result = 0;  // returned with the bytes instead of 0 when set
  int frees = 0;
};

int slice_filter(void *opaque, int control, IOBUF chain, byte *buf, size_t *ret_len) {
  auto *s = static_cast<Slice *>(opaque);
  if (control == IOBUFCTRL_UNDERFLOW) {
    size_t want = *ret_len < s->left ? *ret_len : s->left;
    int n = want ? iobuf_read(chain, buf, static_cast<unsigned>(want)) : 0;
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    for (size_t i = 0; i < got; i++) {
      buf[i] = static_cast<byte>(std::toupper(buf[i]));
    }
    s->left -= got;
    *ret_len = got;
    if (s->result) {
      return s->result;
    }
    if (!got || (!s->left && s->eof_with_data)) {
      return -1;
    }
    return 0;
  }
  if (control == IOBUFCTRL_FREE) {
    s->frees++;
  }
  return 0;
}

// Reads byte by byte (block 0) or in blocks of the given size until `ends`
// ends of input were seen, each shown as '|'. Blocks of a whole buffer or
// more are filled by the filter directly.
std::string read_marked(IOBUF a, int ends, unsigned block) {
  std::string out;
  std::vector<byte> buf(block);
  for (int seen = 0; seen < ends;) {
    if (block) {
      int n = iobuf_read(a, buf.data(), block);
      if (n == -1) {
        out += '|';
        seen++;
      } else {
        out += as_string(buf.data(), static_cast<size_t>(n));
      }
    } else {
      int c = iobuf_get_byte(a);
      if (c == -1) {
        out += '|';
        seen++;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out;
}

TEST(IobufPush, UnreadBytesStayInTheLowerNodeAndAreReadFirst) {
  IOBUF a = input_with("0123456789");
  EXPECT_EQ(iobuf_get_byte(a), '0');
  EXPECT_EQ(iobuf_get_byte(a), '1');
  EXPECT_EQ(iobuf_get_byte(a), '2');
  IOBUF head = a;
  ASSERT_EQ(iobuf_push_filter(a, copy_filter, nullptr), 0);
  EXPECT_EQ(a, head);
  EXPECT_EQ(a->d.len, 0u);
  ASSERT_NE(a->chain, nullptr);
  EXPECT_EQ(a->chain->d.start, 3u);
  EXPECT_EQ(a->chain->d.len, 10u);
  EXPECT_EQ(a->subno, 1);
  EXPECT_EQ(a->chain->subno, 0);
  EXPECT_STREQ(a->desc, "copy_filter");
  EXPECT_EQ(read_to_eof(a), "3456789");
  EXPECT_EQ(iobuf_close(a), 0);
}

TEST(IobufPush, ReadLimitStaysWithTheLayerItWasSetOn) {
  IOBUF a = input_with("abcdefghijklmnopqrst");
  iobuf_set_limit(a, 5);
  ASSERT_EQ(iobuf_push_filter(a, copy_filter, nullptr), 0);
  EXPECT_EQ(a->nlimit, 0);
  EXPECT_EQ(a->nofast, 0);
  EXPECT_EQ(a->chain->nlimit, 5);
  // The filter cannot read past the limit; after its end the limited layer
  // is the head again and still at its limit.
  EXPECT_EQ(read_marked(a, 2, 0), "abcde||");
  iobuf_set_limit(a, 0);
  EXPECT_EQ(read_to_eof(a), "fghijklmnopqrst");
  EXPECT_EQ(iobuf_close(a), 0);
}

TEST(IobufPush, TellCountsBytesReadAcrossAPush) {
  IOBUF a = input_with(std::string(200, 'x'));
  byte buf[100];
  EXPECT_EQ(iobuf_read(a, buf, 100), 100);
  ASSERT_EQ(iobuf_push_filter(a, copy_filter, nullptr), 0);
  EXPECT_EQ(iobuf_read(a, buf, 20), 20);
  EXPECT_EQ(iobuf_tell(a), 120);
  EXPECT_EQ(iobuf_close(a), 0);
}

TEST(IobufUnderflow, AnEndedFilterGivesExactlyOneEndOfInput) {
  for (bool eof_with_data : {true, false}) {
    for (unsigned block : {0u, 3u, 2u * IOBUF_BUFFER_SIZE}) {
      SCOPED_TRACE(testing::Message() << "eof_with_data=" << eof_with_data << " block=" << block);
      IOBUF a = input_with("abcdefghijREST");
      Slice s{10, eof_with_data};
      ASSERT_EQ(iobuf_push_filter(a, slice_filter, &s), 0);
      EXPECT_EQ(read_marked(a, 2, block), "ABCDEFGHIJ|REST|");
      EXPECT_EQ(s.frees, 1);
      EXPECT_EQ(a->chain, nullptr);
      EXPECT_EQ(iobuf_close(a), 0);
      EXPECT_EQ(s.frees, 1);
    }
  }
}

TEST(IobufUnderflow, FilterErrorDeliversItsBytesThenEndsForGood) {
  IOBUF a = input_with("abcdefgh");
  Slice s{3, false, K27ERR_FILE_READ_ERROR};
  ASSERT_EQ(iobuf_push_filter(a, slice_filter, &s), 0);
  EXPECT_EQ(read_marked(a, 3, 0), "ABC|||");
  EXPECT_EQ(a->error, K27ERR_FILE_READ_ERROR);
  EXPECT_EQ(iobuf_close(a), 0);
  EXPECT_EQ(s.frees, 1);
}

TEST(IobufRead, LimitSkipAndNullBuffer) {
  IOBUF a = input_with("0123456789abcdefghij");
  iobuf_set_limit(a, 5);
  for (char c : std::string("01234")) {
    EXPECT_EQ(iobuf_readbyte(a), c);
  }
  EXPECT_EQ(iobuf_readbyte(a), -1);
  EXPECT_EQ(iobuf_read(a, nullptr, 3), -1);
  iobuf_set_limit(a, 0);
  EXPECT_EQ(iobuf_tell(a), 5);
  EXPECT_EQ(iobuf_read(a, nullptr, 3), 3);
  EXPECT_EQ(iobuf_get_byte(a), '8');
  iobuf_skip_rest(a, 4, 0);
  EXPECT_EQ(iobuf_get_byte(a), 'd');
  EXPECT_EQ(iobuf_tell(a), 14);
  iobuf_skip_rest(a, 0, 1);
  EXPECT_EQ(iobuf_readbyte(a), -1);
  EXPECT_EQ(iobuf_tell(a), 20);
  EXPECT_EQ(iobuf_close(a), 0);
}

TEST(IobufRead, PeekShowsTheNextBytesWithoutConsumingThem) {
  IOBUF a = input_with("hello world");
  ASSERT_EQ(iobuf_push_filter(a, copy_filter, nullptr), 0);
  byte buf[16];
  ASSERT_EQ(iobuf_peek(a, buf, 5), 5);  // refills through the filter
  EXPECT_EQ(as_string(buf, 5), "hello");
  EXPECT_EQ(iobuf_read(a, buf, 6), 6);
  ASSERT_EQ(iobuf_peek(a, buf, sizeof buf), 5);
  EXPECT_EQ(as_string(buf, 5), "world");
  EXPECT_EQ(iobuf_tell(a), 6);
  EXPECT_EQ(read_to_eof(a), "world");
  EXPECT_EQ(iobuf_close(a), 0);
}

// A peek shows what a read would return: within a read limit, the body of
// the current packet and never the next one.
TEST(IobufRead, PeekStopsAtTheReadLimit) {
  for (bool filtered : {false, true}) {
    IOBUF a = input_with("HDR1234567next packet");
    if (filtered) {
      ASSERT_EQ(iobuf_push_filter(a, copy_filter, nullptr), 0);
    }
    byte buf[32];
    ASSERT_EQ(iobuf_read(a, buf, 3), 3);
    iobuf_set_limit(a, 7);
    ASSERT_EQ(iobuf_peek(a, buf, sizeof buf), 7);
    EXPECT_EQ(as_string(buf, 7), "1234567");
    EXPECT_EQ(iobuf_read(a, buf, 4), 4);
    ASSERT_EQ(iobuf_peek(a, buf, sizeof buf), 3);
    EXPECT_EQ(as_string(buf, 3), "567");
    EXPECT_EQ(iobuf_read(a, buf, sizeof buf), 3);
    EXPECT_EQ(iobuf_peek(a, buf, sizeof buf), -1);
    EXPECT_EQ(iobuf_readbyte(a), -1);
    EXPECT_EQ(iobuf_peek(a, buf, 0), 0);
    iobuf_set_limit(a, 0);
    ASSERT_EQ(iobuf_peek(a, buf, 4), 4);
    EXPECT_EQ(as_string(buf, 4), "next");
    EXPECT_EQ(iobuf_tell(a), 10);
    EXPECT_EQ(iobuf_close(a), 0);
  }
}

TEST(IobufRead, PeekSeesBytesAnEndedFilterLeftBehind) {
  IOBUF a = input_with("abcdefghijREST");
  Slice s{10, true};
  ASSERT_EQ(iobuf_push_filter(a, slice_filter, &s), 0);
  EXPECT_EQ(iobuf_get_byte(a), 'A');  // the filter ends in this refill
  EXPECT_EQ(a->filter_eof, 1);
  byte buf[32];
  ASSERT_EQ(iobuf_peek(a, buf, sizeof buf), 9);
  EXPECT_EQ(as_string(buf, 9), "BCDEFGHIJ");
  EXPECT_EQ(read_marked(a, 1, 0), "BCDEFGHIJ|");
  EXPECT_EQ(iobuf_peek(a, buf, 2), 2);
  EXPECT_EQ(as_string(buf, 2), "RE");
  EXPECT_EQ(iobuf_close(a), 0);
}

TEST(IobufReadLine, LinesAtAndPastTheirLimits) {
  struct Case {
    unsigned limit;
    size_t chars;  // characters before the line feed
    bool lf;
    unsigned want_len;  // bytes returned, line feed included
    bool truncated;
  };
  const Case cases[] = {
      {300, 600, true, 510, true},    // cut at the usable length 509
      {2000, 600, true, 601, false},  // grows to 768 bytes
      {253, 254, true, 255, false},   // 253 is not above the limit: grows
      {252, 254, true, 254, true},    // 253 is: cut on the 254th character
      {100, 253, false, 253, false},  // exactly the usable length, then the end
      {100, 254, false, 254, true},
      {100, 0, true, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "limit=" << c.limit << " chars=" << c.chars);
    std::string line(c.chars, 'x');
    IOBUF a = input_with(line + (c.lf ? "\n" : "") + (c.lf ? "next\n" : ""));
    byte *buf = nullptr;
    unsigned size = 0;
    unsigned limit = c.limit;
    ASSERT_EQ(iobuf_read_line(a, &buf, &size, &limit), c.want_len);
    EXPECT_EQ(limit, c.truncated ? 0u : c.limit);
    EXPECT_LE(c.want_len + 1, size);
    std::string got = as_string(buf, c.want_len);
    if (c.truncated) {
      EXPECT_EQ(got, std::string(c.want_len - 1, 'x') + "\n");
    } else {
      EXPECT_EQ(got, line + (c.lf ? "\n" : ""));
    }
    EXPECT_EQ(buf[c.want_len], 0);
    limit = c.limit;
    if (c.lf) {
      ASSERT_EQ(iobuf_read_line(a, &buf, &size, &limit), 5u);
      EXPECT_STREQ(reinterpret_cast<char *>(buf), "next\n");
    }
    EXPECT_EQ(iobuf_read_line(a, &buf, &size, &limit), 0u);
    xfree(buf);
    EXPECT_EQ(iobuf_close(a), 0);
  }
}

TEST(IobufReadLine, BudgetCountsWhatIsKeptAndWhatIsDropped) {
  // A line of 600 characters and a line feed, then "next\n", read with the
  // limit 300 (the line is cut after 509 characters) and a budget.
  struct Case {
    size_t budget;
    unsigned want_len;  // bytes returned, line feed included
    bool cut;
    size_t left;        // of the budget
    std::string rest;   // what the input still holds
  };
  const Case cases[] = {
      {1000, 510, true, 399, "next\n"},           // cut at the limit, the rest dropped
      {601, 510, true, 0, "next\n"},              // the budget ends on the line feed
      {550, 510, true, 0, std::string(50, 'x') + "\nnext\n"},  // spent while dropping
      {100, 101, true, 0, std::string(500, 'x') + "\nnext\n"}, // spent while storing
      {0, 0, false, 0, std::string(600, 'x') + "\nnext\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "budget=" << c.budget);
    IOBUF a = input_with(std::string(600, 'x') + "\nnext\n");
    byte *buf = nullptr;
    unsigned size = 0;
    unsigned limit = 300;
    size_t budget = c.budget;
    ASSERT_EQ(iobuf_read_line_bounded(a, &buf, &size, &limit, &budget), c.want_len);
    EXPECT_EQ(limit, c.cut ? 0u : 300u);
    EXPECT_EQ(budget, c.left);
    if (c.want_len) {
      EXPECT_EQ(as_string(buf, c.want_len), std::string(c.want_len - 1, 'x') + "\n");
    }
    std::string rest;
    int ch;
    while ((ch = iobuf_get_byte(a)) != -1) {
      rest += static_cast<char>(ch);
    }
    EXPECT_EQ(rest, c.rest);
    xfree(buf);
    EXPECT_EQ(iobuf_close(a), 0);
  }
  // Short lines take their length from the budget and are not cut; the
  // line the budget ends in is.
  IOBUF a = input_with("ab\ncdef\n");
  byte *buf = nullptr;
  unsigned size = 0;
  unsigned limit = 300;
  size_t budget = 5;
  ASSERT_EQ(iobuf_read_line_bounded(a, &buf, &size, &limit, &budget), 3u);
  EXPECT_EQ(budget, 2u);
  EXPECT_EQ(limit, 300u);
  ASSERT_EQ(iobuf_read_line_bounded(a, &buf, &size, &limit, &budget), 3u);
  EXPECT_STREQ(reinterpret_cast<char *>(buf), "cd\n");
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(limit, 0u);
  xfree(buf);
  EXPECT_EQ(iobuf_close(a), 0);
}

int upper_filter(void *, int control, IOBUF chain, byte *buf, size_t *ret_len) {
  if (control == IOBUFCTRL_FLUSH) {
    for (size_t i = 0; i < *ret_len; i++) {
      if (iobuf_put(chain, static_cast<byte>(std::toupper(buf[i])))) {
        return K27ERR_FILE_WRITE_ERROR;
      }
    }
  }
  return 0;
}

TEST(IobufTemp, GrowsAndKeepsEveryByte) {
  IOBUF t = iobuf_temp();
  EXPECT_EQ(t->d.len, 0u);
  std::string data;
  for (int i = 0; i < 8193; i++) {
    data += static_cast<char>('a' + i % 26);
  }
  ASSERT_EQ(iobuf_write(t, data.data(), data.size()), 0);
  EXPECT_EQ(t->d.size, 16384u);
  EXPECT_EQ(as_string(t->d.buf, t->d.len), data);
  byte out[10];
  EXPECT_EQ(iobuf_temp_to_buffer(t, out, sizeof out), 10u);
  EXPECT_EQ(as_string(out, 10), data.substr(0, 10));
  EXPECT_EQ(iobuf_close(t), 0);

  IOBUF r = iobuf_temp_with_content("xyz", 3);
  EXPECT_EQ(r->d.size, 3u);
  EXPECT_EQ(read_to_eof(r), "xyz");
  EXPECT_EQ(iobuf_close(r), 0);
}

TEST(IobufTemp, BytesWrittenBeforeAndAfterAPushPassTheFilter) {
  IOBUF t = iobuf_temp();
  ASSERT_EQ(iobuf_writestr(t, "abc"), 0);
  ASSERT_EQ(iobuf_push_filter(t, upper_filter, nullptr), 0);
  EXPECT_EQ(t->use, 2);
  EXPECT_EQ(t->chain->use, 3);
  ASSERT_EQ(iobuf_writebyte(t, 'd'), 0);
  ASSERT_EQ(iobuf_write(t, "ef", 2), 0);
  EXPECT_EQ(temp_contents(t), "ABCDEF");
  EXPECT_EQ(t->use, 3);
  EXPECT_EQ(t->chain, nullptr);

  IOBUF out = iobuf_temp();
  ASSERT_EQ(iobuf_push_filter(out, copy_filter, nullptr), 0);
  ASSERT_EQ(iobuf_write_temp(out, t), 0);
  EXPECT_EQ(temp_contents(out), "ABCDEF");
  EXPECT_EQ(iobuf_close(out), 0);
  EXPECT_EQ(iobuf_close(t), 0);
}

TEST(IobufWrite, LargeWritesArriveInOrderThroughAFilter) {
  IOBUF t = iobuf_temp();
  ASSERT_EQ(iobuf_push_filter(t, copy_filter, nullptr), 0);
  std::string want;
  for (int i = 0; i < 3000; i++) {
    std::string piece = std::to_string(i) + ",";
    ASSERT_EQ(iobuf_write(t, piece.data(), piece.size()), 0);
    ASSERT_EQ(iobuf_put(t, ';'), 0);
    want += piece + ";";
  }
  std::string block(IOBUF_BUFFER_SIZE * 2 + 7, 'z');
  ASSERT_EQ(iobuf_write(t, block.data(), block.size()), 0);
  want += block;
  EXPECT_EQ(temp_contents(t), want);
  EXPECT_EQ(iobuf_close(t), 0);
}

TEST(IobufPop, HeadOfTwoLayersLeavesTheHandleOnTheLowerLayer) {
  IOBUF a = input_with("abc");
  IOBUF head = a;
  ASSERT_EQ(iobuf_push_filter(a, copy_filter, nullptr), 0);
  ASSERT_EQ(pop_filter(a, copy_filter, nullptr), 0);
  EXPECT_EQ(a, head);
  EXPECT_EQ(a->chain, nullptr);
  EXPECT_EQ(a->filter, nullptr);
  EXPECT_EQ(a->subno, 0);
  EXPECT_EQ(read_to_eof(a), "abc");
  EXPECT_EQ(iobuf_close(a), 0);
}

int other_filter(void *, int, IOBUF, byte *, size_t *) { return 0; }

TEST(IobufPopDeathTest, OnlyTheHeadCanBeRemoved) {
  EXPECT_DEATH(
      {
        IOBUF a = input_with("x");
        a->filter = other_filter;
        pop_filter(a, other_filter, nullptr);
      },
      "can't remove the last filter from the chain");
  EXPECT_DEATH(
      {
        IOBUF a = input_with("x");
        a->filter = other_filter;
        (void)iobuf_push_filter(a, copy_filter, nullptr);
        pop_filter(a, other_filter, nullptr);
      },
      "trying to remove a head filter");
  EXPECT_DEATH(
      {
        IOBUF a = input_with("x");
        (void)iobuf_push_filter(a, other_filter, nullptr);
        (void)iobuf_push_filter(a, copy_filter, nullptr);
        pop_filter(a, other_filter, nullptr);
      },
      "trying to remove an intermediate filter");
  EXPECT_DEATH(
      {
        IOBUF a = input_with("x");
        (void)iobuf_push_filter(a, copy_filter, nullptr);
        pop_filter(a, other_filter, nullptr);
      },
      "filter function not found");
}

// An output filter that can fail its flushes or its FREE.
struct Faulty {
  int fail_flushes = 0;  // this many flushes fail
  int free_result = 0;
  int frees = 0;
};

int faulty_filter(void *opaque, int control, IOBUF chain, byte *buf, size_t *ret_len) {
  auto *f = static_cast<Faulty *>(opaque);
  if (control == IOBUFCTRL_FLUSH) {
    if (f->fail_flushes > 0) {
      f->fail_flushes--;
      return K27ERR_FILE_WRITE_ERROR;
    }
    return copy_filter(nullptr, control, chain, buf, ret_len);
  }
  if (control == IOBUFCTRL_FREE) {
    f->frees++;
    return f->free_result;
  }
  return 0;
}

TEST(IobufClose, ReportsTheFirstFailureAndReleasesEveryLayer) {
  struct Case {
    Faulty top, bottom;
    int want;
    const char *log;
  };
  const Case cases[] = {
      {{1, 0}, {0, 0}, K27ERR_FILE_WRITE_ERROR, "iobuf_flush failed on close"},
      {{0, K27ERR_GENERAL_ERROR}, {0, 0}, K27ERR_GENERAL_ERROR, "IOBUFCTRL_FREE failed on close"},
      {{0, 0}, {0, K27ERR_BAD_KEY}, K27ERR_BAD_KEY, "IOBUFCTRL_FREE failed on close"},
      {{1, K27ERR_GENERAL_ERROR}, {0, K27ERR_BAD_KEY}, K27ERR_FILE_WRITE_ERROR, "iobuf_flush failed on close"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.log);
    IOBUF t = iobuf_temp();
    ASSERT_EQ(iobuf_push_filter(t, faulty_filter, &c.bottom), 0);
    ASSERT_EQ(iobuf_push_filter(t, faulty_filter, &c.top), 0);
    ASSERT_EQ(iobuf_writestr(t, "data"), 0);
    int rc = 0;
    std::string log = stderr_of([&] { rc = iobuf_close(t); });
    EXPECT_EQ(rc, c.want);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(c.top.frees, 1);
    EXPECT_EQ(c.bottom.frees, 1);
  }
}

TEST(IobufClose, AnEarlierFailedFlushIsNotForgotten) {
  Faulty f{1, 0};
  IOBUF t = iobuf_temp();
  ASSERT_EQ(iobuf_push_filter(t, faulty_filter, &f), 0);
  std::string big(IOBUF_BUFFER_SIZE + 100, 'q');
  EXPECT_EQ(iobuf_write(t, big.data(), big.size()), -1);
  EXPECT_EQ(t->error, K27ERR_FILE_WRITE_ERROR);
  EXPECT_EQ(iobuf_close(t), K27ERR_FILE_WRITE_ERROR);
  EXPECT_EQ(f.frees, 1);
}

TEST(IobufPop, AFailedFreeStillRemovesTheLayer) {
  Faulty f{0, K27ERR_GENERAL_ERROR};
  IOBUF t = iobuf_temp();
  ASSERT_EQ(iobuf_push_filter(t, faulty_filter, &f), 0);
  ASSERT_EQ(iobuf_writestr(t, "kept"), 0);
  int rc = 0;
  std::string log = stderr_of([&] { rc = iobuf_flush_temp(t); });
  EXPECT_EQ(rc, K27ERR_GENERAL_ERROR);
  EXPECT_NE(log.find("IOBUFCTRL_FREE failed"), std::string::npos);
  EXPECT_EQ(t->chain, nullptr);
  EXPECT_EQ(t->filter, nullptr);
  EXPECT_EQ(as_string(t->d.buf, t->d.len), "kept");
  EXPECT_EQ(iobuf_close(t), 0);
  EXPECT_EQ(f.frees, 1);
}

TEST(IobufPop, AFailedFlushKeepsTheFilterAndEndsFlushTemp) {
  Faulty f{1, 0};
  IOBUF t = iobuf_temp();
  ASSERT_EQ(iobuf_push_filter(t, faulty_filter, &f), 0);
  ASSERT_EQ(iobuf_writestr(t, "lost"), 0);
  int rc = 0;
  std::string log = stderr_of([&] { rc = iobuf_flush_temp(t); });
  EXPECT_EQ(rc, K27ERR_FILE_WRITE_ERROR);
  EXPECT_NE(log.find("iobuf_flush failed in pop_filter"), std::string::npos);
  EXPECT_EQ(f.frees, 0);
  EXPECT_NE(t->chain, nullptr);
  stderr_of([&] { EXPECT_EQ(iobuf_close(t), K27ERR_FILE_WRITE_ERROR); });
  EXPECT_EQ(f.frees, 1);
}

#if !defined(__SANITIZE_ADDRESS__)
// Released buffers are wiped. The check looks at the block the allocator
// hands out next, which is the released one when nothing else intervened;
// when it is not, there is nothing to look at. (The sanitizer build
// quarantines freed blocks, so the check only runs without it.)
void expect_wiped_after(byte *buf, size_t size, const std::function<void()> &release) {
  std::memset(buf, 'S', size);
  release();
  byte *again = static_cast<byte *>(std::malloc(size));
  if (again != buf) {
    std::free(again);
    GTEST_SKIP() << "the allocator did not hand the block out again";
  }
  size_t dirty = 0;
  for (size_t i = 64; i < size; i++) {  // the allocator's own words sit in front
    dirty += again[i] == 'S';
  }
  std::free(again);
  EXPECT_EQ(dirty, 0u);
}

TEST(IobufWipe, BuffersAreWipedOnCloseAndPop) {
  IOBUF t = iobuf_temp();
  expect_wiped_after(t->d.buf, t->d.size, [&] { EXPECT_EQ(iobuf_close(t), 0); });

  IOBUF a = input_with("abcdefghij");
  ASSERT_EQ(iobuf_push_filter(a, copy_filter, nullptr), 0);
  EXPECT_EQ(iobuf_get_byte(a), 'a');
  expect_wiped_after(a->d.buf, a->d.size, [&] { EXPECT_EQ(pop_filter(a, copy_filter, nullptr), 0); });
  EXPECT_EQ(iobuf_close(a), 0);
}

TEST(IobufWipe, TheOldBufferOfAGrowingTempStreamIsWiped) {
  IOBUF t = iobuf_temp();
  std::string data(IOBUF_BUFFER_SIZE, 'S');
  ASSERT_EQ(iobuf_write(t, data.data(), data.size()), 0);
  byte *old = t->d.buf;
  // Keep the new buffer from taking the old block's place.
  expect_wiped_after(old, IOBUF_BUFFER_SIZE, [&] { ASSERT_EQ(iobuf_put(t, 'x'), 0); });
  EXPECT_EQ(t->d.len, IOBUF_BUFFER_SIZE + 1u);
  EXPECT_EQ(iobuf_close(t), 0);
}
#endif

}  // namespace
