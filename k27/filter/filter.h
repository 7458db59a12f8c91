// The stream filters of the packet layer: ASCII armor with the clear-signed
// text reader, compression, canonical text, digests, progress, literal-data
// output and the data files of detached signatures. Each filter follows the
// protocol of the I/O buffer (a context and a filter function) and can be
// pushed on any stream.
#ifndef ORVIX_K27_FILTER_H
#define ORVIX_K27_FILTER_H

#include <cstddef>

#include "cipher.h"
#include "iobuf.h"
#include "packet/packet.h"
#include "radix64.h"
#include "types.h"

// ---- ASCII armor (armor.cc, armor-read.cc, clearsig-read.cc) ---------------
// Index of the BEGIN and END texts, in the order of the armor name table.
enum {
  ARMOR_MESSAGE = 0,
  ARMOR_PUBLIC_KEY = 1,
  ARMOR_SIGNATURE = 2,
  ARMOR_SIGNED_MESSAGE = 3,  // read only: clear-signed text
  ARMOR_FILE = 4,
  ARMOR_PRIVATE_KEY = 5,
  ARMOR_SECRET_KEY = 6,
};

// The longest armor line the reader keeps; longer ones are cut. Clear-signed
// text is read in pieces of this size instead and loses nothing.
#define ARMOR_MAX_LINELEN 20000

struct armor_filter_context {
  int refcount;  // 0: owned by its creator; else freed when it drops to 0
  int what;      // writing: the block name
  int only_keyblocks;   // reading: skip every block but key blocks
  const char *hdrlines;  // writing: extra header lines, with their line ends
  int no_openpgp_data;  // reading: the input held no armor data at all
  int inp_checked;      // reading: radix-64 decoding is in progress
  int inp_bypass;       // reading: the input is not armored
  int in_cleartext;     // reading: inside clear-signed text
  int not_dash_escaped;
  int hashes;     // digest bits of the "Hash:" headers
  int faked;      // 1 after the clear-signed headers, 2 while the text is read
  int truncated;  // lines cut at ARMOR_MAX_LINELEN
  int qp_detected;
  int pgp2mode;
  byte eol[3];  // writing: the line end, LF when empty
  byte *buffer;  // reading: the current line
  unsigned buffer_size;
  unsigned buffer_len;
  unsigned buffer_pos;
  byte radbuf[4];  // writing: the bytes of the group not yet encoded
  int idx;
  int idx2;
  radix64_decoder dec;  // reading: the radix-64 group so far
  u32 crc;
  int status;  // writing: headers written
  int cancel;
  int any_data;  // reading: an armor data section was completed
  // Clear-signed text waiting to go out as a 512-byte partial chunk.
  byte *chunk;
  unsigned chunk_len;
  // Clear-signed text is read in pieces of at most ARMOR_MAX_LINELEN bytes:
  // the line of the current piece goes on in the next one, and the blanks
  // that end a piece are held back until the line shows whether they end
  // it (dash-escaped text drops them there).
  int line_goes_on;
  byte *blanks;
  unsigned blanks_len;
  unsigned blanks_size;
};
typedef struct armor_filter_context armor_filter_context_t;

armor_filter_context_t *new_armor_context(void);
void release_armor_context(armor_filter_context_t *afx);
[[nodiscard]] int push_armor_filter(armor_filter_context_t *afx, IOBUF iobuf);
int armor_filter(void *opaque, int control, IOBUF chain, byte *buf, size_t *ret_len);
// 1 when the first byte of a stream is no binary OpenPGP packet header.
int is_armored(byte c);
// Peeks at the input: 1 when it should get the armor filter.
int use_armor_filter(IOBUF a);

// The byte-at-a-time reader of an armored detached signature (pipe mode).
enum unarmor_state_e {
  STA_init = 0,
  STA_bypass,
  STA_wait_newline,
  STA_wait_dash,
  STA_first_dash,
  STA_compare_header,
  STA_found_header_wait_newline,
  STA_skip_header_lines,
  STA_skip_header_lines_non_ws,
  STA_read_data,
  STA_wait_crc,
  STA_read_crc,
  STA_ready
};
struct unarmor_pump_s {
  enum unarmor_state_e state;
  radix64_decoder dec;  // the data, then the checksum
  int pos;
  u32 crc;
  u32 mycrc;
  int line_start;  // reading data: nothing but blanks read on this line yet
};
typedef struct unarmor_pump_s *UnarmorPump;

UnarmorPump unarmor_pump_new(void);
void unarmor_pump_release(UnarmorPump x);
// 0..255 a byte of output, 256 none for this byte, -1 done, -3 bad checksum.
int unarmor_pump(UnarmorPump x, int c);

