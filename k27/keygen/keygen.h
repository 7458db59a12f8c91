// Key generation: the generation sequence, key material, the self-signatures
// and binding signatures with their subpacket builders, the preference
// lists, the interactive questions, unattended generation from parameter
// files, and subkeys added to existing keys.
#ifndef ORVIX_K27_KEYGEN_H
#define ORVIX_K27_KEYGEN_H

#include "filter/filter.h"
#include "iobuf.h"
#include "packet/packet.h"
#include "secret/card.h"
#include "secret/passphrase.h"
#include "types.h"

// ---- The parameter list -------------------------------------------------------
// Every mode of generation collects its settings here; the numbers are part
// of the list's contract with its readers.
enum para_name {
  pKEYTYPE = 0,
  pKEYLENGTH = 1,
  pKEYUSAGE = 2,
  pSUBKEYTYPE = 3,
  pSUBKEYLENGTH = 4,
  pSUBKEYUSAGE = 5,
  pAUTHKEYTYPE = 6,
  pNAMEREAL = 7,
  pNAMEEMAIL = 8,
  pNAMECOMMENT = 9,
  pPREFERENCES = 10,
  pREVOKER = 11,
  pUSERID = 12,
  pCREATIONDATE = 13,
  pKEYCREATIONDATE = 14,
  pEXPIREDATE = 15,
  pKEYEXPIRE = 16,
  pSUBKEYEXPIRE = 17,
  pPASSPHRASE = 18,
  pPASSPHRASE_DEK = 19,
  pPASSPHRASE_S2K = 20,
  pSERIALNO = 21,
  pBACKUPENCDIR = 22,
  pHANDLE = 23,
  pKEYSERVER = 24,
};

// One parameter; new entries go in front of the list. Text values are
// stored inside the entry; the checks replace some of them by their
// converted form (usage bits, times, a revocation key).
struct para_data_s {
  struct para_data_s *next;
  int lnr;  // line of the parameter file, 0 when made by the program
  enum para_name key;
  union {
    DEK *dek;
    STRING2KEY *s2k;
    u32 expire;
    u32 creation;
    unsigned usage;
    struct revocation_key revkey;
    char value[1];  // extended to the text and its terminator
  } u;
};

// A new entry holding a text (the passphrase entry lives in secure memory).
struct para_data_s *new_parameter(enum para_name key, const char *value, int lnr);
// Puts an entry in front of *list.
void add_parameter(struct para_data_s **list, struct para_data_s *r);
void release_parameter_list(struct para_data_s *r);
struct para_data_s *get_parameter(struct para_data_s *para, enum para_name key);
const char *get_parameter_value(struct para_data_s *para, enum para_name key);
int get_parameter_algo(struct para_data_s *para, enum para_name key);
u32 get_parameter_u32(struct para_data_s *para, enum para_name key);
unsigned get_parameter_uint(struct para_data_s *para, enum para_name key);
DEK *get_parameter_dek(struct para_data_s *para, enum para_name key);
STRING2KEY *get_parameter_s2k(struct para_data_s *para, enum para_name key);
struct revocation_key *get_parameter_revkey(struct para_data_s *para, enum para_name key);
// 0 without the entry, 1 when it was parsed, -1 after logging why not.
int parse_parameter_usage(const char *fname, struct para_data_s *para, enum para_name key);
// 0 without the entry or when it was parsed, -1 after logging why not.
int parse_revocation_key(const char *fname, struct para_data_s *para, enum para_name key);

// ---- Output of one run ----------------------------------------------------------
struct output_file_s {
  char *fname;     // the file open now (owned)
  char *newfname;  // asked for by the parameter file, not yet opened (owned)
  IOBUF stream;
  armor_filter_context_t *afx;
};

struct output_control_s {
  int lnr;  // line where the current parameter block ended
  int dryrun;
  int use_files;
  struct output_file_s pub;
  struct output_file_s sec;
};

// ---- The generation sequence (keygen.cc) ---------------------------------------
// A parameter file in batch mode, the questions otherwise; with card (the
// card's data as the card editor read it) the keys are made on that card:
// every question is asked and the keyrings are checked before the card
// changes, and a backup directory asks for an encryption key made by the
// program with a backup file there.
void generate_keypair(const char *fname, const struct agent_card_info_s *card,
                      const char *backup_encryption_dir);
