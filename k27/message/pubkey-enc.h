// Session keys for public-key recipients: the secret key named by a
// session-key packet (or any of ours for an anonymous recipient) decrypts
// the type 2 frame into a DEK.
#ifndef ORVIX_K27_PUBKEY_ENC_H
#define ORVIX_K27_PUBKEY_ENC_H

#include "packet/packet.h"
#include "secret/passphrase.h"

// Recovers the session key of k into dek (secure memory of the caller).
// K27ERR_SECRET_KEY_NOT_AVAILABLE when no secret key opens it,
// K27ERR_WRONG_SECRET_KEY_USED for a frame that does not check out.
int get_session_key(PKT_pubkey_enc *k, DEK *dek);
// 1 when a usable, self-signed user ID of keyblock lists algo among its
// preferences of type (a preftype_t).
int is_algo_in_prefs(KBNODE keyblock, int type, int algo);

#endif
