// ASCII armor (RFC 4880, 6.2): the filter's context, the detection of armored
// input, CRC-24 and the writing side of the filter, which armors everything
// written through it. The reading side is armor-read.cc.
#include <array>
#include <cstring>

#include "armor-local.h"
#include "filter.h"
#include "radix64.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// The output of one flush, collected and written in large pieces.
class ArmorOut {
 public:
  // Keeps only a pointer to afx->eol and measures it once, so afx must outlive this object and eol
  // must be set before; IOBUFCTRL_INIT does that when it is empty.
  ArmorOut(IOBUF a, const armor_filter_context_t *afx)
      : a_(a), eol_(reinterpret_cast<const char *>(afx->eol)), eollen_(std::strlen(eol_)) {}
  // Room for a whole line of groups and its line end is always left.
  char *room() {
    // A line is 16 groups of 4 characters, 64 bytes, which leaves 16 of the 80 for the line end.
    if (len_ > sizeof buf_ - 80) {
      flush();
    }
    return buf_ + len_;
  }
  void advance(char *p) { len_ = static_cast<size_t>(p - buf_); }
  void text(const char *s) { write(s, std::strlen(s)); }
  void write(const char *s, size_t n) {
    while (n) {
      char *p = room();
      // room() has just left at least 80 bytes free, so k is never 0 and the loop moves on.
      size_t k = sizeof buf_ - len_ < n ? sizeof buf_ - len_ : n;
      std::memcpy(p, s, k);
      len_ += k;
      s += k;
      n -= k;
    }
  }
  void eol() { write(eol_, eollen_); }
  // 0, or K27ERR_FILE_WRITE_ERROR after the first failed write.
  int finish() {
    flush();
    return failed_ ? K27ERR_FILE_WRITE_ERROR : 0;
  }

 private:
  void flush() {
    // After a failed write the rest is dropped, but len_ still goes back to 0, so callers can
    // carry on and learn of the failure from finish(). No destructor flushes: without finish() the
    // buffered bytes are lost.
    if (len_ && !failed_ && iobuf_write(a_, buf_, len_)) {
      failed_ = true;
    }
    len_ = 0;
  }
  IOBUF a_;
  const char *eol_;
  size_t eollen_;
  char buf_[16384];
  size_t len_ = 0;
  bool failed_ = false;
};

// afx->what indexes the table of head lines unchecked here; armor_write tests its range first.
void write_armor_header(armor_filter_context_t *afx, ArmorOut &out) {
  out.text("-----");
  out.text(armor::kHeadLines[afx->what]);
  out.text("-----");
  out.eol();
  if (!opt.no_version) {
    const char *version = strusage(13);
    const char *system = strusage(17);
    out.text("Version: Orvix v");
    out.text(version ? version : "?");
    out.text(" (");
    out.text(system ? system : "unknown");
    out.text(")");
    out.eol();
  }
  for (STRLIST c = opt.comments; c; c = c->next) {
    out.text("Comment: ");
    // A raw line end in a comment would break out of its header line, so it is written as a
    // backslash and a letter.
    for (const char *s = c->d; *s; s++) {
      if (*s == '\n') {
        out.text("\\n");
      } else if (*s == '\r') {
        out.text("\\r");
      } else if (*s == '\v') {
        out.text("\\v");
      } else {
        out.write(s, 1);
      }
    }
    out.eol();
  }
  if (afx->hdrlines) {
    // Written as it stands, so hdrlines must bring its own line ends.
    out.text(afx->hdrlines);
  }
  // The empty line that divides the headers from the encoded data.
  out.eol();
}

