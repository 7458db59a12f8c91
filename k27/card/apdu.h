// The reader layer: four reader slots bound to the PC/SC or CT-API back end,
// and the exchange of ISO 7816 command APDUs with the card in a slot.
#ifndef ORVIX_K27_APDU_H
#define ORVIX_K27_APDU_H

#include <cstddef>

#include "types.h"

// Status values: 0x0000-0xFFFF is the card's status word (SW1 high, SW2
// low); values with bit 0x10000 are made by the host.
enum {
  SW_MORE_DATA = 0x6100,  // low byte: bytes waiting
  SW_EOF_REACHED = 0x6282,
  SW_TERMINATION_STATE = 0x6285,
  SW_EEPROM_FAILURE = 0x6581,
  SW_WRONG_LENGTH = 0x6700,
  SW_SECURE_MESSAGING_NOT_SUPPORTED = 0x6882,
  SW_CHAINING_NOT_SUPPORTED = 0x6884,
  SW_CHV_WRONG = 0x6982,
  SW_CHV_BLOCKED = 0x6983,
  SW_USE_CONDITIONS = 0x6985,
  SW_BAD_PARAMETER = 0x6A80,
  SW_NOT_SUPPORTED = 0x6A81,
  SW_FILE_NOT_FOUND = 0x6A82,
  SW_RECORD_NOT_FOUND = 0x6A83,
  SW_BAD_LC = 0x6A87,
  SW_REFERENCE_NOT_FOUND = 0x6A88,
  SW_BAD_P0_P1 = 0x6B00,
  SW_EXACT_LENGTH = 0x6C00,  // low byte: the length the card wants
  SW_INS_NOT_SUPPORTED = 0x6D00,
  SW_CLA_NOT_SUPPORTED = 0x6E00,
  SW_SUCCESS = 0x9000,

  SW_HOST_OUT_OF_CORE = 0x10001,
  SW_HOST_INVALID_VALUE = 0x10002,
  SW_HOST_INCOMPLETE_RESPONSE = 0x10003,
  SW_HOST_NO_DRIVER = 0x10004,
  SW_HOST_NOT_SUPPORTED = 0x10005,
  SW_HOST_LOCKING_FAILED = 0x10006,
  SW_HOST_BUSY = 0x10007,
  SW_HOST_NO_CARD = 0x10008,
  SW_HOST_CARD_INACTIVE = 0x10009,
  SW_HOST_CARD_IO_ERROR = 0x1000A,
  SW_HOST_GENERAL_ERROR = 0x1000B,
  SW_HOST_NO_READER = 0x1000C,
  SW_HOST_ABORTED = 0x1000D,
  SW_HOST_NO_KEYPAD = 0x1000E,
  SW_HOST_ALREADY_CONNECTED = 0x1000F,
};

// Card status bits reported by a back end's status operation.
enum {
  APDU_CARD_USABLE = 1,
  APDU_CARD_PRESENT = 2,
  APDU_CARD_ACTIVE = 4,
};

// A PIN-pad request handed to the back end with a command.
struct pininfo_s {
  int mode;
  int minlen;
  int maxlen;
  int padlen;
};

int apdu_open_reader(const char *portstr);
int apdu_open_remote_reader(const char *portstr, const byte *cookie, size_t length,
                            int (*readfnc)(void *opaque, void *buffer, size_t size),
                            void *readfnc_value,
                            int (*writefnc)(void *opaque, const void *buffer, size_t size),
                            void *writefnc_value, void (*closefnc)(void *opaque),
                            void *closefnc_value);
int apdu_close_reader(int slot);
int apdu_shutdown_reader(int slot);
void apdu_prepare_exit(void);
int apdu_enum_reader(int slot, int *used);
unsigned char *apdu_get_atr(int slot, size_t *atrlen);
// Nonzero when the reader carries extended-length commands to the card in
// the slot: not over T=0, which is also what every CT-API reader gets.
// Known once the first command has gone to the card.
int apdu_extended_length_ok(int slot);
const char *apdu_strerror(int rc);

int apdu_connect(int slot);
int apdu_disconnect(int slot);
int apdu_set_progress_cb(int slot, void (*cb)(void *, const char *, int, int, int), void *cb_arg);
int apdu_activate(int slot);
int apdu_reset(int slot);
int apdu_get_status(int slot, int hang, unsigned int *status, unsigned int *changed);
int apdu_check_keypad(int slot, int command, int pin_mode, int pinlen_min, int pinlen_max,
                      int pin_padlen);

// The exchange. lc is the number of data bytes (-1: none, and data is null);
// le the number of response bytes expected (-1: no Le field; above 256 or
// negative: extended length). On success (0x9000 or 0x6282) and after
// 0x61xx, *retbuf receives a new buffer the caller frees with xfree.
int apdu_send_le(int slot, int extended_mode, int cls, int ins, int p0, int p1, int lc,
                 const char *data, int le, unsigned char **retbuf, size_t *retbuflen);
int apdu_send(int slot, int extended_mode, int cls, int ins, int p0, int p1, int lc,
              const char *data, unsigned char **retbuf, size_t *retbuflen);
int apdu_send_simple(int slot, int extended_mode, int cls, int ins, int p0, int p1, int lc,
                     const char *data);
int apdu_send_simple_kp(int slot, int cls, int ins, int p0, int p1, int lc, const char *data,
                        int pin_mode, int pinlen_min, int pinlen_max, int pin_padlen);
// Sends a complete command APDU; the response with SW1 SW2 goes to *retbuf.
int apdu_send_direct(int slot, size_t extended_length, const unsigned char *apdudata,
                     size_t apdudatalen, int handle_more, unsigned char **retbuf,
                     size_t *retbuflen);

#endif
