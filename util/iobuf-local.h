// Internals shared by the iobuf_*.cc files: layer replacement, the built-in
// filters and their contexts, and the descriptor cache.
#ifndef ORVIX_IOBUF_LOCAL_H
#define ORVIX_IOBUF_LOCAL_H

#include "iobuf.h"

typedef int FILEP_OR_FD;

struct file_filter_ctx_t {
  FILEP_OR_FD fp;
  int keep_open;        // neither close nor cache the descriptor at FREE
  int no_cache;         // close the descriptor for real at FREE
  int eof_seen;         // read returned end of file
  int print_only_name;  // fname is a message name, not a file on disk
  int write_failed;     // a write failed: the descriptor must not be cached
  std::int64_t start;   // reading a regular file: offset of the stream's first byte; else -1
  std::int64_t pos;     // positional reads from this offset; -1: at the descriptor's own offset
  char fname[1];        // allocated as long as needed
};

struct block_filter_ctx_t {
  int use;         // 1 reading, 2 writing
  size_t size;     // reading: bytes left in the current chunk
  size_t count;    // set to 0 at INIT
  int partial;     // 1 while partial chunks are expected, 2 in the final chunk
  byte *buffer;    // writing: staging buffer of OP_MIN_PARTIAL_CHUNK bytes
  size_t buflen;   // writing: bytes staged, below OP_MIN_PARTIAL_CHUNK between calls
  int first_c;     // reading: the first length byte from the packet header
  int eof;         // reading: the final chunk is exhausted
};

int file_filter(void *opaque, int control, IOBUF chain, byte *buf, size_t *ret_len);
int block_filter(void *opaque, int control, IOBUF chain, byte *buf, size_t *ret_len);

// Removes the head filter (f, and ov when not null, must match it).
int pop_filter(IOBUF a, iobuf_filter_fn f, void *ov);

// Sends FREE to the layer's filter (a failure logged with fail_fmt) and
// frees a context the IOBUF owns; returns the filter's result.
int iobuf_free_filter(IOBUF a, const char *fail_fmt);
// Wipes a buffer that may have held decrypted data and frees it.
void iobuf_release_buffer(byte *buf, size_t size);
// Copies the layer below into the head's storage and frees the lower node.
void iobuf_take_lower(IOBUF a);
// The file context of the stack's bottom layer, or null.
file_filter_ctx_t *iobuf_file_layer(IOBUF a, IOBUF *layer);

// The process-wide cache of closed descriptors.
int fd_cache_open(const char *fname, const char *mode);
int fd_cache_close(const char *fname, FILEP_OR_FD fp);
int fd_cache_invalidate(const char *fname);
int fd_cache_synchronize(const char *fname);
int direct_open(const char *fname, const char *mode);

#endif
