// The card side of ovx: the one card connection of the run (through the
// agent or a reader slot with the built-in OpenPGP card application), the
// card-data record its status lines fill, and the card operations every
// other module uses (the card editor is cardedit/cardedit.h).
#ifndef ORVIX_K27_CARD_H
#define ORVIX_K27_CARD_H

#include <cstddef>
#include <cstdio>

#include "card/app-common.h"
#include "mpi.h"
#include "packet/packet.h"
#include "types.h"

// ---- Card data (card-connect.cc) -------------------------------------------------
// What the status lines of a card tell; zero it before learning, release
// its strings with agent_release_card_info.
struct agent_card_info_s {
  int error;
  char *apptype;
  char *serialno;  // hex digits: 32 for an OpenPGP card
  char *disp_name;
  char *disp_lang;
  int disp_sex;  // 0 not set, 1 male, 2 female
  char *pubkey_url;
  char *login_data;
  char *private_do[4];
  char cafpr1valid, cafpr2valid, cafpr3valid;
  char cafpr1[20], cafpr2[20], cafpr3[20];
  char fpr1valid, fpr2valid, fpr3valid;
  char fpr1[20], fpr2[20], fpr3[20];
  u32 fpr1time, fpr2time, fpr3time;
  unsigned long sig_counter;
  int chv1_cached;  // nonzero: the signature PIN is not forced
  int is_v2;
  int chvmaxlen[3];
  int chvretry[3];
  struct {
    int algo;
    unsigned nbits;
  } key_attr[3];
  struct {
    unsigned ki : 1;
    unsigned aac : 1;
  } extcap;
};

// The result of key generation on the card. generating: the card was told
// to make the key (its slot's fingerprint is cleared then), or, through the
// agent, the command failed once sent; a failure after that may leave the
// slot with a new key that nothing names.
struct agent_card_genkey_s {
  char fprvalid;
  char generating;
  char fpr[20];
  u32 created_at;
  MPI n;
  MPI e;
};

// ---- The card connection (card-connect.cc) ---------------------------------------
// The connection of the run, opened when there is none; null after
// reporting why.
app_t open_card(void);
app_t open_card_via_agent(int *pxr_available);
// The connection in use, opened when there is none.
app_t current_card(void);
void card_close(void);
// 0 when the card in use carries the serial number at the start of the text,
// -1 when the user changed cards (open again and retry), 1 on error or refusal.
int check_card_serialno(app_t app, const char *serialno);
// "SERIALHEX/FINGERPRINTHEX" of a key stored on a card, new text.
char *serialno_and_fpr_from_sk(const byte *sn, size_t snlen, PKT_secret_key *sk);
// "CARDSN:" and the 32 hex digits a serial text begins with; null unless it
// begins with exactly 32 hex digits.
char *format_cacheid(const char *sn);
int learn_status_cb(void *opaque, const char *line);
void agent_release_card_info(struct agent_card_info_s *info);
// The fingerprint of key slot 1 to 3 that the card data holds, or null.
const char *card_info_fpr(const struct agent_card_info_s *info, int slot);
// True when all 20 bytes are zero: a fingerprint that names no key.
int fpr_is_zero(const char *fpr);
char *store_serialno(const char *line);
// 1 and 20 bytes in fpr when hexstr is exactly 40 hex digits, else 0.
int unhexify_fpr(const char *hexstr, char *fpr);
char *unescape_status_string(const char *s);
void app_set_default_reader_port(const char *portstr);
void card_set_reader_port(const char *portstr);
// The leading decimal integer of a text (0 when there is none), held to
// the range of int.
int card_atoi(const char *s);
void qerb_mpi_release(MPI a);
MPI qerb_mpi_set_opaque(MPI a, void *p, unsigned len);

// ---- Card operations (card-ops.cc) ------------------------------------------------
// 0 or an error code; no connection gives K27ERR_GENERAL_ERROR.
int agent_learn(struct agent_card_info_s *info);
int agent_pxr_getattr(const char *name, struct agent_card_info_s *info);
int agent_pxr_setattr(const char *name, const unsigned char *value, size_t valuelen,
                      const char *serialno);
// *r_writing is set once the card may have been given the key (its slot's
// fingerprint is cleared then): a failure after that may leave the slot
// with the new key, or none, beside no fingerprint.
int agent_pxr_writekey(int keyno, const char *serialno, const unsigned char *keydata,
                       size_t keydatalen, int *r_writing);
int agent_pxr_genkey(struct agent_card_genkey_s *info, int keyno, int force, const char *serialno,
                     u32 *createtime);
// The signature value (or plain bytes) in a new buffer.
int agent_pxr_pksign(const char *serialno, int hashalgo, const byte *indata, size_t indatalen,
                     byte **r_buf, size_t *r_buflen);
int agent_pxr_pkdecrypt(const char *serialno, const byte *indata, size_t indatalen, byte **r_buf,
                        size_t *r_buflen);
// chvno 1, 2, 3; 101 and 102 are the reset forms of 1 and 2.
int agent_pxr_change_pin(int chvno, const char *serialno);
int agent_pxr_checkpin(const char *serialno);
// on: the PINs entered from now on serve the whole key operation that
// follows, also on a card that forgets verified PINs when a key size
// changes; off (at its end): their values are wiped.
void agent_keep_pins(int on);
// The Admin PIN verified (asked unless it is) before a key operation
// changes the card, so that a wrong one changes nothing; through the
// agent, whose card service asks for PINs itself, nothing is checked.
// resize: the operation changes a key size (a card may forget verified
// PINs then), and the value must serve the rest of the operation.
int agent_pxr_check_admin_pin(const char *serialno, int resize);
int agent_pxr_writecert(const char *certidstr, const unsigned char *certdata, size_t certdatalen);
int agent_pxr_readcert(const char *certidstr, void **r_buf, size_t *r_buflen);
void agent_clear_pin_cache(const char *sn);
int genkey_status_cb(void *opaque, const char *line);
int pin_cb(void *opaque, const char *info, char **retstr);
void status_sc_op_failure(int rc);

#endif
