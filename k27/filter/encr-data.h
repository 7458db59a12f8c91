// Symmetrically encrypted data: reading an encrypted packet (with or without
// a modification detection code) through a decryption filter, and the
// output filter that writes one.
#ifndef ORVIX_K27_ENCR_DATA_H
#define ORVIX_K27_ENCR_DATA_H

#include <cstddef>

#include "cipher.h"
#include "iobuf.h"
#include "packet/packet.h"
#include "types.h"

// An MDC packet: 0xD3 (new format, type 19), 0x14 (length 20), SHA-1.
constexpr size_t kMdcPacketLen = 22;

// The decryption state, shared by decrypt_data and the filter it pushes.
typedef struct decode_filter_context_s {
  CIPHER_HANDLE cipher_hd;
  MD_HANDLE mdc_hash;       // packets with an MDC only
  byte defer[kMdcPacketLen];  // the last encrypted bytes seen (MDC filter)
  int defer_filled;
  int eof_seen;  // 1 at a normal end; 2 when the data ended before an MDC
  int refcount;
  IOBUF src;       // the packet's stream, read by the filter
  int partial;     // the packet runs to the end of src
  u32 length;      // otherwise the bytes of the packet still to read
  int src_eof;     // the packet's data have ended: src is not read again
  int ended;       // the filter has reported the end of its data
} decode_filter_ctx_t;

// Decrypts the packet with dek and hands the plaintext to callback (the
// packet driver's), with passthru; 0 or an error code, K27ERR_BAD_SIGNATURE
// when the MDC does not match.
int decrypt_data(PKT_encrypted *ed, DEK *dek, int (*callback)(IOBUF, void *), void *passthru);
// The steps of decrypt_data for a caller that reads the plaintext itself:
// begin checks the algorithm and the random prefix and makes the state;
// stream gives the plaintext as a stream of its own (bufsize above 44);
// end reads what is left, closes that stream, checks the MDC and frees the
// state, returning the result of decrypt_data.
int decrypt_data_begin(PKT_encrypted *ed, DEK *dek, decode_filter_ctx_t **r_dfx);
IOBUF decrypt_data_stream(decode_filter_ctx_t *dfx, size_t bufsize);
int decrypt_data_end(decode_filter_ctx_t *dfx, IOBUF inner);
int decode_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len);
int mdc_decode_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len);
void release_dfx_context(decode_filter_ctx_t *dfx);

// The encryption state, set up by the caller (dek and datalen).
typedef struct {
  DEK *dek;
  u32 datalen;  // length of the plaintext packets when known, else 0
  CIPHER_HANDLE cipher_hd;
  int header;  // packet header and prefix written
  MD_HANDLE mdc_hash;
} cipher_filter_context_t;

int cipher_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len);

#endif
