// Inside the OpenPGP card application: its private data, the table of
// known data objects with the cache in front of them, and the routines its
// modules (selection, PINs, attributes, key operations) share.
#ifndef ORVIX_K27_APP_OPENPGP_H
#define ORVIX_K27_APP_OPENPGP_H

#include <cstddef>

#include "app-common.h"
#include "types.h"

typedef enum {
  RSA_UNKNOWN_FMT = 0,
  RSA_STD = 1,
  RSA_STD_N = 2,
  RSA_CRT = 3,
  RSA_CRT_N = 4
} rsa_key_format_t;

// One cached data-object value; the bytes follow in the same allocation.
struct cache_s {
  struct cache_s *next;
  int tag;
  size_t length;
  unsigned char data[1];
};

struct app_local_s {
  struct cache_s *cache;  // newest first, at most one entry per tag
  struct {
    int read_done;
    unsigned char *key;
    size_t keylen;
  } pk[3];
  unsigned char status_indicator;
  struct {
    unsigned cmd_chaining : 1;
    unsigned ext_lc_le : 1;
  } cardcap;
  struct {
    unsigned is_v2 : 1;
    unsigned get_challenge : 1;
    unsigned key_import : 1;
    unsigned change_force_chv : 1;
    unsigned private_dos : 1;
    unsigned algo_attr_change : 1;
    unsigned sm_supported : 1;
    unsigned sm_aes128 : 1;
    unsigned max_certlen_3 : 16;
    unsigned max_get_challenge : 16;
    unsigned max_cmd_data : 16;
    unsigned max_rsp_data : 16;
  } extcap;
  struct {
    unsigned no_sync : 1;
    unsigned def_chv2 : 1;
  } flags;
  struct {
    unsigned n_bits;
    unsigned e_bits;
    rsa_key_format_t format;
  } keyattr[3];
  // While a key operation keeps them (keep_pins): the values that
  // verified references 81, 82 and 83, in secure memory, so that a card
  // which forgets verified PINs with a new key size has them verified
  // again unasked. Null when not kept.
  bool keep_pins;
  char *kept_pin[3];
};

// A row of the table of data objects; the end row has tag 0.
struct data_object_s {
  int tag;
  int constructed;
  int get_from;  // the constructed object the value is read out of, or 0
  unsigned binary : 1;
  unsigned dont_cache : 1;
  unsigned flush_on_error : 1;
  unsigned get_immediate_in_v11 : 1;
  unsigned try_extlen : 1;
  const char *desc;
};
extern const struct data_object_s data_objects[];

// ---- Data objects and the cache (selection module) ---------------------
// A new buffer to free, with *result pointing at the value inside it and
// *nbytes its length; null on failure with the error in *r_rc (may be null).
unsigned char *get_one_do(app_t app, int tag, unsigned char **result, size_t *nbytes,
                          int *r_rc);
int get_cached_data(app_t app, int tag, unsigned char **result, size_t *resultlen,
                    int get_immediate, int try_extlen);
void flush_cache_item(app_t app, int tag);
void flush_cache_after_error(app_t app);
void flush_cache(app_t app);
void do_deinit(app_t app);
// Significant bits of a big-endian unsigned number.
unsigned count_bits(const unsigned char *a, size_t len);
void parse_login_data(app_t app);
void parse_algorithm_attribute(app_t app, int keyno);
// The parsers behind those two and the historical bytes, on bytes alone.
void parse_login_flags(const unsigned char *buffer, size_t buflen, int *no_sync,
                       int *def_chv2);
void parse_historical(struct app_local_s *apploc, const unsigned char *buffer, size_t buflen);

// ---- PINs ----------------------------------------------------------------
int verify_a_chv(app_t app, app_pincb_t pincb, void *pincb_arg, int chvno,
                 unsigned long sigcount, char **pinvalue);
int verify_chv2(app_t app, app_pincb_t pincb, void *pincb_arg);
int build_enter_admin_pin_prompt(app_t app, char **r_prompt);
int verify_chv3(app_t app, app_pincb_t pincb, void *pincb_arg);
// verify_chv3 that hands the value entered to the caller, who frees it with
// free_pin; null when the Admin PIN was verified before.
int verify_chv3_keep(app_t app, app_pincb_t pincb, void *pincb_arg, char **r_pin);
// Wipes and frees a PIN value; null is fine.
void free_pin(char *pin);
// VERIFY of reference ref (0x81 to 0x83) with a value; one that verifies
// is kept while a key operation keeps PINs.
int verify_pin_value(app_t app, int ref, const char *pin);
// on: from now on the values of the PINs that verify are kept; off: the
// kept values are wiped and no more are kept.
void do_keep_pins(app_t app, int on);
// Before a key-size change, which a card may take as a reason to forget
// verified PINs: an Admin PIN verified with no value at hand (none kept
// by a key operation) counts as not verified, so that the next check asks
// for it and its value can verify it again after the change.
void need_admin_pin_value(app_t app);
// Verifies the Admin PIN, asked unless it is verified: for a key
// operation that checks it before its first change of the card. resize:
// a key size will change, and its value must be at hand (kept) for a card
// that forgets it then.
int do_check_admin_pin(app_t app, app_pincb_t pincb, void *pincb_arg, int resize);
// After a key-size change, which a card may take as a reason to forget
// verified PINs: asks the card which of the verified ones it still holds
// (VERIFY without data); those it forgot are verified again with an Admin
// PIN value just accepted (admin_pin, may be null) or with the values a
// key operation keeps, so that nothing after the change needs to ask for
// them, and forgotten otherwise.
void keep_verified_pins(app_t app, const char *admin_pin);
int do_change_pin(app_t app, ctrl_t ctrl, const char *chvnostr, unsigned flags,
                  app_pincb_t pincb, void *pincb_arg);
