// The packet parser's core: packet headers and length forms, the entry
// points (parse, search, copy, skip), copy mode, unknown packets and the
// listing state.
#include <cstring>

#include "runtime/main.h"
#include "runtime/options.h"
#include "packet.h"
#include "parse-packet-bodies.h"
#include "parse-packet-local.h"
#include "util.h"

namespace {

// Listing state shared by all parsing in the process. set_packet_list_mode changes it, and the
// body readers see it through the packet_ functions below. listfp is null until the first call of
// that setter.
int list_mode;
FILE *listfp;
int mpi_print_mode;
// One mark for each algorithm number already reported, so that a keyring full of such keys brings
// one message and not hundreds.
byte unknown_pubkey_algos[256];

// Messages about a header name the packet this way: the parser does not know
// the stream's name.
constexpr char kNoName[] = "[don't know]";

// Only these types may have a body of indeterminate (old format) or partial
// (new format) length.
bool may_be_indeterminate(int pkttype) {
  return pkttype == PKT_COMPRESSED || pkttype == PKT_ENCRYPTED || pkttype == PKT_PLAINTEXT;
}
// The extra type is missing from the list above because its number, 18, does not fit the 4-bit
// type field of an old-format header.
bool may_be_partial(int pkttype) { return may_be_indeterminate(pkttype) || pkttype == PKT_ENCRYPTED_MDC; }

bool is_key_packet(int pkttype) {
  return pkttype == PKT_PUBLIC_KEY || pkttype == PKT_SECRET_KEY || pkttype == PKT_PUBLIC_SUBKEY ||
         pkttype == PKT_SECRET_SUBKEY;
}

// Copies the body of a packet whose header was already written.
int copy_packet(IOBUF inp, IOBUF out, unsigned long pktlen, int partial) {
  byte buf[100];
  int n;
  if (partial) {
    // Here the end of the stream is the end of the body, so -1 means success. In the loop for a
    // known length the same -1 is a read error, because bytes are still owed.
    while ((n = iobuf_read(inp, buf, sizeof(buf))) != -1) {
      if (iobuf_write(out, buf, static_cast<size_t>(n))) {
        return K27ERR_FILE_WRITE_ERROR;
      }
    }
    return 0;
  }
  while (pktlen) {
    unsigned want = pktlen > sizeof(buf) ? sizeof(buf) : static_cast<unsigned>(pktlen);
    n = iobuf_read(inp, buf, want);
    if (n == -1) {
      return K27ERR_FILE_READ_ERROR;
    }
    if (iobuf_write(out, buf, static_cast<size_t>(n))) {
      return K27ERR_FILE_WRITE_ERROR;
    }
    // Subtracts what was really read, which may be less than was asked for.
    pktlen -= static_cast<unsigned long>(n);
  }
  return 0;
}

// Copies the rest of a partial-length body as it is on the wire: each
// chunk, then the next length, until a definite length ends the body. c is
// the first length byte, already written.
int copy_partial_chunks(IOBUF inp, IOBUF out, int c) {
  for (;;) {
    unsigned long chunk;
    bool more = false;
    if (c < 192) {
      chunk = static_cast<unsigned long>(c);
    } else if (c < 224) {
      int c2 = iobuf_get_byte(inp);
      if (c2 == -1) {
        return K27ERR_FILE_READ_ERROR;
      }
      if (iobuf_put(out, static_cast<byte>(c2))) {
        return K27ERR_FILE_WRITE_ERROR;
      }
      // Two-byte form, continuing where the one-byte form stops: 192 and 0 give 192, and 193 and
      // 10 give 256 + 10 + 192 = 458.
      chunk = (static_cast<unsigned long>(c - 192) << 8) + static_cast<unsigned long>(c2) + 192;
    } else if (c == 255) {
      chunk = 0;
      for (int i = 0; i < 4; i++) {
        int b = iobuf_get_byte(inp);
        if (b == -1) {
          return K27ERR_FILE_READ_ERROR;
        }
        if (iobuf_put(out, static_cast<byte>(b))) {
          return K27ERR_FILE_WRITE_ERROR;
        }
        chunk = chunk << 8 | static_cast<unsigned long>(b);
      }
    } else {
      // A partial length is a power of two given by the low five bits: 233 & 0x1f is 9, so the
      // chunk has 512 bytes. After it another length byte must follow.
      chunk = 1ul << (c & 0x1f);
      more = true;
    }
    // Each chunk has a known size, so it is copied with partial 0, and a stream that ends inside
    // it counts as an error.
    int rc = copy_packet(inp, out, chunk, 0);
    if (rc || !more) {
      return rc;
    }
    if ((c = iobuf_get_byte(inp)) == -1) {
      return K27ERR_FILE_READ_ERROR;
    }
    if (iobuf_put(out, static_cast<byte>(c))) {
      return K27ERR_FILE_WRITE_ERROR;
    }
  }
}

// A packet type we have no reader for: dumped in list mode, else skipped.
void skip_packet(IOBUF inp, int pkttype, unsigned long pktlen, int partial) {
  if (list_mode) {
    std::fprintf(listfp, ":unknown packet: type %2d, length %lu\n", pkttype, pktlen);
    if (pkttype) {
      int c, i = 0;
      std::fputs("dump:", listfp);
      if (partial) {
        while ((c = iobuf_get_byte(inp)) != -1) {
          dump_hex_byte(listfp, c, &i);
        }
      } else {
        for (; pktlen; pktlen--) {
          // The end of the stream is passed to the dump before the loop stops, so that the listing
          // shows EOF where bytes are missing.
          dump_hex_byte(listfp, c = iobuf_get_byte(inp), &i);
          if (c == -1) {
            break;
          }
        }
      }
      std::putc('\n', listfp);
      return;
    }
  }
  iobuf_skip_rest(inp, pktlen, partial);
}

// Reads one packet header and hands the body to its reader. onlykeypkts:
// 0 every packet, 1 key packets only, 2 key and user-ID packets; the others
// are skipped (*skip set). With out given, the packet is copied unchanged.
int parse(IOBUF inp, PACKET *pkt, int onlykeypkts, off_t *retpos, int *skip, IOBUF out, int do_skip,
          const char *dbg_w, const char *dbg_f, int dbg_l) {
  // A packet that still holds data would lose its pointer, so callers must pass one that is
  // freshly initialised.
  k27_assert(!pkt->pkt.generic);
  *skip = 0;
  if (retpos) {
    *retpos = static_cast<off_t>(iobuf_tell(inp));
  }

  // The longest header has 6 bytes: the tag, the byte 255 and four length bytes.
  byte hdr[8];
  int hdrlen = 0;
  int c = iobuf_get_byte(inp);
  // The end of the stream before a tag is the regular end, reported as -1 and without a message.
  // Once a tag has been read, a missing length byte is an error.
  if (c == -1) {
    return -1;
  }
  const int ctb = c;
  hdr[hdrlen++] = static_cast<byte>(ctb);
  if (!(ctb & 0x80)) {
    k27_log_error("%s: invalid packet (ctb=%02x)\n", kNoName, ctb);
    return K27ERR_INVALID_PACKET;
  }

  unsigned long pktlen = 0;
  int partial = 0;
  int pkttype;
  // Bit 6 selects the new format, with a 6-bit type and a length that describes its own form. The
  // old format has a 4-bit type and names the size of its length field in the low two bits.
  const int new_ctb = !!(ctb & 0x40);
  if (new_ctb) {
    pkttype = ctb & 0x3f;
    if ((c = iobuf_get_byte(inp)) == -1) {
      k27_log_error("%s: 1st length byte missing\n", kNoName);
      return K27ERR_INVALID_PACKET;
    }
    hdr[hdrlen++] = static_cast<byte>(c);
    if (c < 192) {
      pktlen = static_cast<unsigned long>(c);
    } else if (c < 224) {
      pktlen = static_cast<unsigned long>(c - 192) << 8;
      if ((c = iobuf_get_byte(inp)) == -1) {
        k27_log_error("%s: 2nd length byte missing\n", kNoName);
        return K27ERR_INVALID_PACKET;
      }
      hdr[hdrlen++] = static_cast<byte>(c);
      pktlen += static_cast<unsigned long>(c) + 192;
    } else if (c == 255) {
      for (int i = 0; i < 3; i++) {
        hdr[hdrlen] = static_cast<byte>(iobuf_get_noeof(inp));
        pktlen = pktlen << 8 | hdr[hdrlen++];
      }
      // The last length byte is read with a test for the end of the stream, which also catches a
      // stream that ended in one of the three before it.
      if ((c = iobuf_get_byte(inp)) == -1) {
        k27_log_error("%s: 4 byte length invalid\n", kNoName);
        return K27ERR_INVALID_PACKET;
      }
      hdr[hdrlen++] = static_cast<byte>(c);
      pktlen = pktlen << 8 | static_cast<unsigned long>(c);
    } else {
      if (!may_be_partial(pkttype)) {
        k27_log_error("%s: partial length for invalid packet type %d\n", kNoName, pkttype);
        return K27ERR_INVALID_PACKET;
      }
      if (out && pkttype) {
        // Copied chunk by chunk with their length bytes, so that the copy
        // is the packet as it was.
        if (iobuf_write(out, hdr, static_cast<size_t>(hdrlen))) {
          return K27ERR_FILE_WRITE_ERROR;
        }
        return copy_partial_chunks(inp, out, c);
      }
      // From here on the stream ends where the packet ends.
      if (iobuf_set_partial_block_mode(inp, static_cast<size_t>(c & 0xff))) {
        return K27ERR_INVALID_PACKET;
      }
      // The real length is not known, so 0 stands in for it and partial tells the readers to go on
      // to the end of the stream.
      pktlen = 0;
      partial = 1;
    }
  } else {
    pkttype = (ctb >> 2) & 0xf;
    // The low two bits 0, 1 and 2 mean 1, 2 and 4 length bytes, and 3 means no length at all. Tag
    // 0x99 has type (0x99 >> 2) & 0xf = 6, a public key, and low bits 01, so 2 bytes follow.
    const int lenbytes = (ctb & 3) == 3 ? 0 : 1 << (ctb & 3);
    if (!lenbytes) {
      pktlen = 0;
      partial = 1;
      if (!may_be_indeterminate(pkttype)) {
        k27_log_error("%s: indeterminate length for invalid packet type %d\n", kNoName, pkttype);
        return K27ERR_INVALID_PACKET;
      }
    } else {
      for (int i = 0; i < lenbytes; i++) {
        hdr[hdrlen] = static_cast<byte>(iobuf_get_noeof(inp));
        pktlen = pktlen << 8 | hdr[hdrlen++];
      }
    }
  }

  // The largest length a header can state is taken as a damaged stream. This ends the process with
  // status 2, so no caller gets to handle it.
  if (pktlen == 0xffffffffUL) {
    k27_log_error("%s: garbled packet detected\n", kNoName);
    k27_exit(2);
  }

  // Copying comes before the filter and the readers, so pkt gets no content in this mode. A packet
  // of type 0 is not copied but falls through to the skip below.
  if (out && pkttype) {
    if (iobuf_write(out, hdr, static_cast<size_t>(hdrlen))) {
      return K27ERR_FILE_WRITE_ERROR;
    }
    return copy_packet(inp, out, pktlen, partial);
  }

  // The second condition lets user IDs through in mode 2. Type 0 is dropped whatever the mode.
  if ((do_skip || !pkttype || (onlykeypkts && !is_key_packet(pkttype))) &&
      !(onlykeypkts == 2 && pkttype == PKT_USER_ID)) {
    iobuf_skip_rest(inp, pktlen, partial);
    *skip = 1;
    return 0;
  }

  if (opt.debug & DBG_PACKET_VALUE) {
    k27_log_debug("parse_packet(iob=%d): type=%d length=%lu%s (%s.%s.%d)\n", inp->no, pkttype, pktlen,
                  new_ctb ? " (new_ctb)" : "", dbg_w, dbg_f, dbg_l);
  }

  pkt->pkttype = static_cast<pkttype_t>(pkttype);
  // Kept by the default branch, which consumes the body first; a caller may therefore ignore this
  // error and read on at the next header.
  int rc = K27ERR_UNKNOWN_PACKET_TYPE;
  switch (pkttype) {
    case PKT_PUBKEY_ENC:
      rc = parse_pubkeyenc(inp, pkttype, pktlen, pkt);
      break;
    case PKT_SIGNATURE:
      // Allocated cleared, because the reader sets only the fields it finds. The structure is
      // attached to pkt before the reading starts, so after an error it is still there for the
      // caller to free.
      pkt->pkt.signature = static_cast<PKT_signature *>(xmalloc_clear(sizeof(PKT_signature)));
      rc = parse_signature(inp, pkttype, pktlen, pkt->pkt.signature);
      break;
    case PKT_SYMKEY_ENC:
      rc = parse_symkeyenc(inp, pkttype, pktlen, pkt);
      break;
    case PKT_ONEPASS_SIG:
      pkt->pkt.onepass_sig = static_cast<PKT_onepass_sig *>(xmalloc_clear(sizeof(PKT_onepass_sig)));
      rc = parse_onepass_sig(inp, pkttype, pktlen, pkt->pkt.onepass_sig);
      break;
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY:
      pkt->pkt.secret_key = static_cast<PKT_secret_key *>(xmalloc_clear(sizeof(PKT_secret_key)));
      rc = parse_key(inp, pkttype, pktlen, hdr, hdrlen, pkt);
      break;
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
      pkt->pkt.public_key = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
      rc = parse_key(inp, pkttype, pktlen, hdr, hdrlen, pkt);
      break;
    case PKT_COMPRESSED:
      rc = parse_compressed(inp, pkttype, pktlen, pkt, new_ctb, partial);
      break;
    case PKT_ENCRYPTED:
    case PKT_ENCRYPTED_MDC:
      rc = parse_encrypted(inp, pkttype, pktlen, pkt, new_ctb, partial);
      break;
    case PKT_MARKER:
      rc = parse_marker(inp, pkttype, pktlen);
      break;
    case PKT_PLAINTEXT:
      rc = parse_plaintext(inp, pkttype, pktlen, pkt, new_ctb, partial);
      break;
    case PKT_RING_TRUST:
      parse_trust(inp, pkttype, pktlen, pkt);
      rc = 0;
      break;
    case PKT_USER_ID:
      rc = parse_user_id(inp, pkttype, pktlen, pkt);
      break;
    case PKT_ATTRIBUTE:
      // An attribute is handed out as a kind of user ID, so callers see just that type; the reader
      // is still given the type from the header.
      pkt->pkttype = PKT_USER_ID;
      rc = parse_attribute(inp, pkttype, pktlen, pkt);
      break;
    case PKT_OLD_COMMENT:
    case PKT_COMMENT:
      rc = parse_comment(inp, pkttype, pktlen, pkt);
      break;
    case PKT_MDC:
      rc = parse_mdc(inp, pkttype, pktlen, pkt, new_ctb);
      break;
    case PKT_OVX_CONTROL:
      rc = parse_ovx_control(inp, pkttype, pktlen, pkt, partial);
      break;
    default:
      skip_packet(inp, pkttype, pktlen, partial);
      break;
  }

  // A stream error may have passed unnoticed by a reader, so it turns success into a failure. An
  // error from the reader itself is kept.
  if (!rc && inp->error) {
    rc = K27ERR_INVALID_KEYRING;
  }
  return rc;
}

}  // namespace

