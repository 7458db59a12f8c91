// OpenPGP partial-length bodies from outside: the reader takes any byte
// stream apart without crashing, and every read, peek and read limit on top
// of it agrees (a peek shows exactly what the next read returns). Then the
// writer's encoding of pieces sized by the input reads back as the same
// bytes.
//
// Input: one byte choosing the first length byte of the reader, then the
// stream. The same bytes also give the piece sizes and contents of the
// writer's round trip.
#include <cstring>
#include <string>

#include "iobuf-local.h"
#include "iobuf.h"
#include "util.h"

namespace {

struct source {
  const byte *p;
  size_t n;
};

// A bottom layer that hands out the input in small, uneven slices.
int source_filter(void *opaque, int control, IOBUF, byte *buf, size_t *ret_len) {
  auto *s = static_cast<source *>(opaque);
  if (control != IOBUFCTRL_UNDERFLOW) {
    if (control == IOBUFCTRL_DESC) {
      *reinterpret_cast<const char **>(buf) = "fuzz source";
    }
    return 0;
  }
  size_t k = s->n < *ret_len ? s->n : *ret_len;
  if (k > 1 + (s->n % 700)) {
    k = 1 + (s->n % 700);
  }
  std::memcpy(buf, s->p, k);
  s->p += k;
  s->n -= k;
  *ret_len = k;
  return k ? 0 : -1;
}

void read_back(const byte *data, size_t size) {
  if (size < 2) {
    return;
  }
  source src{data + 2, size - 2};
  IOBUF a = iobuf_alloc(1, IOBUF_BUFFER_SIZE);
  a->filter = source_filter;
  a->filter_ov = &src;
  // A first length byte of 0 means "no partial mode" to the switch.
  if (iobuf_set_partial_block_mode(a, data[0] ? data[0] : 0xe0)) {
    static_cast<void>(iobuf_close(a));
    return;
  }
  unsigned op = data[1];
  byte peeked[600], got[600];
  for (int round = 0; round < 64; round++) {
    op = op * 1103515245u + 12345u;
    const unsigned want = 1 + (op >> 8) % 599;
    if ((op >> 20) % 5 == 0) {
      iobuf_set_limit(a, (op >> 4) % 50);
    }
    const int np = iobuf_peek(a, peeked, want);
    const int nr = iobuf_read(a, got, want);
    if (np > 0) {
      // The read returns at least the peeked bytes, and the same ones.
      if (nr < np || std::memcmp(peeked, got, static_cast<size_t>(np))) {
        __builtin_trap();
      }
    } else if (np == -1 && nr != -1) {
      __builtin_trap();
    }
    if (nr == -1 && !a->nlimit && iobuf_readbyte(a) == -1) {
      break;  // the body and whatever followed it are used up
    }
  }
  static_cast<void>(iobuf_close(a));
}

// Sizes from the input, the pieces of a body written in partial mode; the
// body read back must be the same bytes.
void round_trip(const byte *data, size_t size) {
  std::string body;
  IOBUF t = iobuf_temp();
  auto *ctx = static_cast<block_filter_ctx_t *>(xmalloc_clear(sizeof(block_filter_ctx_t)));
  ctx->use = 2;
  ctx->partial = 1;
  for (size_t i = 0; i + 1 < size && body.size() < 100000; i += 2) {
    std::string piece(static_cast<size_t>(data[i]) * 37 + data[i + 1], static_cast<char>(data[i + 1]));
    body += piece;
    size_t len = piece.size();
    if (block_filter(ctx, IOBUFCTRL_FLUSH, t, reinterpret_cast<byte *>(piece.data()), &len)) {
      __builtin_trap();
    }
  }
  size_t dummy = 0;
  if (block_filter(ctx, IOBUFCTRL_FREE, t, nullptr, &dummy) || iobuf_flush_temp(t)) {
    __builtin_trap();
  }
  if (!t->d.len) {
    __builtin_trap();
  }
  source src{t->d.buf + 1, t->d.len - 1};
  const int first = t->d.buf[0];
  IOBUF a = iobuf_alloc(1, IOBUF_BUFFER_SIZE);
  a->filter = source_filter;
  a->filter_ov = &src;
  std::string back;
  if (first >= 0xe0) {
    if (iobuf_set_partial_block_mode(a, static_cast<size_t>(first))) {
      __builtin_trap();
    }
    byte buf[4096];
    int n;
    while ((n = iobuf_read(a, buf, sizeof buf)) > 0) {
      back.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    }
  } else {
    // A short body is one definite-length chunk: a one- or two-byte length.
    size_t len = static_cast<size_t>(first);
    size_t skip = 0;
    if (first >= 192) {
      len = (static_cast<size_t>(first) - 192) * 256 + t->d.buf[1] + 192;
      skip = 1;
    }
    if (t->d.len != 1 + skip + len) {
      __builtin_trap();
    }
    back.assign(reinterpret_cast<char *>(t->d.buf) + 1 + skip, len);
  }
  if (back != body) {
    __builtin_trap();
  }
  static_cast<void>(iobuf_close(a));
  static_cast<void>(iobuf_close(t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  read_back(data, size);
  round_trip(data, size);
  return 0;
}
