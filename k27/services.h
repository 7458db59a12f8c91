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

// ---- Preference lists (keygen-prefs.cc, built in full) ---------------------
// 0 sets the key-generation defaults, 1 to 3 the personal cipher, digest and
// compression lists; 0 or -1 (nothing stored).
int keygen_set_std_prefs(const char *string, int personal);

// ---- Algorithm availability (algo-prefs.cc, built in full) -----------------
struct pref_hint {
  int digest_length;
};
int algo_available(preftype_t preftype, int algo, const struct pref_hint *hint);

// ---- Pipe mode (stand-in) ---------------------------------------------------
void run_in_pipemode(void);

// ---- Recipient preferences (stand-ins) ------------------------------------------
// Without recipient lists no recipient announces the MDC or any cipher.
struct pk_list;
int select_mdc_from_pklist(struct pk_list *pk_list);
int select_algo_from_prefs(struct pk_list *pk_list, int preftype, int request, const struct pref_hint *hint);

// ---- Encryption and signing (stand-ins) ---------------------------------------
int encode_crypt(const char *filename, STRLIST remusr, int use_symkey);
void encode_crypt_files(int nfiles, char **files, STRLIST remusr);
int sign_file(STRLIST filenames, int detached, STRLIST locusr, int encryptflag, STRLIST remusr,
              const char *outfile);
int clearsign_file(const char *fname, STRLIST locusr, const char *outfile);
int sign_symencrypt_file(const char *fname, STRLIST locusr);

// ---- Key generation and editing (stand-ins) ---------------------------------------
u32 parse_expire_string(u32 timestamp, const char *string);
void keyedit_menu(const char *username, STRLIST locusr, STRLIST commands, int quiet,
                  int seckey_check);
void delete_keys(STRLIST names, int secret, int allow_both);
void generate_keypair(const char *fname, const char *card_serialno, const char *backup_encryption_dir);
int gen_revoke(const char *uname);
int gen_desig_revoke(const char *uname, STRLIST locusr);

// ---- Key exchange and keyservers (stand-ins) ---------------------------------------
// Showing photos does nothing yet (and says so under --verbose).
void show_photos(const struct user_attribute *attrs, int count, PKT_public_key *pk, PKT_secret_key *sk,
                 PKT_user_id *uid);
void import_keys(char **fnames, int nnames, void *stats_hd, unsigned int options);
int parse_import_options(char *str, unsigned int *options, int noisy);
int set_exec_path(const char *path);
struct keyserver_spec *parse_keyserver_uri(const char *string, int require_scheme,
                                           const char *configname, unsigned int configlineno);
void free_keyserver_spec(struct keyserver_spec *keyserver);
int parse_keyserver_options(char *options);
int keyserver_export(STRLIST users);
int keyserver_import(STRLIST users);
int keyserver_search(STRLIST tokens);
int keyserver_refresh(STRLIST users);
int keyserver_fetch(STRLIST urilist);
// Automatic key retrieval from the keyserver a signature names or from a
// given one: nothing can be fetched yet.
struct keyserver_spec *parse_preferred_keyserver(PKT_signature *sig);
int keyserver_import_keyid(u32 *keyid, struct keyserver_spec *keyserver);

// ---- Smartcards (stand-ins) -----------------------------------------------------------
void card_close(void);
void card_set_reader_port(const char *portstr);
int card_status(FILE *fp, char *serialno, size_t serialnobuflen);
void card_edit(STRLIST commands);
void change_pin(int unblock_v2, int allow_admin);
// Decryption on the card: "SERIALNO/FINGERPRINT" of a card key, and the
// frame without its padding that the card returns. No card can decrypt
// yet.
char *serialno_and_fpr_from_sk(const byte *sn, size_t snlen, PKT_secret_key *sk);
int agent_pxr_pkdecrypt(const char *desc_text, const byte *indata, size_t indatalen, byte **r_buf,
                        size_t *r_buflen);

#endif