// ---- Shared with the body readers ---------------------------------------------

FILE *packet_listfp() { return listfp; }
int packet_list_mode() { return list_mode; }
int packet_mpi_print_mode() { return mpi_print_mode; }

MPI read_body_mpi(IOBUF inp, unsigned long *left, int secure, int pkttype) {
  const int errors = log_get_errorcount(0);
  unsigned n = static_cast<unsigned>(*left);
  // n goes in as the number of bytes the reader may use and comes out as the number it took, also
  // when it fails.
  MPI a = mpi_read(inp, &n, secure);
  *left -= n;
  // The MPI reader names sizes it refuses; a stream that ends inside the
  // number is named here.
  if (!a && log_get_errorcount(0) == errors) {
    k27_log_error("packet(%d): MPI cut short\n", pkttype);
  }
  return a;
}

// The caller owns the buffer. The length is not limited here, so callers compare it with their own
// maximum first.
byte *read_rest(IOBUF inp, unsigned long len, int partial) {
  if (partial) {
    k27_log_error("read_rest: can't store stream data\n");
    return nullptr;
  }
  byte *p = static_cast<byte *>(xmalloc(len));
  read_body_bytes(inp, p, len);
  return p;
}

void read_body_bytes(IOBUF inp, byte *p, unsigned long n) {
  // A negative result counts as nothing read. If 10 bytes are wanted and 4 arrive, bytes 4 to 9
  // are filled with 0xFF, so the buffer is fully set in every case. No error is returned.
  int got = n ? iobuf_read(inp, p, static_cast<unsigned>(n)) : 0;
  size_t have = got > 0 ? static_cast<size_t>(got) : 0;
  std::memset(p + have, 0xff, n - have);
}

