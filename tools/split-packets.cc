// Cutting a packet stream into parts: the packet framing of RFC 4880, 4.2
// (old and new headers, partial body lengths), one output file per packet,
// and the conversion of secret-key packets into public-key packets.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cursor.h"
#include "split.h"
#include "util.h"

split_options split_opt = {0, "", 0, 0, 0};

namespace {

// Room for every header this reader collects: a tag and at most five length
// bytes are held at any one time.
constexpr size_t MAX_HEADER = 20;
// Bytes moved per read when a body is copied.
constexpr size_t COPY_CHUNK = 1 << 20;
// The stdio buffer of every input and output, so that the small chunks of
// partial lengths and the many small packets of a keyring cost few calls.
constexpr size_t STREAM_BUFFER = 1 << 18;
// The largest public part of a key packet: the eight fixed bytes of a
// version 2 or 3 key and four values of at most 65535 bits each.
constexpr size_t PUBLIC_PART_MAX = 8 + 4 * (2 + 8192);

enum length_kind {
  LEN_DEFINITE,          // the body length is in the header
  LEN_PARTIAL,           // new format: a chain of partial body lengths
  LEN_INDET_COMPRESSED,  // old format, indeterminate: a compressed packet
  LEN_INDET_OTHER,       // old format, indeterminate: any other type
};

// The header of the packet being split, as it was read.
struct packet_header {
  int ctb = 0;
  int pkttype = 0;
  length_kind kind = LEN_DEFINITE;
  u32 length = 0;  // definite length, or the first partial length byte
  byte bytes[MAX_HEADER];
  size_t nbytes = 0;  // header bytes read and not yet written

