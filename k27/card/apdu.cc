// The reader slots: loading the reader library on first open, taking and
// freeing slots, the slot operations that forward to the back end, and the
// texts of the status values.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "card-log.h"
#include "reader.h"
#include "util.h"

// Keeps a fixed table of reader slots and routes each slot operation to the function pointers its
// back end installed. Opening a reader loads the CT-API or PC/SC library once, fills the matching
// function table and hands over to that back end's open function. Operations then check the slot,
// take its lock around the back-end call and return a status word, 0 for success. The status
// fields and the ATR length in the slot tie them together: a status query that sees a change drops
// the ATR, and activation resets a card that has none.
struct reader_table_s reader_table[MAX_READER];
struct pcsc_api pcsc;
struct ct_api ctapi;

namespace {

// Each flag is set only after the required symbols were found. From then on the library stays
// loaded, and later opens skip the loading and ignore the configured driver name.
bool ct_api_loaded;
bool pcsc_api_loaded;

// Texts for status values made on the host; apdu_strerror comes here when bit 0x10000 is set.
const char *host_sw_string(long err) {
  switch (err) {
    case 0: return "okay";
    case SW_HOST_OUT_OF_CORE: return "out of core";
    case SW_HOST_INVALID_VALUE: return "invalid value";
    case SW_HOST_NO_DRIVER: return "no driver";
    case SW_HOST_NOT_SUPPORTED: return "not supported";
    case SW_HOST_LOCKING_FAILED: return "locking failed";
    case SW_HOST_BUSY: return "busy";
    case SW_HOST_NO_CARD: return "no card";
    case SW_HOST_CARD_INACTIVE: return "card inactive";
    case SW_HOST_CARD_IO_ERROR: return "card I/O error";
    case SW_HOST_GENERAL_ERROR: return "general error";
    case SW_HOST_NO_READER: return "no reader";
    case SW_HOST_ABORTED: return "aborted";
    case SW_HOST_NO_KEYPAD: return "no keypad";
    case SW_HOST_ALREADY_CONNECTED: return "already connected";
    default: return "unknown host status error";
  }
}

// Stores the symbol's address in *fnc, or null when the library lacks it, and tells which of the
// two happened.
template <typename F>
bool load_symbol(void *handle, const char *name, F *fnc) {
  *fnc = reinterpret_cast<F>(::dlsym(handle, name));
  return *fnc != nullptr;
}

int open_ctapi(const char *portstr) {
  // Without a port string the port is 32768; a string that does not start with a number gives 0,
  // as atoi does.
  int port = portstr ? std::atoi(portstr) : 32768;
  if (ct_api_loaded) {
    return open_ct_reader(port);
  }
  void *handle = ::dlopen(opt.ctapi_driver, RTLD_LAZY);
  if (!handle) {
    k27_log_error("apdu_open_reader: failed to open driver: %s\n", ::dlerror());
    return -1;
  }
  bool ok = load_symbol(handle, "CT_init", &ctapi.init);
  // The lookup stands to the left of && so that it runs even after an earlier one failed.
  ok = load_symbol(handle, "CT_data", &ctapi.data) && ok;
  ok = load_symbol(handle, "CT_close", &ctapi.close) && ok;
  if (!ok) {
    k27_log_error("apdu_open_reader: invalid CT-API driver\n");
    ::dlclose(handle);
    // Clears the pointers that were found, since they lead into the library just closed.
    ctapi = {};
    return -1;
  }
  ct_api_loaded = true;
  return open_ct_reader(port);
}

int open_pcsc(const char *portstr) {
  if (pcsc_api_loaded) {
    return open_pcsc_reader(portstr);
  }
  void *handle = ::dlopen(opt.pcsc_driver, RTLD_LAZY);
  if (!handle) {
    k27_log_error("apdu_open_reader: failed to open driver `%s': %s\n", opt.pcsc_driver,
                  ::dlerror());
    return -1;
  }
  // The order matters: the first 11 entries are required and the optional one must stay last,
  // because the loop below stops before it. A braced list is evaluated from left to right, so the
  // digits in the error message follow this order as well.
  const bool found[12] = {
      load_symbol(handle, "SCardEstablishContext", &pcsc.establish_context),
      load_symbol(handle, "SCardReleaseContext", &pcsc.release_context),
      load_symbol(handle, "SCardListReaders", &pcsc.list_readers),
      load_symbol(handle, "SCardGetStatusChange", &pcsc.get_status_change),
      load_symbol(handle, "SCardConnect", &pcsc.connect),
      load_symbol(handle, "SCardReconnect", &pcsc.reconnect),
      load_symbol(handle, "SCardDisconnect", &pcsc.disconnect),
      load_symbol(handle, "SCardStatus", &pcsc.status),
      load_symbol(handle, "SCardBeginTransaction", &pcsc.begin_transaction),
      load_symbol(handle, "SCardEndTransaction", &pcsc.end_transaction),
      load_symbol(handle, "SCardTransmit", &pcsc.transmit),
      // Optional: newer libraries no longer have it.
      load_symbol(handle, "SCardSetTimeout", &pcsc.set_timeout),
  };
  bool complete = true;
  // Leaves out found[11], so pcsc.set_timeout may be null after a successful load and has to be
  // tested before use.
  for (int i = 0; i < 11; i++) {
    complete = complete && found[i];
  }
  if (!complete) {
    k27_log_error("apdu_open_reader: invalid PC/SC driver (%d%d%d%d%d%d%d%d%d%d%d%d)\n", found[0],
                  found[1], found[2], found[3], found[4], found[5], found[6], found[7], found[8],
                  found[9], found[10], found[11]);
    ::dlclose(handle);
    pcsc = {};
    return -1;
  }
  pcsc_api_loaded = true;
  return open_pcsc_reader(portstr);
}

// The ISO 7816 instructions whose command data must never reach a trace:
// VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER carry PINs, PUT DATA
// carries the Reset Code and private-key templates.
bool hides_command_data(int ins) {
  return ins == 0x20 || ins == 0x24 || ins == 0x2C || ins == 0xDA || ins == 0xDB;
}

}  // namespace

