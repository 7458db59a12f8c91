// The armor reader over hostile text: the first byte picks the block size
// offered to the filter and the reader's options; the rest is read through
// the armor filter (clear-signed text included) and the unarmor pump, and
// armored again and read back, which must give the bytes back. Invalid
// armor ends ovx with status 2: here that exit returns to the fuzzer.
#include <fcntl.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "filter/filter.h"
#include "fuzz_exit.h"
#include "fuzz_input.h"
#include "iobuf.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "util.h"

namespace {

IOBUF g_in;  // the stream of the running round, closed after a jump

struct Source {
  const byte *data;
  size_t left;
};

// Hands the input out in pieces of up to 700 bytes.
int source_filter(void *opaque, int control, IOBUF, byte *buf, size_t *ret_len) {
  auto *s = static_cast<Source *>(opaque);
  if (control == IOBUFCTRL_UNDERFLOW) {
    size_t n = s->left < *ret_len ? s->left : *ret_len;
    n = n < 700 ? n : 700;
    if (!n) {
      *ret_len = 0;
      return -1;
    }
    std::memcpy(buf, s->data, n);
    s->data += n;
    s->left -= n;
    *ret_len = n;
  } else if (control == IOBUFCTRL_FREE) {
    delete s;
  }
  return 0;
}

// An input stream whose filters are offered blocks of bufsize bytes.
IOBUF mem_input(const byte *data, size_t size, size_t bufsize) {
  IOBUF a = iobuf_alloc(1, bufsize);
  a->filter = source_filter;
  a->filter_ov = new Source{data, size};
  return a;
}

size_t read_through_armor(const byte *data, size_t size, size_t bufsize, int only_keyblocks) {
  armor_filter_context_t afx{};
  afx.only_keyblocks = only_keyblocks;
  IOBUF a = g_in = mem_input(data, size, bufsize);
  size_t total = 0;
  if (!push_armor_filter(&afx, a)) {
    byte buf[4096];
    int n;
    while ((n = iobuf_read(a, buf, sizeof buf)) != -1) {
      total += static_cast<size_t>(n);
    }
  }
  (void)iobuf_close(a);
  g_in = nullptr;
  return total;
}

void pump(const byte *data, size_t size) {
  UnarmorPump p = unarmor_pump_new();
  for (size_t i = 0; i < size && unarmor_pump(p, data[i]) >= 0; i++) {
  }
  unarmor_pump_release(p);
}

void round_trip(const byte *data, size_t size) {
  armor_filter_context_t out{};
  out.what = ARMOR_MESSAGE;
  IOBUF t = iobuf_temp();
  if (push_armor_filter(&out, t) || iobuf_write(t, data, size) || iobuf_flush_temp(t)) {
    __builtin_trap();
  }
  const std::string text(reinterpret_cast<const char *>(t->d.buf), t->d.len);
  (void)iobuf_close(t);
  if (!size) {
    return;
  }
  armor_filter_context_t in{};
  IOBUF a = g_in = mem_input(reinterpret_cast<const byte *>(text.data()), text.size(), 8192);
  std::string back;
  if (!push_armor_filter(&in, a)) {
    byte buf[4096];
    int n;
    while ((n = iobuf_read(a, buf, sizeof buf)) != -1) {
      back.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
    }
  }
  (void)iobuf_close(a);
  g_in = nullptr;
  if (back.size() != size || std::memcmp(back.data(), data, size)) {
    __builtin_trap();
  }
}

}  // namespace

// ovx's way out (k27_exit in fuzz_exit.h); invalid armor takes it.

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start(32768, false);
  opt.no_version = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  if (!size || size > 200000) {
    return 0;
  }
  const fuzz_round::scope round;
  const byte mode = data[0];
  data++;
  size--;
  if (setjmp(fuzz_exit_jump)) {
    (void)iobuf_close(g_in);
    g_in = nullptr;
    opt.compliance = CO_ORVIX;
    return 0;
  }
  opt.compliance = mode & 1 ? CO_RFC2440 : CO_ORVIX;
  opt.ignore_crc_error = mode >> 1 & 1;
  opt.pgp2_workarounds = mode >> 2 & 1;
  read_through_armor(data, size, 513 + (mode >> 4) * 500, mode >> 3 & 1);
  opt.compliance = CO_ORVIX;
  pump(data, size);
  round_trip(data, size < 5000 ? size : 5000);
  return 0;
}