// Encodes n bytes, carrying up to two bytes and the line position in afx.
void encode_block(armor_filter_context_t *afx, ArmorOut &out, const byte *p, size_t n) {
  int idx = afx->idx;
  int idx2 = afx->idx2;
  auto group_done = [&](char *q) {
    // Sixteen groups make a full line: 48 bytes in, 64 characters out.
    if (++idx2 >= 16) {
      out.advance(q);
      out.eol();
      idx2 = 0;
    } else {
      out.advance(q);
    }
  };
  // Completes a group left open by the call before. With idx 1 and a single new byte, idx becomes
  // 2 and the group stays open.
  while (idx && idx < 3 && n) {
    afx->radbuf[idx++] = *p++;
    n--;
  }
  if (idx == 3) {
    group_done(radix64_encode_triple(out.room(), afx->radbuf[0], afx->radbuf[1], afx->radbuf[2]));
    idx = 0;
  }
  while (n >= 3) {
    // Whole lines at a time while they fit in the output buffer.
    char *q = out.room();
    // With idx2 at 5 and 40 bytes, 11 groups take 33 bytes and end the line; the next pass encodes
    // two groups of the remaining 7 bytes and leaves one byte over.
    int groups = 16 - idx2;
    while (groups-- && n >= 3) {
      q = radix64_encode_triple(q, p[0], p[1], p[2]);
      p += 3;
      n -= 3;
      idx2++;
    }
    out.advance(q);
    if (idx2 >= 16) {
      out.eol();
      idx2 = 0;
    }
  }
  // Bytes can be left here only with idx at 0, as an open group was either completed above or used
  // up the input; so at most two are stored.
  while (n) {
    afx->radbuf[idx++] = *p++;
    n--;
  }
  afx->idx = idx;
  afx->idx2 = idx2;
}

int armor_write(armor_filter_context_t *afx, IOBUF a, const byte *buf, size_t size) {
  // An empty flush must not start the armor, or output without data would get a header and a
  // trailer.
  if (afx->cancel || !size) {
    return 0;
  }
  if (afx->what < 0 || afx->what > ARMOR_SECRET_KEY) {
    k27_log_bug("afx->what=%d", afx->what);
  }
  ArmorOut out(a, afx);
  if (!afx->status) {
    write_armor_header(afx, out);
    // A nonzero status also tells armor_free that a trailer is due.
    afx->status++;
    afx->idx = 0;
    afx->idx2 = 0;
    afx->crc = CRC24_INIT;
  }
  // The checksum covers the binary data, not the encoded characters, and runs on across calls.
  afx->crc = crc24_update(afx->crc, buf, size);
  encode_block(afx, out, buf, size);
  return out.finish();
}

// The trailer: the last group with padding, the checksum and the END line.
int armor_write_trailer(armor_filter_context_t *afx, IOBUF a) {
  ArmorOut out(a, afx);
  // One or two bytes still wait in radbuf; they fill a whole group of four characters.
  if (afx->idx) {
    char *q = out.room();
    radix64_encode_group(afx->radbuf, static_cast<size_t>(afx->idx), q);
    out.advance(q + 4);
    afx->idx = 0;
    if (++afx->idx2 >= 16) {
      out.eol();
      afx->idx2 = 0;
    }
  }
  // Ends a line that is only partly full. After exactly 48 bytes encode_block has already ended it
  // and idx2 is 0, so no empty line appears before the checksum.
  if (afx->idx2) {
    out.eol();
  }
  const u32 crc = afx->crc;
  char sum[5] = {'='};
  // The 24 bits are exactly three bytes, hence four characters without padding after the equals
  // sign.
  radix64_encode_triple(sum + 1, static_cast<byte>(crc >> 16), static_cast<byte>(crc >> 8), static_cast<byte>(crc));
  out.write(sum, sizeof sum);
  out.eol();
  out.text("-----");
  out.text(armor::kTailLines[afx->what]);
  out.text("-----");
  out.eol();
  return out.finish();
}

int armor_free(armor_filter_context_t *afx, IOBUF a) {
  int rc = 0;
  if (afx->cancel) {
    // Nothing more is written for abandoned output.
  } else if (afx->status) {
    // A failure here becomes the result, but the buffers below are freed all the same.
    rc = armor_write_trailer(afx, a);
  } else if (!afx->any_data && !afx->inp_bypass) {
    k27_log_error(_("no valid OpenPGP data found.\n"));
    afx->no_openpgp_data = 1;
    write_status_text(STATUS_NODATA, "1");
  }
  if (afx->truncated) {
    k27_log_info(_("invalid armor: line longer than %d characters\n"), ARMOR_MAX_LINELEN);
  }
  if (afx->qp_detected) {
    k27_log_error(_("quoted printable character in armor - probably a buggy MTA has been used\n"));
  }
  xfree(afx->buffer);
  // Cleared because the context can live on with another holder of a reference.
  afx->buffer = nullptr;
  afx->buffer_size = afx->buffer_len = afx->buffer_pos = 0;
  xfree(afx->chunk);
  afx->chunk = nullptr;
  afx->chunk_len = 0;
  xfree(afx->blanks);
  afx->blanks = nullptr;
  afx->blanks_len = afx->blanks_size = 0;
  // Must come last, since it may free afx itself.
  release_armor_context(afx);
  return rc;
}

}  // namespace

