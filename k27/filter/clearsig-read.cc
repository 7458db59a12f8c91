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
// end is put back as CR LF or LF, as the line had it.
void canonicalize_line(armor_filter_context_t *afx) {
  byte *p = afx->buffer;
  const unsigned n = afx->buffer_len;
  const bool crlf = n >= 2 && p[n - 2] == '\r' && p[n - 1] == '\n';
  unsigned len = len_without_trailing_chars(p, n, afx->pgp2mode ? " \r\n" : " \t\r\n");
  if (len < afx->buffer_pos) {
    len = afx->buffer_pos;
  }
  // iobuf_read_line leaves room for three more bytes after every line.
  if (crlf) {
    p[len++] = '\r';
  }
  p[len++] = '\n';
  afx->buffer_len = len;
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
  afx->idx = 0;
  afx->radbuf[0] = 0;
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

    bool cut;
    if (!next_line(afx, a, &cut)) {
      rc = -1;
      break;
    }
    if (cut) {
      afx->truncated++;
    }
    if (afx->buffer[0] == '-' && dash_line_ends_text(afx)) {
      len += put_last_chunk(afx, buf + len);
      rc = start_signature_block(afx, a);
      break;
    }
    if (!afx->not_dash_escaped) {
      canonicalize_line(afx);
    }
  }
  *retn = len;
  return rc;
}

}  // namespace armor
