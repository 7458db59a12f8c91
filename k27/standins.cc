// Stand-ins for services whose modules do not exist yet. A command ends the
// run with status 2; any other service fails and says so. None of them
// reports success: the module that builds the real service removes its
// stand-in here and its declaration in services.h.
#include <cstdio>
#include <cstring>

#include "main.h"
#include "options.h"
#include "services.h"
#include "util.h"

namespace {

[[noreturn]] void command_not_available() {
  k27_log_error(_("this command is not available yet\n"));
  k27_exit(2);
}

void feature_not_available(const char *what) {
  k27_log_error(_("%s: this feature is not available yet\n"), what);
}

// For what is only shown to the user: the command itself goes on.
void display_not_available(const char *what) {
  k27_log_info(_("%s: this feature is not available yet\n"), what);
}

}  // namespace

// ---- Key generation and editing ---------------------------------------------------------------------
void keyedit_menu(const char *, STRLIST, STRLIST, int, int) { command_not_available(); }
void delete_keys(STRLIST, int, int) { command_not_available(); }
int gen_revoke(const char *) { command_not_available(); }
int gen_desig_revoke(const char *, STRLIST) { command_not_available(); }

// ---- Key exchange and keyservers -------------------------------------------------------------------------
void show_photos(const struct user_attribute *, int, PKT_public_key *, PKT_secret_key *, PKT_user_id *) {
  if (opt.verbose) {
    display_not_available("photo display");
  }
}
void import_keys(char **, int, void *, unsigned int) { command_not_available(); }
int parse_import_options(char *, unsigned int *, int) {
  feature_not_available("--import-options");
  return 0;
}
int set_exec_path(const char *) {
  feature_not_available("--exec-path");
  return 1;
}
struct keyserver_spec *parse_keyserver_uri(const char *, int, const char *, unsigned int) {
  feature_not_available("keyservers");
  return nullptr;
}
void free_keyserver_spec(struct keyserver_spec *keyserver) {
  if (!keyserver) {
    return;
  }
  xfree(keyserver->uri);
  xfree(keyserver->scheme);
  xfree(keyserver->auth);
  xfree(keyserver->host);
  xfree(keyserver->port);
  xfree(keyserver->path);
  xfree(keyserver->opaque);
  free_strlist(keyserver->options);
  xfree(keyserver);
}
int parse_keyserver_options(char *) {
  feature_not_available("--keyserver-options");
  return 0;
}
int keyserver_export(STRLIST) { command_not_available(); }
int keyserver_import(STRLIST) { command_not_available(); }
int keyserver_search(STRLIST) { command_not_available(); }
int keyserver_refresh(STRLIST) { command_not_available(); }
int keyserver_fetch(STRLIST) { command_not_available(); }
struct keyserver_spec *parse_preferred_keyserver(PKT_signature *) {
  feature_not_available("preferred keyservers");
  return nullptr;
}
int keyserver_import_keyid(u32 *, struct keyserver_spec *) {
  feature_not_available("automatic key retrieval");
  return K27ERR_NOT_SUPPORTED;
}
int keyserver_import_fprint(const byte *, size_t, struct keyserver_spec *) {
  feature_not_available("keyservers");
  return K27ERR_NOT_SUPPORTED;
}
int auto_create_card_key_stub(const char *, const unsigned char *, const unsigned char *, const unsigned char *) {
  if (opt.verbose) {
    display_not_available("secret key stubs for card keys");
  }
  return K27ERR_NOT_SUPPORTED;
}
