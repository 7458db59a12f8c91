// Inside the reader layer: the slot table shared by the exchange and the two
// back ends, and the entry points of the loaded reader libraries.
#ifndef ORVIX_K27_READER_H
#define ORVIX_K27_READER_H

#include <cstddef>

#include "apdu.h"
#include "runtime/options.h"
#include "types.h"

enum { MAX_READER = 4 };
enum { MAX_ATR_LEN = 33 };

// With --debug 2048 the reader layer logs every command and response.
inline bool dbg_card_io() { return (opt.debug & DBG_CARD_IO_VALUE) != 0; }

struct reader_table_s {
  int used;
  u16 port;
  int (*connect_card)(int slot);
  int (*disconnect_card)(int slot);
  int (*close_reader)(int slot);
  int (*shutdown_reader)(int slot);
  int (*reset_reader)(int slot);
  int (*get_status_reader)(int slot, unsigned int *status);
  int (*send_apdu_reader)(int slot, unsigned char *apdu, size_t apdulen, unsigned char *buffer,
                          size_t *buflen, struct pininfo_s *pininfo);
  int (*check_keypad)(int slot, int command, int pin_mode, int pinlen_min, int pinlen_max,
                      int pin_padlen);
  void (*dump_status_reader)(int slot);
  int (*set_progress_cb)(int slot, void (*cb)(void *, const char *, int, int, int), void *cb_arg);
  struct {
    unsigned long context;
    unsigned long card;
    unsigned long protocol;
  } pcsc;
  char *rdrname;
  int any_status;
  int last_status;
  int status;
  int is_t0;
  unsigned char atr[MAX_ATR_LEN];
  size_t atrlen;
  unsigned int change_counter;
};
extern struct reader_table_s reader_table[MAX_READER];

// A slot number names a table entry that a back end has taken.
inline bool slot_ok(int slot) { return slot >= 0 && slot < MAX_READER && reader_table[slot].used; }

// The slot lock is a no-op that always succeeds: one thread owns the table.
inline int lock_slot(int) { return 0; }
inline int trylock_slot(int) { return 0; }
inline void unlock_slot(int) {}

int new_reader_slot(void);
void dump_reader_status(int slot);

// Logs a command the way the debug traces show it, with the data of the
// commands that carry PINs or private keys replaced by their length.
void apdu_trace_command(const char *text, const unsigned char *apdu, size_t apdulen);

// PC/SC entry points, in the library's own types (on Linux its DWORD is
// unsigned long and its LONG is long).
struct pcsc_readerstate_s {
  const char *reader;
  void *user_data;
  unsigned long current_state;
  unsigned long event_state;
  unsigned long atrlen;
  unsigned char atr[MAX_ATR_LEN];
};
struct pcsc_io_request_s {
  unsigned long protocol;
  unsigned long pci_len;
};
struct pcsc_api {
  long (*establish_context)(unsigned long scope, const void *reserved1, const void *reserved2,
                            long *r_context);
  long (*release_context)(long context);
  long (*list_readers)(long context, const char *groups, char *readers,
                       unsigned long *readerslen);
  long (*get_status_change)(long context, unsigned long timeout,
                            struct pcsc_readerstate_s *readerstates, unsigned long nreaderstates);
  long (*connect)(long context, const char *reader, unsigned long share_mode,
                  unsigned long preferred_protocols, long *r_card,
                  unsigned long *r_active_protocol);
  long (*reconnect)(long card, unsigned long share_mode, unsigned long preferred_protocols,
                    unsigned long initialization, unsigned long *r_active_protocol);
  long (*disconnect)(long card, unsigned long disposition);
  long (*status)(long card, char *r_readername, unsigned long *readernamelen,
                 unsigned long *r_state, unsigned long *r_protocol, unsigned char *atr,
                 unsigned long *atrlen);
  long (*begin_transaction)(long card);
  long (*end_transaction)(long card, unsigned long disposition);
  long (*transmit)(long card, const struct pcsc_io_request_s *send_pci,
                   const unsigned char *send_buffer, unsigned long send_len,
                   struct pcsc_io_request_s *recv_pci, unsigned char *recv_buffer,
                   unsigned long *recv_len);
  long (*set_timeout)(long context, unsigned long timeout);
};
extern struct pcsc_api pcsc;

// CT-API entry points.
struct ct_api {
  signed char (*init)(unsigned short ctn, unsigned short pn);
  signed char (*data)(unsigned short ctn, unsigned char *dad, unsigned char *sad,
                      unsigned short lc, unsigned char *cmd, unsigned short *lr,
                      unsigned char *rsp);
  signed char (*close)(unsigned short ctn);
};
extern struct ct_api ctapi;

int open_pcsc_reader(const char *portstr);
int open_ct_reader(int port);
const char *pcsc_error_string(long err);
int pcsc_error_to_sw(long ec);
const char *ct_error_string(long err);

#endif
