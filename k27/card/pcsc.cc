// The PC/SC back end: one service context per slot, a reader chosen by
// name, an exclusive card connection made on the first exchange, and the
// PC/SC error codes mapped to host status values.
#include <cstring>

#include "card-log.h"
#include "reader.h"
#include "util.h"

namespace {

// The protocol and state values are single bits, combined with | and tested with &. Offering T0
// and T1 together passes 3 to the connect call.
enum : unsigned long {
  PCSC_SCOPE_SYSTEM = 2,
  PCSC_SHARE_EXCLUSIVE = 1,
  PCSC_LEAVE_CARD = 0,
  PCSC_PROTOCOL_T0 = 1,
  PCSC_PROTOCOL_T1 = 2,
  PCSC_PROTOCOL_RAW = 4,
  PCSC_STATE_PRESENT = 0x20,
  PCSC_STATE_INUSE = 0x100,
  PCSC_STATE_MUTE = 0x200,
};

// These are compared as whole longs, so they match the positive value 0x8010000A and not a
// sign-extended 32-bit one.
enum : long {
  PCSC_E_TIMEOUT = 0x8010000A,
  PCSC_E_NO_SMARTCARD = 0x8010000C,
};

// Room for the reader name SCardStatus reports; the name is not used.
enum { STATUS_NAME_BUFFER = 250 };

// The slot table keeps handles as unsigned long while the library takes long. Neither helper
// checks the slot number, so callers must pass a valid one.
long context_of(int slot) { return static_cast<long>(reader_table[slot].pcsc.context); }
long card_of(int slot) { return static_cast<long>(reader_table[slot].pcsc.card); }

// Connects, then asks the service for the ATR and the active protocol. The result is 0 only when
// both calls succeed. If only the second fails, the card handle is kept but atrlen stays 0, which
// makes the next exchange reconnect.
int connect_pcsc_card(int slot) {
  k27_assert(slot >= 0 && slot < MAX_READER);
  struct reader_table_s *r = &reader_table[slot];
  // A zero handle means no connection throughout this back end.
  if (r->pcsc.card) {
    return SW_HOST_ALREADY_CONNECTED;
  }
  // Cleared before the attempt, so a failed connect cannot leave the ATR length or status of an
  // earlier card behind.
  r->atrlen = 0;
  r->last_status = 0;
  r->is_t0 = 0;

  long card = 0;
  unsigned long protocol = 0;
  long err = pcsc.connect(context_of(slot), r->rdrname, PCSC_SHARE_EXCLUSIVE,
                          PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, &card, &protocol);
  if (err) {
    r->pcsc.card = 0;
    // A missing card is not an error here: the caller asks for one.
    if (err != PCSC_E_NO_SMARTCARD) {
      k27_log_error("pcsc_connect failed: %s (0x%lx)\n", pcsc_error_string(err),
                    static_cast<unsigned long>(err));
    }
  } else {
    r->pcsc.card = static_cast<unsigned long>(card);
    r->pcsc.protocol = protocol;

    char reader[STATUS_NAME_BUFFER];
    unsigned long readerlen = sizeof reader - 1;
    unsigned long card_state = 0, card_protocol = 0;
    unsigned long atrlen = MAX_ATR_LEN;
    err = pcsc.status(card, reader, &readerlen, &card_state, &card_protocol, r->atr, &atrlen);
    if (err) {
      k27_log_error("pcsc_status failed: %s (0x%lx) %lu\n", pcsc_error_string(err),
                    static_cast<unsigned long>(err), readerlen);
    } else {
      if (atrlen > MAX_ATR_LEN) {
        k27_log_bug("ATR returned by pcsc_status is too large\n");
      }
      // A non-zero length lets pcsc_send_apdu_direct skip the reconnect.
      r->atrlen = atrlen;
      r->last_status = APDU_CARD_USABLE | APDU_CARD_PRESENT | APDU_CARD_ACTIVE;
      r->is_t0 = (card_protocol & PCSC_PROTOCOL_T0) != 0;
    }
  }
  dump_reader_status(slot);
  return pcsc_error_to_sw(err);
}

// Succeeds at once when nothing is connected, which lets the reset path call it on a slot that has
// never had a card.
int disconnect_pcsc_card(int slot) {
  k27_assert(slot >= 0 && slot < MAX_READER);
  struct reader_table_s *r = &reader_table[slot];
  if (!r->pcsc.card) {
    return 0;
  }
  long err = pcsc.disconnect(card_of(slot), PCSC_LEAVE_CARD);
  if (err) {
    k27_log_error("pcsc_disconnect failed: %s (0x%lx)\n", pcsc_error_string(err),
                  static_cast<unsigned long>(err));
    // The handle is kept on failure, so a later call tries the disconnect again.
    return SW_HOST_CARD_IO_ERROR;
  }
  r->pcsc.card = 0;
  return 0;
}

// A reset is a fresh exclusive connection; there is no warm reset.
int reset_pcsc_reader_direct(int slot) {
  // The order matters: connect_pcsc_card refuses a slot that still holds a handle. If the
  // disconnect fails, its status is returned and no connection is tried.
  int sw = disconnect_pcsc_card(slot);
  if (!sw) {
    sw = connect_pcsc_card(slot);
  }
  return sw;
}

// Needs only the context and the reader name, not a card connection. On failure *status is left
// unwritten.
int pcsc_get_status_direct(int slot, unsigned int *status) {
  struct pcsc_readerstate_s rdrstates[1];
  std::memset(rdrstates, 0, sizeof rdrstates);
  rdrstates[0].reader = reader_table[slot].rdrname;
  rdrstates[0].current_state = 0;
  // A zero timeout makes this a poll that returns at once, so running into the timeout is an
  // ordinary outcome and is turned into success below.
  long err = pcsc.get_status_change(context_of(slot), 0, rdrstates, 1);
  if (err == PCSC_E_TIMEOUT) {
    err = 0;
  }
  if (err) {
    k27_log_error("pcsc_get_status_change failed: %s (0x%lx)\n", pcsc_error_string(err),
                  static_cast<unsigned long>(err));
    return pcsc_error_to_sw(err);
  }
  unsigned int s = 0;
  if (rdrstates[0].event_state & PCSC_STATE_PRESENT) {
    s |= APDU_CARD_PRESENT;
  }
  // Active means merely not mute, so an empty reader can be active without being present; the
  // usable test therefore checks both. An event state of 0x20 gives all three flags, 0x120 (in
  // use) gives present and active, and 0x220 (mute) gives present alone.
  if (!(rdrstates[0].event_state & PCSC_STATE_MUTE)) {
    s |= APDU_CARD_ACTIVE;
  }
  if ((s & APDU_CARD_PRESENT) && (s & APDU_CARD_ACTIVE) &&
      !(rdrstates[0].event_state & PCSC_STATE_INUSE)) {
    s |= APDU_CARD_USABLE;
  }
  *status = s;
  return 0;
}

// On entry *buflen is the room in buffer; after the transmit it is the number of bytes received,
// or 0 if that failed. The PIN-pad argument is ignored. A result of 0 says only that the exchange
// took place: the card's own status word is in the last two bytes of the response.
int pcsc_send_apdu_direct(int slot, unsigned char *apdu, size_t apdulen, unsigned char *buffer,
                          size_t *buflen, struct pininfo_s *) {
  if (!reader_table[slot].atrlen) {
    // A reset rather than a plain connect, because a handle may exist whose ATR could not be read,
    // and connect_pcsc_card would answer that with SW_HOST_ALREADY_CONNECTED.
    int sw = reset_pcsc_reader_direct(slot);
    if (sw) {
      return sw;
    }
  }
  if (dbg_card_io()) {
    apdu_trace_command("  PCSC_data:", apdu, apdulen);
  }
  struct pcsc_io_request_s send_pci;
  send_pci.protocol =
      (reader_table[slot].pcsc.protocol & PCSC_PROTOCOL_T1) ? PCSC_PROTOCOL_T1 : PCSC_PROTOCOL_T0;
  send_pci.pci_len = 8;
  // A separate variable because the library writes through an unsigned long pointer, while buflen
  // points to a size_t.
  unsigned long recv_len = *buflen;
  long err = pcsc.transmit(card_of(slot), &send_pci, apdu, apdulen, nullptr, buffer, &recv_len);
  *buflen = err ? 0 : recv_len;
  if (err) {
    k27_log_error("pcsc_transmit failed: %s (0x%lx)\n", pcsc_error_string(err),
                  static_cast<unsigned long>(err));
  }
  return pcsc_error_to_sw(err);
}

int close_pcsc_reader_direct(int slot) {
  pcsc.release_context(context_of(slot));
  xfree(reader_table[slot].rdrname);
  reader_table[slot].rdrname = nullptr;
  // Gives the entry back: slot_ok rejects the slot from here on.
  reader_table[slot].used = 0;
  return 0;
}

void dump_pcsc_reader_status(int slot) {
  struct reader_table_s *r = &reader_table[slot];
  if (!r->pcsc.card) {
    k27_log_info("reader slot %d: not connected\n", slot);
    return;
  }
  k27_log_info("reader slot %d: active protocol:", slot);
  if (r->pcsc.protocol & PCSC_PROTOCOL_T0) {
    log_printf(" T0");
  } else if (r->pcsc.protocol & PCSC_PROTOCOL_T1) {
    log_printf(" T1");
  } else if (r->pcsc.protocol & PCSC_PROTOCOL_RAW) {
    log_printf(" raw");
  }
  log_printf("\n");
}

// Returns the slot number or -1. No card is touched here, so opening works with an empty reader.
// Each failure after the slot is taken must clear used, and once the context exists it must be
// released too.
int open_pcsc_reader_direct(const char *portstr) {
  int slot = new_reader_slot();
  if (slot == -1) {
    return -1;
  }
  struct reader_table_s *r = &reader_table[slot];
  long context = 0;
  long err = pcsc.establish_context(PCSC_SCOPE_SYSTEM, nullptr, nullptr, &context);
  if (err) {
    k27_log_error("pcsc_establish_context failed: %s (0x%lx)\n", pcsc_error_string(err),
                  static_cast<unsigned long>(err));
    r->used = 0;
    return -1;
  }
  r->pcsc.context = static_cast<unsigned long>(context);

  unsigned long nreader = 0;
  char *list = nullptr;
  // The first call has no buffer and only reports the size needed; the second fills the list and
  // sets nreader to what came back. The extra byte allocated holds the terminator added below.
  err = pcsc.list_readers(context, nullptr, nullptr, &nreader);
  if (!err) {
    list = static_cast<char *>(xmalloc(nreader + 1));
    err = pcsc.list_readers(context, nullptr, list, &nreader);
  }
  if (err) {
    k27_log_error("pcsc_list_readers failed: %s (0x%lx)\n", pcsc_error_string(err),
                  static_cast<unsigned long>(err));
    pcsc.release_context(context);
    r->used = 0;
    xfree(list);
    return -1;
  }
  // The list may not be what it says: never read beyond what came back.
  if (nreader > 0) {
    list[nreader] = 0;
  } else {
    list[0] = 0;
  }

  // A run of NUL-terminated names, ended by an empty one.
  size_t len = nreader;
  const char *p = list;
  // For the six bytes "A", NUL, "BC", NUL, NUL, the steps are 2 and 3, leaving len at 1; the last
  // NUL and the added terminator then end the loop. Reading p[1] stays inside the buffer because
  // of that added byte.
  while (len) {
    if (!*p && !p[1]) {
      break;
    }
    if (*p) {
      k27_log_info("detected reader `%s'\n", p);
    }
    size_t n = std::strlen(p) + 1;
    // Happens when the last name lacks its own NUL: for two bytes "AB", strlen stops at the added
    // terminator and n is 3. The slot is still opened.
    if (n > len) {
      k27_log_error("invalid response from pcsc_list_readers\n");
      break;
    }
    len -= n;
    p += n;
  }

  // Read as a C string, the list is its first name, so that reader is the default. A name given by
  // the caller is not compared with the list; a wrong one shows up only when connecting.
  r->rdrname = xstrdup(portstr ? portstr : list);
  xfree(list);

  r->pcsc.card = 0;
  r->atrlen = 0;
  r->last_status = 0;
  // The slot is driven through these pointers from now on. The zero atrlen set above makes the
  // first exchange connect.
  r->connect_card = connect_pcsc_card;
  r->disconnect_card = disconnect_pcsc_card;
  r->close_reader = close_pcsc_reader_direct;
  r->reset_reader = reset_pcsc_reader_direct;
  r->get_status_reader = pcsc_get_status_direct;
  r->send_apdu_reader = pcsc_send_apdu_direct;
  r->dump_status_reader = dump_pcsc_reader_status;
  dump_reader_status(slot);
  return slot;
}

}  // namespace

