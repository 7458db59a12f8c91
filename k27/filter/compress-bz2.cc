// The BZIP2 compression filter through libbz2: compresses what is written
// through it behind a compressed packet's header, decompresses what is read.
#include <bzlib.h>

#include "compress-local.h"
#include "filter.h"
#include "runtime/options.h"
#include "util.h"

namespace {

bool debug_filter() { return opt.debug & DBG_FILTER_VALUE; }

void begin_compress(compress_filter_context_t *zfx) {
  if (zfx->algo != COMPRESS_ALGO_BZIP2) {
    BUG();
  }
  auto *bzs = static_cast<bz_stream *>(xmalloc_clear(sizeof(bz_stream)));
  zfx->opaque = bzs;
  int level = opt.bz2_compress_level;
  if (level < 1 || level > 9) {
    if (level != -1) {
      k27_log_error(_("invalid compression level; using default level\n"));
    }
    level = 6;
  }
  const int rc = BZ2_bzCompressInit(bzs, level, 0, 0);
  if (rc != BZ_OK) {
    k27_log_fatal("bz2lib problem: %d\n", rc);
  }
  zfx->outbufsize = kCompressOutBufSize;
  zfx->outbuf = static_cast<byte *>(xmalloc(zfx->outbufsize));
}

int do_compress(compress_filter_context_t *zfx, IOBUF a, byte *buf, size_t n, bool finish) {
  auto *bzs = static_cast<bz_stream *>(zfx->opaque);
  bzs->next_in = reinterpret_cast<char *>(buf);
  bzs->avail_in = static_cast<unsigned>(n);
  const int flush = finish ? BZ_FINISH : BZ_RUN;
  int zrc;
  do {
    bzs->next_out = reinterpret_cast<char *>(zfx->outbuf);
    bzs->avail_out = zfx->outbufsize;
    if (debug_filter()) {
      k27_log_debug("enter bzCompress: avail_in=%u, avail_out=%u, flush=%d\n", bzs->avail_in, bzs->avail_out,
                    flush);
    }
    zrc = BZ2_bzCompress(bzs, flush);
    if (!(zrc == BZ_RUN_OK || zrc == BZ_FINISH_OK || (zrc == BZ_STREAM_END && flush == BZ_FINISH))) {
      k27_log_fatal("bz2lib deflate problem: rc=%d\n", zrc);
    }
    const unsigned produced = zfx->outbufsize - bzs->avail_out;
    if (debug_filter()) {
      k27_log_debug("leave bzCompress: avail_in=%u, avail_out=%u, n=%u, zrc=%d\n", bzs->avail_in,
                    bzs->avail_out, produced, zrc);
    }
    if (produced && iobuf_write(a, zfx->outbuf, produced)) {
      if (debug_filter()) {
        k27_log_debug("bzCompress: iobuf_write failed\n");
      }
      return K27ERR_FILE_WRITE_ERROR;
    }
  } while (bzs->avail_in || (flush == BZ_FINISH && zrc != BZ_STREAM_END));
  return 0;
}

void end_compress(compress_filter_context_t *zfx) {
  BZ2_bzCompressEnd(static_cast<bz_stream *>(zfx->opaque));
  xfree(zfx->opaque);
  zfx->opaque = nullptr;
  xfree(zfx->outbuf);
  zfx->outbuf = nullptr;
}

void begin_uncompress(compress_filter_context_t *zfx) {
  auto *bzs = static_cast<bz_stream *>(xmalloc_clear(sizeof(bz_stream)));
  zfx->opaque = bzs;
  const int rc = BZ2_bzDecompressInit(bzs, 0, opt.bz2_decompress_lowmem);
  if (rc != BZ_OK) {
    k27_log_fatal("bz2lib problem: %d\n", rc);
  }
  zfx->inbufsize = kCompressInBufSize;
  zfx->inbuf = static_cast<byte *>(xmalloc(zfx->inbufsize));
  bzs->avail_in = 0;
  bzs->next_in = reinterpret_cast<char *>(zfx->inbuf);
}

void end_uncompress(compress_filter_context_t *zfx) {
  BZ2_bzDecompressEnd(static_cast<bz_stream *>(zfx->opaque));
  xfree(zfx->opaque);
  zfx->opaque = nullptr;
  xfree(zfx->inbuf);
  zfx->inbuf = nullptr;
}

void refill(compress_filter_context_t *zfx, bz_stream *bzs, IOBUF a) {
  if (zfx->eof_seen || bzs->avail_in >= zfx->inbufsize) {
    return;
  }
  bzs->avail_in = refill_input(zfx, a, reinterpret_cast<const byte *>(bzs->next_in), bzs->avail_in);
  bzs->next_in = reinterpret_cast<char *>(zfx->inbuf);
}

int do_uncompress(compress_filter_context_t *zfx, IOBUF a, byte *buf, size_t *ret_len) {
  auto *bzs = static_cast<bz_stream *>(zfx->opaque);
  bzs->next_out = reinterpret_cast<char *>(buf);
  bzs->avail_out = static_cast<unsigned>(*ret_len);
  zfx->outbufsize = static_cast<unsigned>(*ret_len);
  int rc = 0;
  bool first = true;
  if (debug_filter()) {
    k27_log_debug("begin bzDecompress: avail_in=%u, avail_out=%u, inbuf=%u\n", bzs->avail_in, bzs->avail_out,
                  zfx->inbufsize);
  }
  for (;;) {
    if (!first || !bzs->avail_in) {
      refill(zfx, bzs, a);
    }
    first = false;
    if (debug_filter()) {
      k27_log_debug("enter bzDecompress: avail_in=%u, avail_out=%u\n", bzs->avail_in, bzs->avail_out);
    }
    const int zrc = BZ2_bzDecompress(bzs);
    if (debug_filter()) {
      k27_log_debug("leave bzDecompress: avail_in=%u, avail_out=%u, zrc=%d\n", bzs->avail_in, bzs->avail_out,
                    zrc);
    }
    if (zrc == BZ_STREAM_END) {
      rc = -1;
      break;
    }
    if (zrc != BZ_OK && zrc != BZ_PARAM_ERROR) {
      // Garbled data from outside ends this stream, not the program.
      k27_log_error("bz2lib inflate problem: rc=%d\n", zrc);
      rc = K27ERR_FILE_READ_ERROR;
      break;
    }
    if (zrc == BZ_PARAM_ERROR || !bzs->avail_out) {
      break;
    }
    if (zfx->eof_seen && !bzs->avail_in) {
      k27_log_error(_("unexpected EOF in bz2lib\n"));
      rc = K27ERR_FILE_READ_ERROR;
      break;
    }
  }
  *ret_len = zfx->outbufsize - bzs->avail_out;
  if (debug_filter()) {
    k27_log_debug("do_uncompress: returning %u bytes\n", static_cast<unsigned>(*ret_len));
  }
  return rc;
}

unsigned unused_input(const compress_filter_context_t *zfx) {
  return static_cast<const bz_stream *>(zfx->opaque)->avail_in;
}

constexpr compress_lib kBzip2 = {begin_uncompress, begin_compress, do_uncompress, do_compress,
                                 end_uncompress,   end_compress,   unused_input};

}  // namespace

int compress_filter_bz2(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len) {
  return run_compress_filter(kBzip2, static_cast<compress_filter_context_t *>(opaque), control, a, buf,
                             ret_len);
}