// 0 when the key was made, else the error it failed with (reported).
int do_generate_keypair(struct para_data_s *para, struct output_control_s *outctrl, int card);
void print_status_key_created(int letter, PKT_public_key *pk, const char *handle);
void print_status_key_not_created(const char *handle);
// 0, or K27ERR_FILE_WRITE_ERROR after logging the failed packet.
int write_keyblock(IOBUF out, KBNODE node);
void start_tree(KBNODE *tree);
void write_uid(KBNODE root, const char *s);

// ---- Parameter files (keygen-params.cc, keygen-paramfile.cc) -------------------
void read_parameter_file(const char *fname);
// -1 when the list was refused, else the result of the sequence (0 when
// the key was made).
int proc_parameter_file(struct para_data_s *para, const char *fname, struct output_control_s *outctrl,
                        int card);

// ---- Key material (keygen-material.cc) ------------------------------------------
// The size of a new key when none is given: the answer the size question
// offers, and what a parameter file without a length gets.
constexpr unsigned KEYGEN_DEFAULT_NBITS = 2048;
// Size rules of each algorithm: the size actually generated for a request,
// and for DSA the size of q. Logs the invalid-size and rounding lines.
unsigned keygen_adjust_nbits(int algo, unsigned nbits, unsigned *qbits);
int do_create(int algo, unsigned nbits, KBNODE pub_root, KBNODE sec_root, DEK *dek, STRING2KEY *s2k,
              PKT_secret_key **sk, u32 timestamp, u32 expireval, int is_subkey);
// A key made by the program alone; dek and s2k (or none) protect the copy
// in *retsk.
int generate_raw_key(int algo, unsigned nbits, u32 created_at, DEK *dek, STRING2KEY *s2k,
                     PKT_secret_key **retsk_unprotected, PKT_secret_key **retsk);

// ---- Signatures (keygen-sigs.cc) --------------------------------------------------
int write_selfsigs(KBNODE sec_root, KBNODE pub_root, PKT_secret_key *sk, unsigned use, u32 timestamp);
int write_direct_sig(KBNODE root, KBNODE pub_root, PKT_secret_key *sk, struct revocation_key *revkey,
                     u32 timestamp);
int write_keybinding(KBNODE root, KBNODE pub_root, PKT_secret_key *pri_sk, PKT_secret_key *sub_sk,
                     unsigned use, u32 timestamp);
int make_backsig(PKT_signature *sig, PKT_public_key *pk, PKT_public_key *sub_pk, PKT_secret_key *sub_sk,
                 u32 timestamp);

// ---- Subpacket builders (keygen-subpkt.cc) ----------------------------------------
// The opaque argument of the subkey binding builder.
struct opaque_data_usage_and_pk {
  unsigned usage;
  PKT_public_key *pk;
};

int keygen_add_std_prefs(PKT_signature *sig, void *opaque);
int keygen_upd_std_prefs(PKT_signature *sig, void *opaque);
int keygen_add_key_expire(PKT_signature *sig, void *opaque);
int keygen_add_key_flags_and_expire(PKT_signature *sig, void *opaque);
int keygen_add_keyserver_url(PKT_signature *sig, void *opaque);
int keygen_add_revkey(PKT_signature *sig, void *opaque);

// ---- Preference lists (keygen-prefs.cc) -------------------------------------------
// personal 0 sets the key-generation defaults, 1 to 3 the personal cipher,
// digest and compression lists; 0, or -1 with nothing stored.
int keygen_set_std_prefs(const char *string, int personal);
// A new user-ID record carrying only the current defaults (ref 1, no name).
PKT_user_id *keygen_get_std_prefs(void);
int set_one_pref(int val, int type, const char *item, byte *buf, int *nbuf);

// The current defaults, set from the built-in list when never set.
struct keygen_prefs_view {
  const byte *sym;
  int nsym;
  const byte *hash;
  int nhash;
  const byte *zip;
  int nzip;
  int mdc_available;
  int ks_modify;
};
struct keygen_prefs_view keygen_current_prefs(void);

// ---- Questions (keygen-ask.cc, keygen-uid.cc) -------------------------------------------
int ask_algo(int addmode, int *r_subkey_algo, unsigned *r_usage);
unsigned ask_key_flags(int algo, int subkey);
void print_key_flags(int flags);
unsigned ask_keysize(int algo, unsigned primary_size);
// mode 0 for a new key (with the introduction), 1 for another user ID; a
// new UTF-8 string, or null when the user quits.
char *ask_user_id(int mode);
PKT_user_id *generate_user_id(void);
DEK *do_ask_passphrase(STRING2KEY **ret_s2k);

