// Key listings: the listing commands, one key block in the human or the
// colon form, and the small printers that key generation, the editor,
// import, signature verification and the card tool share (fingerprints,
// one-line key summaries, policy URLs, preferred keyservers, notations and
// the attribute data of photo IDs).
#ifndef ORVIX_K27_KEYLIST_H
#define ORVIX_K27_KEYLIST_H

#include <cstddef>
#include <cstdio>

#include "packet/packet.h"
#include "types.h"

// Counters of one --check-sigs run.
struct sig_stats {
  int inv_sigs;  // bad signatures
  int no_key;    // not checked: the issuer's key is missing
  int oth_err;   // not checked: any other error
};

// ---- Listing commands (keylist.cc) ----------------------------------------------
// names: user-ID specifiers, or null for every key.
void public_key_list(STRLIST names);
void secret_key_list(STRLIST names);
// Reorders keyblock in place (primary user IDs first), then prints it as
// colon records under --with-colons, else in the human form. fpr is the
// fingerprint count (0, 1, 2 or more for subkeys too); opaque a sig_stats
// to check and count signatures into, or null.
void list_keyblock(KBNODE keyblock, int secret, int fpr, void *opaque);
// Moves the primary plain user ID, and after it the primary attribute user
// ID, each with its signatures, in front of the first user ID.
void reorder_keyblock(KBNODE keyblock);

// ---- Small printers (keylist-print.cc) ----------------------------------------------
// The fingerprint of sk when given, else of pk. mode 0: standard output
// (the "fpr" record under --with-colons); 1: the log, a subkey after its
// primary key; 2: the terminal, likewise; 3: the terminal. Adding 0x80
// refuses a key that is not primary.
void print_fingerprint(PKT_public_key *pk, PKT_secret_key *sk, int mode);
// One line about a key; fp null means the terminal.
void print_pubkey_info(FILE *fp, PKT_public_key *pk);
void print_seckey_info(PKT_secret_key *sk);
// The keys of a secret key block for the card status; fp null means the
// terminal.
void print_card_key_info(FILE *fp, KBNODE keyblock);
// Room for the longest serial-number text (16 bytes in hex).
constexpr size_t kSerialTextLen = 33;
// The card serial number of sk as people read it: an OpenPGP card's
// manufacturer and serial number, anything else in full hex.
const char *card_serial_text(const PKT_secret_key *sk, char *buf);
// mode 0: print to standard output; 1: print through the log and write the
// status lines; 2: status lines only. which (notations): 0x01 names without
// "@", 0x02 names with "@", 0 both.
void show_policy_url(PKT_signature *sig, int indent, int mode);
void show_keyserver_url(PKT_signature *sig, int indent, int mode);
void show_notation(PKT_signature *sig, int indent, int mode, int which);
// The attribute subpackets of uid to the attribute stream, each after its
// ATTRIBUTE status line naming the fingerprint of pk, else of sk.
void dump_attribs(const PKT_user_id *uid, PKT_public_key *pk, PKT_secret_key *sk);
// Selects the attribute stream: 1 standard output, 2 standard error, -1
// none, any other descriptor opened for writing.
void set_attrib_fd(int fd);

// ---- Colon records (keylist-colon.cc) ---------------------------------------------------
void list_keyblock_colon(KBNODE keyblock, int secret, int fpr);
// The "tru" record of the trust database.
void print_trust_record(void);
// Field 12: the key's own capability letters, then, for a key block, the
// usable ones of the whole block; always ends with ":".
void print_capabilities(PKT_public_key *pk, PKT_secret_key *sk, KBNODE keyblock);
void print_revokers(PKT_public_key *pk);
void print_key_data(PKT_public_key *pk);
// "spk" records for the subpacket types of show-sig-subpackets.
void print_subpackets_colon(PKT_signature *sig);
void print_one_subpacket(int type, size_t len, int flags, const byte *buf);

#endif
