// The BZIP2 compression filter through libbz2: compresses what is written
// through it behind a compressed packet's header, decompresses what is read.
#include <cstring>

#include <bzlib.h>

#include "filter.h"
#include "options.h"
#include "packet.h"
#include "util.h"

namespace {

// One callback, compress_filter_bz2, serves both directions and keeps its state in the context
// between calls. The first read sets up the decompressor and puts status at 1; the first write
// with data sends the packet header, sets up the compressor and puts status at 2. The bz_stream
// hangs on zfx->opaque meanwhile. Reads go through refill and do_uncompress, writes through
// do_compress, and the closing IOBUFCTRL_FREE call uses status to decide what to finish and
// release.
constexpr unsigned kOutBufSize = 8192;
constexpr unsigned kInBufSize = 2048;

bool debug_filter() { return opt.debug & DBG_FILTER_VALUE; }

void init_compress(compress_filter_context_t *zfx, bz_stream *bzs) {
  if (zfx->algo != COMPRESS_ALGO_BZIP2) {
    BUG();
  }
  int level = opt.bz2_compress_level;
  // Level 0 or 12 is reported and becomes 6, while -1 becomes 6 without a message. The level is
  // also bzip2's block size in units of 100k, so 6 gives 600k blocks.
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
  zfx->outbufsize = kOutBufSize;
  zfx->outbuf = static_cast<byte *>(xmalloc(zfx->outbufsize));
}

int do_compress(compress_filter_context_t *zfx, bz_stream *bzs, int flush, IOBUF a) {
  int zrc;
  // With BZ_RUN the loop ends once the input is used up. With BZ_FINISH the input is empty from
  // the start, so only BZ_STREAM_END shows that the last block and the trailer are out.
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
    const unsigned n = zfx->outbufsize - bzs->avail_out;
    if (debug_filter()) {
      k27_log_debug("leave bzCompress: avail_in=%u, avail_out=%u, n=%u, zrc=%d\n", bzs->avail_in,
                    bzs->avail_out, n, zrc);
    }
    if (n && iobuf_write(a, zfx->outbuf, n)) {
      if (debug_filter()) {
        k27_log_debug("bzCompress: iobuf_write failed\n");
      }
      return K27ERR_FILE_WRITE_ERROR;
    }
  } while (bzs->avail_in || (flush == BZ_FINISH && zrc != BZ_STREAM_END));
  return 0;
}

void init_uncompress(compress_filter_context_t *zfx, bz_stream *bzs) {
  const int rc = BZ2_bzDecompressInit(bzs, 0, opt.bz2_decompress_lowmem);
  if (rc != BZ_OK) {
    k27_log_fatal("bz2lib problem: %d\n", rc);
  }
  zfx->inbufsize = kInBufSize;
  zfx->inbuf = static_cast<byte *>(xmalloc(zfx->inbufsize));
  bzs->avail_in = 0;
  bzs->next_in = reinterpret_cast<char *>(zfx->inbuf);
}

// Moves the unread tail to the front and fills the space behind it. With 300 bytes left of 2048 it
// asks for 1748; if 1000 arrive, eof_seen is set and avail_in becomes 1300. A short read counts as
// the end, and no later call reads again.
void refill(compress_filter_context_t *zfx, bz_stream *bzs, IOBUF a) {
  if (zfx->eof_seen || bzs->avail_in >= zfx->inbufsize) {
    return;
  }
  unsigned n = bzs->avail_in;
  if (n) {
    std::memmove(zfx->inbuf, bzs->next_in, n);
  }
  bzs->next_in = reinterpret_cast<char *>(zfx->inbuf);
  const unsigned want = zfx->inbufsize - n;
  const int got = iobuf_read(a, zfx->inbuf + n, want);
  const unsigned count = got > 0 ? static_cast<unsigned>(got) : 0;
  if (count < want) {
    zfx->eof_seen = 1;
  }
  bzs->avail_in = n + count;
}

// Returns 0 while more may follow, -1 at the end of the bzip2 stream, or an error code. *ret_len
// is set in each case, so the last bytes come along with the -1.
int do_uncompress(compress_filter_context_t *zfx, bz_stream *bzs, IOBUF a, size_t *ret_len) {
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
    // Checked after the full-buffer case, since a full buffer may leave output inside the library
    // that needs no more input.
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

int write_compressed_header(IOBUF a) {
  PKT_compressed cd{};
  cd.algorithm = COMPRESS_ALGO_BZIP2;
  PACKET pkt;
  init_packet(&pkt);
  pkt.pkttype = PKT_COMPRESSED;
  pkt.pkt.compressed = &cd;
  if (build_packet(a, &pkt)) {
    k27_log_error("build_packet(PKT_COMPRESSED) failed\n");
    return K27ERR_FILE_WRITE_ERROR;
  }
  return 0;
}

}  // namespace

int compress_filter_bz2(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len) {
  auto *zfx = static_cast<compress_filter_context_t *>(opaque);
  auto *bzs = static_cast<bz_stream *>(zfx->opaque);
  int rc = 0;
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      if (!zfx->status) {
        bzs = static_cast<bz_stream *>(xmalloc_clear(sizeof *bzs));
        zfx->opaque = bzs;
        init_uncompress(zfx, bzs);
        zfx->status = 1;
      }
      bzs->next_out = reinterpret_cast<char *>(buf);
      bzs->avail_out = static_cast<unsigned>(*ret_len);
      // The caller's buffer is the output, so outbufsize takes its size here; do_uncompress
      // subtracts avail_out from it to get the byte count.
      zfx->outbufsize = static_cast<unsigned>(*ret_len);
      return do_uncompress(zfx, bzs, a, ret_len);
    case IOBUFCTRL_FLUSH:
      if (!*ret_len) {
        return 0;  // no data, no packet
      }
      if (!zfx->status) {
        // The header must go out before any compressed byte. If it fails, status stays 0 and
        // nothing has been allocated.
        if ((rc = write_compressed_header(a))) {
          return rc;
        }
        bzs = static_cast<bz_stream *>(xmalloc_clear(sizeof *bzs));
        zfx->opaque = bzs;
        init_compress(zfx, bzs);
        zfx->status = 2;
      }
      bzs->next_in = reinterpret_cast<char *>(buf);
      bzs->avail_in = static_cast<unsigned>(*ret_len);
      return do_compress(zfx, bzs, BZ_RUN, a);
    case IOBUFCTRL_FREE:
      if (zfx->status == 1) {
        BZ2_bzDecompressEnd(bzs);
        xfree(bzs);
        zfx->opaque = nullptr;
        xfree(zfx->inbuf);
        // Cleared because release_context frees this pointer too.
        zfx->inbuf = nullptr;
      } else if (zfx->status == 2) {
        // Nothing new to compress: BZ_FINISH drains what the library still holds. It writes
        // through outbuf, so it has to run before the teardown, and its error is returned
        // afterwards.
        bzs->next_in = nullptr;
        bzs->avail_in = 0;
        rc = do_compress(zfx, bzs, BZ_FINISH, a);
        BZ2_bzCompressEnd(bzs);
        xfree(bzs);
        zfx->opaque = nullptr;
        xfree(zfx->outbuf);
        zfx->outbuf = nullptr;
      }
      if (zfx->release) {
        zfx->release(zfx);
      }
      return rc;
    case IOBUFCTRL_DESC:
      *reinterpret_cast<const char **>(buf) = "compress_filter";
      return 0;
    default:
      return 0;
  }
}