// Takes the lowest free slot and returns its index, or -1 when none is left. The handlers are
// cleared so that nothing of a previous reader's back end is called; the back end fills in those
// it supports.
int new_reader_slot(void) {
  for (int i = 0; i < MAX_READER; i++) {
    if (!reader_table[i].used) {
      struct reader_table_s *r = &reader_table[i];
      r->connect_card = nullptr;
      r->disconnect_card = nullptr;
      r->close_reader = nullptr;
      r->shutdown_reader = nullptr;
      r->reset_reader = nullptr;
      r->get_status_reader = nullptr;
      r->send_apdu_reader = nullptr;
      r->check_keypad = nullptr;
      r->dump_status_reader = nullptr;
      r->set_progress_cb = nullptr;
      r->used = 1;
      r->any_status = 0;
      r->last_status = 0;
      // T=0 is assumed until the back end says otherwise, which keeps apdu_extended_length_ok at 0
      // for the slot.
      r->is_t0 = 1;
      return i;
    }
  }
  k27_log_error("new_reader_slot: out of slots\n");
  return -1;
}

// The slot index is used unchecked, so the caller must pass a valid one. Prints only in verbose
// mode, and the ATR only when one is held.
void dump_reader_status(int slot) {
  if (!opt.verbose) {
    return;
  }
  struct reader_table_s *r = &reader_table[slot];
  if (r->dump_status_reader) {
    r->dump_status_reader(slot);
  }
  if (r->status != -1 && r->atrlen) {
    k27_log_info("slot %d: ATR=", slot);
    log_printhex("", r->atr, r->atrlen);
  }
}