// ---- Compression (compress.cc, compress-bz2.cc) ----------------------------
typedef struct compress_filter_context_s compress_filter_context_t;
struct compress_filter_context_s {
  int status;    // 0 unused, 1 decompressing, 2 compressing
  void *opaque;  // the library's stream state
  byte *inbuf;
  unsigned inbufsize;
  byte *outbuf;
  unsigned outbufsize;
  int algo;
  void (*release)(compress_filter_context_t *);
  int eof_seen;  // decompressing: the compressed input has ended
  // Decompressing a packet's body: how the body ends (below), and for a
  // definite length how many of its bytes are still unread. Whatever the
  // body holds after the end of the compressed stream is skipped, so that
  // reading goes on after the packet.
  int body_end;
  u32 body_left;
  int end_taken;  // the stream below has given its end of input
};

// How the body under a decompressing filter ends: with the stream (old
// format, indeterminate length: what follows the compressed stream is read
// as further packets), after a definite length, or with the last of its
// partial lengths.
enum { COMPRESSED_BODY_TO_EOF = 0, COMPRESSED_BODY_LENGTH = 1, COMPRESSED_BODY_PARTIAL = 2 };

[[nodiscard]] int push_compress_filter(IOBUF out, compress_filter_context_t *zfx, int algo);
[[nodiscard]] int push_compress_filter2(IOBUF out, compress_filter_context_t *zfx, int algo,
                                        int rel);
int compress_filter(void *opaque, int control, IOBUF chain, byte *buf, size_t *ret_len);
int compress_filter_bz2(void *opaque, int control, IOBUF chain, byte *buf, size_t *ret_len);
// The driver's handler of a compressed packet: the stream inside goes to
// callback (the packet driver's), with passthru; its result, or the read
// error of damaged data (also when they gave no packet at all).
int handle_compressed(PKT_compressed *cd, int (*callback)(IOBUF, void *), void *passthru);
void release_context(compress_filter_context_t *ctx);

// ---- Canonical text, digests and progress (textfilter.cc, mdfilter.cc,
// progress.cc) ----------------------------------------------------------------
// The longest line of the text routines; longer ones are cut.
#define TEXT_MAX_LINELEN 19995

typedef struct {
  byte *buffer;
  unsigned buffer_size;
  unsigned buffer_len;
  unsigned buffer_pos;
  int truncated;
  int not_dash_escaped;
  int escape_from;
  MD_HANDLE md;
  int pending_lf;
  int pending_esc;
} text_filter_context_t;

typedef struct {
  MD_HANDLE md;
  MD_HANDLE md2;
  size_t maxbuf_size;  // largest read per call, 0 for no limit
} md_filter_context_t;

struct progress_filter_context {
  char *what;  // owned by the filter
  u32 last_time;
  unsigned long last;
  unsigned long offset;
  unsigned long total;
};
typedef struct progress_filter_context progress_filter_context_t;

int text_filter(void *opaque, int control, IOBUF chain, byte *buf, size_t *ret_len);
int md_filter(void *opaque, int control, IOBUF chain, byte *buf, size_t *ret_len);
void free_md_filter_context(md_filter_context_t *mfx);
int progress_filter(void *opaque, int control, IOBUF chain, byte *buf, size_t *ret_len);
void handle_progress(progress_filter_context_t *pfx, IOBUF inp, const char *name);
// Writes the text of a clear-signed message, escaped, and hashes it in
// canonical form; K27ERR_RESOURCE_LIMIT after a line too long to sign whole.
[[nodiscard]] int copy_clearsig_text(IOBUF out, IOBUF inp, MD_HANDLE md, int escape_dash,
                                     int escape_from, int pgp2mode);
unsigned len_without_trailing_chars(const byte *line, unsigned len, const char *trimchars);

// ---- Literal data and detached data files (plaintext.cc) -------------------
// Writes (unless nooutput) and hashes the data of a literal packet. Without
// an output nothing is read: K27ERR_FILE_EXISTS for a file that may not be
// overwritten, K27ERR_FILE_CREATE_ERROR when no output could be named or made.
int handle_plaintext(PKT_plaintext *pt, md_filter_context_t *mfx, int nooutput, int clearsig);
// The regular files handle_plaintext wrote in this run, newest first
// (standard output, devices and pipes are never listed): the packet driver
// removes those written from a decryption that turned out bad.
extern STRLIST plaintext_output_files;
// The data file of a detached signature named iname (iname without its
// ".sig", ".asc" or ".sign"), opened with progress reports through pfx
// when given; null for another name or a file that cannot be opened.
IOBUF open_sigfile(const char *iname, struct progress_filter_context *pfx);
int ask_for_detached_datafile(MD_HANDLE md, MD_HANDLE md2, const char *inname, int textmode);
// Hashes the stream fp to its end: unchanged into md, and into md2 (when
// given) with every line end made CR LF; with textmode through the text
// filter (0, or the error of pushing it: then nothing is hashed). Read in
// large blocks that the file layer fills directly.
int do_hash(MD_HANDLE md, MD_HANDLE md2, IOBUF fp, int textmode);
int hash_datafiles(MD_HANDLE md, MD_HANDLE md2, STRLIST files, const char *sigfilename,
                   int textmode);
PKT_plaintext *setup_plaintext_name(const char *filename, IOBUF iobuf);
// Opens a file (null or "-": standard input) for reading unless it is one
// of the program's secured files; null with errno set.
IOBUF open_data_file(const char *fname);

#endif
