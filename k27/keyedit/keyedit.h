// The key editor: the menu behind --edit-key, --sign-key and --lsign-key,
// its display of the key, and the commands on user IDs, subkeys,
// certifications, expiry, revokers, revocations and the passphrase. The
// commands change only the in-memory key blocks; the menu writes them back
// on "save".
#ifndef ORVIX_K27_KEYEDIT_H
#define ORVIX_K27_KEYEDIT_H

#include "packet/packet.h"
#include "types.h"

// Marks on key-block nodes, in memory only.
enum {
  NODE_BAD_SIG = 0x01,             // the signature checked bad
  NODE_NO_KEY = 0x02,              // the issuer's key is missing or unusable
  NODE_SIG_ERROR = 0x04,           // checking failed otherwise
  NODE_REVOKE_MARK = 0x10,         // chosen for revocation or certification
  NODE_DELETE_SIG = 0x20,          // removed once its replacement exists
  NODE_SELECTED_UID = 0x100,
  NODE_SELECTED_KEY = 0x200,
  NODE_REVOKE_CANDIDATE = 0x400,
};

// Set by the commands whose effect can change computed validity; a save
// that sees it marks the trust database for revalidation.
extern int keyedit_update_trust;

// What a command function that otherwise returns 1 (the key changed) or 0
// (nothing changed: declined, or nothing to do) returns when it refused or
// could not do its work, with its message given and the key unchanged:
// menu_adduid, menu_set_primary_uid, menu_set_keyserver_url,
// menu_set_notation, menu_addrevoker and menu_expire.
constexpr int KEYEDIT_REFUSED = -1;

// A new signature packet holding sig.
PACKET *keyedit_sig_packet(PKT_signature *sig);
// Replaces the signature packet of node by one holding sig.
void keyedit_replace_sig(KBNODE node, PKT_signature *sig);

// ---- The menu (keyedit-menu.cc, keyedit-cmds.cc) -----------------------------------
void keyedit_menu(const char *username, STRLIST locusr, STRLIST commands, int quiet, int seckey_check);
// Moves certifications found after the first subkey back under the last
// user ID; 1 when any moved.
int fix_keyblock(KBNODE keyblock);
// "l", "nr" and "t" in any order and case; 0 on anything else.
int parse_sign_type(const char *str, int *localsig, int *nonrevokesig, int *trustsig);

// ---- Display (keyedit-show.cc) --------------------------------------------------
void show_key_with_all_names(KBNODE keyblock, int only_marked, int with_revoker, int with_fpr,
                             int with_subkeys, int with_prefs);
void show_key_with_all_names_colon(KBNODE keyblock);
void show_names(KBNODE keyblock, PKT_public_key *pk, unsigned flag, int with_prefs);
void show_prefs(PKT_user_id *uid, PKT_signature *selfsig, int verbose);
void show_key_and_fingerprint(KBNODE keyblock);
void show_basic_key_info(KBNODE keyblock);
void tty_print_notations(int indent, PKT_signature *sig);
void no_primary_warning(KBNODE keyblock);

// ---- Signature checks (keyedit-check.cc) ----------------------------------------
int print_and_check_one_sig(KBNODE keyblock, KBNODE node, int *inv_sigs, int *no_key, int *oth_err,
                            int *is_selfsig, int print_without_key);
int print_and_check_one_sig_colon(KBNODE keyblock, KBNODE node, int *inv_sigs, int *no_key, int *oth_err,
                                  int *is_selfsig, int print_without_key);
int check_all_keysigs(KBNODE keyblock, int only_selected);

// ---- Certification (keyedit-sign.cc) ----------------------------------------------
struct revocation_reason_info;
struct sign_attrib {
  int non_exportable;
  int non_revocable;
  struct revocation_reason_info *reason;
  byte trust_depth;
  byte trust_value;
  char *trust_regexp;
};
// Certifies the selected user IDs (all without a selection) with each
// signing key; 0, or an error code when the signing keys cannot be had, a
// signature fails, or without --expert the key has expired or a selected
// user ID cannot be signed (K27ERR_UNUSABLE_PUBLIC_KEY).
int sign_uids(KBNODE keyblock, STRLIST locusr, int *ret_modified, int local, int nonrevocable, int trust,
              int interactive);
// After the note on a revoked or expired key or user ID: under --expert
// prints separator and asks (prompt keyword) whether to sign it still;
// without --expert says it cannot be signed and refuses.
enum keyedit_sign_answer { KEYEDIT_SIGN_YES, KEYEDIT_SIGN_DECLINED, KEYEDIT_SIGN_REFUSED };
keyedit_sign_answer keyedit_sign_anyway(const char *separator, const char *keyword);
void trustsig_prompt(byte *trust_value, byte *trust_depth, char **regexp);
int sign_mk_attrib(PKT_signature *sig, void *opaque);

// ---- User IDs (keyedit-uid.cc) -------------------------------------------------------
int menu_adduid(KBNODE pub_keyblock, KBNODE sec_keyblock, int photo, const char *photo_name);
void menu_deluid(KBNODE pub_keyblock, KBNODE sec_keyblock);
int menu_set_primary_uid(KBNODE pub_keyblock, KBNODE sec_keyblock);
int menu_set_preferences(KBNODE pub_keyblock, KBNODE sec_keyblock);
int menu_set_keyserver_url(const char *url, KBNODE pub_keyblock, KBNODE sec_keyblock);
int menu_set_notation(const char *string, KBNODE pub_keyblock, KBNODE sec_keyblock);
int change_primary_uid_cb(PKT_signature *sig, void *opaque);
int menu_select_uid(KBNODE keyblock, int idx);
int menu_select_uid_namehash(KBNODE keyblock, const char *namehash);
int count_uids_with_flag(KBNODE keyblock, unsigned flag);
int count_uids(KBNODE keyblock);
int count_selected_uids(KBNODE keyblock);
int real_uids_left(KBNODE keyblock);

// ---- Subkeys, revokers and expiry (keyedit-key.cc) --------------------------------------
int menu_select_key(KBNODE keyblock, int idx);
int count_keys_with_flag(KBNODE keyblock, unsigned flag);
int count_selected_keys(KBNODE keyblock);
void menu_delkey(KBNODE pub_keyblock, KBNODE sec_keyblock);
int menu_addrevoker(KBNODE pub_keyblock, KBNODE sec_keyblock, int sensitive);
int menu_expire(KBNODE pub_keyblock, KBNODE sec_keyblock);
int menu_backsign(KBNODE pub_keyblock, KBNODE sec_keyblock);
int enable_disable_key(KBNODE keyblock, int disable);
void menu_showphoto(KBNODE keyblock);
PKT_public_key *find_pk_from_sknode(KBNODE pub_keyblock, KBNODE sec_node);

// ---- Passphrase change (keyedit-passwd.cc) ------------------------------------------------
int change_passphrase(KBNODE keyblock);

// ---- Removal and revocation (keyedit-revoke.cc) -------------------------------------------
int menu_delsig(KBNODE pub_keyblock);
int menu_clean(KBNODE keyblock, int self_only);
int menu_revsig(KBNODE keyblock);
void ask_revoke_sig(KBNODE keyblock, KBNODE node);
int menu_revuid(KBNODE pub_keyblock, KBNODE sec_keyblock);
int menu_revkey(KBNODE pub_keyblock, KBNODE sec_keyblock);
int menu_revsubkey(KBNODE pub_keyblock, KBNODE sec_keyblock);

#endif
