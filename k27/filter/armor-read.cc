// The reading side of the armor filter: whether the input is armored at all,
// the search for a BEGIN line, the armor headers, radix-64 decoding with the
// checksum, and several armor blocks in one stream decoded one after the
// other. Clear-signed text branches off to clearsig-read.cc.
#include <cstring>

#include "armor-local.h"
#include "filter.h"
#include "radix64.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "util.h"

namespace armor {

namespace {

// Reads the first line of the input; a line longer than armor allows keeps
// every byte read (*too_long set): such input passes through unchanged and
// must not lose the rest of its first line.
unsigned read_first_line(armor_filter_context_t *afx, IOBUF a, bool *too_long) {
  const unsigned n = read_line_part(afx, a, ARMOR_MAX_LINELEN + 1);
  *too_long = n > ARMOR_MAX_LINELEN && afx->buffer[n - 1] != '\n';
  return n;
}

// The next character of the armor lines, -1 at the end of input.
int next_char(armor_filter_context_t *afx, IOBUF a) {
  while (afx->buffer_pos >= afx->buffer_len) {
    bool cut;
    if (!next_line(afx, a, &cut)) {
      return -1;
    }
    if (cut) {
      afx->truncated++;
    }
  }
  return afx->buffer[afx->buffer_pos++];
}

// The "Hash:" header of clear-signed text: the bits of its digest names, or
// 0 when the list is invalid. A name selects the first digest of the table
// that it begins, so "SHA" is SHA1 and "SHA2" SHA224.
int parse_hash_header(const char *line) {
  int found = 0;
  const char *s = line + 5;
  for (;;) {
    while (*s == ' ' || *s == '\t') {
      s++;
    }
    const char *name = s;
    while (*s && *s != ',' && *s != ' ' && *s != '\t') {
      s++;
    }
    const size_t namelen = static_cast<size_t>(s - name);
    if (!namelen) {
      return 0;
    }
    int bit = 0;
    for (const auto &d : kClearsigDigests) {
      if (!std::strncmp(d.name, name, namelen)) {
        bit = d.bit;
        break;
      }
    }
    if (!bit) {
      return 0;
    }
    found |= bit;
    while (*s == ' ' || *s == '\t') {
      s++;
    }
    if (!*s) {
      break;
    }
    if (*s != ',') {
      return 0;
    }
    s++;
    while (*s == ' ' || *s == '\t') {
      s++;
    }
    if (!*s) {
      break;
    }
  }
  return found;
}

// Examines the input: pass-through, a clear-signed text block, or the start
// of radix-64 data. 0, or -1 at the end of input.
int check_input(armor_filter_context_t *afx, IOBUF a) {
  bool cut;
  unsigned len = read_first_line(afx, a, &cut);
  if (cut) {
    afx->inp_checked = 1;
    afx->inp_bypass = 1;
    return 0;
  }
  if (!len) {
    return -1;
  }
  const byte *line = afx->buffer;
  const bool empty_line = (len == 1 && line[0] == '\n') || (len == 2 && line[0] == '\r' && line[1] == '\n');
  if (!empty_line && !is_armored(line[0])) {
    afx->inp_checked = 1;
    afx->inp_bypass = 1;
    return 0;
  }

  int hdr;
  for (;;) {
    if (!cut) {
      hdr = is_armor_header(afx->buffer, len);
      if (hdr >= 0 && (!afx->only_keyblocks || hdr == ARMOR_PUBLIC_KEY || hdr == ARMOR_PRIVATE_KEY ||
                       hdr == ARMOR_SECRET_KEY)) {
        break;
      }
    }
    len = next_line(afx, a, &cut);
    if (!len) {
      return -1;
    }
  }

  if (hdr == ARMOR_SIGNED_MESSAGE) {
    if (afx->in_cleartext) {
      k27_log_error(_("nested clear text signatures\n"));
      invalid_armor();
    }
    afx->in_cleartext = 1;
  }

  if (read_header_lines(afx, a, rfc2440_mode()) == 1) {
    // Data that follows the BEGIN line without a blank line is decoded
    // from the start of this line.
    afx->buffer_pos = 0;
  }

  if (afx->in_cleartext) {
    afx->faked = 1;
  } else {
    afx->inp_checked = 1;
    afx->crc = CRC24_INIT;
    afx->dec = {};
  }
  return 0;
}

// Reads the checksum after the "=" that ended the data: 0 when it matches,
// is missing entirely or is to be ignored, else K27ERR_INVALID_ARMOR.
int read_crc(armor_filter_context_t *afx, IOBUF a) {
  int c;
  do {
    c = next_char(afx, a);
    if (c == -1) {
      k27_log_error(_("premature eof (no CRC)\n"));
      return 0;
    }
  } while (is_blank_or_eol(c) || c == '=');

  byte chars[4];
  int count = 0;
  for (;;) {
    if (kRadix64Values[c] == kRadix64Invalid) {
      break;
    }
    chars[count] = static_cast<byte>(c);
    if (++count == 4) {
      (void)next_char(afx, a);
      break;
    }
    c = next_char(afx, a);
    if (c == -1) {
      k27_log_info(_("premature eof (in CRC)\n"));
      return invalid_crc();
    }
  }
  if (!count) {
    return 0;
  }
  if (count < 4) {
    k27_log_info(_("malformed CRC\n"));
    return invalid_crc();
  }
  radix64_decoder dec{};
  byte sum[3];
  (void)radix64_decode(&dec, chars, sizeof chars, sum, sizeof sum);
  const u32 mycrc = static_cast<u32>(sum[0]) << 16 | static_cast<u32>(sum[1]) << 8 | sum[2];
  if (mycrc != afx->crc) {
    k27_log_info(_("CRC error; %06lX - %06lX\n"), static_cast<unsigned long>(afx->crc),
                 static_cast<unsigned long>(mycrc));
    return invalid_crc();
  }
  return 0;
}

// Decodes radix-64 into buf; 0 with the bytes in *retn, -1 at the end of
// input, or the checksum error.
int radix64_read(armor_filter_context_t *afx, IOBUF a, size_t *retn, byte *buf, size_t size) {
  size_t n = 0;
  bool checkcrc = false;
  bool ended = false;  // the END line came without a checksum line before it
  bool only_padding = false;
  while (n < size) {
    if (afx->buffer_pos >= afx->buffer_len) {
      bool cut;
      if (!next_line(afx, a, &cut)) {
        break;
      }
      if (cut) {
        afx->truncated++;
      }
      continue;
    }
    if (!afx->buffer_pos && is_dash_line(afx->buffer, afx->buffer_len)) {
      // The checksum line may be left out (RFC 4880, 6.2): the data end at
      // the END line, which no radix-64 line can be taken for.
      ended = true;
      break;
    }
    const radix64_step step = radix64_decode(&afx->dec, afx->buffer + afx->buffer_pos,
                                             afx->buffer_len - afx->buffer_pos, buf + n, size - n);
    afx->buffer_pos += static_cast<unsigned>(step.used);
    n += step.made;
    if (step.stop == RADIX64_MORE) {
      continue;
    }
    int c = afx->buffer[afx->buffer_pos++];
    while (c == '=') {
      const byte *rest = afx->buffer + afx->buffer_pos;
      const unsigned left = afx->buffer_len - afx->buffer_pos;
      if (left >= 3 && hextobyte(reinterpret_cast<const char *>(rest)) != -1 && rest[2] &&
          std::strchr("=\n\r\t ", rest[2])) {
        // A quoted-printable escape put in by a mail system: its character
        // stands for the "=".
        c = hextobyte(reinterpret_cast<const char *>(rest));
        afx->buffer_pos += 2;
        afx->qp_detected = 1;
        continue;
      }
      if (left < 3 && !n) {
        only_padding = true;
      }
      const int lone = radix64_lone_byte(afx->dec);
      if (lone >= 0) {
        buf[n++] = static_cast<byte>(lone);
      }
      checkcrc = true;
      break;
    }
    if (checkcrc) {
      break;
    }
    const byte b = static_cast<byte>(c);
    const radix64_step one = radix64_decode(&afx->dec, &b, 1, buf + n, size - n);
    n += one.made;
    if (one.stop == RADIX64_INVALID) {
      k27_log_error(_("invalid radix64 character %02X skipped\n"), c);
    }
  }
  afx->crc = crc24_update(afx->crc, buf, n);

  int rc = 0;
  if (checkcrc || ended) {
    afx->any_data = 1;
    afx->inp_checked = 0;
    afx->faked = 0;
    if (checkcrc) {
      rc = read_crc(afx, a);
    }
  }
  *retn = n;
  if (!n && !checkcrc && !ended && !only_padding) {
    return -1;
  }
  return rc;
}

}  // namespace

void reserve_line(armor_filter_context_t *afx, unsigned n) {
  if (n + 1 > afx->buffer_size) {
    afx->buffer = static_cast<byte *>(xrealloc(afx->buffer, n + 1));
    afx->buffer_size = n + 1;
  }
}

unsigned read_line_part(armor_filter_context_t *afx, IOBUF a, unsigned max) {
  // Room for the bytes and the CR LF that may replace their line end.
  reserve_line(afx, max + 2);
  unsigned n = 0;
  int c;
  while (n < max && (c = iobuf_get_byte(a)) != -1) {
    afx->buffer[n++] = static_cast<byte>(c);
    if (c == '\n') {
      break;
    }
  }
  afx->buffer[n] = 0;
  afx->buffer_len = n;
  afx->buffer_pos = 0;
  return n;
}

unsigned next_line(armor_filter_context_t *afx, IOBUF a, bool *cut) {
  unsigned maxlen = ARMOR_MAX_LINELEN;
  afx->buffer_len = iobuf_read_line(a, &afx->buffer, &afx->buffer_size, &maxlen);
  afx->buffer_pos = 0;
  *cut = !maxlen;
  return afx->buffer_len;
}

int invalid_crc(void) {
  if (opt.ignore_crc_error) {
    return 0;
  }
  log_inc_errorcount();
  return K27ERR_INVALID_ARMOR;
}

void invalid_armor(void) {
  write_status(STATUS_BADARMOR);
  k27_exit(2);
}

int is_armor_header(const byte *line, unsigned len) {
  if (len < 15 || std::memcmp(line, "-----", 5)) {
    return -1;
  }
  const byte *p = line + 5;
  const byte *end = line + len;
  const byte *q = static_cast<const byte *>(::memmem(p, static_cast<size_t>(end - p), "-----", 5));
  if (!q) {
    return -1;
  }
  const byte *r = q + 5;
  if (rfc2440_mode()) {
    if (r < end && *r == '\r') {
      r++;
    }
    if (r < end && *r == '\n') {
      r++;
    }
  } else {
    while (r < end && is_blank_or_eol(*r)) {
      r++;
    }
  }
  if (r != end) {
    return -1;
  }
  const size_t textlen = static_cast<size_t>(q - p);
  for (int i = 0; i < static_cast<int>(DIM(kHeadLines)); i++) {
    if (std::strlen(kHeadLines[i]) == textlen && !std::memcmp(p, kHeadLines[i], textlen)) {
      if (opt.verbose > 1) {
        k27_log_info(_("armor: %s\n"), kHeadLines[i]);
      }
      return i;
    }
  }
  return -1;
}

int read_header_lines(armor_filter_context_t *afx, IOBUF a, bool invalid_ends_run) {
  for (;;) {
    bool cut;
    const unsigned len = next_line(afx, a, &cut);
    if (!len) {
      return -1;
    }
    if (cut) {
      continue;
    }
    const int r = parse_header_line(afx, afx->buffer, len);
    if (!r) {
      return 0;
    }
    if (r < 0) {
      if (invalid_ends_run) {
        invalid_armor();
      }
      return 1;
    }
  }
}

int parse_header_line(armor_filter_context_t *afx, byte *line, unsigned len) {
  const unsigned len2 = check_trailing_ws(line, len);
  if (!len2) {
    afx->buffer_pos = 0;
    return 0;
  }
  const byte *colon = static_cast<const byte *>(std::memchr(line, ':', len2));
  const size_t after = colon ? static_cast<size_t>(colon - line) + 1 : 0;
  const int next = colon && after < len ? line[after] : 0;
  if (!colon || !(next == ' ' || (!rfc2440_mode() && (next == '\n' || next == '\r')))) {
    k27_log_error(_("invalid armor header: "));
    print_string(log_stream(), line, len2, 0);
    std::putc('\n', log_stream());
    return -1;
  }
  line[len2] = 0;
  const char *text = reinterpret_cast<const char *>(line);
  if (opt.verbose) {
    k27_log_info(_("armor header: "));
    print_string(log_stream(), line, len2, 0);
    std::putc('\n', log_stream());
  }

  if (afx->in_cleartext) {
    int bits;
    if (len2 >= 6 && len2 <= 60 && !std::strncmp(text, "Hash:", 5) && (bits = parse_hash_header(text))) {
      afx->hashes |= bits;
    } else if (len2 > 15 && !std::strncmp(text, "NotDashEscaped:", 15)) {
      afx->not_dash_escaped = 1;
    } else {
      k27_log_error(_("invalid clearsig header\n"));
      return -1;
    }
    return 1;
  }
  static constexpr const char *kKnown[] = {"Version", "Comment", "MessageID", "Hash", "Charset"};
  for (const char *key : kKnown) {
    if (!std::strncmp(text, key, std::strlen(key))) {
      return 1;
    }
  }
  k27_log_info(_("unknown armor header: "));
  print_string(log_stream(), line, len2, 0);
  std::putc('\n', log_stream());
  return 1;
}

int armor_read(armor_filter_context_t *afx, IOBUF a, byte *buf, size_t *ret_len) {
  const size_t size = *ret_len;
  size_t n = 0;
  int rc = 0;
  for (;;) {
    if (afx->inp_bypass) {
      if (afx->buffer_pos < afx->buffer_len) {
        n = afx->buffer_len - afx->buffer_pos < size ? afx->buffer_len - afx->buffer_pos : size;
        std::memcpy(buf, afx->buffer + afx->buffer_pos, n);
        afx->buffer_pos += static_cast<unsigned>(n);
      }
      if (n < size) {
        const int got = iobuf_read(a, buf + n, static_cast<unsigned>(size - n));
        if (got > 0) {
          n += static_cast<size_t>(got);
        }
      }
      *ret_len = n;
      return n ? 0 : -1;
    }
    if (afx->faked) {
      rc = fake_packet(afx, a, &n, buf, size);
    } else if (afx->inp_checked) {
      rc = radix64_read(afx, a, &n, buf, size);
    } else {
      rc = check_input(afx, a);
      if (rc) {
        *ret_len = 0;
        return rc;
      }
      if (afx->faked) {
        // Clear-signed text: the synthetic packets that announce it come
        // first, in the block of the examination.
        *ret_len = clearsig_start(afx, buf);
        return 0;
      }
      continue;
    }
    // A data section that ended without a byte in this call: look for the
    // next block rather than report an end of input that is none.
    if (rc || n) {
      break;
    }
  }
  *ret_len = n;
  return rc;
}

}  // namespace armor
