// The LDAP keyserver helper (ovxkeys_ldap): key-space discovery, GET,
// GETNAME and SEARCH on the key entries of a directory, and SEND, which
// creates or replaces them. It serves a general LDAP directory, whose
// naming contexts hold a "cn=pgpServerInfo" entry that names the key space,
// and a dedicated LDAP keyserver that keeps that entry at the top of its
// tree and derives the key attributes itself.
//
// Every call into the LDAP client library goes through a table of
// functions (struct ks_ldap_ops): the program passes the library's own
// functions, and the tests a directory of their own, so that this code
// links no LDAP library itself.
#ifndef ORVIX_KEYSERVER_KS_LDAP_H
#define ORVIX_KEYSERVER_KS_LDAP_H

// The classic synchronous calls the helper is written against.
#ifndef LDAP_DEPRECATED
#define LDAP_DEPRECATED 1
#endif
#include <ldap.h>

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "ksutil.h"

struct ks_ldap_ops {
  LDAP *(*init)(const char *host, int port);
  int (*set_option)(LDAP *ld, int option, const void *value);
  int (*get_option)(LDAP *ld, int option, void *value);
  int (*simple_bind_s)(LDAP *ld, const char *dn, const char *password);
  int (*search_s)(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                  LDAPMessage **res);
  int (*count_entries)(LDAP *ld, LDAPMessage *chain);
  LDAPMessage *(*first_entry)(LDAP *ld, LDAPMessage *chain);
  LDAPMessage *(*next_entry)(LDAP *ld, LDAPMessage *entry);
  char **(*get_values)(LDAP *ld, LDAPMessage *entry, const char *attr);
  void (*value_free)(char **values);
  int (*msgfree)(LDAPMessage *res);
  int (*add_s)(LDAP *ld, const char *dn, LDAPMod **mods);
  int (*modify_s)(LDAP *ld, const char *dn, LDAPMod **mods);
  const char *(*err2string)(int err);
  int (*unbind_s)(LDAP *ld);
  // Bounds the size of one message the server may send (0, or -1): the
  // library would otherwise take whatever length a message announces.
  int (*limit_incoming)(LDAP *ld, size_t max);
};

// The whole helper: command line, request, reply; the exit status.
int ldap_helper_main(int argc, char **argv, const struct ks_ldap_ops *ops);

// ---- The state of one run ----------------------------------------------------
struct ldap_state {
  struct ks_run run;
  const struct ks_ldap_ops *ops;
  LDAP *ldap;
  char *basekeyspacedn;   // where the key entries live
  int real_ldap;          // 1: a general directory; 0: a dedicated keyserver
  const char *pgpkeystr;  // "pgpKey", or "pgpKeyV2" on a dedicated keyserver
  int port;               // 0: the library's default
  bool use_ssl;           // scheme "ldaps"
  int use_tls;            // 0 no, 1 try, 2 warn, 3 require
  char *binddn;
  char *bindpw;           // wiped when released
  bool bound;
  char errtext[64];       // the text ldap_failure made
};

// Result codes for LDAP results: an existing entry, an unreachable server,
// anything else a general error; the second reads the connection's last one.
int ldap_err_to_ovx_err(int err);
int ldap_to_ovx_err(struct ldap_state *st);
// The result code and, in *text, the reason of a call that has just failed
// with err: an answer past the size bound is told apart from a lost
// connection, as which the library reports it (leaving ERANGE in errno).
int ldap_failure(struct ldap_state *st, int err, const char **text);

// ---- Fetching and searching --------------------------------------------------
int get_key(struct ldap_state *st, const char *key);
int get_name(struct ldap_state *st, const char *name);
int search_key(struct ldap_state *st, const char *searchkey);

// The filters, as new strings (NULL when memory is short). key_filter takes
// the key without "0x"; search_filter classifies text and reports its kind
// and the text without its marker.
char *ldap_key_filter(const char *key, const struct ks_options *opt);
char *ldap_name_filter(const char *name, const struct ks_options *opt);
char *ldap_search_filter(const char *text, const struct ks_options *opt, enum ks_search_type *type,
                         const char **classified);

// Appends text to buffer with "*", "(", ")" and "\" as "\XX"; the buffer
// needs room for three bytes per character.
void ldap_quote(char *buffer, const char *text);
// Writes text with delim, "%" and every byte below 0x20 as "%xx", so that a
// stored value can never start a record of its own.
void printquoted(FILE *fp, const char *text, char delim);

// Generalized time ("YYYYMMDDHHMMSSZ", UTC) to seconds since 1970 and back
// (a new string, NULL when memory is short).
time_t ldap2epochtime(const char *timestr);
char *epoch2ldaptime(time_t stamp);

// ---- Sending -----------------------------------------------------------------
int send_key(struct ldap_state *st, bool *eof);
int send_key_keyserver(struct ldap_state *st, bool *eof);

// Modification lists: null-terminated arrays of records whose names are
// constants and whose values are owned copies.
int make_one_attr(LDAPMod ***modlist, const char *attr, const char *value);
// Adds the attributes of one INFO record (changed in place); 0, or
// KS_ERR_NO_MEMORY.
int build_attrs(LDAPMod ***modlist, char *line, FILE *console);
// Appends the records of src (the same records) to *dest; 1, or 0.
int join_two_modlists(LDAPMod ***dest, LDAPMod **src);
void free_mod_values(LDAPMod *mod);
// Frees every record of the list and the array.
void free_modlist(LDAPMod **modlist);

#endif
