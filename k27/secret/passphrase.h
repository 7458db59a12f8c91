// Passphrases and string-to-key: where a passphrase comes from (a one-shot
// hand-over, the agent, --passphrase and its descriptor or file, the
// terminal), how it becomes a data-encryption key (packet.h's DEK), and the
// agent's passphrase dialogue.
#ifndef ORVIX_K27_PASSPHRASE_H
#define ORVIX_K27_PASSPHRASE_H

#include "packet/packet.h"
#include "taqlin.h"
#include "types.h"

// ---- Passphrase slots ---------------------------------------------------------
int have_static_passphrase(void);
void set_passphrase_from_string(const char *pass);
void read_passphrase_from_fd(int fd);
void set_next_passphrase(const char *s);
char *get_last_passphrase(void);
void next_to_last_passphrase(void);

// ---- Keys from passphrases ----------------------------------------------------
// keyid: u32[4] (the key's ID, then its main key's ID or zeros) or null for
// symmetric use. mode 0 an existing passphrase, 1 the same without the
// terminal notice, 2 a new one (salt made, asked twice). Null when a new
// passphrase and its repetition differ; *canceled set when the user
// cancelled at the agent.
DEK *passphrase_to_dek(u32 *keyid, int pubkey_algo, int cipher_algo, STRING2KEY *s2k, int mode,
                       const char *tryagain_text, int *canceled);
// Fills keylen and key of dek (whose algo is set) from pw; with create the
// salt (and for mode 3 the count) of s2k is made first.
void hash_passphrase(DEK *dek, const char *pw, STRING2KEY *s2k, int create);
// A free-form passphrase or PIN in secure memory, or null.
char *ask_passphrase(const char *description, const char *tryagain_text, const char *promptid,
                     const char *prompt, const char *cacheid, int *canceled);

// ---- The agent -------------------------------------------------------------------
taqlin_context_t agent_open(int try_only, const char *orig_codeset);
void agent_close(taqlin_context_t ctx);
// mode 0 an existing key's passphrase, 1 a new one, 2 its confirmation.
char *agent_get_passphrase(u32 *keyid, int mode, const char *cacheid, const char *tryagain_text,
                           const char *custom_description, const char *custom_prompt, int *canceled);
void passphrase_clear_cache(u32 *keyid, const char *cacheid, int algo);
// Writes text with control bytes and "+" as %XX and blanks as "+" (room for
// three times its length and a NUL); returns the address of the NUL.
char *percent_plus_escape(char *d, const char *s);

#endif
