// The APDU exchange: short and extended-length commands, command chaining,
// the exact-length retry, collecting response data with GET RESPONSE, and
// the raw exchange of a caller-built command.
#include <algorithm>
#include <cstring>

#include "card-log.h"
#include "reader.h"
#include "util.h"

namespace {

enum {
  SHORT_APDU_BUFFER = 262,     // header, Lc, 255 data bytes, Le and one spare
  SHORT_RESULT_BUFFER = 258,   // 256 data bytes and SW1 SW2
  SPARE = 10,                  // slack behind every buffer handed to a back end
  MORE_DATA_CHUNK = 4096,      // the GET RESPONSE accumulator grows by at least this
  MAX_CHAINED_DATA = 16384,    // the most data a command chain carries
  MAX_EXTENDED_LENGTH = 65536, // what a two-byte Lc or Le field can say
  DIRECT_APDU_BUFFER = 271,
  // A card that keeps answering 61xx is cut off: no data object is longer
  // than 64 KiB, which takes 256 rounds of 256 bytes.
  MAX_GET_RESPONSE_ROUNDS = 1024,
  MAX_RESPONSE_DATA = 1 << 20,
};

bool is_more_data(int sw) { return (sw & 0xff00) == SW_MORE_DATA; }

int send_apdu(int slot, unsigned char *apdu, size_t apdulen, unsigned char *buffer,
              size_t *buflen, struct pininfo_s *pininfo) {
  if (!reader_table[slot].send_apdu_reader) {
    return SW_HOST_NOT_SUPPORTED;
  }
  return reader_table[slot].send_apdu_reader(slot, apdu, apdulen, buffer, buflen, pininfo);
}

// The commands whose response data traces show by its length only:
// PERFORM SECURITY OPERATION (signatures and deciphered session keys) and
// GET DATA of the private data objects 3 and 4, which only a PIN unlocks.
bool secret_response(int ins, int p0, int p1) {
  return ins == 0x2A || (ins == 0xCA && p0 == 0x01 && (p1 == 0x03 || p1 == 0x04));
}

void trace_data(const char *text, bool secret, const unsigned char *data, size_t len) {
  if (secret) {
    k27_log_debug("%s [%zu bytes hidden]\n", text, len);
  } else {
    log_printhex(text, data, len);
  }
}

// The data the card has sent so far, collected for the caller. The buffer
// keeps `room` bytes beyond its size for the caller's own use.
struct accumulator {
  unsigned char *buf = nullptr;
  size_t len = 0;
  size_t size = 0;
  size_t room = 0;

