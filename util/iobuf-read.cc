// Reading from a stack: refilling a layer through its filter, byte, block
// and line reads, skipping, read limits and the position.
#include <cstdint>
#include <cstring>

#include "iobuf-local.h"
#include "util.h"

namespace {

// Drops an input filter that reported its end: FREE, then no filter.
void end_filter(IOBUF a) {
  iobuf_free_filter(a, "IOBUFCTRL_FREE failed: %s\n");
  a->filter = nullptr;
  a->desc = nullptr;
  a->filter_ov = nullptr;
  a->filter_ov_owner = 0;
  a->filter_eof = 1;
}

// Asks the filter of a, whose buffer is empty, for up to size bytes at dst
// (the layer's own buffer, or a reader's buffer that is large enough); returns
// the count, 0 at the end of input. A filter's end gives exactly one end of
// input, after which the layer below is read. A block read that already holds
// bytes passes keep_pending: the end is then left pending for the reader's
// next call instead of being used up unseen.
size_t fill(IOBUF a, byte *dst, size_t size, bool keep_pending) {
  k27_assert(a->d.start == a->d.len);
  if (a->use == 3) {
    return 0;
  }
  a->d.start = 0;
  a->d.len = 0;
  if (a->filter_eof) {
    if (keep_pending) {
      return 0;
    }
    if (a->chain) {
      if (iobuf_debug_mode) {
        k27_log_debug("iobuf-%d.%d: pop `%s' in underflow\n", a->no, a->subno, a->desc ? a->desc : "?");
      }
      iobuf_take_lower(a);
    } else {
      a->filter_eof = 0;
    }
    if (iobuf_debug_mode) {
      k27_log_debug("iobuf-%d.%d: underflow: eof (due to filter eof)\n", a->no, a->subno);
    }
    return 0;
  }
  if (a->error) {
    if (iobuf_debug_mode) {
      k27_log_debug("iobuf-%d.%d: error\n", a->no, a->subno);
    }
    return 0;
  }
  if (!a->filter) {
    if (iobuf_debug_mode) {
      k27_log_debug("iobuf-%d.%d: underflow: eof (no filter)\n", a->no, a->subno);
    }
    return 0;
  }
  size_t len = size;
  if (iobuf_debug_mode) {
    k27_log_debug("iobuf-%d.%d: underflow: req=%lu\n", a->no, a->subno, static_cast<unsigned long>(len));
  }
  int rc = a->filter(a->filter_ov, IOBUFCTRL_UNDERFLOW, a->chain, dst, &len);
  if (len > size) {
    k27_log_bug("a filter delivered more bytes than asked for\n");
  }
  if (iobuf_debug_mode) {
    k27_log_debug("iobuf-%d.%d: underflow: got=%lu rc=%d\n", a->no, a->subno, static_cast<unsigned long>(len), rc);
  }
  if (a->use == 1 && rc == -1) {
    end_filter(a);
    if (!len && a->chain && !keep_pending) {
      if (iobuf_debug_mode) {
        k27_log_debug("iobuf-%d.%d: pop in underflow (!len)\n", a->no, a->subno);
      }
      iobuf_take_lower(a);
      return 0;
    }
  } else if (rc) {
    a->error = rc;
  }
  if (!len && iobuf_debug_mode) {
    k27_log_debug("iobuf-%d.%d: underflow: eof\n", a->no, a->subno);
  }
  return len;
}

// Refills the layer's buffer; returns its first byte or -1.
int underflow(IOBUF a, bool keep_pending) {
  size_t len = fill(a, a->d.buf, a->d.size, keep_pending);
  if (!len) {
    return -1;
  }
  a->d.len = len;
  a->d.start = 1;
  return a->d.buf[0];
}

// Takes a byte from the pushback buffer, freeing it once it is drained.
int take_unget(IOBUF a) {
  if (a->unget.start < a->unget.len) {
    return a->unget.buf[a->unget.start++];
  }
  iobuf_release_buffer(a->unget.buf, a->unget.size);
  a->unget = {};
  a->nofast &= ~2;
  return -1;
}

int read_one(IOBUF a, bool keep_pending) {
  if (a->nofast & 2) {
    int c = take_unget(a);
    if (c != -1) {
      return c;
    }
  }
  if (a->nlimit && a->nbytes >= a->nlimit) {
    return -1;
  }
  int c;
  if (a->d.start < a->d.len) {
    c = a->d.buf[a->d.start++];
  } else if ((c = underflow(a, keep_pending)) == -1) {
    return -1;
  }
  a->nbytes++;
  return c;
}

}  // namespace

int iobuf_readbyte(IOBUF a) { return read_one(a, false); }

int iobuf_get_noeof(IOBUF a) {
  int c = iobuf_get_byte(a);
  return c == -1 ? 0xff : c;
}