void dump_hex_byte(FILE *fp, int c, int *i) {
  // Lines hold 24 bytes in groups of 8. Before bytes 8 and 16 comes an extra space, and before
  // byte 24 a new line that begins with that count. At 0 nothing is added, as the caller has
  // printed its own heading.
  if (*i && !(*i % 8)) {
    if (*i % 24) {
      std::putc(' ', fp);
    } else {
      std::fprintf(fp, "\n%4d:", *i);
    }
  }
  if (c == -1) {
    std::fputs(" EOF", fp);
  } else {
    std::fprintf(fp, " %02x", c);
  }
  ++*i;
}

void list_quoted_bytes(FILE *fp, const byte *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // The range stops at 'z', so braces, the bar and the tilde are escaped although they are
    // printable. A backslash is printed bare, which means the output cannot be turned back into
    // the bytes without doubt.
    if (p[i] >= ' ' && p[i] <= 'z') {
      std::putc(p[i], fp);
    } else {
      std::fprintf(fp, "\\x%02x", p[i]);
    }
  }
}

// ---- Public entry points ----------------------------------------------------------

int set_packet_list_mode(int mode) {
  int old = list_mode;
  list_mode = mode;
  mpi_print_mode = (opt.debug & DBG_MPI_VALUE) ? 1 : 0;
  if (!listfp) {
    listfp = opt.list_packets == 2 ? stdout : stderr;
  }
  return old;
}

