// Decompression of hostile data: the first byte picks the algorithm (ZIP,
// ZLIB or BZIP2), the low-memory mode of libbz2 and the block size asked
// for; the rest is read through the compression filter to its end. Damaged
// data must end the stream with an error, never the program.
#include <fcntl.h>

#include <cstring>

#include "filter/filter.h"
#include "fuzz_input.h"
#include "iobuf.h"
#include "runtime/options.h"
#include "util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start(32768, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  if (!size || size > 100000) {
    return 0;
  }
  const byte mode = data[0];
  data++;
  size--;
  const int algo = 1 + mode % 3;
  opt.bz2_decompress_lowmem = mode >> 2 & 1;
  const unsigned piece = 1 + (mode >> 3) * 1000;

  IOBUF a = iobuf_alloc(1, size ? size : 1);
  std::memcpy(a->d.buf, data, size);
  a->d.len = size;
  compress_filter_context_t *zfx =
      static_cast<compress_filter_context_t *>(xmalloc_clear(sizeof(compress_filter_context_t)));
  zfx->release = release_context;
  if (push_compress_filter(a, zfx, algo)) {
    __builtin_trap();
  }
  byte *buf = static_cast<byte *>(xmalloc(piece));
  // Output grows as it streams: stop at a bound instead of inflating a bomb.
  size_t total = 0;
  int n;
  while (total < (1u << 20) && (n = iobuf_read(a, buf, piece)) != -1) {
    total += static_cast<size_t>(n);
  }
  xfree(buf);
  (void)iobuf_close(a);
  return 0;
}
