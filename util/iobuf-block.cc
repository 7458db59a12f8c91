// OpenPGP partial-length bodies (RFC 4880, 4.2.2): the reader decodes the
// chunk lengths from its chain, the writer frames what it is given in
// power-of-two chunks of at least OP_MIN_PARTIAL_CHUNK bytes and ends the
// body with a definite-length chunk.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "iobuf-local.h"
#include "util.h"

namespace {

// Sets up the length of the next chunk from its first byte c. Returns 0,
// or K27ERR_FILE_READ_ERROR when the header is cut short.
int read_chunk_length(block_filter_ctx_t *a, IOBUF chain, int c) {
  if (c < 192) {
    a->size = static_cast<size_t>(c);
    a->partial = 2;
  } else if (c < 224) {
    int c2 = iobuf_get_byte(chain);
    if (c2 == -1) {
      k27_log_error("block_filter: 2nd length byte missing\n");
      return K27ERR_FILE_READ_ERROR;
    }
    a->size = static_cast<size_t>(c - 192) * 256 + static_cast<size_t>(c2) + 192;
    a->partial = 2;
  } else if (c == 255) {
    size_t size = 0;
    for (int i = 0; i < 4; i++) {
      int b = iobuf_get_byte(chain);
      if (b == -1) {
        k27_log_error("block_filter: invalid 4 byte length\n");
        return K27ERR_FILE_READ_ERROR;
      }
      size = size << 8 | static_cast<size_t>(b);
    }
    a->size = size;
    a->partial = 2;
  } else {
    a->size = static_cast<size_t>(1) << (c & 0x1f);
  }
  return 0;
}

int block_read(block_filter_ctx_t *a, IOBUF chain, byte *buf, size_t *ret_len) {
  size_t size = *ret_len;
  k27_assert(size);
  size_t n = 0;
  int rc = 0;
  *ret_len = 0;
  if (a->eof) {
    return -1;
  }
  while (size) {
    if (!a->size) {
      if (a->partial == 2) {
        a->eof = 1;
        rc = n ? 0 : -1;
        break;
      }
      if (a->partial != 1) {
        BUG();
      }
      int c = a->first_c ? a->first_c : iobuf_get_byte(chain);
      a->first_c = 0;
      if (c == -1) {
        k27_log_error("block_filter: 1st length byte missing\n");
        rc = K27ERR_FILE_READ_ERROR;
        break;
      }
      rc = read_chunk_length(a, chain, c);
      if (rc) {
        break;
      }
      continue;
    }
    unsigned want = static_cast<unsigned>(size < a->size ? size : a->size);
    int got = iobuf_read(chain, buf + n, want);
    if (got < 0 || static_cast<unsigned>(got) < want) {
      k27_log_error("block_filter %p: read error (size=%lu,a->size=%lu)\n", static_cast<void *>(a),
                    static_cast<unsigned long>(size), static_cast<unsigned long>(a->size));
      n += got > 0 ? static_cast<size_t>(got) : 0;
      rc = K27ERR_FILE_READ_ERROR;
      break;
    }
    n += want;
    size -= want;
    a->size -= want;
  }
  *ret_len = n;
  return rc;
}

// Appends to the staging buffer, allocated on first use.
void stage(block_filter_ctx_t *a, const byte *p, size_t len) {
  if (!a->buffer) {
    a->buffer = static_cast<byte *>(xmalloc(OP_MIN_PARTIAL_CHUNK));
  }
  std::memcpy(a->buffer + a->buflen, p, len);
  a->buflen += len;
}

// The largest partial length is 2^30 (RFC 4880, 4.2.2.4).
constexpr int kMaxPartialExponent = 30;

int block_write(block_filter_ctx_t *a, IOBUF chain, const byte *buf, size_t size) {
  if (a->partial != 1) {
    BUG();
  }
  k27_assert(a->buflen <= OP_MIN_PARTIAL_CHUNK);
  size_t pending = a->buflen + size;
  if (pending < OP_MIN_PARTIAL_CHUNK) {
    stage(a, buf, size);
    return 0;
  }
  int rc = 0;
  while (pending >= OP_MIN_PARTIAL_CHUNK && !rc) {
    // The largest power of two not above what is pending, at most 2^30:
    // the length byte 0xE0 | 31 would be 0xFF, the five-octet length marker.
    const int c = std::min(static_cast<int>(std::bit_width(pending)) - 1, kMaxPartialExponent);
    size_t chunk = static_cast<size_t>(1) << c;
    pending -= chunk;
    if (iobuf_put(chain, static_cast<byte>(0xe0 | c))) {
      rc = K27ERR_FILE_WRITE_ERROR;
    }
    if (a->buflen) {
      if (iobuf_write(chain, a->buffer, a->buflen)) {
        rc = K27ERR_FILE_WRITE_ERROR;
      }
      chunk -= a->buflen;
      a->buflen = 0;
    }
    if (iobuf_write(chain, buf, chunk)) {
      rc = K27ERR_FILE_WRITE_ERROR;
    }
    buf += chunk;
  }
  if (!rc && pending) {
    stage(a, buf, pending);
  }
  return rc;
}

// Writes the staged bytes as the final, definite-length chunk.
int block_finish(block_filter_ctx_t *a, IOBUF chain) {
  const size_t len = a->buflen;
  // Fewer than OP_MIN_PARTIAL_CHUNK bytes: a one- or two-byte length.
  k27_assert(len < OP_MIN_PARTIAL_CHUNK);
  byte hdr[2];
  size_t hlen = 1;
  if (len < 192) {
    hdr[0] = static_cast<byte>(len);
  } else {
    hdr[0] = static_cast<byte>((len - 192) / 256 + 192);
    hdr[1] = static_cast<byte>((len - 192) % 256);
    hlen = 2;
  }
  int rc = 0;
  if (iobuf_write(chain, hdr, hlen) || (len && iobuf_write(chain, a->buffer, len))) {
    k27_log_error("block_filter: write error: %s\n", std::strerror(errno));
    rc = K27ERR_FILE_WRITE_ERROR;
  }
  iobuf_release_buffer(a->buffer, OP_MIN_PARTIAL_CHUNK);
  a->buffer = nullptr;
  a->buflen = 0;
  return rc;
}

}  // namespace