  // Starts with the first piece, however large it is.
  void start(const unsigned char *data, size_t n, size_t extra) {
    room = extra;
    size = std::max<size_t>(MORE_DATA_CHUNK, n);
    buf = static_cast<unsigned char *>(xmalloc(size + room));
    std::memcpy(buf, data, n);
    len = n;
  }
  void append(const unsigned char *data, size_t n) {
    if (len + n > size) {
      size += std::max<size_t>(MORE_DATA_CHUNK, n);
      buf = static_cast<unsigned char *>(xrealloc(buf, size + room));
    }
    std::memcpy(buf + len, data, n);
    len += n;
  }
};

int endless_response(const char *who, int slot) {
  k27_log_error("%s(%d): the card does not stop announcing more data\n", who, slot);
  return SW_HOST_CARD_IO_ERROR;
}

// Sends GET RESPONSE while the card answers 61xx. *sw holds the status that
// announced more data and receives the final one; received is the length
// of the data that came with it. acc is null when the caller wants no data.
int get_response_loop(int slot, const char *who, int cls, bool secret, unsigned char *result,
                      size_t result_size, int *sw, size_t received, accumulator *acc) {
  int rounds = 0;
  do {
    if (++rounds > MAX_GET_RESPONSE_ROUNDS) {
      return endless_response(who, slot);
    }
    const int len = *sw & 0xff;
    if (dbg_card_io()) {
      k27_log_debug("%s(%d): %d more bytes available\n", who, slot, len);
    }
    unsigned char apdu[SHORT_APDU_BUFFER] = {};
    apdu[0] = static_cast<unsigned char>(cls);
    apdu[1] = 0xC0;
    apdu[2] = 0;
    apdu[3] = 0;
    apdu[4] = static_cast<unsigned char>(len);
    size_t resultlen = result_size;
    int rc = send_apdu(slot, apdu, 5, result, &resultlen, nullptr);
    if (rc || resultlen < 2) {
      k27_log_error("%s(%d) for get response failed: %s\n", who, slot, apdu_strerror(rc));
      return rc ? rc : SW_HOST_INCOMPLETE_RESPONSE;
    }
    *sw = result[resultlen - 2] << 8 | result[resultlen - 1];
    resultlen -= 2;
    received += resultlen;
    if (received > MAX_RESPONSE_DATA) {
      return endless_response(who, slot);
    }
    if (dbg_card_io()) {
      k27_log_debug("     more: sw=%04X  datalen=%d\n", *sw, static_cast<int>(resultlen));
      if (!acc && (*sw == SW_SUCCESS || is_more_data(*sw))) {
        trace_data("     dump: ", secret, result, resultlen);
      }
    }
    if (is_more_data(*sw) || *sw == SW_SUCCESS || *sw == SW_EOF_REACHED) {
      if (acc && resultlen) {
        acc->append(result, resultlen);
      }
    } else {
      k27_log_info("%s(%d) got unexpected status %04X from get response\n", who, slot, *sw);
    }
  } while (is_more_data(*sw));
  return 0;
}

// An owned buffer of xmalloc memory.
struct buffer_owner {
  unsigned char *p = nullptr;
  ~buffer_owner() { xfree(p); }
  void reset() {
    xfree(p);
    p = nullptr;
  }
};

int send_le(int slot, int cls, int ins, int p0, int p1, int lc, const char *data, int le,
            unsigned char **retbuf, size_t *retbuflen, struct pininfo_s *pininfo,
            int extended_mode) {
  if (!slot_ok(slot)) {
    return SW_HOST_NO_DRIVER;
  }
  const bool secret = secret_response(ins, p0, p1);
  if (dbg_card_io()) {
    k27_log_debug("send apdu: c=%02X i=%02X p1=%02X p2=%02X lc=%d le=%d em=%d\n", cls, ins, p0,
                  p1, lc, le, extended_mode);
  }
  // A negative length other than -1 has no wire form; a length beyond two
  // bytes would be cut short.
  if (lc < -1) {
    return SW_HOST_INVALID_VALUE;
  }
  if (lc > MAX_EXTENDED_LENGTH - 1 || le > MAX_EXTENDED_LENGTH) {
    return SW_WRONG_LENGTH;
  }

  int use_chaining = 0;
  bool use_extended_length = false;
  if (lc != -1 && lc > 255) {
    if (extended_mode == 0) {
      return SW_WRONG_LENGTH;
    } else if (extended_mode > 0) {
      use_extended_length = true;
    } else {
      if (lc > MAX_CHAINED_DATA) {
        return SW_WRONG_LENGTH;
      }
      if (cls & 0xF0) {
        return SW_HOST_INVALID_VALUE;
      }
      use_chaining = extended_mode == -1 ? 255 : (-extended_mode) & 0xff;
      // Pieces of no bytes would never end the chain.
      if (!use_chaining) {
        return SW_HOST_INVALID_VALUE;
      }
    }
  } else if (lc == -1 && extended_mode > 0) {
    use_extended_length = true;
  }

  if (le != -1 && (le > (extended_mode > 0 ? 255 : 256) || le < 0)) {
    if (extended_mode == 0) {
      return SW_WRONG_LENGTH;
    } else if (!use_extended_length) {
      if (extended_mode > 0) {
        use_extended_length = true;
      } else {
        return SW_HOST_INVALID_VALUE;
      }
    }
  }

  if ((!data && lc != -1) || (data && lc == -1)) {
    return SW_HOST_INVALID_VALUE;
  }

  unsigned char short_apdu[SHORT_APDU_BUFFER];
  buffer_owner ext_apdu;
  unsigned char *apdu = short_apdu;
  size_t apdu_buffer_size = sizeof short_apdu;
  if (use_extended_length) {
    if (reader_table[slot].is_t0) {
      return SW_HOST_NOT_SUPPORTED;
    }
    apdu_buffer_size = (lc >= 0 ? static_cast<size_t>(lc) + 9 : 7);
    ext_apdu.p = static_cast<unsigned char *>(xmalloc(apdu_buffer_size + SPARE));
    apdu = ext_apdu.p;
  }

  unsigned char short_result[SHORT_RESULT_BUFFER + SPARE];
  buffer_owner ext_result;
  unsigned char *result = short_result;
  size_t result_buffer_size = SHORT_RESULT_BUFFER;
  if (use_extended_length && (le > 256 || le < 0)) {
    result_buffer_size = le < 0 ? static_cast<size_t>(MORE_DATA_CHUNK) : static_cast<size_t>(le);
    ext_result.p = static_cast<unsigned char *>(xmalloc(result_buffer_size + SPARE));
    result = ext_result.p;
  }

  int rc = lock_slot(slot);
  if (rc) {
    return rc;
  }

  bool did_exact_length_hack = false;
  size_t resultlen = 0;
  size_t apdulen = 0;
  bool has_le_byte = false;
  int sw = 0;
  const unsigned char *dp = reinterpret_cast<const unsigned char *>(data);
  do {
    apdulen = 0;
    has_le_byte = false;
    if (use_extended_length) {
      apdu[apdulen++] = static_cast<unsigned char>(cls);
      apdu[apdulen++] = static_cast<unsigned char>(ins);
      apdu[apdulen++] = static_cast<unsigned char>(p0);
      apdu[apdulen++] = static_cast<unsigned char>(p1);
      apdu[apdulen++] = 0;
      if (lc >= 0) {
        apdu[apdulen++] = static_cast<unsigned char>(lc >> 8);
        apdu[apdulen++] = static_cast<unsigned char>(lc);
        std::memcpy(apdu + apdulen, dp, lc);
        dp += lc;
        apdulen += lc;
      }
      if (le != -1) {
        // A negative Le asks for all the card has: 00 00 means 65536.
        int wire_le = le < 0 ? 0 : le;
        apdu[apdulen++] = static_cast<unsigned char>(wire_le >> 8);
        apdu[apdulen++] = static_cast<unsigned char>(wire_le);
      }
    } else {
      int lc_chunk;
      apdu[apdulen] = static_cast<unsigned char>(cls);
      if (use_chaining && lc > 255) {
        apdu[apdulen] |= 0x10;
        lc_chunk = use_chaining;
        lc -= use_chaining;
      } else {
        use_chaining = 0;
        lc_chunk = lc;
      }
      apdulen++;
      apdu[apdulen++] = static_cast<unsigned char>(ins);
      apdu[apdulen++] = static_cast<unsigned char>(p0);
      apdu[apdulen++] = static_cast<unsigned char>(p1);
      if (lc_chunk != -1) {
        apdu[apdulen++] = static_cast<unsigned char>(lc_chunk);
        std::memcpy(apdu + apdulen, dp, lc_chunk);
        dp += lc_chunk;
        apdulen += lc_chunk;
        // T=0 carries no Le together with data; the data comes with 61xx.
        if (reader_table[slot].is_t0) {
          le = -1;
        }
      }
      if (le != -1 && !use_chaining) {
        apdu[apdulen++] = static_cast<unsigned char>(le);  // 256 becomes 0x00
        has_le_byte = true;
      }
    }

    for (;;) {
      std::memset(apdu + apdulen, 0, apdu_buffer_size - apdulen);
      resultlen = result_buffer_size;
      rc = send_apdu(slot, apdu, apdulen, result, &resultlen, pininfo);
      if (rc || resultlen < 2) {
        k27_log_info("apdu_send_simple(%d) failed: %s\n", slot, apdu_strerror(rc));
        unlock_slot(slot);
        return rc ? rc : SW_HOST_INCOMPLETE_RESPONSE;
      }
      sw = result[resultlen - 2] << 8 | result[resultlen - 1];
      // The card wants another Le: send the same command once more with it.
      // Only a command that carries an Le byte can be fixed that way.
      if (!use_extended_length && !did_exact_length_hack && has_le_byte &&
          (sw & 0xff00) == SW_EXACT_LENGTH) {
        apdu[apdulen - 1] = static_cast<unsigned char>(sw & 0xff);
        did_exact_length_hack = true;
        continue;
      }
      break;
    }
  } while (use_chaining && sw == SW_SUCCESS);

  ext_apdu.reset();
  resultlen -= 2;
  if (dbg_card_io()) {
    k27_log_debug(" response: sw=%04X  datalen=%d\n", sw, static_cast<int>(resultlen));
    if (!retbuf && (sw == SW_SUCCESS || is_more_data(sw))) {
      trace_data("    dump: ", secret, result, resultlen);
    }
  }

  if (sw == SW_SUCCESS || sw == SW_EOF_REACHED) {
    if (retbuf) {
      *retbuf = static_cast<unsigned char *>(xmalloc(resultlen ? resultlen : 1));
      std::memcpy(*retbuf, result, resultlen);
      *retbuflen = resultlen;
    }
  } else if (is_more_data(sw)) {
    accumulator acc;
    if (retbuf) {
      acc.start(result, resultlen, 0);
    }
    rc = get_response_loop(slot, "apdu_send_simple", cls, secret, result, result_buffer_size, &sw,
                           resultlen, retbuf ? &acc : nullptr);
    if (retbuf) {
      // The data gathered so far goes back whatever the final status is.
      if (acc.len < acc.size) {
        void *p = xtrymalloc(acc.len ? acc.len : 1);
        if (p) {
          std::memcpy(p, acc.buf, acc.len);
          xfree(acc.buf);
          acc.buf = static_cast<unsigned char *>(p);
        }
      }
      *retbuf = acc.buf;
      *retbuflen = acc.len;
    }
    if (rc) {
      unlock_slot(slot);
      return rc;
    }
  }

  unlock_slot(slot);
  if (dbg_card_io() && retbuf && sw == SW_SUCCESS) {
    trace_data("      dump: ", secret, *retbuf, *retbuflen);
  }
  return sw;
}

}  // namespace