  void add(int c) {
    k27_assert(nbytes < MAX_HEADER);
    bytes[nbytes++] = static_cast<byte>(c);
  }
};

enum io_result { IO_OK = 0, IO_READ_FAIL, IO_WRITE_FAIL };

unsigned part_number;  // counts on across all inputs of a run
char *part_name;
size_t part_name_size;
int read_errno;   // the system error of the last failed read
int write_errno;  // the system error of the last failed write
byte copy_buffer[COPY_CHUNK];
// One input file and one output file are open at a time; standard input
// and output keep buffers of their own.
char input_buffer[STREAM_BUFFER];
char output_buffer[STREAM_BUFFER];
char stdin_buffer[STREAM_BUFFER];
char stdout_buffer[STREAM_BUFFER];

// Gives a freshly opened stream its buffer; standard input and output get
// theirs before their first use only.
void set_stream_buffer(FILE *fp, char *buf) {
  static bool stdin_done, stdout_done;
  bool *done = fp == stdin ? &stdin_done : fp == stdout ? &stdout_done : nullptr;
  if (done && *done) {
    return;
  }
  if (done) {
    *done = true;
  }
  std::setvbuf(fp, buf, _IOFBF, STREAM_BUFFER);
}

constexpr struct {
  int type;
  const char *name;
} pkttype_names[] = {
    {1, "pk_enc"},         {2, "sig"},           {3, "sym_enc"},
    {4, "onepass_sig"},    {5, "secret_key"},    {6, "public_key"},
    {7, "secret_subkey"},  {9, "encrypted"},     {10, "marker"},
    {11, "plaintext"},     {12, "ring_trust"},   {13, "user_id"},
    {14, "public_subkey"}, {16, "old_comment"},  {17, "attribute"},
    {18, "encrypted_mdc"}, {19, "mdc"},          {61, "comment"},
    {63, "ovx_control"},
};

const char *pkttype_name(int type) {
  if (type == 8) {
    return split_opt.uncompress ? "uncompressed" : "compressed";
  }
  for (const auto &t : pkttype_names) {
    if (t.type == type) {
      return t.name;
    }
  }
  return "unknown";
}

// One byte of input, or EOF with the reason kept for the message.
int read_byte(FILE *in) {
  const int c = std::getc(in);
  if (c == EOF) {
    read_errno = errno;
  }
  return c;
}

io_result put(FILE *out, const void *p, size_t n) {
  if (n && std::fwrite(p, 1, n, out) != n) {
    write_errno = errno;
    return IO_WRITE_FAIL;
  }
  return IO_OK;
}

io_result flush_header(FILE *out, packet_header *h) {
  const io_result r = put(out, h->bytes, h->nbytes);
  h->nbytes = 0;
  return r;
}

// Copies n bytes from in to out, or skips them when out is null. What was
// read before a failure is still written.
io_result copy_bytes(FILE *in, FILE *out, u64 n) {
  while (n) {
    const size_t want = static_cast<size_t>(std::min<u64>(n, COPY_CHUNK));
    const size_t got = std::fread(copy_buffer, 1, want, in);
    if (got < want) {
      read_errno = errno;
    }
    if (out && put(out, copy_buffer, got)) {
      return IO_WRITE_FAIL;
    }
    if (got < want) {
      return IO_READ_FAIL;
    }
    n -= got;
  }
  return IO_OK;
}

io_result copy_to_end(FILE *in, FILE *out) {
  for (;;) {
    const size_t got = std::fread(copy_buffer, 1, COPY_CHUNK, in);
    if (got < COPY_CHUNK) {
      read_errno = errno;
    }
    if (put(out, copy_buffer, got)) {
      return IO_WRITE_FAIL;
    }
    if (got < COPY_CHUNK) {
      return std::ferror(in) ? IO_READ_FAIL : IO_OK;
    }
  }
}

// Reads n big-endian length bytes into *len, collecting them into the header.
io_result read_be_length(FILE *in, int n, packet_header *h, u32 *len) {
  u32 v = 0;
  for (int i = 0; i < n; i++) {
    const int c = read_byte(in);
    if (c == EOF) {
      return IO_READ_FAIL;
    }
    h->add(c);
    v = v << 8 | static_cast<u32>(c);
  }
  *len = v;
  return IO_OK;
}

// A new-format definite length whose first byte c was read already
// (RFC 4880, 4.2.2): one byte below 192, two bytes from 192 to 223, 255 and
// four bytes.
io_result read_new_length(FILE *in, int c, packet_header *h, u32 *len) {
  if (c < 192) {
    *len = static_cast<u32>(c);
    return IO_OK;
  }
  if (c == 255) {
    return read_be_length(in, 4, h, len);
  }
  const int c2 = read_byte(in);
  if (c2 == EOF) {
    return IO_READ_FAIL;
  }
  h->add(c2);
  *len = static_cast<u32>((c - 192) * 256 + c2 + 192);
  return IO_OK;
}

// Secret-key bytes read into memory, wiped before they are freed.
struct secret_buffer {
  byte *p = nullptr;
  size_t n = 0;
  explicit secret_buffer(size_t len) : p(static_cast<byte *>(xmalloc(len))), n(len) {}
  secret_buffer(const secret_buffer &) = delete;
  secret_buffer &operator=(const secret_buffer &) = delete;
  ~secret_buffer() { release(); }
  void release() {
    if (p) {
      wipememory(p, n);
      xfree(p);
      p = nullptr;
    }
  }
};

// A secret-key packet goes out as the public-key packet it contains: the
// fixed fields and the public values under a new header of the same format.
// Without a definite length there is no body to measure.
io_result write_public_part(FILE *in, FILE *out, const packet_header *h) {
  // The public part lies within the first PUBLIC_PART_MAX bytes; the rest
  // of the body is read and dropped.
  const size_t keep = h->kind == LEN_DEFINITE ? std::min<size_t>(h->length, PUBLIC_PART_MAX) : 0;
  secret_buffer buf(keep);
  size_t publen = 0;
  if (h->kind == LEN_DEFINITE) {
    if (std::fread(buf.p, 1, keep, in) < keep) {
      read_errno = errno;
      return IO_READ_FAIL;
    }
    const io_result r = copy_bytes(in, nullptr, h->length - keep);
    wipememory(copy_buffer, static_cast<size_t>(std::min<u64>(h->length - keep, COPY_CHUNK)));
    if (r) {
      return r;
    }
    publen = public_key_length(buf.p, keep);
  }
  if (!publen) {
    buf.release();
    k27_log_error("error calcualting public key length\n");
    ::exit(1);
  }
  const int pubtype = h->pkttype == 5 ? 6 : 14;
  const int rc = (h->ctb & 0x40) ? write_new_header(out, pubtype, static_cast<u32>(publen))
                                 : write_old_header(out, pubtype, static_cast<u32>(publen));
  return rc ? IO_WRITE_FAIL : put(out, buf.p, publen);
}

// The old-format indeterminate body of a packet other than a compressed one:
// parts, each behind a two-byte length, up to a part of length 0.
io_result copy_length_chain(FILE *in, FILE *out) {
  for (;;) {
    byte lenbuf[2];
    for (byte &b : lenbuf) {
      const int c = read_byte(in);
      if (c == EOF) {
        return IO_READ_FAIL;
      }
      b = static_cast<byte>(c);
    }
    if (put(out, lenbuf, 2)) {
      return IO_WRITE_FAIL;
    }
    const u32 n = static_cast<u32>(lenbuf[0] << 8 | lenbuf[1]);
    if (!n) {
      return IO_OK;
    }
    if (const io_result r = copy_bytes(in, out, n)) {
      return r;
    }
  }
}

// An old-format indeterminate compressed packet runs to the end of the
// input: copied as it is, or decompressed in place of the packet.
io_result write_compressed_to_end(FILE *in, FILE *out, packet_header *h) {
  if (!split_opt.uncompress) {
    if (const io_result r = flush_header(out, h)) {
      return r;
    }
    return copy_to_end(in, out);
  }
  h->nbytes = 0;  // the decompressed data goes out without a header
  const int algo = read_byte(in);
  if (algo == EOF) {
    return IO_READ_FAIL;
  }
  int rc;
  if (algo == 1 || algo == 2) {
    rc = handle_zlib(algo, in, out);
  } else if (algo == 3) {
    rc = handle_bzip2(algo, in, out);
  } else {
    k27_log_error("invalid compression algorithm (%d)\n", algo);
    return IO_READ_FAIL;
  }
  if (rc == 1) {
    write_errno = errno;
    return IO_WRITE_FAIL;
  }
  if (rc) {
    read_errno = errno;
    return IO_READ_FAIL;
  }
  // Nothing may follow the compressed stream.
  if (read_byte(in) != EOF || std::ferror(in)) {
    return IO_READ_FAIL;
  }
  return IO_OK;
}

bool is_secret_key_packet(const packet_header *h) { return h->pkttype == 5 || h->pkttype == 7; }

// The file of one part, always a new file: a part of an earlier run is
// unlinked first, and the name is then created exclusively and not
// followed, so that a symbolic or hard link planted at a part's name never
// sends a packet into another file. A secret-key packet that stays secret
// is readable by its owner only.
FILE *create_part(const char *name, bool secret) {
  if (::unlink(name) != 0 && errno != ENOENT) {
    return nullptr;
  }
  const mode_t mode = secret ? S_IRUSR | S_IWUSR : S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd == -1) {
    return nullptr;
  }
  FILE *fp = ::fdopen(fd, "wb");
  if (!fp) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return fp;
}

