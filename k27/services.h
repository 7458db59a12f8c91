// Services of other modules that the ovx front end calls, declared here
// until those modules exist. Each group names where its definitions live:
// most are stand-ins in standins.cc that fail and say so (a command stand-in
// ends the run with status 2); the module that builds the real service
// removes its stand-in and this declaration.
#ifndef ORVIX_K27_SERVICES_H
#define ORVIX_K27_SERVICES_H

#include <cstdio>

#include "iobuf.h"
#include "options.h"
#include "packet.h"
#include "passphrase.h"
#include "types.h"


// ---- Card keys of key generation (stand-ins) ----------------------------------------
// Every call fails with K27ERR_NO_CARD: no key is made on or stored to a card.
struct para_data_s;
int gen_card_key(int algo, int keyno, int is_primary, KBNODE pub_root, KBNODE sec_root, PKT_secret_key **ret_sk,
                 u32 *timestamp, u32 expireval, struct para_data_s *para);
int gen_card_key_with_backup(int algo, int keyno, int is_primary, KBNODE pub_root, KBNODE sec_root, u32 timestamp,
                             u32 expireval, struct para_data_s *para, const char *backup_dir);
// 1 when a subkey was added, else 0.
int generate_card_subkeypair(KBNODE pub_keyblock, KBNODE sec_keyblock, int keyno, const char *serialno);
int save_unprotected_key_to_card(PKT_secret_key *sk, int keyno);
// The key editor's card commands: 1 when a subkey was made on a card or a
// key was stored on one; no card can do either yet (0).
int card_generate_subkey(KBNODE pub_keyblock, KBNODE sec_keyblock);
int card_store_subkey(KBNODE node, int use);

// ---- Smartcards (stand-ins) -----------------------------------------------------------
void card_close(void);
void card_set_reader_port(const char *portstr);
int card_status(FILE *fp, char *serialno, size_t serialnobuflen);
void card_edit(STRLIST commands);
void change_pin(int unblock_v2, int allow_admin);
// The card data that percent expansion reads.
struct agent_card_info_s {
  unsigned long sig_counter;
};
// Reads one card attribute ("SIG-COUNTER") into info; 0 on success.
int agent_pxr_getattr(const char *name, struct agent_card_info_s *info);
// Signs a digest on the card named by serialno ("SERIAL/FINGERPRINT"); 0
// with the signature value in a new buffer. No card can sign yet.
int agent_pxr_pksign(const char *serialno, int hashalgo, const byte *digest, size_t digestlen, byte **r_buf,
                     size_t *r_buflen);
// Decryption on the card: "SERIALNO/FINGERPRINT" of a card key, and the
// frame without its padding that the card returns. No card can decrypt
// yet.
char *serialno_and_fpr_from_sk(const byte *sn, size_t snlen, PKT_secret_key *sk);
int agent_pxr_pkdecrypt(const char *desc_text, const byte *indata, size_t indatalen, byte **r_buf,
                        size_t *r_buflen);

#endif