// ---- Subkeys (keygen-subkey.cc) -------------------------------------------------------
// 1 when a subkey was added to both blocks, else 0.
int generate_subkeypair(KBNODE pub_keyblock, KBNODE sec_keyblock);
// K27ERR_TIMESTAMP_CONFLICT (unless --ignore-time-conflict) after logging
// when the primary key was made after now.
int check_primary_time(const PKT_secret_key *pri_sk, u32 now);
// The ends of a key's two blocks before a new subkey is appended to them.
// When the generation or the binding fails, both blocks are cut back to
// these ends: a subkey left behind without its binding would be written by
// the next command that saves the key.
struct subkey_mark {
  KBNODE pub_last;
  KBNODE sec_last;
};
struct subkey_mark mark_subkey_append(KBNODE pub_keyblock, KBNODE sec_keyblock);
void undo_subkey_append(const struct subkey_mark *mark);
// Binds a new subkey into both blocks and reports KEY_CREATED "S".
int bind_new_subkey(KBNODE pub_keyblock, KBNODE sec_keyblock, PKT_secret_key *pri_sk, PKT_secret_key *sub_sk,
                    unsigned use, u32 timestamp);

// ---- Keys on a card (card-keygen.cc) ------------------------------------------------
// Card key slots are 1 (signature), 2 (encryption) and 3 (authentication);
// the size functions take the slot less one.
int gen_card_key(int algo, int keyno, int is_primary, KBNODE pub_root, KBNODE sec_root,
                 PKT_secret_key **ret_sk, u32 *timestamp, u32 expireval, struct para_data_s *para);
// A key made by the program for a card slot, on the card and in a backup
// file: its public key and the stub the secret tree takes.
struct card_backup_key {
  PKT_public_key *pk;
  PKT_secret_key *stub;
};
// Makes the key (protected in the backup by the list's passphrase entries),
// writes its backup file into backup_dir and then stores it on the card;
// after an error neither the slot nor the directory has it, unless the
// card may have taken it: then the backup file stays, and the slot is
// among those report_card_changes names.
int gen_card_key_with_backup(int algo, int keyno, u32 timestamp, u32 expireval,
                             struct para_data_s *para, const char *backup_dir,
                             struct card_backup_key *out);
// Appends the key to the trees (primary or subkey by the flag), which then
// own it.
void add_card_backup_key(KBNODE pub_root, KBNODE sec_root, int is_primary,
                         struct card_backup_key *key);
void release_card_backup_key(struct card_backup_key *key);
// 1 when a subkey was added, else 0. card is the card's data as the card
// editor read it; every question comes before the card changes.
int generate_card_subkeypair(KBNODE pub_keyblock, KBNODE sec_keyblock, int keyno,
                             const struct agent_card_info_s *card);
int save_unprotected_key_to_card(PKT_secret_key *sk, int keyno);
// Turns sk into a stub whose secret numbers live on the card with this
// serial number (hex text).
void make_card_stub(PKT_secret_key *sk, const char *serialno);
// The new sizes of slots first to last (0 to 2) where the card lets them
// change, asked now and set once the card changes; 0 keeps a size.
void ask_card_keysizes(const struct agent_card_info_s *card, int first, int last,
                       unsigned nbits[3]);
// Whether the card can make the keys of slots first to last (0 to 2) at
// the sizes they will have (nbits, 0 for the present one), the slot
// made_here (1 to 3, 0 for none) excepted, whose key the program makes:
// asked before anything changes. 0, or the error after naming the slot
// and its size.
int check_card_slots(const struct agent_card_info_s *card, int first, int last, int made_here,
                     const unsigned nbits[3]);
// The start of a key operation that changes the card, once every question
// is answered and everything else is checked: verifies the Admin PIN (its
// error, with the card unchanged, when that fails) and takes the sizes
// asked for, which each slot gets just before its key (a change the card
// refuses asks again for that slot).
int begin_card_change(const char *serialno, const unsigned nbits[3]);
// After an operation that failed once the card had changed: says for each
// slot whose key is not the one before (the card's data as it was read
// then), or may not be, what the slot holds now.
void report_card_changes(const struct agent_card_info_s *before);

#endif