void unknown_pubkey_warning(int algo) {
  // Keeps the index inside the table of 256 marks.
  algo &= 0xff;
  if (!unknown_pubkey_algos[algo]) {
    if (opt.verbose) {
      k27_log_info(_("can't handle public key algorithm %d\n"), algo);
    }
    // Marked even when nothing was printed, so switching on verbose later does not bring up an
    // algorithm met before.
    unknown_pubkey_algos[algo] = 1;
  }
}

// Big-endian: the bytes 0x01 and 0x2C give 300. The two reads are separate statements because C++
// does not fix which operand of | is evaluated first, and a swap would exchange the bytes. The
// same holds for read_32.
u16 read_16(IOBUF inp) {
  u16 a = static_cast<u16>(iobuf_get_noeof(inp) << 8);
  a = static_cast<u16>(a | iobuf_get_noeof(inp));
  return a;
}

u32 read_32(IOBUF inp) {
  u32 a = static_cast<u32>(iobuf_get_noeof(inp)) << 24;
  a |= static_cast<u32>(iobuf_get_noeof(inp)) << 16;
  a |= static_cast<u32>(iobuf_get_noeof(inp)) << 8;
  a |= static_cast<u32>(iobuf_get_noeof(inp));
  return a;
}

int dbg_parse_packet(IOBUF inp, PACKET *pkt, const char *dbg_f, int dbg_l) {
  int skip, rc;
  // parse sets skip only when it returns 0, so the loop ends at the first packet delivered, at an
  // error or at the end of the stream.
  do {
    rc = parse(inp, pkt, 0, nullptr, &skip, nullptr, 0, "parse", dbg_f, dbg_l);
  } while (skip);
  return rc;
}

