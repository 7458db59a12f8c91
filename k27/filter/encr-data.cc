// Reading encrypted data packets (types 9 and 18): the random prefix and its
// quick check, the decryption filters, the packets inside, and the check of
// the modification detection code at the end.
#include "encr-data.h"

#include <cstring>

#include "cipher.h"
#include "runtime/options.h"
#include "util.h"

namespace {

// The MDC filter's block holds the deferred bytes and at least as many new.
constexpr size_t kMinMdcBlock = 2 * kMdcPacketLen;

// Reads up to n bytes of the packet's data: to the end of the stream for a
// packet without a known length, else at most the bytes it has left. A
// short count means the data has ended (the stream's end is used up, so the
// caller's stream goes on after the packet).
size_t read_src(decode_filter_ctx_t *dfx, byte *buf, size_t n) {
  if (!dfx->partial && n > dfx->length) {
    n = dfx->length;
  }
  size_t total = 0;
  while (total < n && !dfx->src_eof) {
    const size_t want = n - total;
    const int got = iobuf_read(dfx->src, buf + total, want > 0x40000000 ? 0x40000000u : static_cast<unsigned>(want));
    if (got == -1) {
      // The stream's end for this packet is used up: what follows belongs
      // to the caller.
      dfx->src_eof = 1;
      break;
    }
    total += static_cast<size_t>(got);
  }
  if (!dfx->partial) {
    dfx->length -= static_cast<u32>(total);
  }
  return total;
}

// The 22 deferred bytes must be an MDC packet over the hashed plaintext.
int check_mdc(decode_filter_ctx_t *dfx) {
  if (dfx->eof_seen == 2 || !dfx->defer_filled) {
    return K27ERR_INVALID_PACKET;
  }
  cipher_decrypt(dfx->cipher_hd, dfx->defer, dfx->defer, kMdcPacketLen);
  md_write(dfx->mdc_hash, dfx->defer, 2);
  md_final(dfx->mdc_hash);
  if (dfx->defer[0] != 0xd3 || dfx->defer[1] != 0x14) {
    k27_log_error("mdc_packet with invalid encoding\n");
    return K27ERR_INVALID_PACKET;
  }
  const int algo = md_get_algo(dfx->mdc_hash);
  if (md_digest_length(algo) != 20 || std::memcmp(md_read(dfx->mdc_hash, algo), dfx->defer + 2, 20)) {
    return K27ERR_BAD_SIGNATURE;
  }
  return 0;
}

}  // namespace

void release_dfx_context(decode_filter_ctx_t *dfx) {
  if (!dfx) {
    return;
  }
  k27_assert(dfx->refcount);
  if (--dfx->refcount) {
    return;
  }
  cipher_close(dfx->cipher_hd);
  md_close(dfx->mdc_hash);
  wipememory(dfx, sizeof *dfx);
  xfree(dfx);
}

