// Compressed data packets: the zlib filter for ZIP (raw deflate) and ZLIB,
// which compresses what is written through it behind a compressed packet's
// header and decompresses what is read through it; the push of the filter
// for an algorithm id and the driver's handler of a compressed packet.
#include <cstdint>
#include <cstring>

#include <zlib.h>

#include "compress-local.h"
#include "filter.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "util.h"

namespace {

[[noreturn]] void zlib_problem(const z_stream *zs, int rc) {
  const char *msg = zs->msg;
  if (!msg) {
    msg = rc == Z_MEM_ERROR ? "out of core" : rc == Z_VERSION_ERROR ? "invalid lib version" : "unknown error";
  }
  k27_log_fatal("zlib problem: %s\n", msg);
}

// zlib for ZIP (raw deflate) and ZLIB.
struct zlib_lib {
  using stream = z_stream;
  // One byte more after the input buffer: a body of definite length can end
  // with the buffer full, and ZIP data still take the dummy byte after it.
  static constexpr compress_lib_consts kConsts = {"deflate", "inflate", Z_STREAM_END, 1};

  static void init_deflate(compress_filter_context_t *zfx, z_stream *zs) {
    if (zfx->algo != COMPRESS_ALGO_ZIP && zfx->algo != COMPRESS_ALGO_ZLIB) {
      BUG();
    }
    const int level = checked_compress_level(opt.compress_level, Z_DEFAULT_COMPRESSION);
    // ZIP is raw deflate with an 8 KB window, as PGP 2 reads it. zlib stores
    // a block that would not shrink only while the whole block still lies in
    // the window; at memory level 8 a block runs to 16383 symbols, twice the
    // window, so incompressible data would all be Huffman-coded, which a
    // reader decodes several times slower than it copies stored blocks. At
    // level 7 (blocks of 8191 symbols) nearly all of them are stored;
    // compressible data lose about a thousandth of their gain.
    constexpr int kZipMemLevel = 7;
    const int rc = zfx->algo == COMPRESS_ALGO_ZIP
                       ? deflateInit2(zs, level, Z_DEFLATED, -13, kZipMemLevel, Z_DEFAULT_STRATEGY)
                       : deflateInit(zs, level);
    if (rc != Z_OK) {
      zlib_problem(zs, rc);
    }
  }

  static void init_inflate(compress_filter_context_t *zfx, z_stream *zs) {
    const int rc = zfx->algo == COMPRESS_ALGO_ZIP ? inflateInit2(zs, -15) : inflateInit(zs);
    if (rc != Z_OK) {
      zlib_problem(zs, rc);
    }
  }

  static void end_deflate(z_stream *zs) { deflateEnd(zs); }
  static void end_inflate(z_stream *zs) { inflateEnd(zs); }

  static int flush(bool finish) { return finish ? Z_FINISH : Z_NO_FLUSH; }

  static int deflate(z_stream *zs, int flush) {
    const int zrc = ::deflate(zs, flush);
    if (!(zrc == Z_OK || (zrc == Z_STREAM_END && flush == Z_FINISH))) {
      if (zs->msg) {
        k27_log_fatal("zlib deflate problem: %s\n", zs->msg);
      }
      k27_log_fatal("zlib deflate problem: rc=%d\n", zrc);
    }
    return zrc;
  }

  static int inflate(z_stream *zs) { return ::inflate(zs, Z_SYNC_FLUSH); }

  static inflate_step inflate_verdict(const z_stream *zs, int zrc) {
    if (zrc == Z_STREAM_END) {
      return inflate_step::ended;
    }
    if (zrc != Z_OK && zrc != Z_BUF_ERROR) {
      // Garbled data from outside ends this stream, not the program.
      if (zs->msg) {
        k27_log_error("zlib inflate problem: %s\n", zs->msg);
      } else {
        k27_log_error("zlib inflate problem: rc=%d\n", zrc);
      }
      return inflate_step::damaged;
    }
    return inflate_step::go_on;
  }

  // The input ended inside the deflate data once a call with none left
  // makes no progress.
  static bool stalled(const z_stream *zs, unsigned in_before, unsigned out_before) {
    return in_before == zs->avail_in && out_before == zs->avail_out;
  }

