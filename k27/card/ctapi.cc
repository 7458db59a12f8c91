// The CT-API back end: a card terminal on a port, the card activated with
// the terminal's own GET STATUS and REQUEST ICC commands, and APDUs passed
// to the card in the terminal's first slot.
#include <cstring>

#include "card-log.h"
#include "reader.h"
#include "util.h"

namespace {

enum : unsigned char {
  CT_ADDR_CARD = 0,
  CT_ADDR_TERMINAL = 1,
  CT_ADDR_HOST = 2,
};

enum { CT_RESPONSE_BUFFER = 256 };

// Card status bytes a terminal reports after REQUEST ICC.
enum { CT_PROCESSOR_CARD = 1, CT_MEMORY_CARD = 0 };

int ct_activate_card(int slot) {
  struct reader_table_s *r = &reader_table[slot];
  unsigned char dad, sad, buf[CT_RESPONSE_BUFFER];
  unsigned short buflen;

  unsigned char get_status[] = {0x20, 0x13, 0x00, 0x80, 0x00};
  dad = CT_ADDR_TERMINAL;
  sad = CT_ADDR_HOST;
  buflen = sizeof buf;
  int rc = ctapi.data(slot, &dad, &sad, sizeof get_status, get_status, &buflen, buf);
  if (rc || buflen < 2 || buf[buflen - 2] != 0x90) {
    k27_log_error("ct_activate_card: can't get status of reader %d: %s\n", slot,
                  ct_error_string(rc));
    return SW_HOST_CARD_IO_ERROR;
  }

  unsigned char request_icc[] = {0x20, 0x12, 0x01, 0x01, 0x00};
  dad = CT_ADDR_TERMINAL;
  sad = CT_ADDR_HOST;
  buflen = sizeof buf;
  rc = ctapi.data(slot, &dad, &sad, sizeof request_icc, request_icc, &buflen, buf);
  if (rc || buflen < 2 || buf[buflen - 2] != 0x90) {
    k27_log_error("ct_activate_card(%d): activation failed: %s\n", slot, ct_error_string(rc));
    if (!rc) {
      log_printhex("  received data:", buf, buflen);
    }
    return SW_HOST_CARD_IO_ERROR;
  }
  if (buflen - 2u > MAX_ATR_LEN) {
    k27_log_error("ct_activate_card(%d): ATR too long\n", slot);
    return SW_HOST_CARD_IO_ERROR;
  }
  r->status = buf[buflen - 1];
  std::memcpy(r->atr, buf, buflen - 2);
  r->atrlen = buflen - 2;
  return 0;
}

int close_ct_reader(int slot) {
  ctapi.close(slot);
  reader_table[slot].used = 0;
  return 0;
}

int reset_ct_reader(int slot) { return ct_activate_card(slot); }

// The terminal is not asked: a card that can be activated is usable.
int ct_get_status(int, unsigned int *status) {
  *status = APDU_CARD_USABLE | APDU_CARD_PRESENT | APDU_CARD_ACTIVE;
  return 0;
}

int ct_send_apdu(int slot, unsigned char *apdu, size_t apdulen, unsigned char *buffer,
                 size_t *buflen, struct pininfo_s *) {
  if (!reader_table[slot].atrlen) {
    int sw = ct_activate_card(slot);
    if (sw) {
      return sw;
    }
  }
  if (dbg_card_io()) {
    apdu_trace_command("  CT_data:", apdu, apdulen);
  }
  // CT-API lengths are 16 bits; no short or chained command comes near.
  if (apdulen > 0xffff) {
    return SW_HOST_INVALID_VALUE;
  }
  unsigned char dad = CT_ADDR_CARD;
  unsigned char sad = CT_ADDR_HOST;
  unsigned short wantlen = *buflen > 0xffff ? 0xffff : static_cast<unsigned short>(*buflen);
  int rc = ctapi.data(slot, &dad, &sad, static_cast<unsigned short>(apdulen), apdu, &wantlen,
                      buffer);
  // A driver claiming more than the buffer holds is not believed.
  *buflen = wantlen <= *buflen ? wantlen : 0;
  return rc ? SW_HOST_CARD_IO_ERROR : 0;
}

void ct_dump_reader_status(int slot) {
  int status = reader_table[slot].status;
  k27_log_info("reader slot %d: %s\n", slot,
               status == CT_PROCESSOR_CARD ? "Processor ICC present"
               : status == CT_MEMORY_CARD  ? "Memory ICC present"
                                           : "ICC not present");
}

}  // namespace

int open_ct_reader(int port) {
  if (port < 0 || port > 0xffff) {
    k27_log_error("open_ct_reader: invalid port %d requested\n", port);
    return -1;
  }
  int slot = new_reader_slot();
  if (slot == -1) {
    return -1;
  }
  struct reader_table_s *r = &reader_table[slot];
  r->port = static_cast<u16>(port);
  r->status = -1;  // no card seen yet
  int rc = ctapi.init(slot, static_cast<unsigned short>(port));
  if (rc) {
    k27_log_error("apdu_open_ct_reader failed on port %d: %s\n", port, ct_error_string(rc));
    r->used = 0;
    return -1;
  }
  // No card yet is no error: the first exchange tries again.
  if (ct_activate_card(slot)) {
    r->atrlen = 0;
  }
  r->close_reader = close_ct_reader;
  r->reset_reader = reset_ct_reader;
  r->get_status_reader = ct_get_status;
  r->send_apdu_reader = ct_send_apdu;
  r->check_keypad = nullptr;
  r->dump_status_reader = ct_dump_reader_status;
  dump_reader_status(slot);
  return slot;
}

const char *ct_error_string(long err) {
  switch (err) {
    case 0: return "okay";
    case -1: return "invalid data";
    case -8: return "ct error";
    case -10: return "transmission error";
    case -11: return "memory allocation error";
    case -128: return "HTSI error";
    default: return "unknown CT-API error";
  }
}