// Logs a command, replacing the data field by its length when the instruction is one that
// hides_command_data names. The header, the length field and whatever follows the data are still
// shown. Commands of up to 5 bytes have no data field and are printed whole.
void apdu_trace_command(const char *text, const unsigned char *apdu, size_t apdulen) {
  if (apdulen < 2 || !hides_command_data(apdu[1]) || apdulen <= 5) {
    log_printhex(text, apdu, apdulen);
    return;
  }
  // Find the data field: short Lc at byte 4, or 00 and a two-byte Lc.
  size_t head = 5;
  // For 00 20 00 81 06 and six data bytes, head is 5 and lc is 6, so the five leading bytes are
  // printed and six are reported hidden. The extended form 00 20 00 81 00 00 06 gives head 7 and
  // the same lc.
  size_t lc = apdu[4];
  if (apdu[4] == 0 && apdulen >= 7) {
    head = 7;
    lc = static_cast<size_t>(apdu[5]) << 8 | apdu[6];
  }
  // A length field may claim more than the buffer holds. The cut keeps head + lc within apdulen,
  // so the subtraction for the trailing bytes cannot wrap around.
  if (lc > apdulen - head) {
    lc = apdulen - head;
  }
  if (text && *text) {
    k27_log_debug("%s ", text);
  }
  log_printhex(nullptr, apdu, head);
  log_printf(" [%zu bytes hidden]", lc);
  if (head + lc < apdulen) {
    log_printf(" ");
    log_printhex(nullptr, apdu + head + lc, apdulen - head - lc);
  }
  log_printf("\n");
}

// A configured CT-API driver takes precedence, and its failure is returned without trying PC/SC.
// The result is that of the back end's open function, or -1 when the library cannot be loaded.
int apdu_open_reader(const char *portstr) {
  if (opt.ctapi_driver && *opt.ctapi_driver) {
    return open_ctapi(portstr);
  }
  return open_pcsc(portstr);
}

int apdu_open_remote_reader(const char *, const byte *, size_t, int (*)(void *, void *, size_t),
                            void *, int (*)(void *, const void *, size_t), void *,
                            void (*)(void *), void *) {
  errno = ENOSYS;
  return -1;
}

int apdu_disconnect(int slot) {
  if (!slot_ok(slot)) {
    return SW_HOST_NO_DRIVER;
  }
  // A back end without this handler has nothing to disconnect, which counts as success.
  if (!reader_table[slot].disconnect_card) {
    return 0;
  }
  int sw = lock_slot(slot);
  if (!sw) {
    sw = reader_table[slot].disconnect_card(slot);
    unlock_slot(slot);
  }
  return sw;
}

namespace {

// Disconnects the card, then runs the reader's step (closing or shutting
// down) when its driver has one.
int disconnect_then(int slot, int (*reader_table_s::*step)(int)) {
  if (!slot_ok(slot)) {
    return SW_HOST_NO_DRIVER;
  }
  const int sw = apdu_disconnect(slot);
  if (sw) {
    return sw;
  }
  if (reader_table[slot].*step) {
    return (reader_table[slot].*step)(slot);
  }
  return SW_HOST_NOT_SUPPORTED;
}

}  // namespace

int apdu_close_reader(int slot) { return disconnect_then(slot, &reader_table_s::close_reader); }

int apdu_shutdown_reader(int slot) { return disconnect_then(slot, &reader_table_s::shutdown_reader); }

// Disconnects and closes the readers still in use and frees their slots. Unlike disconnect_then,
// it ignores a failed disconnect and closes the reader anyway.
void apdu_prepare_exit(void) {
  static bool sentinel;
  // A call made while the loop is still running, for instance from a handler, returns at once
  // instead of closing the slots twice.
  if (sentinel) {
    return;
  }
  sentinel = true;
  for (int slot = 0; slot < MAX_READER; slot++) {
    if (reader_table[slot].used) {
      apdu_disconnect(slot);
      if (reader_table[slot].close_reader) {
        reader_table[slot].close_reader(slot);
      }
      reader_table[slot].used = 0;
    }
  }
  sentinel = false;
}

