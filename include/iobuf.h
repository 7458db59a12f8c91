// The layered I/O buffer: byte streams made of a stack of layers, each with a
// buffer and a filter function. Every message, key and keyring of the suite
// travels through these streams.
#ifndef ORVIX_IOBUF_H
#define ORVIX_IOBUF_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include "types.h"

// Control codes sent to a filter function.
#define IOBUFCTRL_INIT 1       // right after the push: prepare the context
#define IOBUFCTRL_FREE 2       // the filter is removed: write trailers, release
#define IOBUFCTRL_UNDERFLOW 3  // fill buf with up to *ret_len bytes
#define IOBUFCTRL_FLUSH 4      // consume the *ret_len bytes in buf
#define IOBUFCTRL_DESC 5       // store a static description in *(const char **)buf
#define IOBUFCTRL_CANCEL 6     // the output is being abandoned

#define IOBUF_BUFFER_SIZE 8192

// The smallest first chunk of a partial-length body (RFC 4880, 4.2.2.4).
#define OP_MIN_PARTIAL_CHUNK 512
#define OP_MIN_PARTIAL_CHUNK_2POW 9

typedef struct iobuf_struct *iobuf_t;
typedef iobuf_t IOBUF;

// A filter: opaque is its context, chain the layer below. Returns 0, -1 for
// the end of input (UNDERFLOW only) or a K27ERR_* code.
typedef int (*iobuf_filter_fn)(void *opaque, int control, IOBUF chain, byte *buf, size_t *ret_len);

struct iobuf_struct {
  int use;               // 1 input, 2 output, 3 temporary (output into memory)
  std::int64_t nlimit;   // read limit of this layer, 0 for none
  std::int64_t nbytes;   // bytes read since the last push, limit change or seek
  std::int64_t ntotal;   // bytes read before that point
  int nofast;            // bit 0: a limit is set; bit 1: pushback bytes pending
  FILE *directfp;        // always null
  struct {
    size_t size;   // allocated size of buf
    size_t start;  // input: read position
    size_t len;    // input: fill; output: bytes not yet flushed
    byte *buf;
  } d;
  int filter_eof;  // this input layer's filter has ended and was removed
  int error;       // a filter of this layer failed
  iobuf_filter_fn filter;
  void *filter_ov;      // the filter's context
  int filter_ov_owner;  // the IOBUF frees filter_ov with xfree after FREE
  char *real_fname;     // name of the real file under the stack, if any
  IOBUF chain;          // the layer below
  int no;               // stream number
  int subno;            // depth of this layer, 0 at the bottom
  const char *desc;     // the filter's static description
  void *opaque;         // for callers; inherited by every pushed layer
  struct {
    size_t size;
    size_t start;
    size_t len;
    byte *buf;
  } unget;  // pushback buffer, drained before the layer's buffer
};

// ---- Creation and teardown -------------------------------------------------
IOBUF iobuf_alloc(int use, size_t bufsize);
IOBUF iobuf_temp(void);
IOBUF iobuf_temp_with_content(const char *buffer, size_t length);
// Flushes and frees the whole stack. Returns 0 or the first failure of a
// flush or a filter's FREE; every layer is released either way.
[[nodiscard]] int iobuf_close(IOBUF a);
[[nodiscard]] int iobuf_push_filter(IOBUF a, iobuf_filter_fn f, void *ov);
[[nodiscard]] int iobuf_push_filter2(IOBUF a, iobuf_filter_fn f, void *ov, int rel_ov);
int iobuf_print_chain(IOBUF a);

// ---- Reading ---------------------------------------------------------------
int iobuf_readbyte(IOBUF a);
// Up to buflen bytes (null buf: skip them); the count, or -1 when the end of
// input came before the first byte. The end of a filter's data is always
// reported by its own -1, never merged into a count.
int iobuf_read(IOBUF a, void *buf, unsigned buflen);
int iobuf_peek(IOBUF a, byte *buf, unsigned buflen);
// One line into a growing buffer kept by the caller; a line longer than the
// limit is cut and *max_length set to 0. Returns the bytes stored, 0 at the end.
unsigned iobuf_read_line(IOBUF a, byte **addr_of_buffer, unsigned *length_of_buffer,
                         unsigned *max_length);