int iobuf_read(IOBUF a, void *buffer, unsigned buflen) {
  byte *buf = static_cast<byte *>(buffer);
  unsigned n = 0;
  if (a->nofast) {
    // A limit or pushback: every byte must be counted or drained one by one.
    for (; n < buflen; n++) {
      int c = read_one(a, n > 0);
      if (c == -1) {
        return n ? static_cast<int>(n) : -1;
      }
      if (buf) {
        buf[n] = static_cast<byte>(c);
      }
    }
    return static_cast<int>(n);
  }
  while (n < buflen) {
    size_t avail = a->d.len - a->d.start;
    if (avail) {
      size_t size = avail < buflen - n ? avail : buflen - n;
      if (buf) {
        std::memcpy(buf + n, a->d.buf + a->d.start, size);
      }
      n += static_cast<unsigned>(size);
      a->d.start += size;
      continue;
    }
    if (buf && buflen - n >= a->d.size) {
      // Room for a whole buffer: the filter fills the reader's memory
      // directly, saving a copy per layer on bulk reads.  A file takes
      // all the room in one system call instead of one per buffer.
      const size_t want = a->filter == file_filter ? buflen - n : a->d.size;
      size_t got = fill(a, buf + n, want, n > 0);
      if (!got) {
        a->nbytes += n;
        return n ? static_cast<int>(n) : -1;
      }
      n += static_cast<unsigned>(got);
      continue;
    }
    int c = underflow(a, n > 0);
    if (c == -1) {
      a->nbytes += n;
      return n ? static_cast<int>(n) : -1;
    }
    if (buf) {
      buf[n] = static_cast<byte>(c);
    }
    n++;
  }
  a->nbytes += n;
  return static_cast<int>(n);
}

// Shows exactly the bytes the next read would return: pushback bytes first,
// then the buffer, never past a read limit.
int iobuf_peek(IOBUF a, byte *buf, unsigned buflen) {
  if (!buflen) {
    return 0;
  }
  size_t n = 0;
  if (a->nofast & 2) {
    const size_t pending = a->unget.len - a->unget.start;
    n = pending < buflen ? pending : buflen;
    std::memcpy(buf, a->unget.buf + a->unget.start, n);
  }
  size_t room = buflen - n;
  if (a->nlimit) {
    const std::int64_t left = a->nlimit > a->nbytes ? a->nlimit - a->nbytes : 0;
    if (static_cast<std::uint64_t>(left) < room) {
      room = static_cast<size_t>(left);
    }
  }
  if (room && a->d.start >= a->d.len) {
    // An end of input found here stays pending for the next read.
    if (underflow(a, true) != -1) {
      k27_assert(a->d.start == 1);
      a->d.start = 0;
    }
  }
  if (room && a->d.start < a->d.len) {
    const size_t avail = a->d.len - a->d.start;
    const size_t k = avail < room ? avail : room;
    std::memcpy(buf + n, a->d.buf + a->d.start, k);
    n += k;
  }
  return n ? static_cast<int>(n) : -1;
}

unsigned iobuf_read_line(IOBUF a, byte **addr_of_buffer, unsigned *length_of_buffer,
                         unsigned *max_length) {
  return iobuf_read_line_bounded(a, addr_of_buffer, length_of_buffer, max_length, nullptr);
}

unsigned iobuf_read_line_bounded(IOBUF a, byte **addr_of_buffer, unsigned *length_of_buffer,
                                 unsigned *max_length, size_t *budget) {
  byte *buffer = *addr_of_buffer;
  unsigned length = *length_of_buffer;
  const unsigned maxlen = *max_length;
  if (!buffer) {
    buffer = static_cast<byte *>(xmalloc(256));
    *addr_of_buffer = buffer;
    *length_of_buffer = length = 256;
  }
  // Room for a carriage return, a line feed and the terminating zero.
  length -= 3;
  // What the call may still read, kept or dropped.
  size_t left = budget ? *budget : SIZE_MAX;
  unsigned nbytes = 0;
  bool cut = false;
  int c;
  while (left && (c = iobuf_get_byte(a)) != -1) {
    left--;
    if (nbytes == length) {
      if (length > maxlen) {
        // Too long: drop the rest of the line.
        while (c != '\n' && left && (c = iobuf_get_byte(a)) != -1) {
          left--;
        }
        cut = true;
        break;
      }
      length += 3;
      length += length < 1024 ? 256 : 1024;
      buffer = static_cast<byte *>(xrealloc(buffer, length));
      *addr_of_buffer = buffer;
      *length_of_buffer = length;
      length -= 3;
    }
    buffer[nbytes++] = static_cast<byte>(c);
    if (c == '\n') {
      break;
    }
  }
  // A line still open when the budget is spent ends there, cut.
  if (!left && nbytes && buffer[nbytes - 1] != '\n') {
    cut = true;
  }
  if (cut) {
    buffer[nbytes++] = '\n';
    *max_length = 0;
  }
  if (budget) {
    *budget = left;
  }
  buffer[nbytes] = 0;
  return nbytes;
}

void iobuf_skip_rest(IOBUF a, unsigned long n, int partial) {
  unsigned long remaining = n;
  while (partial || remaining) {
    if (a->nofast || a->d.start >= a->d.len) {
      if (iobuf_readbyte(a) == -1) {
        break;
      }
      remaining--;
      continue;
    }
    size_t count = a->d.len - a->d.start;
    if (!partial && count > remaining) {
      count = remaining;
    }
    a->nbytes += count;
    a->d.start += count;
    remaining -= count;
  }
}

void iobuf_set_limit(IOBUF a, std::int64_t nlimit) {
  if (nlimit) {
    a->nofast |= 1;
  } else {
    a->nofast &= ~1;
  }
  a->nlimit = nlimit;
  a->ntotal += a->nbytes;
  a->nbytes = 0;
}

std::int64_t iobuf_tell(IOBUF a) { return a->ntotal + a->nbytes; }