int apdu_enum_reader(int slot, int *used) {
  // Checks the range only, so a free slot is reported with *used 0 rather than as an error. A
  // caller can count up from 0 until SW_HOST_NO_DRIVER.
  if (slot < 0 || slot >= MAX_READER) {
    return SW_HOST_NO_DRIVER;
  }
  *used = reader_table[slot].used;
  return 0;
}

int apdu_connect(int slot) {
  if (!slot_ok(slot)) {
    return SW_HOST_NO_DRIVER;
  }
  int sw = 0;
  if (reader_table[slot].connect_card) {
    sw = lock_slot(slot);
    if (!sw) {
      sw = reader_table[slot].connect_card(slot);
      // The lock has to be released before the status query below, which takes it again.
      unlock_slot(slot);
    }
  }
  // Record the status without forgetting the ATR the connect just read.
  size_t atrlen = reader_table[slot].atrlen;
  unsigned int status, changed;
  // The query zeroes atrlen when it sees a change, hence the saved copy. Its own result is not
  // passed on: the caller gets the status of the connect.
  apdu_get_status(slot, 1, &status, &changed);
  reader_table[slot].atrlen = atrlen;
  return sw;
}

int apdu_set_progress_cb(int slot, void (*cb)(void *, const char *, int, int, int), void *cb_arg) {
  if (!slot_ok(slot)) {
    return SW_HOST_NO_DRIVER;
  }
  // Without a handler the callback is not installed, and the caller still gets 0.
  if (!reader_table[slot].set_progress_cb) {
    return 0;
  }
  int sw = lock_slot(slot);
  if (!sw) {
    sw = reader_table[slot].set_progress_cb(slot, cb, cb_arg);
    unlock_slot(slot);
  }
  return sw;
}

int apdu_reset(int slot) {
  if (!slot_ok(slot)) {
    return SW_HOST_NO_DRIVER;
  }
  int sw = lock_slot(slot);
  if (sw) {
    return sw;
  }
  // Cleared first, so that a failed reset leaves no stale status behind. After a successful one
  // the three flags are recorded, and a later query that returns the same flags does not count as
  // a change once any_status is set.
  reader_table[slot].last_status = 0;
  if (reader_table[slot].reset_reader) {
    sw = reader_table[slot].reset_reader(slot);
  }
  if (!sw) {
    reader_table[slot].last_status = APDU_CARD_USABLE | APDU_CARD_PRESENT | APDU_CARD_ACTIVE;
  }
  unlock_slot(slot);
  return sw;
}

// Makes the card ready with as little disturbance as possible: a card that is active and whose ATR
// is held is left alone. Without a status handler s stays 0 and the result is SW_HOST_NO_CARD.
int apdu_activate(int slot) {
  if (!slot_ok(slot)) {
    return SW_HOST_NO_DRIVER;
  }
  int sw = lock_slot(slot);
  if (sw) {
    return sw;
  }
  unsigned int s = 0;
  if (reader_table[slot].get_status_reader) {
    sw = reader_table[slot].get_status_reader(slot, &s);
  }
  if (!sw) {
    if (!(s & APDU_CARD_PRESENT)) {
      // A present, active card is also reset when atrlen is 0, which is how apdu_get_status leaves
      // the slot after a change.
      sw = SW_HOST_NO_CARD;
    } else if ((!(s & APDU_CARD_ACTIVE) || !reader_table[slot].atrlen) &&
               reader_table[slot].reset_reader) {
      reader_table[slot].last_status = 0;
      sw = reader_table[slot].reset_reader(slot);
      if (!sw) {
        reader_table[slot].last_status = APDU_CARD_USABLE | APDU_CARD_PRESENT | APDU_CARD_ACTIVE;
      }
    }
  }
  unlock_slot(slot);
  return sw;
}

// Extended length is refused for T=0 cards and for slots that fail the check.
int apdu_extended_length_ok(int slot) { return slot_ok(slot) && !reader_table[slot].is_t0; }