int decrypt_data_begin(PKT_encrypted *ed, DEK *dek, decode_filter_ctx_t **r_dfx) {
  *r_dfx = nullptr;
  if (opt.verbose && !dek->algo_info_printed) {
    const char *name = cipher_algo_to_string(dek->algo);
    if (name) {
      k27_log_info(_("%s encrypted data\n"), name);
    } else {
      k27_log_info(_("encrypted with unknown algorithm %d\n"), dek->algo);
    }
    dek->algo_info_printed = 1;
  }
  if (const int rc = check_cipher_algo(dek->algo)) {
    return rc;
  }
  const unsigned blocksize = cipher_get_blocksize(dek->algo);
  if (!blocksize || blocksize > 16) {
    k27_log_fatal("unsupported blocksize %u\n", blocksize);
  }
  const size_t nprefix = blocksize + 2;
  decode_filter_ctx_t *dfx = static_cast<decode_filter_ctx_t *>(xmalloc_clear(sizeof *dfx));
  dfx->refcount = 1;
  dfx->partial = ed->is_partial || !ed->len;
  dfx->length = ed->len;
  if (!dfx->partial && dfx->length < nprefix) {
    // Too short for the random prefix of this cipher.
    release_dfx_context(dfx);
    return K27ERR_INVALID_PACKET;
  }
  if (ed->mdc_method) {
    dfx->mdc_hash = md_open(ed->mdc_method, 0);
    if (opt.debug & DBG_HASHING_VALUE) {
      md_start_debug(dfx->mdc_hash, "checkmdc");
    }
  }
  dfx->cipher_hd = cipher_open(dek->algo, ed->mdc_method ? CIPHER_MODE_CFB : CIPHER_MODE_AUTO_CFB, 1);
  int rc = cipher_setkey(dfx->cipher_hd, dek->key, static_cast<unsigned>(dek->keylen));
  if (rc == K27ERR_WEAK_KEY) {
    k27_log_info(_("WARNING: message was encrypted with a weak key in the symmetric cipher.\n"));
  } else if (rc) {
    k27_log_error(_("key setup failed: %s\n"), k27_errstr(rc));
    release_dfx_context(dfx);
    return rc;
  }
  if (!ed->buf) {
    // Without its data the packet cannot be decrypted; this must not pass
    // for a decryption that went well.
    k27_log_error(_("problem handling encrypted packet\n"));
    release_dfx_context(dfx);
    return K27ERR_INVALID_PACKET;
  }

  byte prefix[18];
  cipher_setiv(dfx->cipher_hd, nullptr, 0);
  dfx->src = ed->buf;
  const size_t got = read_src(dfx, prefix, nprefix);
  ed->len = dfx->length;
  if (dfx->src_eof) {
    // The packet's data are used up with its end: releasing the packet
    // must not read on into what follows it.
    ed->buf = nullptr;
  }
  rc = 0;
  if (got < nprefix) {
    rc = K27ERR_INVALID_PACKET;
  } else {
    cipher_decrypt(dfx->cipher_hd, prefix, prefix, static_cast<unsigned>(nprefix));
    cipher_sync(dfx->cipher_hd);
    if (dek->symmetric &&
        (prefix[blocksize - 2] != prefix[blocksize] || prefix[blocksize - 1] != prefix[blocksize + 1])) {
      rc = K27ERR_BAD_KEY;
    } else if (dfx->mdc_hash) {
      md_write(dfx->mdc_hash, prefix, nprefix);
    }
  }
  wipememory(prefix, sizeof prefix);
  if (rc) {
    release_dfx_context(dfx);
    return rc;
  }
  *r_dfx = dfx;
  return 0;
}

IOBUF decrypt_data_stream(decode_filter_ctx_t *dfx, size_t bufsize) {
  IOBUF inner = iobuf_alloc(1, bufsize);
  if (const char *name = iobuf_get_real_fname(dfx->src)) {
    inner->real_fname = xstrdup(name);
  }
  dfx->refcount++;
  if (iobuf_push_filter(inner, dfx->mdc_hash ? mdc_decode_filter : decode_filter, dfx)) {
    // Both filters answer INIT with 0.
    BUG();
  }
  return inner;
}

int decrypt_data_end(decode_filter_ctx_t *dfx, IOBUF inner) {
  // The bytes of the packet that the reader left go through the filter
  // too, so that the MDC covers everything and the packet's stream ends up
  // after the packet.
  auto *const filter = dfx->mdc_hash ? mdc_decode_filter : decode_filter;
  byte scratch[IOBUF_BUFFER_SIZE];
  while (!dfx->ended) {
    size_t len = sizeof scratch;
    if (filter(dfx, IOBUFCTRL_UNDERFLOW, nullptr, scratch, &len)) {
      break;
    }
  }
  wipememory(scratch, sizeof scratch);
  (void)iobuf_close(inner);  // an input stream: its close loses nothing
  const int rc = dfx->mdc_hash ? check_mdc(dfx) : 0;
  release_dfx_context(dfx);
  return rc;
}

