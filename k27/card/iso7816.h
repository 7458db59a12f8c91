// ISO 7816-4 commands for the card application: one function per command,
// each returning one of the program's error codes.
#ifndef ORVIX_K27_ISO7816_H
#define ORVIX_K27_ISO7816_H

#include <cstddef>

// A PIN-pad request; mode 0 means the PIN travels in the command data.
typedef struct iso7816_pininfo_s {
  // Any other mode concerns a PIN typed at the reader, which is why the functions ending in _kp
  // take this structure and the plain ones do not.
  int mode;
  int minlen;
  int maxlen;
  int padlen;
  int padchar;
} iso7816_pininfo_t;

// A card's status word is the two trailing response bytes SW1 and SW2 read as one number: 90 00,
// normal completion, is 0x9000.
int iso7816_map_sw(int sw);

// An application identifier is binary and may contain zero bytes, so its length is passed and
// strlen must not be used on it.
int iso7816_select_application(int slot, const char *aid, size_t aidlen, unsigned int flags);
int iso7816_select_file(int slot, int tag, int is_dir, unsigned char **result,
                        size_t *resultlen);
// ISO 7816-4 file identifiers are two bytes, hence the 16-bit elements: the master file 3F 00 is
// the single element 0x3F00.
int iso7816_select_path(int slot, const unsigned short *path, size_t pathlen,
                        unsigned char **result, size_t *resultlen);
int iso7816_list_directory(int slot, int list_dirs, unsigned char **result, size_t *resultlen);
int iso7816_apdu_direct(int slot, const void *apdudata, size_t apdudatalen, int handle_more,
                        unsigned char **result, size_t *resultlen);
int iso7816_check_keypad(int slot, int command, iso7816_pininfo_t *pininfo);
// A wrong PIN normally uses up one of the card's tries, so a failed call must not be repeated
// blindly. ISO 7816-4 reports the rest as 63 Cx; 63 C2 leaves two.
int iso7816_verify(int slot, int chvno, const char *chv, size_t chvlen);
int iso7816_verify_kp(int slot, int chvno, const char *chv, size_t chvlen,
                      iso7816_pininfo_t *pininfo);
int iso7816_change_reference_data(int slot, int chvno, const char *oldchv, size_t oldchvlen,
                                  const char *newchv, size_t newchvlen);
int iso7816_change_reference_data_kp(int slot, int chvno, const char *oldchv, size_t oldchvlen,
                                     const char *newchv, size_t newchvlen,
                                     iso7816_pininfo_t *pininfo);
int iso7816_reset_retry_counter(int slot, int chvno, const char *newchv, size_t newchvlen);
int iso7816_reset_retry_counter_kp(int slot, int chvno, const char *newchv, size_t newchvlen,
                                   iso7816_pininfo_t *pininfo);
// Takes one buffer because the command's data field is the resetting code followed directly by the
// new PIN: an 8-byte code and a 6-byte PIN give a datalen of 14.
int iso7816_reset_retry_counter_with_rc(int slot, int chvno, const char *data, size_t datalen);
int iso7816_get_data(int slot, int extended_mode, int tag, unsigned char **result,
                     size_t *resultlen);
int iso7816_put_data(int slot, int extended_mode, int tag, const void *data, size_t datalen);
int iso7816_put_data_odd(int slot, int extended_mode, int tag, const void *data,
                         size_t datalen);
int iso7816_manage_security_env(int slot, int p1, int p2, const unsigned char *data,
                                size_t datalen);
// A short command carries at most 255 data bytes and can ask for 256 back, so a 512-byte RSA
// signature does not fit one short response.
int iso7816_compute_ds(int slot, int extended_mode, const unsigned char *data, size_t datalen,
                       int le, unsigned char **result, size_t *resultlen);
// The padding indicator is a byte ahead of the cryptogram, so 256 bytes of ciphertext become 257
// and no longer fit a single short command.
int iso7816_decipher(int slot, int extended_mode, const unsigned char *data, size_t datalen,
                     int le, int padind, unsigned char **result, size_t *resultlen);
int iso7816_internal_authenticate(int slot, int extended_mode, const unsigned char *data,
                                  size_t datalen, int le, unsigned char **result,
                                  size_t *resultlen);
int iso7816_generate_keypair(int slot, int extended_mode, const unsigned char *data,
                             size_t datalen, int le, unsigned char **result, size_t *resultlen);
int iso7816_read_public_key(int slot, int extended_mode, const unsigned char *data,
                            size_t datalen, int le, unsigned char **result, size_t *resultlen);
int iso7816_get_challenge(int slot, int length, unsigned char *buffer);
int iso7816_read_binary(int slot, size_t offset, size_t nmax, unsigned char **result,
                        size_t *resultlen);
// In READ RECORD a short file identifier has five bits, with 1 to 30 usable, and record number 0
// stands for the current record.
int iso7816_read_record(int slot, int recno, int reccount, int short_ef, unsigned char **result,
                        size_t *resultlen);

#endif
