// The output filter that writes an encrypted data packet: its header and
// random prefix on the first data, the encrypted stream, and the
// modification detection code at the end when the key asks for one.
#include <cstring>

#include "cipher.h"
#include "encr-data.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "runtime/status.h"
#include "util.h"

namespace {

int write_header(cipher_filter_context_t *cfx, IOBUF a) {
  const unsigned blocksize = cipher_get_blocksize(cfx->dek->algo);
  if (blocksize < 8 || blocksize > 16) {
    k27_log_fatal("unsupported blocksize %u\n", blocksize);
  }
  PKT_encrypted ed;
  std::memset(&ed, 0, sizeof ed);
  ed.len = cfx->datalen;
  ed.extralen = static_cast<int>(blocksize + 2);
  ed.new_ctb = !ed.len && !rfc1991_style();
  if (cfx->dek->use_mdc) {
    ed.mdc_method = DIGEST_ALGO_SHA1;
    cfx->mdc_hash = md_open(DIGEST_ALGO_SHA1, 0);
    if (opt.debug & DBG_HASHING_VALUE) {
      md_start_debug(cfx->mdc_hash, "creatmdc");
    }
  }
  char buf[20];
  std::snprintf(buf, sizeof buf, "%d %d", ed.mdc_method, cfx->dek->algo);
  write_status_text(STATUS_BEGIN_ENCRYPTION, buf);

  PACKET pkt;
  init_packet(&pkt);
  pkt.pkttype = cfx->dek->use_mdc ? PKT_ENCRYPTED_MDC : PKT_ENCRYPTED;
  pkt.pkt.encrypted = &ed;
  if (build_packet(a, &pkt)) {
    // Only the writes below the filter can fail here: a full disk or a
    // closed pipe, not a fault of ours.
    k27_log_error("build_packet(ENCR_DATA) failed\n");
    return K27ERR_FILE_WRITE_ERROR;
  }

  byte prefix[18];
  randomize_buffer(prefix, blocksize, 1);
  prefix[blocksize] = prefix[blocksize - 2];
  prefix[blocksize + 1] = prefix[blocksize - 1];
  print_cipher_algo_note(cfx->dek->algo);
  cfx->cipher_hd = cipher_open(cfx->dek->algo, cfx->dek->use_mdc ? CIPHER_MODE_CFB : CIPHER_MODE_AUTO_CFB, 1);
  const int rc = cipher_setkey(cfx->cipher_hd, cfx->dek->key, static_cast<unsigned>(cfx->dek->keylen));
  if (rc && rc != K27ERR_WEAK_KEY) {
    // The key is installed even when the cipher calls it weak.
    k27_log_error(_("key setup failed: %s\n"), k27_errstr(rc));
    return rc;
  }
  cipher_setiv(cfx->cipher_hd, nullptr, 0);
  if (cfx->mdc_hash) {
    md_write(cfx->mdc_hash, prefix, blocksize + 2);
  }
  cipher_encrypt(cfx->cipher_hd, prefix, prefix, blocksize + 2);
  cipher_sync(cfx->cipher_hd);
  const int wrc = iobuf_write(a, prefix, blocksize + 2);
  wipememory(prefix, sizeof prefix);
  if (wrc) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  cfx->header = 1;
  return 0;
}

}  // namespace

int cipher_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len) {
  cipher_filter_context_t *cfx = static_cast<cipher_filter_context_t *>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      *ret_len = 0;
      return -1;
    case IOBUFCTRL_FLUSH: {
      if (!*ret_len) {
        return 0;  // a flush without data starts no packet
      }
      if (!cfx->header) {
        if (const int rc = write_header(cfx, a)) {
          return rc;
        }
      }
      const size_t size = *ret_len;
      if (cfx->mdc_hash) {
        md_write(cfx->mdc_hash, buf, size);
      }
      cipher_encrypt(cfx->cipher_hd, buf, buf, static_cast<unsigned>(size));
      return iobuf_write(a, buf, size) ? K27ERR_FILE_WRITE_ERROR : 0;
    }
    case IOBUFCTRL_FREE: {
      int rc = 0;
      if (cfx->mdc_hash) {
        k27_assert(md_digest_length(md_get_algo(cfx->mdc_hash)) == 20);
        md_putc(cfx->mdc_hash, 0xd3);
        md_putc(cfx->mdc_hash, 0x14);
        md_final(cfx->mdc_hash);
        byte mdc[kMdcPacketLen];
        mdc[0] = 0xd3;
        mdc[1] = 0x14;
        std::memcpy(mdc + 2, md_read(cfx->mdc_hash, 0), 20);
        cipher_encrypt(cfx->cipher_hd, mdc, mdc, sizeof mdc);
        if (iobuf_write(a, mdc, sizeof mdc)) {
          k27_log_error(_("writing MDC packet failed\n"));
          rc = K27ERR_FILE_WRITE_ERROR;
        }
        md_close(cfx->mdc_hash);
        cfx->mdc_hash = nullptr;
      }
      cipher_close(cfx->cipher_hd);
      cfx->cipher_hd = nullptr;
      return rc;
    }
    case IOBUFCTRL_DESC:
      *reinterpret_cast<const char **>(buf) = "cipher_filter";
      return 0;
    default:
      return 0;
  }
}
