// Pipe mode (--pipemode): several operations pushed through one process on
// standard input, each framed by "@" escapes that an input filter turns
// into control packets for the packet driver.
#ifndef ORVIX_K27_PIPEMODE_H
#define ORVIX_K27_PIPEMODE_H

#include <cstddef>

#include "filter.h"
#include "iobuf.h"
#include "types.h"

// Where the input is in the escape grammar.
enum pipemode_state_e {
  STX_init = 0,
  STX_wait_operation = 1,
  STX_begin = 2,
  STX_text = 3,
  STX_detached_signature = 4,
  STX_detached_signature_wait_text = 5,
  STX_signed_data = 6,
  STX_wait_init = 7
};

// The signed text goes out as a literal packet in partial-length chunks of
// this size (RFC 4880, 4.2.2.4: the first one at least 512 bytes), the rest
// as the last, definite chunk.
constexpr size_t kPipemodeChunk = 512;

// The filter state; zero it before pushing the filter.
struct pipemode_context_s {
  enum pipemode_state_e state;
  int operation;  // the letter of the current stream's operation
  int stop;       // the input ended or an error stopped the stream
  int block_mode;  // literal data are being written in chunks
  UnarmorPump unarmor_ctx;  // de-armoring a detached signature, or null
  int escape;      // an "@" was read; its code comes next
  byte chunk[kPipemodeChunk];  // literal data not yet sent
  size_t chunk_len;
};

// Read filter of the escape grammar ("pipemode_filter"); its blocks must be
// larger than 1024 bytes.
int pipemode_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len);
// Writes a pipe-mode control packet (code 1 begin of an operation, 2 begin
// and 3 end of signed data) into buf; its length.
size_t make_control(byte *buf, int code, int operation);

#endif