int apdu_send_le(int slot, int extended_mode, int cls, int ins, int p0, int p1, int lc,
                 const char *data, int le, unsigned char **retbuf, size_t *retbuflen) {
  return send_le(slot, cls, ins, p0, p1, lc, data, le, retbuf, retbuflen, nullptr,
                 extended_mode);
}

int apdu_send(int slot, int extended_mode, int cls, int ins, int p0, int p1, int lc,
              const char *data, unsigned char **retbuf, size_t *retbuflen) {
  return send_le(slot, cls, ins, p0, p1, lc, data, 256, retbuf, retbuflen, nullptr,
                 extended_mode);
}

int apdu_send_simple(int slot, int extended_mode, int cls, int ins, int p0, int p1, int lc,
                     const char *data) {
  return send_le(slot, cls, ins, p0, p1, lc, data, -1, nullptr, nullptr, nullptr, extended_mode);
}

int apdu_send_simple_kp(int slot, int cls, int ins, int p0, int p1, int lc, const char *data,
                        int pin_mode, int pinlen_min, int pinlen_max, int pin_padlen) {
  struct pininfo_s pininfo = {pin_mode, pinlen_min, pinlen_max, pin_padlen};
  return send_le(slot, cls, ins, p0, p1, lc, data, -1, nullptr, nullptr, &pininfo, 0);
}

