// The BZIP2 compression filter through libbz2: compresses what is written
// through it behind a compressed packet's header, decompresses what is read.
#include <bzlib.h>

#include "compress-local.h"
#include "filter.h"
#include "runtime/options.h"
#include "util.h"

namespace {

struct bz2_lib {
  using stream = bz_stream;
  // The driver repeats a finishing compress call until BZ_STREAM_END; the 0 means no spare room
  // after the input buffer.
  static constexpr compress_lib_consts kConsts = {"bzCompress", "bzDecompress", BZ_STREAM_END, 0};
  static constexpr int kDefaultLevel = 6;

  static void init_deflate(compress_filter_context_t *zfx, bz_stream *bzs) {
    if (zfx->algo != COMPRESS_ALGO_BZIP2) {
      BUG();
    }
    // The stream arrives zeroed from new_stream, which makes libbz2 use its standard allocator.
    // The last two arguments mean no messages and the default work factor.
    const int rc = BZ2_bzCompressInit(bzs, checked_compress_level(opt.bz2_compress_level, kDefaultLevel), 0, 0);
    if (rc != BZ_OK) {
      k27_log_fatal("bz2lib problem: %d\n", rc);
    }
  }

  static void init_inflate(compress_filter_context_t *, bz_stream *bzs) {
    // A nonzero last argument selects the decoder that needs less memory but runs slower.
    const int rc = BZ2_bzDecompressInit(bzs, 0, opt.bz2_decompress_lowmem);
    if (rc != BZ_OK) {
      k27_log_fatal("bz2lib problem: %d\n", rc);
    }
  }

  static void end_deflate(bz_stream *bzs) { BZ2_bzCompressEnd(bzs); }
  static void end_inflate(bz_stream *bzs) { BZ2_bzDecompressEnd(bzs); }

  static int flush(bool finish) { return finish ? BZ_FINISH : BZ_RUN; }

  static int deflate(bz_stream *bzs, int flush) {
    const int zrc = BZ2_bzCompress(bzs, flush);
    // BZ_FINISH_OK means output is still pending, and the driver calls again with an emptied
    // buffer. The end of the stream is accepted only when finishing was asked for.
    if (!(zrc == BZ_RUN_OK || zrc == BZ_FINISH_OK || (zrc == BZ_STREAM_END && flush == BZ_FINISH))) {
      k27_log_fatal("bz2lib deflate problem: rc=%d\n", zrc);
    }
    return zrc;
  }

  static int inflate(bz_stream *bzs) { return BZ2_bzDecompress(bzs); }

  static inflate_step inflate_verdict(const bz_stream *, int zrc) {
    if (zrc == BZ_STREAM_END) {
      return inflate_step::ended;
    }
    // BZ_PARAM_ERROR is not logged as damage: it becomes a pause, and uncompress returns 0 with
    // the bytes produced so far.
    if (zrc != BZ_OK && zrc != BZ_PARAM_ERROR) {
      // Garbled data from outside ends this stream, not the program.
      k27_log_error("bz2lib inflate problem: rc=%d\n", zrc);
      return inflate_step::damaged;
    }
    return zrc == BZ_PARAM_ERROR ? inflate_step::pause : inflate_step::go_on;
  }

  // Ended input with none left in the buffer ends the call too early.
  static bool stalled(const bz_stream *, unsigned, unsigned) { return true; }

  static const char *unexpected_eof() { return _("unexpected EOF in bz2lib\n"); }

  static void after_refill(compress_filter_context_t *, bz_stream *) {}

  // If the stream ends 1500 bytes into a fill of 2048, this gives 548. It reads the live stream,
  // so it must be called before end_uncompress frees that and clears opaque.
  static unsigned unused_input(const compress_filter_context_t *zfx) {
    return static_cast<const bz_stream *>(zfx->opaque)->avail_in;
  }
};

}  // namespace

int compress_filter_bz2(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len) {
  return run_compress_filter(compress_driver<bz2_lib>::table, static_cast<compress_filter_context_t *>(opaque),
                             control, a, buf, ret_len);
}
