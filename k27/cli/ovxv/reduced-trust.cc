// The trust database and the key services around it, reduced to fixed
// answers: every key in the keyring counts as valid, no key is disabled,
// nothing is fetched from a keyserver or a DNS record, no photo is shown.
#include "keydb/keydb.h"
#include "exchange/photoid.h"
#include "message/pkclist-sigtrust.h"
#include "srv.h"
#include "runtime/status.h"
#include "trust/trustdb.h"

// ---- Trust ----------------------------------------------------------------------
int check_signatures_trust(PKT_signature *) { return 0; }
void read_trust_options(byte *, unsigned long *, unsigned long *, byte *, byte *, byte *) {}
void check_trustdb_stale(void) {}
int get_validity_info(PKT_public_key *, PKT_user_id *) { return '?'; }
unsigned int get_validity(PKT_public_key *, PKT_user_id *) { return 0; }
const char *trust_value_to_string(unsigned int) { return "err"; }
const char *uid_trust_string_fixed(PKT_public_key *, PKT_user_id *) { return "err"; }
int get_ownertrust_info(PKT_public_key *) { return '?'; }

// ---- Keyservers -----------------------------------------------------------------
int keyserver_import_keyid(u32 *, struct keyserver_spec *) { return -1; }
struct keyserver_spec *parse_preferred_keyserver(PKT_signature *) { return nullptr; }
struct keyserver_spec *parse_keyserver_uri(const char *, int, const char *, unsigned int) { return nullptr; }
void free_keyserver_spec(struct keyserver_spec *) {}
// A signature's PKA notation would name a DNS record to look up; with no
// keyserver to fetch from, the lookup could only tell the sender that the
// message is being verified.
char *get_pka_info(const char *, unsigned char *) { return nullptr; }

// ---- Help, photo IDs and cards --------------------------------------------------
void display_online_help(const char *) {}
void show_photos(const struct user_attribute *, int, PKT_public_key *, PKT_secret_key *, PKT_user_id *) {}
int agent_pxr_getattr(const char *, struct agent_card_info_s *) { return 0; }