// Finds the next key packet, or with with_uid the next key or user ID. *retpos is written anew for
// each packet tried, so in the end it is the offset of the header of the one returned.
int dbg_search_packet(IOBUF inp, PACKET *pkt, off_t *retpos, int with_uid, const char *dbg_f, int dbg_l) {
  int skip, rc;
  do {
    rc = parse(inp, pkt, with_uid ? 2 : 1, retpos, &skip, nullptr, 0, "search", dbg_f, dbg_l);
  } while (skip);
  return rc;
}

// Runs until parse returns something other than 0, so a complete copy ends with -1 for the end of
// the stream, not with 0. Callers have to take -1 as success.
int dbg_copy_all_packets(IOBUF inp, IOBUF out, const char *dbg_f, int dbg_l) {
  PACKET pkt;
  int skip, rc = 0;
  do {
    init_packet(&pkt);
    rc = parse(inp, &pkt, 0, nullptr, &skip, out, 0, "copy", dbg_f, dbg_l);
    free_packet(&pkt);
  } while (!rc);
  return rc;
}

int dbg_copy_some_packets(IOBUF inp, IOBUF out, off_t stopoff, const char *dbg_f, int dbg_l) {
  PACKET pkt;
  int skip, rc = 0;
  do {
    // The offset is compared between packets only: one that starts before stopoff is copied whole
    // even if it reaches beyond. A return of 0 means stopoff was reached, and -1 that the stream
    // ended earlier.
    if (iobuf_tell(inp) >= stopoff) {
      return 0;
    }
    init_packet(&pkt);
    rc = parse(inp, &pkt, 0, nullptr, &skip, out, 0, "some", dbg_f, dbg_l);
    free_packet(&pkt);
  } while (!rc);
  return rc;
}

