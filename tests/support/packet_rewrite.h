// Parses a packet stream and writes every packet again with the packet
// writer: the round trip of the writer's tests and of the pktwrite driver.
// Marker, keyring-trust and comment packets are not written.
// Literal data go through the writer itself. For encrypted and compressed
// packets the writer makes only the header (and the version byte of type
// 18); their data are copied behind it unchanged.
#ifndef ORVIX_TEST_PACKET_REWRITE_H
#define ORVIX_TEST_PACKET_REWRITE_H

#include "iobuf.h"
#include "packet/packet.h"
#include "util.h"

namespace packet_rewrite {

// Copies n bytes from in to out, or everything up to the end of in's data
// when all is set. 0 or an error code.
inline int copy_data(IOBUF in, IOBUF out, unsigned long n, bool all) {
  byte buf[4096];
  while (all || n) {
    unsigned want = all || n > sizeof buf ? static_cast<unsigned>(sizeof buf) : static_cast<unsigned>(n);
    int got = iobuf_read(in, buf, want);
    if (got == -1) {
      return all ? 0 : K27ERR_FILE_READ_ERROR;
    }
    if (iobuf_write(out, buf, static_cast<size_t>(got))) {
      return K27ERR_FILE_WRITE_ERROR;
    }
    if (!all) {
      n -= static_cast<unsigned long>(got);
    }
  }
  return 0;
}

// Writes one parsed packet. Its data are consumed here, and the packet's
// stream pointer cleared, so releasing it drains nothing more.
inline int write_packet(IOBUF in, IOBUF out, PACKET *pkt) {
  // Markers and empty trust packets have no body and are not written.
  if (pkt->pkttype == PKT_MARKER || pkt->pkttype == PKT_RING_TRUST) {
    return 0;
  }
  // Any other packet read without a body (a session key of an unknown S2K
  // mode) cannot be written.
  if (!pkt->pkt.generic) {
    return K27ERR_INVALID_PACKET;
  }
  int rc;
  switch (pkt->pkttype) {
    case PKT_PLAINTEXT: {
      PKT_plaintext *pt = pkt->pkt.plaintext;
      // A definite length: the writer copies until the end of its input, so
      // the input ends where the packet does.
      if (!pt->is_partial) {
        iobuf_set_limit(in, pt->len);
      }
      rc = build_packet(out, pkt);
      if (!pt->is_partial) {
        iobuf_set_limit(in, 0);
      }
      pt->buf = nullptr;
      return rc;
    }
    case PKT_ENCRYPTED:
    case PKT_ENCRYPTED_MDC: {
      PKT_encrypted *ed = pkt->pkt.encrypted;
      const bool mdc = pkt->pkttype == PKT_ENCRYPTED_MDC;
      const u32 data = ed->len;  // after the header (type 18: after its version byte)
      // The writer's length counts the data before the MDC packet; it adds
      // the version byte and the 22 bytes of the MDC packet itself.
      if (mdc && data) {
        if (data < 22) {
          return K27ERR_INVALID_PACKET;
        }
        ed->len = data - 22;
      }
      ed->extralen = 0;
      rc = build_packet(out, pkt);
      if (!rc) {
        rc = copy_data(ed->buf, out, data, !data);
      }
      ed->buf = nullptr;
      if (!rc && (ed->new_ctb || mdc) && !data) {
        rc = iobuf_set_partial_block_mode(out, 0);
      }
      return rc;
    }
    case PKT_COMPRESSED: {
      // The compressed data run to the end of the stream.
      PKT_compressed *cd = pkt->pkt.compressed;
      rc = build_packet(out, pkt);
      if (!rc) {
        rc = copy_data(in, out, 0, true);
      }
      cd->buf = nullptr;
      if (!rc && cd->new_ctb) {
        rc = iobuf_set_partial_block_mode(out, 0);
      }
      return rc;
    }
    default:
      return build_packet(out, pkt);
  }
}

// Rewrites every packet of in to out; *count receives the packets written.
// 0, or the first error of the parser or the writer.
inline int rewrite_all(IOBUF in, IOBUF out, int *count) {
  PACKET pkt;
  init_packet(&pkt);
  *count = 0;
  int rc;
  while ((rc = parse_packet(in, &pkt)) != -1) {
    if (!rc) {
      rc = write_packet(in, out, &pkt);
    }
    free_packet(&pkt);
    init_packet(&pkt);
    if (rc) {
      return rc;
    }
    ++*count;
  }
  return 0;
}

}  // namespace packet_rewrite

#endif