io_result write_body(FILE *in, FILE *out, packet_header *h) {
  if (split_opt.secret_to_public && is_secret_key_packet(h)) {
    return write_public_part(in, out, h);
  }
  // The header goes out ahead of the body, except for a decompressed packet.
  if (h->kind != LEN_INDET_COMPRESSED) {
    if (const io_result r = flush_header(out, h)) {
      return r;
    }
  }
  u32 len = h->length;
  switch (h->kind) {
    case LEN_PARTIAL: {
      // Each partial length byte is written ahead of its chunk; the chain
      // ends with a definite length for the last part.
      int c = static_cast<int>(h->length);
      while (c >= 224 && c < 255) {
        if (const io_result r = flush_header(out, h)) {
          return r;
        }
        if (const io_result r = copy_bytes(in, out, u64{1} << (c & 0x1f))) {
          return r;
        }
        c = read_byte(in);
        if (c == EOF) {
          return IO_READ_FAIL;
        }
        h->add(c);
      }
      if (const io_result r = read_new_length(in, c, h, &len)) {
        return r;
      }
      break;
    }
    case LEN_INDET_COMPRESSED:
      return write_compressed_to_end(in, out, h);
    case LEN_INDET_OTHER:
      if (const io_result r = copy_length_chain(in, out)) {
        return r;
      }
      len = 0;
      break;
    case LEN_DEFINITE:
      break;
  }
  if (const io_result r = flush_header(out, h)) {
    return r;
  }
  return copy_bytes(in, out, len);
}

