// What the zlib and the libbz2 compression filters share: the filter's
// control handling around a table of library operations, the header of the
// compressed packet, the refill of the input buffer, and the loops that
// drive either library's stream.
#ifndef ORVIX_K27_COMPRESS_LOCAL_H
#define ORVIX_K27_COMPRESS_LOCAL_H

#include <cstddef>

#include "filter.h"
#include "iobuf.h"
#include "runtime/options.h"
#include "types.h"
#include "util.h"

// What one decompress call's result means for the loop: go on, the
// compressed stream has ended, the data are damaged (the library side has
// said why), or stop for now with what has been produced.
enum class inflate_step { go_on, ended, damaged, pause };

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
// sets eof_seen when the input has ended. A definite length that a ends
// inside leaves in body_left what is missing, and a's end pending for the
// reader of a. The new fill.
unsigned refill_input(compress_filter_context_t *zfx, IOBUF a, const byte *next, unsigned avail);

// Compressed output per library call, and compressed input per refill.
inline constexpr unsigned kCompressOutBufSize = 8192;
inline constexpr unsigned kCompressInBufSize = 2048;
inline bool compress_debug() { return opt.debug & DBG_FILTER_VALUE; }

// A configured compression level: -1 (none given) and a level out of 1..9,
// which is reported, give the library's default level.
int checked_compress_level(int level, int default_level);

// The compress_lib of a library whose stream type and calls Lib names. Both
// zlib's z_stream and libbz2's bz_stream keep their buffers in next_in,
// avail_in, next_out and avail_out, so one loop each way drives either;
// Lib supplies what differs:
//   using stream                        the library's stream
//   kConsts                             its compress_lib_consts
//   init_deflate(zfx, s), init_inflate(zfx, s), end_deflate(s), end_inflate(s)
//   flush(finish)                       the flush argument of a compress call
//   deflate(s, flush)                   one compress call, fatal on failure
//   inflate(s)                          one decompress call
//   inflate_verdict(s, zrc)             what that call's result means
//   stalled(s, in_before, out_before)   no progress that ended input may make
//   unexpected_eof()                    the message for input ending early
//   after_refill(zfx, s)                what follows a refill
//   unused_input(zfx)                   as compress_lib's
// The constants of a library's side: the names of its compress and
// decompress calls in debug lines, its result at the end of the stream, and
// the room it needs after the input buffer.
struct compress_lib_consts {
  const char *deflate_name;
  const char *inflate_name;
  int stream_end;
  unsigned inbuf_extra;
};

template <class Lib>
struct compress_driver {
  using stream = typename Lib::stream;

  static stream *new_stream(compress_filter_context_t *zfx) {
    auto *s = static_cast<stream *>(xmalloc_clear(sizeof(stream)));
    zfx->opaque = s;
    return s;
  }

  static stream *of(compress_filter_context_t *zfx) { return static_cast<stream *>(zfx->opaque); }

  // Frees the library stream with the buffer it used.
  static void free_stream(compress_filter_context_t *zfx, byte **buf) {
    xfree(zfx->opaque);
    zfx->opaque = nullptr;
    xfree(*buf);
    *buf = nullptr;
  }

  static void begin_compress(compress_filter_context_t *zfx) {
    Lib::init_deflate(zfx, new_stream(zfx));
    zfx->outbufsize = kCompressOutBufSize;
    zfx->outbuf = static_cast<byte *>(xmalloc(zfx->outbufsize));
  }

  static void begin_uncompress(compress_filter_context_t *zfx) {
    stream *s = new_stream(zfx);
    Lib::init_inflate(zfx, s);
    zfx->inbufsize = kCompressInBufSize;
    zfx->inbuf = static_cast<byte *>(xmalloc(zfx->inbufsize + Lib::kConsts.inbuf_extra));
    s->avail_in = 0;
    s->next_in = reinterpret_cast<decltype(s->next_in)>(zfx->inbuf);
  }

  static void end_compress(compress_filter_context_t *zfx) {
    Lib::end_deflate(of(zfx));
    free_stream(zfx, &zfx->outbuf);
  }

  static void end_uncompress(compress_filter_context_t *zfx) {
    Lib::end_inflate(of(zfx));
    free_stream(zfx, &zfx->inbuf);
  }