// Returns a newly allocated copy that the caller frees. NULL means a bad slot, no ATR held or no
// memory, and *atrlen is then left untouched.
unsigned char *apdu_get_atr(int slot, size_t *atrlen) {
  if (!slot_ok(slot) || !reader_table[slot].atrlen) {
    return nullptr;
  }
  unsigned char *buf = static_cast<unsigned char *>(xtrymalloc(reader_table[slot].atrlen));
  if (!buf) {
    return nullptr;
  }
  std::memcpy(buf, reader_table[slot].atr, reader_table[slot].atrlen);
  *atrlen = reader_table[slot].atrlen;
  return buf;
}

// Asks the back end for the current status and counts changes, so a caller can compare *changed
// with an earlier value to notice a swapped card. The second argument is ignored. Either pointer
// may be null, and on failure neither is written.
int apdu_get_status(int slot, int, unsigned int *status, unsigned int *changed) {
  if (!slot_ok(slot)) {
    return SW_HOST_NO_DRIVER;
  }
  int sw = lock_slot(slot);
  if (sw) {
    return sw;
  }
  unsigned int s = 0;
  if (reader_table[slot].get_status_reader) {
    sw = reader_table[slot].get_status_reader(slot, &s);
  }
  unlock_slot(slot);
  if (sw) {
    // Forgets the status, so the next successful query with a nonzero status counts as a change.
    reader_table[slot].last_status = 0;
    return sw;
  }
  struct reader_table_s *r = &reader_table[slot];
  // The first query in a new slot always counts. With the counter at 0 it goes to 1, stays there
  // while the status repeats, and goes to 2 when the card is removed.
  if (!r->any_status || r->last_status != static_cast<int>(s)) {
    r->change_counter++;
    // The card changed: its ATR must be read again.
    r->atrlen = 0;
  }
  r->any_status = 1;
  r->last_status = static_cast<int>(s);
  if (status) {
    *status = s;
  }
  if (changed) {
    *changed = r->change_counter;
  }
  return 0;
}

int apdu_check_keypad(int slot, int command, int pin_mode, int pinlen_min, int pinlen_max,
                      int pin_padlen) {
  if (!slot_ok(slot)) {
    return SW_HOST_NO_DRIVER;
  }
  // A missing handler means that the reader cannot take a PIN itself, so this is an error here and
  // not a silent success.
  if (!reader_table[slot].check_keypad) {
    return SW_HOST_NOT_SUPPORTED;
  }
  int sw = lock_slot(slot);
  if (!sw) {
    sw = reader_table[slot].check_keypad(slot, command, pin_mode, pinlen_min, pinlen_max,
                                         pin_padlen);
    unlock_slot(slot);
  }
  return sw;
}

// Returns constant strings, which the caller must not free.
const char *apdu_strerror(int rc) {
  switch (rc) {
    case SW_EOF_REACHED: return "eof reached";
    case SW_EEPROM_FAILURE: return "eeprom failure";
    case SW_WRONG_LENGTH: return "wrong length";
    case SW_CHV_WRONG: return "CHV wrong";
    case SW_CHV_BLOCKED: return "CHV blocked";
    case SW_USE_CONDITIONS: return "use conditions not satisfied";
    case SW_BAD_PARAMETER: return "bad parameter";
    case SW_NOT_SUPPORTED: return "not supported";
    case SW_FILE_NOT_FOUND: return "file not found";
    case SW_RECORD_NOT_FOUND: return "record not found";
    case SW_BAD_LC: return "bad Lc";
    case SW_REFERENCE_NOT_FOUND: return "reference not found";
    case SW_BAD_P0_P1: return "bad P0 or P1";
    case SW_INS_NOT_SUPPORTED: return "instruction not supported";
    case SW_CLA_NOT_SUPPORTED: return "class not supported";
    case SW_SUCCESS: return "success";
    default:
      // The low byte of this status is a byte count, so it is masked off: 0x6110 becomes 0x6100
      // and matches.
      if ((rc & ~0x00ff) == SW_MORE_DATA) {
        return "more data available";
      }
      // Card status words fit in 16 bits, so this bit marks a value made on the host.
      if (rc & 0x10000) {
        return host_sw_string(rc);
      }
      return "unknown status error";
  }
}
