// What the zlib and the libbz2 compression filters share: the filter's
// control handling around a table of library operations, the header of the
// compressed packet and the refill of the input buffer.
#ifndef ORVIX_K27_COMPRESS_LOCAL_H
#define ORVIX_K27_COMPRESS_LOCAL_H

#include <cstddef>

#include "filter.h"
#include "iobuf.h"
#include "types.h"

// The library side of a compression filter.
struct compress_lib {
  // Create the library stream in zfx->opaque, with the buffer it needs.
  void (*begin_uncompress)(compress_filter_context_t *zfx);
  void (*begin_compress)(compress_filter_context_t *zfx);
  // Fills buf (room for *ret_len bytes): 0, -1 at the end of the
  // compressed stream, or K27ERR_FILE_READ_ERROR for damaged data.
  int (*uncompress)(compress_filter_context_t *zfx, IOBUF a, byte *buf, size_t *ret_len);
  // Compresses n bytes onto a; with finish (and no bytes) ends the stream.
  // 0 or K27ERR_FILE_WRITE_ERROR.
  int (*compress)(compress_filter_context_t *zfx, IOBUF a, byte *buf, size_t n, bool finish);
  // End the library stream and free it with its buffer.
  void (*end_uncompress)(compress_filter_context_t *zfx);
  void (*end_compress)(compress_filter_context_t *zfx);
  // Bytes of the packet's body read into the input buffer and left unused
  // by the library: once the compressed stream has ended, what followed it.
  unsigned (*unused_input)(const compress_filter_context_t *zfx);
};

// The filter function's work for either library.
int run_compress_filter(const compress_lib &lib, compress_filter_context_t *zfx, int control, IOBUF a,
                        byte *buf, size_t *ret_len);

// Moves the avail unread bytes at next to the start of the input buffer and
// tops it up from a, never past a definite length of the packet's body;
// sets eof_seen when the input has ended. The new fill.
unsigned refill_input(compress_filter_context_t *zfx, IOBUF a, const byte *next, unsigned avail);

// Compressed output per library call, and compressed input per refill.
inline constexpr unsigned kCompressOutBufSize = 8192;
inline constexpr unsigned kCompressInBufSize = 2048;
// Bytes read per call when passing over the rest of a packet's body.
inline constexpr unsigned kCompressSkipChunk = 8192;

#endif
