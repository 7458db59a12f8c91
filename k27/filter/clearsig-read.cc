// The clear-signed text reader: a BEGIN PGP SIGNED MESSAGE block on input
// becomes a packet stream of our own, a control packet that names the
// digests, a literal packet in text mode carrying the unescaped text in
// 512-byte partial chunks, and then the decoded signature block.
#include <cstring>

#include "armor-local.h"
#include "filter.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "util.h"

namespace armor {

namespace {

// The longest session marker a control packet can carry here.
constexpr size_t kMaxMarker = 20;

// New-format partial length byte for a chunk of 512 bytes.
constexpr byte kPartial512 = 0xE9;

// Text lines are read in pieces of this size, so that a line of any length
// is streamed and never held whole.
constexpr unsigned kPiece = ARMOR_MAX_LINELEN;
// Blanks held back inside one line: a longer run goes out as text, so that
// hostile input cannot make the reader grow without bound (the signature
// then fails if the run was the line's trailing white space after all).
constexpr unsigned kMaxHeldBlanks = 1u << 20;

// Reads the next piece of the text: up to and including a line feed, or
// kPiece bytes of a longer line. Its length, 0 at the end of input; *goes_on
// tells that the line continues in the next piece.
unsigned read_piece(armor_filter_context_t *afx, IOBUF a, bool *goes_on) {
  const unsigned n = read_line_part(afx, a, kPiece);
  *goes_on = n == kPiece && afx->buffer[n - 1] != '\n';
  return n;
}

// Replaces the line buffer's bytes from buffer_pos on by the held blanks
// followed by the n bytes from there, which keep their place after them.
void put_held_blanks_first(armor_filter_context_t *afx, unsigned n, unsigned extra) {
  const unsigned held = afx->blanks_len;
  const unsigned start = afx->buffer_pos;
  reserve_line(afx, held + n + extra);
  if (held) {
    std::memmove(afx->buffer + held, afx->buffer + start, n);
    std::memcpy(afx->buffer, afx->blanks, held);
  } else if (start) {
    std::memmove(afx->buffer, afx->buffer + start, n);
  }
  afx->blanks_len = 0;
  afx->buffer_pos = 0;
  afx->buffer_len = held + n;
}

// Holds the n bytes at p back as blanks of the current line.
void hold_blanks(armor_filter_context_t *afx, const byte *p, unsigned n) {
  if (!n) {
    return;
  }
  if (afx->blanks_len + n > afx->blanks_size) {
    unsigned size = afx->blanks_size ? afx->blanks_size : 256;
    while (size < afx->blanks_len + n) {
      size *= 2;
    }
    afx->blanks = static_cast<byte *>(xrealloc(afx->blanks, size));
    afx->blanks_size = size;
  }
  std::memcpy(afx->blanks + afx->blanks_len, p, n);
  afx->blanks_len += n;
}

// Puts out the last chunk of the literal data with an ordinary length.
size_t put_last_chunk(armor_filter_context_t *afx, byte *buf) {
  size_t n = 0;
  const unsigned len = afx->chunk_len;
  if (len < 192) {
    buf[n++] = static_cast<byte>(len);
  } else {
    buf[n++] = static_cast<byte>(((len - 192) >> 8) + 192);
    buf[n++] = static_cast<byte>((len - 192) & 0xff);
  }
  std::memcpy(buf + n, afx->chunk, len);
  afx->chunk_len = 0;
  return n + len;
}

void print_line_info(const char *what, const byte *line, unsigned len) {
  k27_log_info("%s", what);
  print_string(log_stream(), line, len, 0);
  std::putc('\n', log_stream());
}

// Examines a text line that starts with a dash: removes a dash escape, or
// tells whether the line ends the text.
bool dash_line_ends_text(armor_filter_context_t *afx) {
  const byte *p = afx->buffer;
  const unsigned n = afx->buffer_len;
  if (!afx->not_dash_escaped && n >= 2 && p[1] == ' ') {
    afx->buffer_pos = 2;
    return false;
  }
  if (is_dash_line(p, n)) {
    const int type = is_armor_header(p, n);
    if (afx->not_dash_escaped) {
      return type == ARMOR_SIGNATURE;
    }
    if (type != ARMOR_SIGNATURE) {
      print_line_info(_("unexpected armor: "), p, n);
    }
    return true;
  }
  if (!afx->not_dash_escaped) {
    print_line_info(_("invalid dash escaped line: "), p, n);
  }
  return false;
}

// Dash-escaped text loses the trailing white space of each line; its line
// end is put back as CR LF or LF, as the line had it. A piece that does not
// end its line holds its blanks back for the next one, which either puts
// them out first (text follows) or drops them (the line ends).
void canonicalize_piece(armor_filter_context_t *afx, bool goes_on) {
  const byte *p = afx->buffer + afx->buffer_pos;
  const unsigned n = afx->buffer_len - afx->buffer_pos;
  const unsigned text = len_without_trailing_chars(p, n, afx->pgp2mode ? " \r\n" : " \t\r\n");
  if (goes_on) {
    const unsigned run = n - text;
    if (afx->blanks_len + run > kMaxHeldBlanks) {
      put_held_blanks_first(afx, n, 0);  // all of it is taken as text
    } else if (!text) {
      hold_blanks(afx, p, run);
      afx->buffer_pos = afx->buffer_len;
    } else {
      put_held_blanks_first(afx, n, 0);
      // The run now ends the line buffer: it waits for the next piece.
      hold_blanks(afx, afx->buffer + afx->buffer_len - run, run);
      afx->buffer_len -= run;
    }
    return;
  }
  // The piece ends its line: with CR LF when the line did, also when the CR
  // ended the piece before.
  const bool crlf = (n >= 2 && p[n - 2] == '\r' && p[n - 1] == '\n') ||
                    (n == 1 && p[0] == '\n' && afx->blanks_len && afx->blanks[afx->blanks_len - 1] == '\r');
  if (text) {
    put_held_blanks_first(afx, text, 2);
  } else {
    afx->blanks_len = 0;
    afx->buffer_len = afx->buffer_pos;
  }
  byte *end = afx->buffer + afx->buffer_len;
  if (crlf) {
    *end++ = '\r';
  }
  *end++ = '\n';
  afx->buffer_len = static_cast<unsigned>(end - afx->buffer);
}

// Reads the header lines of the signature block and prepares its decoding;
// -1 when the input ends first.
int start_signature_block(armor_filter_context_t *afx, IOBUF a) {
  afx->faked = 0;
  afx->in_cleartext = 0;
  if (read_header_lines(afx, a, true) < 0) {
    return -1;
  }
  afx->inp_checked = 1;
  afx->crc = CRC24_INIT;
  afx->dec = {};
  return 0;
}

}  // namespace

size_t clearsig_start(armor_filter_context_t *afx, byte *buf) {
  if (!afx->hashes) {
    afx->hashes |= 4;
    if (opt.pgp2_workarounds) {
      afx->pgp2mode = 1;
    }
  }
  if (!afx->chunk) {
    afx->chunk = static_cast<byte *>(xmalloc(OP_MIN_PARTIAL_CHUNK));
  }
  afx->chunk_len = 0;
  afx->line_goes_on = 0;
  afx->blanks_len = 0;

  size_t marklen;
  const byte *marker = get_session_marker(&marklen);
  if (marklen > kMaxMarker) {
    BUG();
  }
  size_t n = 0;
  buf[n++] = 0xff;  // new format, type 63
  buf[n++] = 0;     // body length, set below
  std::memcpy(buf + n, marker, marklen);
  n += marklen;
  buf[n++] = CTRLPKT_CLEARSIGN_START;
  buf[n++] = afx->not_dash_escaped ? 0 : 1;
  for (const auto &d : kClearsigDigests) {
    if (afx->hashes & d.bit) {
      buf[n++] = d.algo;
    }
  }
  buf[1] = static_cast<byte>(n - 2);

  // The literal packet's head: text mode, no name, time 0, in two small
  // partial chunks of our own.
  static constexpr byte kLiteralHead[] = {0xCB, 0xE1, 't', 0, 0xE2, 0, 0, 0, 0};
  std::memcpy(buf + n, kLiteralHead, sizeof kLiteralHead);
  return n + sizeof kLiteralHead;
}

int fake_packet(armor_filter_context_t *afx, IOBUF a, size_t *retn, byte *buf, size_t size) {
  size_t len = 0;
  int rc = 0;
  while (size - len > OP_MIN_PARTIAL_CHUNK) {
    if (afx->faked == 2) {
      if (afx->chunk_len == OP_MIN_PARTIAL_CHUNK) {
        buf[len++] = kPartial512;
        std::memcpy(buf + len, afx->chunk, OP_MIN_PARTIAL_CHUNK);
        len += OP_MIN_PARTIAL_CHUNK;
        afx->chunk_len = 0;
        continue;
      }
      if (afx->buffer_pos < afx->buffer_len) {
        unsigned k = afx->buffer_len - afx->buffer_pos;
        if (k > OP_MIN_PARTIAL_CHUNK - afx->chunk_len) {
          k = OP_MIN_PARTIAL_CHUNK - afx->chunk_len;
        }
        std::memcpy(afx->chunk + afx->chunk_len, afx->buffer + afx->buffer_pos, k);
        afx->chunk_len += k;
        afx->buffer_pos += k;
        continue;
      }
    } else {
      // The line that ended the headers is no text.
      afx->faked = 2;
    }

    bool goes_on;
    if (!read_piece(afx, a, &goes_on)) {
      rc = -1;
      break;
    }
    // Only the first piece of a line is its start.
    const bool line_start = !afx->line_goes_on;
    afx->line_goes_on = goes_on;
    if (line_start && afx->buffer[0] == '-' && dash_line_ends_text(afx)) {
      len += put_last_chunk(afx, buf + len);
      rc = start_signature_block(afx, a);
      break;
    }
    if (!afx->not_dash_escaped) {
      canonicalize_piece(afx, goes_on);
    }
  }
  *retn = len;
  return rc;
}

}  // namespace armor