int do_check_pin(app_t app, const char *keyidstr, app_pincb_t pincb, void *pincb_arg);
// 0 when keyidstr begins with the card's serial number as exactly 32 hex
// digits; *rest then points behind them. K27ERR_GENERAL_ERROR otherwise.
int parse_serialno_ref(app_t app, const char *keyidstr, const char **rest);

// ---- Attributes and fingerprints ---------------------------------------
int do_learn_status(app_t app, ctrl_t ctrl, unsigned flags);
int do_getattr(app_t app, ctrl_t ctrl, const char *name);
int do_setattr(app_t app, const char *name, app_pincb_t pincb, void *pincb_arg,
               const unsigned char *value, size_t valuelen);
int do_readcert(app_t app, const char *certid, unsigned char **cert, size_t *certlen);
int do_readkey(app_t app, const char *keyid, unsigned char **pk, size_t *pklen);
int do_writecert(app_t app, ctrl_t ctrl, const char *certid, app_pincb_t pincb,
                 void *pincb_arg, const unsigned char *data, size_t datalen);
int send_keypair_info(app_t app, ctrl_t ctrl, int keyno);
unsigned long get_sig_counter(app_t app);
unsigned long convert_sig_counter_value(const unsigned char *value, size_t valuelen);
int change_keyattr(app_t app, int keyno, unsigned nbits, app_pincb_t pincb, void *pincb_arg);
// change_keyattr once the Admin PIN is verified; admin_pin is its value, or
// null when it is not at hand.
int change_keyattr_verified(app_t app, int keyno, unsigned nbits, const char *admin_pin);
// The sizes change_keyattr sets exactly: steps of 32 bits up to 3072.
bool keyattr_size_settable(unsigned nbits);
int change_keyattr_from_string(app_t app, app_pincb_t pincb, void *pincb_arg,
                               const unsigned char *value, size_t valuelen);
int store_fpr(app_t app, int keynumber, u32 timestamp, const unsigned char *m, size_t mlen,
              const unsigned char *e, size_t elen, unsigned char *fpr, unsigned card_version);
// Writes an empty fingerprint and creation time for key slot keynumber (0
// to 2), which no longer holds the key they named.
int clear_fpr(app_t app, int keynumber);
void send_fpr_if_not_null(ctrl_t ctrl, const char *keyword, int number,
                          const unsigned char *fpr);
void send_fprtime_if_not_null(ctrl_t ctrl, const char *keyword, int number,
                              const unsigned char *stamp);
void send_key_data(ctrl_t ctrl, const char *name, const unsigned char *a, size_t alen);
void send_key_attr(ctrl_t ctrl, app_t app, const char *keyword, int number);

// ---- Key operations -----------------------------------------------------
int do_card_sign(app_t app, const char *keyidstr, int hashalgo, app_pincb_t pincb, void *pincb_arg,
                 const void *indata, size_t indatalen, unsigned char **outdata, size_t *outdatalen);
int do_auth(app_t app, const char *keyidstr, app_pincb_t pincb, void *pincb_arg,
            const void *indata, size_t indatalen, unsigned char **outdata, size_t *outdatalen);
int do_decipher(app_t app, const char *keyidstr, app_pincb_t pincb, void *pincb_arg,
                const void *indata, size_t indatalen, unsigned char **outdata,
                size_t *outdatalen);
// Writing and generating a key clear the slot's fingerprint before the
// command that changes the key and then send the status line KEY-WRITING
// or KEY-GENERATING: a failure after it may leave a new key in the slot.
int do_writekey(app_t app, ctrl_t ctrl, const char *keyid, unsigned flags, app_pincb_t pincb,
                void *pincb_arg, const unsigned char *keydata, size_t keydatalen);
int do_genkey(app_t app, ctrl_t ctrl, const char *keynostr, unsigned flags, time_t createtime,
              app_pincb_t pincb, void *pincb_arg);
// The three key fingerprints of 006E (00C5, 60 bytes; exact: no more),
// read from the card itself when immediate.
int read_key_fprs(app_t app, int immediate, int exact, unsigned char fprs[60]);
// 0 when slot keyidx (0 to 2) may be written: it is empty, or force is set.
int does_key_exist(app_t app, int keyidx, int generating, int force);
// The version 2 private-key template of key slot keyno (0 to 2), in a new
// secure buffer.
int build_privkey_template(app_t app, int keyno, const unsigned char *rsa_n, size_t rsa_n_len,
                           const unsigned char *rsa_e, size_t rsa_e_len,
                           const unsigned char *rsa_p, size_t rsa_p_len,
                           const unsigned char *rsa_q, size_t rsa_q_len, unsigned char **result,
                           size_t *resultlen);
// A BER tag and length at buffer (room for five bytes); the bytes written.
size_t add_tlv(unsigned char *buffer, unsigned tag, size_t length);
// Key keyno (1 to 3) against a 20-byte fingerprint, or against 40 hex digits.
int compare_fingerprint(app_t app, int keyno, const unsigned char *sha1fpr);
int check_against_given_fingerprint(app_t app, const char *fpr, int keyno);

#endif
