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

}  // namespace


// ---- Card keys of key generation ----------------------------------------------------------------------------
namespace {

int card_not_available(const char *what) {
  k27_log_error(_("%s: card not available\n"), what);
  return K27ERR_NO_CARD;
}

}  // namespace

int gen_card_key(int, int, int, KBNODE, KBNODE, PKT_secret_key **, u32 *, u32, struct para_data_s *) {
  return card_not_available("key generation on a card");
}
int gen_card_key_with_backup(int, int, int, KBNODE, KBNODE, u32, u32, struct para_data_s *, const char *) {
  return card_not_available("key generation on a card");
}
int generate_card_subkeypair(KBNODE, KBNODE, int, const char *) {
  card_not_available("key generation on a card");
  return 0;
}
int save_unprotected_key_to_card(PKT_secret_key *, int) { return card_not_available("storing a key on a card"); }
int card_generate_subkey(KBNODE, KBNODE) {
  card_not_available("key generation on a card");
  return 0;
}
int card_store_subkey(KBNODE, int) {
  card_not_available("storing a key on a card");
  return 0;
}

// ---- Smartcards ----------------------------------------------------------------------------------------------
// No card connection can be open without the card layer.
void card_close(void) {}
void card_set_reader_port(const char *) { feature_not_available("--reader-port"); }
int card_status(FILE *, char *, size_t) { command_not_available(); }
void card_edit(STRLIST) { command_not_available(); }
void change_pin(int, int) { command_not_available(); }
int agent_pxr_getattr(const char *, struct agent_card_info_s *) {
  feature_not_available("smartcard attributes");
  return K27ERR_NO_CARD;
}
int agent_pxr_pksign(const char *, int, const byte *, size_t, byte **r_buf, size_t *r_buflen) {
  feature_not_available("signing on a smartcard");
  *r_buf = nullptr;
  *r_buflen = 0;
  return K27ERR_NO_CARD;
}
char *serialno_and_fpr_from_sk(const byte *, size_t, PKT_secret_key *) {
  feature_not_available("keys on a smartcard");
  return nullptr;
}
int agent_pxr_pkdecrypt(const char *, const byte *, size_t, byte **r_buf, size_t *r_buflen) {
  feature_not_available("decryption on a smartcard");
  *r_buf = nullptr;
  *r_buflen = 0;
  return K27ERR_NO_CARD;
}