int dbg_skip_some_packets(IOBUF inp, unsigned n, const char *dbg_f, int dbg_l) {
  PACKET pkt;
  int skip, rc = 0;
  // Each round passes over one packet of whatever type, including type 0. With n of 0 nothing is
  // read and the result is 0; a stream with fewer packets gives -1.
  for (; n && !rc; n--) {
    init_packet(&pkt);
    rc = parse(inp, &pkt, 0, nullptr, &skip, nullptr, 1, "skip", dbg_f, dbg_l);
    free_packet(&pkt);
  }
  return rc;
}

// Builds a control packet in memory instead of reading one. The data is copied into the same block
// as the structure, so the caller keeps its own buffer and has to free the returned packet. With
// datalen 0, data is not touched and may be null.
PACKET *create_ovx_control(ctrlpkttype_t type, const byte *data, size_t datalen) {
  PACKET *packet = static_cast<PACKET *>(xmalloc(sizeof(*packet)));
  init_packet(packet);
  packet->pkttype = PKT_OVX_CONTROL;
  PKT_ovx_control *ctrl =
      static_cast<PKT_ovx_control *>(xmalloc_clear(sizeof(PKT_ovx_control) + datalen));
  ctrl->control = type;
  ctrl->datalen = datalen;
  if (datalen) {
    std::memcpy(ctrl->data, data, datalen);
  }
  packet->pkt.ovx_control = ctrl;
  return packet;
}
