// The keys a message is made with: the recipient list of the encryption
// commands, the signer list of the signing commands, and the choice of the
// cipher, digest and compression algorithms over the recipients.
#ifndef ORVIX_K27_KEYLISTS_H
#define ORVIX_K27_KEYLISTS_H

#include "runtime/options.h"
#include "packet/packet.h"
#include "types.h"

// ---- Recipients (pkclist-recipients.cc) ---------------------------------------
// New nodes go to the head: the list runs in reverse order of addition.
struct pk_list {
  struct pk_list *next;
  PKT_public_key *pk;  // owned by the node
  int flags;           // 1: hidden recipient (the message names no key ID)
};
typedef struct pk_list *PK_LIST;

// Name flags of the recipient STRLIST: 1 the name came from --encrypt-to or
// --hidden-encrypt-to, 2 the recipient is hidden.
enum { PK_NAME_ENCRYPT_TO = 1, PK_NAME_HIDDEN = 2 };

// Turns the names into keys usable for use (USAGE_ENCRYPT); 0 with the list
// in *ret_pk_list, or an error code with *ret_pk_list untouched.
int build_pk_list(STRLIST rcpts, PK_LIST *ret_pk_list, unsigned use);
void release_pk_list(PK_LIST pk_list);
// What key_present_in_pk_list returns.
enum { PK_LIST_HOLDS_KEY = 0, PK_LIST_LACKS_KEY = -1 };
// PK_LIST_HOLDS_KEY when a node holds a key equal to pk, PK_LIST_LACKS_KEY
// when none does.
int key_present_in_pk_list(PK_LIST pk_list, PKT_public_key *pk);
// Appends the members of the group named id to *into with flags; their
// number, 0 when id names no group.
int expand_id(const char *id, STRLIST *into, unsigned flags);
// A new list with every group name replaced by its members.
STRLIST expand_group(STRLIST input);
// The --default-recipient name, or "0x" and the fingerprint of the default
// secret key with --default-recipient-self; a new string, or null.
char *default_recipient(void);
// 1 when a key of this validity may be encrypted to; do_we_trust_pre also
// asks the user outside batch mode.
int do_we_trust(PKT_public_key *pk, unsigned int trustlevel);
int do_we_trust_pre(PKT_public_key *pk, unsigned int trustlevel);

// ---- Signers (skclist.cc) -------------------------------------------------------
// New nodes go to the head: the list runs in reverse order of the names.
struct sk_list {
  struct sk_list *next;
  PKT_secret_key *sk;  // owned by the node, in secure memory
  int mark;            // 0 here; free for the caller
};
typedef struct sk_list *SK_LIST;

// The --local-user keys (or the default secret key when locusr is null)
// usable for use (USAGE_SIGN or USAGE_CERTIFY); with unlock every key is
// unprotected. 0 with the list in *ret_sk_list, or an error code.
int build_sk_list(STRLIST locusr, SK_LIST *ret_sk_list, int unlock, unsigned use);
void release_sk_list(SK_LIST sk_list);
int key_present_in_sk_list(SK_LIST sk_list, PKT_secret_key *sk);
// 1 when a node before item in list has the same text.
int is_duplicated_entry(STRLIST list, STRLIST item);
// 1 when a user ID of the key says it is a test key not to be trusted.
int is_insecure(PKT_secret_key *sk);

// ---- Algorithm preferences (algo-prefs.cc) --------------------------------------
struct pref_hint {
  int digest_length;  // bytes a digest must have (0: any)
};
// 1 when algo of the kind may be used in the current compliance mode.
int algo_available(preftype_t preftype, int algo, const struct pref_hint *hint);
// The algorithm of the kind that every recipient accepts: request when they
// do, else the first common one of the personal list, else the best scored;
// -1 when there is none.
int select_algo_from_prefs(PK_LIST pk_list, int preftype, int request, const struct pref_hint *hint);
// 1 when every recipient announces the modification detection code.
int select_mdc_from_pklist(PK_LIST pk_list);

#endif
