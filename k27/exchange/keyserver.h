// The keyserver client: keyserver URIs and options, the request written to
// a helper program (ovxkeys_<scheme>) and the reply read back from it, the
// commands that fetch, send, refresh, search and locate keys, and the
// selection among search results.
#ifndef ORVIX_K27_KEYSERVER_H
#define ORVIX_K27_KEYSERVER_H

#include <cstddef>
#include <string>

#include "iobuf.h"
#include "keydb/keydb.h"
#include "ks-protocol.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "types.h"

// The bits of opt.keyserver_options.options (KEYSERVER_*) are options.h's.

// The largest DNS CERT answer accepted; max-cert-size changes it.
extern unsigned long max_cert_size;

// ---- URIs and options -----------------------------------------------------------
// A new spec, or null when the text is no valid keyserver URI. Options
// after a blank go into that keyserver's own list.
struct keyserver_spec *parse_keyserver_uri(const char *string, int require_scheme, const char *configname,
                                           unsigned int configlineno);
void free_keyserver_spec(struct keyserver_spec *keyserver);
// Parses --keyserver-options (modified in place); always 1.
int parse_keyserver_options(char *options);
// Appends one option (modified in place) as name=value or as it is.
void add_canonical_option(char *option, STRLIST *list);
// 0 when both name the same server, else 1.
int cmp_keyserver_spec(struct keyserver_spec *one, struct keyserver_spec *two);
// The preferred keyserver a signature names (a scheme required), or null.
struct keyserver_spec *parse_preferred_keyserver(PKT_signature *sig);
// A URI as messages show it: a password in its user information is
// replaced by "****".
std::string keyserver_uri_for_display(const char *uri);
// Whether a scheme may name a helper program: letters, digits, "+", "-"
// and "." only, starting with a letter.
bool keyserver_scheme_is_safe(const char *scheme);

// Whether a search mode names one key: a short or long key ID or a 16- or
// 20-byte fingerprint, the only kinds a keyserver is asked for.
inline bool ks_is_key_mode(int mode) {
  return mode == KEYDB_SEARCH_MODE_SHORT_KID || mode == KEYDB_SEARCH_MODE_LONG_KID ||
         mode == KEYDB_SEARCH_MODE_FPR16 || mode == KEYDB_SEARCH_MODE_FPR20;
}

// ---- Request and reply --------------------------------------------------------
const char *keyserver_typemap(const char *type);
int direct_uri_map(const char *scheme, unsigned int is_direct);
// The helper's program name for a spec: newly allocated.
char *keyserver_helper_name(struct keyserver_spec *keyserver);
int keyserver_spawn(enum ks_action action, STRLIST list, KEYDB_SEARCH_DESC *desc, int count, int *prog,
                    unsigned char **fpr, size_t *fpr_len, struct keyserver_spec *keyserver);
int keyserver_work(enum ks_action action, STRLIST list, KEYDB_SEARCH_DESC *desc, int count,
                   unsigned char **fpr, size_t *fpr_len, struct keyserver_spec *keyserver);

// ---- Commands and key location --------------------------------------------------
int keyserver_export(STRLIST users);
int keyserver_import(STRLIST users);
int keyserver_import_fprint(const byte *fprint, size_t fprint_len, struct keyserver_spec *keyserver);
int keyserver_import_keyid(u32 *keyid, struct keyserver_spec *keyserver);
int keyidlist(STRLIST users, KEYDB_SEARCH_DESC **klist, int *count, int fakev3);
int keyserver_refresh(STRLIST users);
int keyserver_search(STRLIST tokens);
int keyserver_fetch(STRLIST urilist);
// Automatic key retrieval: 0 on success, with the fingerprint of the
// imported key (allocated, owned by the caller) when one was learned.
int keyserver_import_cert(const char *name, unsigned char **fpr, size_t *fpr_len);
int keyserver_import_pka(const char *name, unsigned char **fpr, size_t *fpr_len);
int keyserver_import_ldap(const char *name, unsigned char **fpr, size_t *fpr_len);
int keyserver_import_name(const char *name, unsigned char **fpr, size_t *fpr_len,
                          struct keyserver_spec *keyserver);
// The configured keyserver when spec names the same server, else spec.
struct keyserver_spec *keyserver_match(struct keyserver_spec *spec);

// ---- Automatic key location --------------------------------------------------

enum akl_type {
  AKL_CERT = 0,
  AKL_PKA = 1,
  AKL_LDAP = 2,
  AKL_KEYSERVER = 3,
  AKL_SPEC = 4,
};

// One mechanism of --auto-key-locate, in the order the user gave.
struct akl {
  enum akl_type type;
  struct keyserver_spec *spec;  // AKL_SPEC only
  struct akl *next;
};

// 1, or 0 when an item is neither a mechanism nor a keyserver URI.
int parse_auto_key_locate(char *options);
void release_akl(void);
// get_pubkey_byname (keydb.h), and for a mail address no key here carries
// the mechanisms of --auto-key-locate in turn, each fetched key looked up
// by its fingerprint, until one is found.
int locate_pubkey_byname(PKT_public_key *pk, const char *name, KBNODE *ret_keyblock, KEYDB_HANDLE *ret_kdbhd,
                         int include_unusable);

// ---- Search results -------------------------------------------------------------
void keyserver_search_prompt(IOBUF buffer, const char *searchstr);

#endif