int decrypt_data(PKT_encrypted *ed, DEK *dek, int (*callback)(IOBUF, void *), void *passthru) {
  decode_filter_ctx_t *dfx;
  if (const int rc = decrypt_data_begin(ed, dek, &dfx)) {
    return rc;
  }
  // The plaintext is a stream of its own over the packet's data, named
  // after the input so that output names can still be derived from it.
  IOBUF inner = decrypt_data_stream(dfx, IOBUF_BUFFER_SIZE);
  callback(inner, passthru);
  const int rc = decrypt_data_end(dfx, inner);
  ed->buf = nullptr;
  ed->len = 0;
  return rc;
}

namespace {

// Deciphers the next bytes of the packet into buf.
int plain_underflow(decode_filter_ctx_t *dfx, byte *buf, size_t *ret_len) {
  const size_t n = dfx->ended ? 0 : read_src(dfx, buf, *ret_len);
  *ret_len = n;
  if (!n) {
    dfx->ended = 1;
    return -1;
  }
  cipher_decrypt(dfx->cipher_hd, buf, buf, static_cast<unsigned>(n));
  return 0;
}

// Deciphers and hashes the next bytes of the packet into buf.
int mdc_underflow(decode_filter_ctx_t *dfx, byte *buf, size_t *ret_len) {
  const size_t size = *ret_len;
  k27_assert(size > kMinMdcBlock);
  *ret_len = 0;
  if (dfx->eof_seen) {
    dfx->ended = 1;
    return -1;
  }
  // The last 22 bytes of the data are always held back: they are the
  // encrypted MDC packet, which must not reach the packet reader.
  size_t n = 0;
  if (dfx->defer_filled) {
    std::memcpy(buf, dfx->defer, kMdcPacketLen);
    n = kMdcPacketLen;
  }
  const size_t want = size - n;
  const size_t got = read_src(dfx, buf + n, want);
  n += got;
  size_t deliver;
  if (n >= kMdcPacketLen) {
    std::memcpy(dfx->defer, buf + n - kMdcPacketLen, kMdcPacketLen);
    dfx->defer_filled = 1;
    deliver = n - kMdcPacketLen;
  } else {
    deliver = n;
    dfx->eof_seen = 2;  // the data ended before a whole MDC packet
  }
  if (got < want && !dfx->eof_seen) {
    dfx->eof_seen = 1;
  }
  if (!deliver) {
    if (!dfx->eof_seen) {
      dfx->eof_seen = 1;
    }
    dfx->ended = 1;
    return -1;
  }
  cipher_decrypt(dfx->cipher_hd, buf, buf, static_cast<unsigned>(deliver));
  md_write(dfx->mdc_hash, buf, deliver);
  *ret_len = deliver;
  return 0;
}

// The control handling both decode filters share around their underflow.
int decode_control(void *opaque, int control, byte *buf, size_t *ret_len,
                   int (*underflow)(decode_filter_ctx_t *, byte *, size_t *), const char *desc) {
  decode_filter_ctx_t *dfx = static_cast<decode_filter_ctx_t *>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      return underflow(dfx, buf, ret_len);
    case IOBUFCTRL_FREE:
      release_dfx_context(dfx);
      return 0;
    case IOBUFCTRL_DESC:
      *reinterpret_cast<const char **>(buf) = desc;
      return 0;
    default:
      return 0;
  }
}

}  // namespace

int decode_filter(void *opaque, int control, IOBUF, byte *buf, size_t *ret_len) {
  return decode_control(opaque, control, buf, ret_len, plain_underflow, "decode_filter");
}

int mdc_decode_filter(void *opaque, int control, IOBUF, byte *buf, size_t *ret_len) {
  return decode_control(opaque, control, buf, ret_len, mdc_underflow, "mdc_decode_filter");
}