armor_filter_context_t *new_armor_context(void) {
  auto *afx = static_cast<armor_filter_context_t *>(xmalloc_clear(sizeof(armor_filter_context_t)));
  // The caller owns this first reference; the cleared eol gets its default at IOBUFCTRL_INIT.
  afx->refcount = 1;
  return afx;
}

void release_armor_context(armor_filter_context_t *afx) {
  // A count of 0 marks a context that is not counted: it is never freed here, and
  // push_armor_filter leaves its count alone.
  if (!afx || afx->refcount <= 0) {
    return;
  }
  if (--afx->refcount == 0) {
    xfree(afx);
  }
}

int push_armor_filter(armor_filter_context_t *afx, IOBUF iobuf) {
  if (afx->refcount > 0) {
    // The filter's own reference, given back by armor_free, or below when the push fails.
    afx->refcount++;
  }
  int rc = iobuf_push_filter(iobuf, armor_filter, afx);
  if (rc && afx->refcount > 0) {
    afx->refcount--;
  }
  return rc;
}

int is_armored(byte c) {
  // The first byte of a binary packet has its top bit set, which ASCII text never has.
  if (!(c & 0x80)) {
    return 1;
  }
  // Bit 6 marks the new format with the type in the low six bits; the old format has it in bits 2
  // to 5. Both 0x99 and 0xC6 give type 6, a public key.
  const int pkttype = c & 0x40 ? c & 0x3f : (c >> 2) & 0xf;
  switch (pkttype) {
    case PKT_MARKER:
    case PKT_SYMKEY_ENC:
    case PKT_ONEPASS_SIG:
    case PKT_PUBLIC_KEY:
    case PKT_SECRET_KEY:
    case PKT_PUBKEY_ENC:
    case PKT_SIGNATURE:
    case PKT_COMMENT:
    case PKT_OLD_COMMENT:
    case PKT_PLAINTEXT:
    case PKT_COMPRESSED:
    case PKT_ENCRYPTED:
      return 0;
    default:
      return 1;
  }
}

int use_armor_filter(IOBUF a) {
  byte buf[1];
  const int n = iobuf_peek(a, buf, 1);
  // Input that has ended needs no filter, whereas a peek that yields no byte counts as armored.
  if (n == -1) {
    return 0;
  }
  if (!n) {
    return 1;
  }
  return is_armored(buf[0]);
}

int armor_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len) {
  auto *afx = static_cast<armor_filter_context_t *>(opaque);
  if (opt.debug & DBG_FILTER_VALUE) {
    k27_log_debug("armor-filter: control: %d\n", control);
  }
  switch (control) {
    case IOBUFCTRL_INIT:
      if (!afx->eol[0]) {
        afx->eol[0] = '\n';
        afx->eol[1] = 0;
      }
      return 0;
    // For this request buf receives a pointer to the name, not its characters.
    case IOBUFCTRL_DESC:
      *reinterpret_cast<const char **>(buf) = "armor_filter";
      return 0;
    case IOBUFCTRL_CANCEL:
      // From here on neither a flush nor the trailer writes anything.
      afx->cancel = 1;
      return 0;
    case IOBUFCTRL_UNDERFLOW:
      // fake_packet puts out chunks of one length byte and 512 data bytes; with less room its loop
      // would not run at all.
      if (*ret_len < 513) {
        BUG();
      }
      return armor::armor_read(afx, a, buf, ret_len);
    case IOBUFCTRL_FLUSH:
      return armor_write(afx, a, buf, *ret_len);
    case IOBUFCTRL_FREE:
      // Drops the filter's reference, so afx may be gone afterwards.
      return armor_free(afx, a);
    default:
      return 0;
  }
}
