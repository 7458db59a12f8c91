// The unarmor pump: de-armors an armored signature one input byte at a time,
// for pipe mode, which cannot hand whole blocks to the armor filter.
#include <cstring>

#include "armor-local.h"
#include "filter.h"
#include "radix64.h"
#include "util.h"


namespace {

// Keeps all progress in the heap object from unarmor_pump_new, since a BEGIN line, a radix-64
// group or a checksum can be spread over many calls. Control runs from the search for the BEGIN
// line through the header lines and the data to the checksum, and a first byte that is not armor
// switches to plain copying for good. Decoded bytes enter a running CRC, which is compared with
// the transmitted one at the end.
constexpr char kSignatureHeader[] = "-----BEGIN PGP SIGNATURE-----";

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

UnarmorPump unarmor_pump_new(void) {
  auto *x = static_cast<UnarmorPump>(xmalloc_clear(sizeof(struct unarmor_pump_s)));
  x->state = STA_init;
  return x;
}

void unarmor_pump_release(UnarmorPump x) { xfree(x); }

// Returns a decoded byte (0 to 255), 256 when c yields no output yet, -1 at the end of the armor,
// or -3 for a checksum mismatch that is not ignored.
int unarmor_pump(UnarmorPump x, int c) {
  int rval = 256;
  switch (x->state) {
    case STA_init:
      if (!is_armored(static_cast<byte>(c))) {
        x->state = STA_bypass;
        return c;
      }
      x->state = c == '-' ? STA_first_dash : STA_wait_newline;
      if (x->state == STA_first_dash) {
        x->pos = 0;
      }
      break;
    case STA_bypass:
      return c;
    case STA_wait_newline:
      if (c == '\n') {
        x->state = STA_wait_dash;
      }
      break;
    case STA_wait_dash:
      if (c == '-') {
        x->state = STA_first_dash;
        x->pos = 0;
      } else {
        x->state = STA_wait_newline;
      }
      break;
    case STA_first_dash:
      x->pos = 0;
      x->state = STA_compare_header;
      [[fallthrough]];
    case STA_compare_header:
      if (kSignatureHeader[++x->pos] == c) {
        // The first dash was index 0, so matching starts at index 1; sizeof is 30 with the
        // terminating zero, and 28 is the last dash.
        if (x->pos == static_cast<int>(sizeof kSignatureHeader) - 2) {
          x->state = STA_found_header_wait_newline;
        }
      } else {
        // A line feed here has already ended the line, so the next byte may start a BEGIN line.
        x->state = c == '\n' ? STA_wait_dash : STA_wait_newline;
      }
      break;
    case STA_found_header_wait_newline:
      if (c == '\n') {
        x->state = STA_skip_header_lines;
      } else if (!is_ws(c)) {
        x->state = STA_wait_dash;
      }
      break;
    case STA_skip_header_lines:
      if (c == '\n') {
        x->state = STA_read_data;
        x->crc = CRC24_INIT;
        x->dec = {};
        x->line_start = 1;
      } else if (!is_ws(c)) {
        // A line with any text is a header, so its line feed must not count as the blank line that
        // starts the data.
        x->state = STA_skip_header_lines_non_ws;
      }
      break;
    case STA_skip_header_lines_non_ws:
      if (c == '\n') {
        x->state = STA_skip_header_lines;
      }
      break;
    case STA_read_data: {
      if (c == '\n') {
        x->line_start = 1;
        break;
      }
      if (c == '-' && x->line_start) {
        // The END line right after the data: the checksum line may be
        // left out (RFC 4880, 6.2), and no radix-64 line starts so.
        x->state = STA_ready;
        return -1;
      }
      if (is_ws(c)) {
        break;
      }
      x->line_start = 0;
      const byte in = static_cast<byte>(c);
      byte out;
      const radix64_step step = radix64_decode(&x->dec, &in, 1, &out, 1);
      if (step.stop == RADIX64_PADDING) {
        const int lone = armor::radix64_lone_byte(x->dec);
        // A lone "Q" (value 16) before the padding gives byte 64; it goes through rval so that the
        // CRC includes it.
        if (lone >= 0) {
          rval = lone;
        }
        x->state = STA_wait_crc;
      } else if (step.stop == RADIX64_INVALID) {
        k27_log_error(_("invalid radix64 character %02X skipped\n"), c);
      } else if (step.made) {
        rval = out;
      }
      break;
    }
    case STA_wait_crc:
      if (is_ws(c) || c == '\n' || c == '=') {
        break;
      }
      x->state = STA_read_crc;
      // Padding can leave a partial group in the decoder, which would shift the checksum's bits.
      x->dec = {};
      x->mycrc = 0;
      [[fallthrough]];
    case STA_read_crc: {
      // The checksum's characters decode to its three bytes; the first
      // byte outside the alphabet ends it.
      const byte in = static_cast<byte>(c);
      if (kRadix64Values[in] != kRadix64Invalid) {
        byte out;
        if (radix64_decode(&x->dec, &in, 1, &out, 1).made) {
          x->mycrc = x->mycrc << 8 | out;
        }
        break;
      }
      x->state = STA_ready;
      // Reached only with the byte after the checksum, which is consumed.
      if (x->mycrc != x->crc) {
        k27_log_info(_("CRC error; %06lX - %06lX\n"), static_cast<unsigned long>(x->crc),
                     static_cast<unsigned long>(x->mycrc));
        if (armor::invalid_crc()) {
          return -3;
        }
      }
      return -1;
    }
    case STA_ready:
      return -1;
  }
  // 256 is no data and must stay out of the CRC.
  if (rval >= 0 && rval < 256) {
    const byte b = static_cast<byte>(rval);
    x->crc = crc24_update(x->crc, &b, 1);
  }
  return rval;
}