int open_pcsc_reader(const char *portstr) { return open_pcsc_reader_direct(portstr); }

// Returns string literals, which the caller must not free. For 0x8010000C the prefix test passes
// and the low 16 bits, 0x000c, select "no smartcard".
const char *pcsc_error_string(long err) {
  if (!err) {
    return "okay";
  }
  if ((err & 0x80100000) != 0x80100000) {
    return "invalid PC/SC error code";
  }
  switch (err & 0xffff) {
    case 0x0002: return "cancelled";
    case 0x000e: return "can't dispose";
    case 0x0008: return "insufficient buffer";
    case 0x0015: return "invalid ATR";
    case 0x0003: return "invalid handle";
    case 0x0004: return "invalid parameter";
    case 0x0005: return "invalid target";
    case 0x0011: return "invalid value";
    case 0x0006: return "no memory";
    case 0x0013: return "comm error";
    case 0x0001: return "internal error";
    case 0x0014: return "unknown error";
    case 0x0007: return "waited too long";
    case 0x0009: return "unknown reader";
    case 0x000a: return "timeout";
    case 0x000b: return "sharing violation";
    case 0x000c: return "no smartcard";
    case 0x000d: return "unknown card";
    case 0x000f: return "proto mismatch";
    case 0x0010: return "not ready";
    case 0x0012: return "system cancelled";
    case 0x0016: return "not transacted";
    case 0x0017: return "reader unavailable";
    case 0x0065: return "unsupported card";
    case 0x0066: return "unresponsive card";
    case 0x0067: return "unpowered card";
    case 0x0068: return "reset card";
    case 0x0069: return "removed card";
    case 0x006a: return "inserted card";
    case 0x001f: return "unsupported feature";
    case 0x0019: return "PCI too small";
    case 0x001a: return "reader unsupported";
    case 0x001b: return "duplicate reader";
    case 0x001c: return "card unsupported";
    case 0x001d: return "no service";
    case 0x001e: return "service stopped";
    default: return "unknown PC/SC error code";
  }
}

// Several codes share one host status, so the log text from pcsc_error_string is more precise than
// the result. Codes not listed become SW_HOST_GENERAL_ERROR.
int pcsc_error_to_sw(long ec) {
  switch (ec) {
    case 0: return 0;
    case 0x80100002: return SW_HOST_ABORTED;
    case 0x80100006: return SW_HOST_OUT_OF_CORE;
    case 0x80100003:
    case 0x80100004:
    case 0x80100005:
    case 0x80100008:
    case 0x80100011: return SW_HOST_INVALID_VALUE;
    case 0x8010000A: return SW_HOST_CARD_IO_ERROR;
    // Sharing violation: since connections here are exclusive, this is the result while another
    // program holds the card.
    case 0x8010000B: return SW_HOST_LOCKING_FAILED;
    // No card inserted and card removed look the same to the caller.
    case 0x8010000C:
    case 0x80100069: return SW_HOST_NO_CARD;
    default: return SW_HOST_GENERAL_ERROR;
  }
}