  static const char *unexpected_eof() { return _("unexpected EOF in zlib\n"); }

  // At the end of the ZIP data one dummy byte follows, which raw inflate
  // needs to finish.
  static void after_refill(compress_filter_context_t *zfx, z_stream *zs) {
    if (zfx->eof_seen && zfx->algo == COMPRESS_ALGO_ZIP) {
      zfx->inbuf[zs->avail_in++] = 0xFF;
    }
  }

  static unsigned unused_input(const compress_filter_context_t *zfx) {
    const auto *zs = static_cast<const z_stream *>(zfx->opaque);
    // The last byte of ended ZIP data is the dummy that refill added.
    const unsigned dummy = zfx->eof_seen && zfx->algo == COMPRESS_ALGO_ZIP ? 1 : 0;
    return zs->avail_in > dummy ? zs->avail_in - dummy : 0;
  }
};

// Writes the header of a compressed packet of indeterminate length.
int write_compressed_header(IOBUF a, int algo) {
  PKT_compressed cd{};
  cd.algorithm = static_cast<byte>(algo);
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

// True when the stream below has nothing more to give. An end of input found
// here stays pending: that end belongs to whoever reads the stream on after
// this packet, and once taken the next read would come from the layer below.
bool at_end(IOBUF a) {
  byte probe;
  return iobuf_peek(a, &probe, 1) == -1;
}

// At the end of the compressed stream: passes over what the packet's body
// holds after it (padding, or anything else: it is no part of the data),
// so that the next read of a begins after the packet. A body that runs to
// the end of the stream is left as it is. A definite length that the
// stream below does not hold, like any other packet cut short, is an
// error: 0 or K27ERR_FILE_READ_ERROR.
int skip_rest_of_body(compress_filter_context_t *zfx, IOBUF a, unsigned unused) {
  // With partial lengths the stream below ends with the packet: it is read
  // to that end.
  const bool partial = zfx->body_end == COMPRESSED_BODY_PARTIAL && !zfx->end_taken;
  const bool counted = zfx->body_end == COMPRESSED_BODY_LENGTH;
  if (!counted && !partial) {
    return 0;
  }
  const std::int64_t start = iobuf_tell(a);
  u32 missing = 0;
  if (partial) {
    iobuf_skip_rest(a, 0, 1);
  } else {
    // Once the input has ended, what the length still counts is missing.
    missing = zfx->eof_seen ? zfx->body_left : drain_counted(a, zfx->body_left);
  }
  const unsigned long skipped = unused + static_cast<unsigned long>(iobuf_tell(a) - start);
  zfx->body_left = 0;
  zfx->body_end = COMPRESSED_BODY_TO_EOF;
  zfx->end_taken = 1;
  if (skipped && opt.verbose) {
    k27_log_info(_("NOTE: %lu bytes after the end of the compressed data in their packet skipped\n"), skipped);
  }
  if (missing) {
    k27_log_error(_("compressed packet cut short: %lu bytes of its body missing\n"),
                  static_cast<unsigned long>(missing));
    return K27ERR_FILE_READ_ERROR;
  }
  return 0;
}

}  // namespace

int run_compress_filter(const compress_lib &lib, compress_filter_context_t *zfx, int control, IOBUF a,
                        byte *buf, size_t *ret_len) {
  int rc = 0;
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      if (!zfx->status) {
        lib.begin_uncompress(zfx);
        zfx->status = 1;
      }
      rc = lib.uncompress(zfx, a, buf, ret_len);
      if (rc == -1) {
        // The data end here; a body cut short ends them as damaged.
        if (const int cut = skip_rest_of_body(zfx, a, lib.unused_input(zfx))) {
          rc = cut;
        }
      }
      return rc;
    case IOBUFCTRL_FLUSH:
      if (!*ret_len) {
        return 0;  // no data, no packet
      }
      if (!zfx->status) {
        if ((rc = write_compressed_header(a, zfx->algo))) {
          return rc;
        }
        lib.begin_compress(zfx);
        zfx->status = 2;
      }
      return lib.compress(zfx, a, buf, *ret_len, false);
    case IOBUFCTRL_FREE:
      if (zfx->status == 1) {
        lib.end_uncompress(zfx);
      } else if (zfx->status == 2) {
        rc = lib.compress(zfx, a, nullptr, 0, true);
        lib.end_compress(zfx);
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

int checked_compress_level(int level, int default_level) {
  if (level == -1) {
    return default_level;
  }
  if (level < 1 || level > 9) {
    k27_log_error(_("invalid compression level; using default level\n"));
    return default_level;
  }
  return level;
}

unsigned refill_input(compress_filter_context_t *zfx, IOBUF a, const byte *next, unsigned avail) {
  if (avail) {
    std::memmove(zfx->inbuf, next, avail);
  }
  unsigned want = zfx->inbufsize - avail;
  const bool counted = zfx->body_end == COMPRESSED_BODY_LENGTH;
  if (counted && want > zfx->body_left) {
    want = zfx->body_left;
  }
  // A counted body that the stream below ends inside was cut short: the
  // stream's end is left for its reader (at_end), and body_left keeps what
  // is missing.
  const int got = want && !(counted && at_end(a)) ? iobuf_read(a, zfx->inbuf + avail, want) : 0;
  const unsigned count = got > 0 ? static_cast<unsigned>(got) : 0;
  if (got == -1) {
    zfx->end_taken = 1;
  }
  if (counted) {
    zfx->body_left -= count;
  }
  if (count < want || (counted && !zfx->body_left)) {
    zfx->eof_seen = 1;
  }
  return avail + count;
}

int compress_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len) {
  return run_compress_filter(compress_driver<zlib_lib>::table, static_cast<compress_filter_context_t *>(opaque),
                             control, a, buf, ret_len);
}

void release_context(compress_filter_context_t *ctx) {
  if (!ctx) {
    return;
  }
  xfree(ctx->inbuf);
  xfree(ctx->outbuf);
  xfree(ctx);
}

int push_compress_filter(IOBUF out, compress_filter_context_t *zfx, int algo) {
  return push_compress_filter2(out, zfx, algo, 0);
}

int push_compress_filter2(IOBUF out, compress_filter_context_t *zfx, int algo, int rel) {
  zfx->algo = algo < 0 ? COMPRESS_ALGO_ZIP : algo;
  switch (zfx->algo) {
    case COMPRESS_ALGO_NONE:
      return 0;
    case COMPRESS_ALGO_ZIP:
    case COMPRESS_ALGO_ZLIB:
      return iobuf_push_filter2(out, compress_filter, zfx, rel);
    case COMPRESS_ALGO_BZIP2:
      return iobuf_push_filter2(out, compress_filter_bz2, zfx, rel);
    default:
      BUG();
  }
}

int handle_compressed(PKT_compressed *cd, int (*callback)(IOBUF, void *), void *passthru) {
  if (check_compress_algo(cd->algorithm)) {
    return K27ERR_UNKNOWN_COMPRESS_ALGORITHM;
  }
  auto *cfx = static_cast<compress_filter_context_t *>(xmalloc_clear(sizeof(compress_filter_context_t)));
  cfx->release = release_context;
  cfx->algo = cd->algorithm;
  if (cd->has_len) {
    cfx->body_end = COMPRESSED_BODY_LENGTH;
    cfx->body_left = cd->len;
  } else if (cd->new_ctb) {
    cfx->body_end = COMPRESSED_BODY_PARTIAL;
  }
  int rc = 0;
  if (cd->algorithm == COMPRESS_ALGO_NONE) {
    // Stored data: nothing to undo, and no filter to free the context.
    release_context(cfx);
  } else if ((rc = push_compress_filter(cd->buf, cfx, cd->algorithm))) {
    cd->buf = nullptr;
    return rc;
  }
  IOBUF inner = cd->buf;
  rc = callback(inner, passthru);
  // Damaged compressed data end the inner stream early, perhaps before its
  // first packet; say why.
  if ((!rc || rc == -1) && inner->error > 0) {
    rc = inner->error;
  }
  cd->buf = nullptr;
  return rc;
}
