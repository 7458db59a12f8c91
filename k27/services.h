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

// ---- Key generation and editing (stand-ins) ---------------------------------------
void keyedit_menu(const char *username, STRLIST locusr, STRLIST commands, int quiet,
                  int seckey_check);
void delete_keys(STRLIST names, int secret, int allow_both);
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
// Fetching a key by its fingerprint (the card editor's "fetch").
int keyserver_import_fprint(const byte *fprint, size_t fprint_len, struct keyserver_spec *keyserver);
// Secret key stubs for the keys a card reports (the card status listing);
// each fingerprint 20 bytes or null.
int auto_create_card_key_stub(const char *serialnostr, const unsigned char *fpr1, const unsigned char *fpr2,
                              const unsigned char *fpr3);

// ---- Card keys and smartcards: card.h ----------------------------------------------
#include "card.h"

#endif