int block_filter(void *opaque, int control, IOBUF chain, byte *buf, size_t *ret_len) {
  auto *a = static_cast<block_filter_ctx_t *>(opaque);
  int rc = 0;
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      return block_read(a, chain, buf, ret_len);
    case IOBUFCTRL_FLUSH:
      return block_write(a, chain, buf, *ret_len);
    case IOBUFCTRL_INIT:
      if (iobuf_debug_mode) {
        k27_log_debug("init block_filter %p\n", opaque);
      }
      a->count = 0;
      return 0;
    case IOBUFCTRL_DESC:
      *reinterpret_cast<const char **>(buf) = "block_filter";
      return 0;
    case IOBUFCTRL_FREE:
      if (a->use == 2) {
        rc = block_finish(a, chain);
      } else if (a->size) {
        k27_log_error("block_filter: pending bytes!\n");
      }
      if (iobuf_debug_mode) {
        k27_log_debug("free block_filter %p\n", opaque);
      }
      xfree(a);
      return rc;
    default:
      return 0;
  }
}

int iobuf_set_partial_block_mode(IOBUF a, size_t len) {
  k27_assert(a->use == 1 || a->use == 2);
  if (!len) {
    if (a->use == 1) {
      k27_log_debug("pop_filter called in set_partial_block_mode - please report\n");
    }
    return pop_filter(a, block_filter, nullptr);
  }
  auto *ctx = static_cast<block_filter_ctx_t *>(xmalloc_clear(sizeof(block_filter_ctx_t)));
  ctx->use = a->use;
  ctx->partial = 1;
  ctx->size = 0;
  ctx->first_c = static_cast<int>(len);
  return iobuf_push_filter(a, block_filter, ctx);
}