  static int compress(compress_filter_context_t *zfx, IOBUF a, byte *buf, size_t n, bool finish) {
    stream *s = of(zfx);
    s->next_in = reinterpret_cast<decltype(s->next_in)>(buf);
    s->avail_in = static_cast<unsigned>(n);
    const int flush = Lib::flush(finish);
    int zrc;
    do {
      s->next_out = reinterpret_cast<decltype(s->next_out)>(zfx->outbuf);
      s->avail_out = zfx->outbufsize;
      if (compress_debug()) {
        k27_log_debug("enter %s: avail_in=%u, avail_out=%u, flush=%d\n", Lib::kConsts.deflate_name, s->avail_in,
                      s->avail_out, flush);
      }
      zrc = Lib::deflate(s, flush);
      const unsigned produced = zfx->outbufsize - s->avail_out;
      if (compress_debug()) {
        k27_log_debug("leave %s: avail_in=%u, avail_out=%u, n=%u, zrc=%d\n", Lib::kConsts.deflate_name, s->avail_in,
                      s->avail_out, produced, zrc);
      }
      if (produced && iobuf_write(a, zfx->outbuf, produced)) {
        if (compress_debug()) {
          k27_log_debug("%s: iobuf_write failed\n", Lib::kConsts.deflate_name);
        }
        return K27ERR_FILE_WRITE_ERROR;
      }
    } while (s->avail_in || (finish && zrc != Lib::kConsts.stream_end));
    return 0;
  }

  // Tops the input buffer up from the stream below.
  static void refill(compress_filter_context_t *zfx, stream *s, IOBUF a) {
    if (zfx->eof_seen || s->avail_in >= zfx->inbufsize) {
      return;
    }
    s->avail_in = refill_input(zfx, a, reinterpret_cast<const byte *>(s->next_in), s->avail_in);
    s->next_in = reinterpret_cast<decltype(s->next_in)>(zfx->inbuf);
    Lib::after_refill(zfx, s);
  }

  static int uncompress(compress_filter_context_t *zfx, IOBUF a, byte *buf, size_t *ret_len) {
    stream *s = of(zfx);
    s->next_out = reinterpret_cast<decltype(s->next_out)>(buf);
    s->avail_out = static_cast<unsigned>(*ret_len);
    zfx->outbufsize = static_cast<unsigned>(*ret_len);
    int rc = 0;
    bool first = true;
    if (compress_debug()) {
      k27_log_debug("begin %s: avail_in=%u, avail_out=%u, inbuf=%u\n", Lib::kConsts.inflate_name, s->avail_in,
                    s->avail_out, zfx->inbufsize);
    }
    for (;;) {
      if (!first || !s->avail_in) {
        refill(zfx, s, a);
      }
      first = false;
      const unsigned in_before = s->avail_in, out_before = s->avail_out;
      if (compress_debug()) {
        k27_log_debug("enter %s: avail_in=%u, avail_out=%u\n", Lib::kConsts.inflate_name, s->avail_in, s->avail_out);
      }
      const int zrc = Lib::inflate(s);
      if (compress_debug()) {
        k27_log_debug("leave %s: avail_in=%u, avail_out=%u, zrc=%d\n", Lib::kConsts.inflate_name, s->avail_in,
                      s->avail_out, zrc);
      }
      const inflate_step step = Lib::inflate_verdict(s, zrc);
      if (step == inflate_step::ended) {
        rc = -1;
        break;
      }
      if (step == inflate_step::damaged) {
        rc = K27ERR_FILE_READ_ERROR;
        break;
      }
      if (step == inflate_step::pause || !s->avail_out) {
        break;
      }
      if (zfx->eof_seen && !s->avail_in && Lib::stalled(s, in_before, out_before)) {
        k27_log_error("%s", Lib::unexpected_eof());
        rc = K27ERR_FILE_READ_ERROR;
        break;
      }
    }
    *ret_len = zfx->outbufsize - s->avail_out;
    if (compress_debug()) {
      k27_log_debug("do_uncompress: returning %u bytes\n", static_cast<unsigned>(*ret_len));
    }
    return rc;
  }

  static constexpr compress_lib table = {begin_uncompress, begin_compress, uncompress, compress,
                                         end_uncompress,   end_compress,   Lib::unused_input};
};

#endif