int apdu_send_direct(int slot, size_t extended_length, const unsigned char *apdudata,
                     size_t apdudatalen, int handle_more, unsigned char **retbuf,
                     size_t *retbuflen) {
  if (!slot_ok(slot)) {
    return SW_HOST_NO_DRIVER;
  }
  if (apdudatalen > 65535) {
    return SW_HOST_INVALID_VALUE;
  }
  unsigned char short_apdu[DIRECT_APDU_BUFFER];
  buffer_owner long_apdu;
  unsigned char *apdu = short_apdu;
  if (apdudatalen > DIRECT_APDU_BUFFER - 5) {
    long_apdu.p = static_cast<unsigned char *>(xmalloc(apdudatalen + 5));
    apdu = long_apdu.p;
  }
  if (apdudatalen) {
    std::memcpy(apdu, apdudata, apdudatalen);
  }
  int cls = apdudatalen ? apdu[0] : 0;
  const bool secret = apdudatalen > 3 && secret_response(apdu[1], apdu[2], apdu[3]);

  unsigned char short_result[SHORT_RESULT_BUFFER + SPARE];
  buffer_owner ext_result;
  unsigned char *result = short_result;
  size_t result_buffer_size = SHORT_RESULT_BUFFER;
  if (extended_length >= 256 && extended_length <= MAX_EXTENDED_LENGTH) {
    result_buffer_size = extended_length;
    ext_result.p = static_cast<unsigned char *>(xmalloc(result_buffer_size + SPARE));
    result = ext_result.p;
  }

  int rc = trylock_slot(slot);
  if (rc) {
    return rc;
  }
  size_t resultlen = result_buffer_size;
  rc = send_apdu(slot, apdu, apdudatalen, result, &resultlen, nullptr);
  long_apdu.reset();
  if (rc || resultlen < 2) {
    k27_log_error("apdu_send_direct(%d) failed: %s\n", slot, apdu_strerror(rc));
    unlock_slot(slot);
    return rc ? rc : SW_HOST_INCOMPLETE_RESPONSE;
  }
  int sw = result[resultlen - 2] << 8 | result[resultlen - 1];
  resultlen -= 2;
  if (dbg_card_io()) {
    k27_log_debug(" response: sw=%04X  datalen=%d\n", sw, static_cast<int>(resultlen));
    if (!retbuf && (sw == SW_SUCCESS || is_more_data(sw))) {
      trace_data("    dump: ", secret, result, resultlen);
    }
  }

  accumulator acc;
  if (handle_more && is_more_data(sw)) {
    if (retbuf) {
      acc.start(result, resultlen, 2);
    }
    rc = get_response_loop(slot, "apdu_send_direct", cls, secret, result, result_buffer_size, &sw,
                           resultlen, retbuf ? &acc : nullptr);
    if (rc) {
      xfree(acc.buf);
      unlock_slot(slot);
      return rc;
    }
  } else if (retbuf) {
    acc.buf = static_cast<unsigned char *>(xmalloc((resultlen ? resultlen : 1) + 2));
    std::memcpy(acc.buf, result, resultlen);
    acc.len = resultlen;
  }
  unlock_slot(slot);

  if (retbuf) {
    acc.buf[acc.len++] = static_cast<unsigned char>(sw >> 8);
    acc.buf[acc.len++] = static_cast<unsigned char>(sw);
    *retbuf = acc.buf;
    *retbuflen = acc.len;
    if (dbg_card_io()) {
      trace_data("      dump: ", secret, *retbuf, *retbuflen);
    }
  }
  return 0;
}
