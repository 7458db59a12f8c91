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

// ---- Packet parser (packet.h) ----------------------------------------------

// ---- Armor (stand-ins) ------------------------------------------------------
struct armor_filter_context;
typedef struct armor_filter_context armor_filter_context_t;
int use_armor_filter(IOBUF a);
armor_filter_context_t *new_armor_context(void);
void release_armor_context(armor_filter_context_t *afx);
int push_armor_filter(armor_filter_context_t *afx, IOBUF iobuf);
int dearmor_file(const char *fname);
// Built in full in radix64.cc: radix-64 without line breaks, padding or
// checksum; the caller frees the result.
char *make_radix64_string(const byte *data, size_t len);
int enarmor_file(const char *fname);

// ---- Progress filter (stand-in) ---------------------------------------------
struct progress_filter_context;
void handle_progress(struct progress_filter_context *pfx, IOBUF inp, const char *name);

// ---- Pipe mode (stand-in) ---------------------------------------------------
void run_in_pipemode(void);

// ---- Packet driver, verify and decrypt (stand-ins) ---------------------------
int proc_packets(void *anchor, IOBUF a);
int verify_signatures(int nfiles, char **files);
int verify_files(int nfiles, char **files);
int decrypt_message(const char *filename);
void decrypt_messages(int nfiles, char *files[]);

// ---- Passphrases (stand-ins) --------------------------------------------------
void set_passphrase_from_string(const char *pass);
void read_passphrase_from_fd(int fd);

// ---- Encryption and signing (stand-ins) ---------------------------------------
int encode_store(const char *filename);
int encode_symmetric(const char *filename);
int encode_crypt(const char *filename, STRLIST remusr, int use_symkey);
void encode_crypt_files(int nfiles, char **files, STRLIST remusr);
int sign_file(STRLIST filenames, int detached, STRLIST locusr, int encryptflag, STRLIST remusr,
              const char *outfile);
int clearsign_file(const char *fname, STRLIST locusr, const char *outfile);
int sign_symencrypt_file(const char *fname, STRLIST locusr);

// ---- Trust database (stand-ins) -------------------------------------------------
int setup_trustdb(int level, const char *dbname);
void register_trusted_key(const char *string);
int string_to_trust_value(const char *str);
void list_trustdb(const char *username);
void update_trustdb(void);
void check_trustdb(void);
void how_to_fix_the_trustdb(void);
void export_ownertrust(void);
void import_ownertrust(const char *fname);

// ---- Key generation and editing (stand-ins) ---------------------------------------
u32 parse_expire_string(u32 timestamp, const char *string);
void keyedit_menu(const char *username, STRLIST locusr, STRLIST commands, int quiet,
                  int seckey_check);
void delete_keys(STRLIST names, int secret, int allow_both);
void generate_keypair(const char *fname, const char *card_serialno, const char *backup_encryption_dir);
int gen_revoke(const char *uname);
int gen_desig_revoke(const char *uname, STRLIST locusr);

// ---- Key exchange and keyservers (stand-ins) ---------------------------------------
void public_key_list(STRLIST list);
void secret_key_list(STRLIST list);
void import_keys(char **fnames, int nnames, void *stats_hd, unsigned int options);
int parse_import_options(char *str, unsigned int *options, int noisy);
int parse_export_options(char *str, unsigned int *options, int noisy);
int export_pubkeys(STRLIST users, unsigned int options);
int export_seckeys(STRLIST users);
int export_secsubkeys(STRLIST users);
void set_attrib_fd(int fd);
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

// ---- Smartcards (stand-ins) -----------------------------------------------------------
void card_close(void);
void card_set_reader_port(const char *portstr);
int card_status(FILE *fp, char *serialno, size_t serialnobuflen);
void card_edit(STRLIST commands);
void change_pin(int unblock_v2, int allow_admin);

#endif