void ensure_name_buffer(const char *prefix) {
  const size_t need = std::strlen(prefix) + 100;
  if (part_name_size < need) {
    xfree(part_name);
    part_name = static_cast<char *>(xmalloc(need));
    part_name_size = need;
  }
}

// Writes one packet whose header was read into h, to its own file or to
// standard output.
int write_part(FILE *in, packet_header *h) {
  const char *prefix = split_opt.prefix ? split_opt.prefix : "";
  k27_assert(h->pkttype >= 0 && h->pkttype <= 999);
  ensure_name_buffer(prefix);
  std::snprintf(part_name, part_name_size, "%s%06u-%03d.%.40s", prefix, ++part_number, h->pkttype,
                pkttype_name(h->pkttype));
  FILE *out;
  if (split_opt.no_split) {
    out = stdout;
    set_stream_buffer(out, stdout_buffer);
  } else {
    if (split_opt.verbose) {
      k27_log_info("writing `%s'\n", part_name);
    }
    out = create_part(part_name, is_secret_key_packet(h) && !split_opt.secret_to_public);
    if (!out) {
      k27_log_error("error creating `%s': %s\n", part_name, std::strerror(errno));
      ::exit(1);
    }
    set_stream_buffer(out, output_buffer);
  }

  io_result r = write_body(in, out, h);
  // Standard output stays open; its data is pushed out now so that a
  // failing write is seen with the packet that caused it.
  if (out == stdout) {
    if (std::fflush(stdout) && !r) {
      write_errno = errno;
      r = IO_WRITE_FAIL;
    }
  } else if (r) {
    std::fclose(out);
  } else if (std::fclose(out)) {
    k27_log_error("error closing `%s': %s\n", part_name, std::strerror(errno));
  }
  if (r == IO_WRITE_FAIL) {
    k27_log_error("error writing `%s': %s\n", part_name, std::strerror(write_errno));
    return SPLIT_STOP;
  }
  return r == IO_READ_FAIL ? SPLIT_READ_FAILURE : SPLIT_CONTINUE;
}

}  // namespace

int do_split(FILE *fp) {
  packet_header h;
  const int ctb = read_byte(fp);
  if (ctb == EOF) {
    return std::ferror(fp) ? SPLIT_READ_FAILURE : SPLIT_END;
  }
  h.ctb = ctb;
  h.add(ctb);
  if (!(ctb & 0x80)) {
    // An armor line starts with five dashes.
    if (ctb == '-') {
      byte dashes[4];
      if (std::fread(dashes, 1, sizeof dashes, fp) == sizeof dashes && !std::memcmp(dashes, "----", 4)) {
        return SPLIT_ARMORED;
      }
    }
    k27_log_error("invalid CTB %02x\n", ctb);
    return SPLIT_STOP;
  }
  if (ctb & 0x40) {
    h.pkttype = ctb & 0x3f;
    const int c = read_byte(fp);
    if (c == EOF) {
      return SPLIT_READ_FAILURE;
    }
    h.add(c);
    if (c >= 224 && c < 255) {
      h.kind = LEN_PARTIAL;
      h.length = static_cast<u32>(c);
    } else if (read_new_length(fp, c, &h, &h.length)) {
      return SPLIT_READ_FAILURE;
    }
  } else {
    h.pkttype = (ctb >> 2) & 0xf;
    const int lensize = ctb & 3;
    if (lensize == 3) {
      h.kind = h.pkttype == 8 ? LEN_INDET_COMPRESSED : LEN_INDET_OTHER;
    } else if (read_be_length(fp, 1 << lensize, &h, &h.length)) {
      return SPLIT_READ_FAILURE;
    }
  }
  return write_part(fp, &h);
}