// The same, reading no more than *budget bytes of input, kept or dropped
// (the rest of a cut line counts too), and taking what it read from
// *budget: a caller that bounds a run of lines, such as a header block,
// stops at its bound even inside a line that never ends. A line still
// open when the budget is spent ends there, cut as above (*max_length 0).
unsigned iobuf_read_line_bounded(IOBUF a, byte **addr_of_buffer, unsigned *length_of_buffer,
                                 unsigned *max_length, size_t *budget);
void iobuf_skip_rest(IOBUF a, unsigned long n, int partial);
void iobuf_set_limit(IOBUF a, std::int64_t nlimit);
std::int64_t iobuf_tell(IOBUF a);

// The next byte (0..255) or -1 at the end of input; inline while bytes are
// buffered and no limit or pushback is active.
inline int iobuf_get_byte(IOBUF a) {
  if (!a->nofast && a->d.start < a->d.len) {
    a->nbytes++;
    return a->d.buf[a->d.start++];
  }
  return iobuf_readbyte(a);
}

// The next byte, with the end of input read as 0xFF: for fixed-size fields of
// packets and keyring records, whose readers check the length themselves.
int iobuf_get_noeof(IOBUF a);

// ---- Writing ---------------------------------------------------------------
[[nodiscard]] int iobuf_writebyte(IOBUF a, unsigned c);
[[nodiscard]] int iobuf_write(IOBUF a, const void *buf, size_t buflen);
[[nodiscard]] int iobuf_writestr(IOBUF a, const char *s);
[[nodiscard]] int iobuf_flush(IOBUF a);
// Pops every filter of a temporary stream; 0 or the first failure.
[[nodiscard]] int iobuf_flush_temp(IOBUF temp);
// 0, -1 when writing to a failed, or the code of a failed iobuf_flush_temp.
[[nodiscard]] int iobuf_write_temp(IOBUF a, IOBUF temp);
size_t iobuf_temp_to_buffer(IOBUF a, byte *buffer, size_t buflen);

// Appends one byte: 0, or -1 when the flush it needed failed.
[[nodiscard]] inline int iobuf_put(IOBUF a, byte c) {
  if (a->d.len < a->d.size) {
    a->d.buf[a->d.len++] = c;
    return 0;
  }
  return iobuf_writebyte(a, c);
}

// ---- Files and descriptors -------------------------------------------------
IOBUF iobuf_open(const char *fname);
IOBUF iobuf_create(const char *fname);
// Creates fname for writing only when nothing (not even a link) has that
// name, with the permissions mode; null with errno set otherwise.
IOBUF iobuf_create_new(const char *fname, unsigned mode);
// Opens fname for reading, uncached, only when it is a regular file
// (open_regular_file: never waits on a FIFO); null with errno set otherwise.
IOBUF iobuf_open_regular(const char *fname);
IOBUF iobuf_openrw(const char *fname);
IOBUF iobuf_fdopen(int fd, const char *mode);
IOBUF iobuf_sockopen(int fd, const char *mode);

void iobuf_enable_special_filenames(int yes);
int iobuf_is_pipe_filename(const char *fname);
int iobuf_translate_file_handle(int fd, int for_write);
int translate_file_handle(int fd, int for_write);

int iobuf_get_fd(IOBUF a);
const char *iobuf_get_real_fname(IOBUF a);
const char *iobuf_get_fname(IOBUF a);
std::int64_t iobuf_get_filelength(IOBUF a, int *overflow);
int iobuf_seek(IOBUF a, std::int64_t newpos);
// A second input stream over the regular file under the input stream a,
// from the offset where a began, read with positional reads that leave a's
// own reading undisturbed; null when a does not read a regular file (a
// pipe, a terminal), has reached its end or was moved by iobuf_seek. It has
// a descriptor of its own and outlives a.
IOBUF iobuf_reread(IOBUF a);

// cmd 1: keep_open := intval; 2: close the cached descriptors of ptrval (all
// when null); 3: no_cache := intval; 4: fsync the cached descriptors of ptrval.
int iobuf_ioctl(IOBUF a, int cmd, int intval, void *ptrval);
int iobuf_cancel(IOBUF a);

// len nonzero: push the partial-length filter (reading: len is the first
// length byte); 0: pop it, writing the final chunk. 0 or an error code.
int iobuf_set_partial_block_mode(IOBUF a, size_t len);

// Owner for error paths inside a module (the close result is not wanted there).
struct iobuf_closer {
  void operator()(IOBUF a) const noexcept { static_cast<void>(iobuf_close(a)); }
};
using iobuf_ptr = std::unique_ptr<iobuf_struct, iobuf_closer>;

#endif