void split_stream(FILE *fp, const char *fname) {
  int rc;
  while ((rc = do_split(fp)) == SPLIT_CONTINUE) {
  }
  if (rc == SPLIT_ARMORED) {
    k27_log_error("`%s' is ASCII armored, but ovxsplit reads binary packets: `ovx --dearmor FILE' writes "
                  "them to FILE.ovx\n",
                  fname);
  } else if (rc == SPLIT_READ_FAILURE) {
    if (std::ferror(fp)) {
      k27_log_error("error reading `%s': %s\n", fname, std::strerror(read_errno));
    } else {
      k27_log_error("premature EOF while reading `%s'\n", fname);
    }
  }
}

void split_packets(const char *fname) {
  FILE *fp;
  if (!fname || !std::strcmp(fname, "-")) {
    fp = stdin;
  } else if (!(fp = std::fopen(fname, "rb"))) {
    k27_log_error("can't open `%s': %s\n", fname, std::strerror(errno));
    return;
  }
  set_stream_buffer(fp, fp == stdin ? stdin_buffer : input_buffer);
  split_stream(fp, print_fname_stdin(fname));
  if (fp != stdin) {
    std::fclose(fp);
  }
}

size_t public_key_length(const byte *buf, size_t len) {
  byte_cursor cur(buf, len);
  byte version;
  if (!cur.get_u8(&version) || version < 2 || version > 4) {
    return 0;
  }
  // Version 4: creation time and algorithm; versions 2 and 3 put a
  // validity period between them.
  byte algo;
  if (!cur.skip(version == 4 ? 4 : 6) || !cur.get_u8(&algo)) {
    return 0;
  }
  int nvalues;
  switch (algo) {
    case 1:
    case 2:
    case 3:
      nvalues = 2;
      break;
    case 16:
    case 20:
      nvalues = 3;
      break;
    case 17:
      nvalues = 4;
      break;
    default:
      return 0;
  }
  for (int i = 0; i < nvalues; i++) {
    u16 nbits;
    if (!cur.get_u16(&nbits) || !cur.skip((nbits + 7u) / 8)) {
      return 0;
    }
  }
  return len - cur.left();
}

int write_new_header(FILE *out, int pkttype, u32 len) {
  byte hdr[6];
  size_t n = 0;
  hdr[n++] = static_cast<byte>(0xc0 | (pkttype & 0x3f));
  if (len < 192) {
    hdr[n++] = static_cast<byte>(len);
  } else if (len < 8384) {
    hdr[n++] = static_cast<byte>((len - 192) / 256 + 192);
    hdr[n++] = static_cast<byte>((len - 192) % 256);
  } else {
    hdr[n++] = 0xff;
    for (int shift = 24; shift >= 0; shift -= 8) {
      hdr[n++] = static_cast<byte>(len >> shift);
    }
  }
  return put(out, hdr, n) ? -1 : 0;
}

int write_old_header(FILE *out, int pkttype, u32 len) {
  const int lensize = len < 256 ? 0 : len < 65536 ? 1 : 2;
  byte hdr[5];
  size_t n = 0;
  hdr[n++] = static_cast<byte>(0x80 | ((pkttype & 15) << 2) | lensize);
  for (int shift = 8 * ((1 << lensize) - 1); shift >= 0; shift -= 8) {
    hdr[n++] = static_cast<byte>(len >> shift);
  }
  return put(out, hdr, n) ? -1 : 0;
}
