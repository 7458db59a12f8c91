// The three ways keys get onto a card: the card editor's "generate" (a new
// key with all its keys on the card), a card-made subkey for the key being
// edited, and an existing RSA key copied into a card slot. Before keys are
// made the card's data is read, replacing keys is confirmed, and a forced
// signature PIN is lifted and the PINs entered are kept, so that one entry
// of each serves the whole operation; key generation then asks the rest
// and changes the card.
#include <cstdlib>
#include <cstring>

#include "card/app-common.h"
#include "secret/card.h"
#include "cardedit-local.h"
#include "cardedit.h"
#include "cipher.h"
#include "keygen/keygen.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "secret/seckey-cert.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// The PINs entered during one key operation serve all of it, also on a
// card that forgets verified PINs when a key size changes.
struct pins_for_operation {
  // Create the object before the first PIN is asked for and let its scope reach past the last card
  // command; the destructor ends the keeping on every way out.
  pins_for_operation() { agent_keep_pins(1); }
  ~pins_for_operation() { agent_keep_pins(0); }
  // A copy would call agent_keep_pins(0) a second time and could end the keeping too early.
  pins_for_operation(const pins_for_operation &) = delete;
  pins_for_operation &operator=(const pins_for_operation &) = delete;
};

// Lifts a forced signature PIN and then checks the PIN; 0 means both went well. *forced_chv1 stays
// 1 even when the PIN check fails, so the caller must call restore_forced_chv1 whatever the
// result.
int check_pin_for_key_operation(struct agent_card_info_s *info, int *forced_chv1) {
  *forced_chv1 = 0;
  agent_clear_pin_cache(info->serialno);
  *forced_chv1 = !info->chv1_cached;
  int rc;
  if (*forced_chv1) {
    // 1 means that the PIN stays valid from one signature to the next, that is, it is not forced.
    const byte value = 1;
    rc = agent_pxr_setattr("CHV-STATUS-1", &value, 1, info->serialno);
    // A flag that could not be cleared needs no restoring, so *forced_chv1 goes back to 0.
    if (rc) {
      k27_log_error(_("error clearing forced signature PIN flag: %s\n"), k27_errstr(rc));
      *forced_chv1 = 0;
      return rc;
    }
  }
  rc = agent_pxr_checkpin(info->serialno);
  if (rc) {
    k27_log_error(_("error checking the PIN: %s\n"), k27_errstr(rc));
    write_sc_op_status(rc);
  }
  return rc;
}

// Does nothing unless check_pin_for_key_operation cleared the flag, so callers may use it on paths
// that never got that far. A failure is only logged, as the key operation is already over.
void restore_forced_chv1(int *forced_chv1) {
  if (!*forced_chv1) {
    return;
  }
  const byte value = 0;
  if (int rc = agent_pxr_setattr("CHV-STATUS-1", &value, 1, nullptr)) {
    k27_log_error(_("error setting forced signature PIN flag: %s\n"), k27_errstr(rc));
  }
}

void show_card_key_info(const struct agent_card_info_s &info) {
  static const char *const labels[3] = {"Signature key ....:", "Encryption key....:",
                                        "Authentication key:"};
  // Card slots count from 1 and the labels from 0. The null stream sends the text to the terminal.
  for (int i = 0; i < 3; i++) {
    tty_fprintf(nullptr, "%s", labels[i]);
    print_sha1_fpr(nullptr, reinterpret_cast<const unsigned char *>(card_info_fpr(&info, i + 1)));
  }
  tty_printf("\n");
}

// Returns 0 when the slot is empty or the user agrees, and -1 on a refusal. A keyno outside 0 to 3
// is a caller's mistake and ends in BUG.
int replace_existing_key_p(const struct agent_card_info_s &info, int keyno) {
  if (keyno < 0 || keyno > 3) {
    BUG();
  }
  if (card_info_fpr(&info, keyno)) {
    tty_printf("\n");
    k27_log_info(_("WARNING: such a key has already been stored on the card!\n"));
    tty_printf("\n");
    if (!cpr_get_answer_is_yes("cardedit.genkeys.replace_key",
                               _("Replace existing key? (y/N) "))) {
      return -1;
    }
  }
  return 0;
}

// Whether card slot keyno holds the primary key of the key block: a new
// key there would take away the key that must sign for it.
bool slot_holds_primary(const struct agent_card_info_s &info, int keyno, KBNODE sec_keyblock) {
  const char *fpr = card_info_fpr(&info, keyno);
  KBNODE node = find_kbnode(sec_keyblock, PKT_SECRET_KEY);
  if (!fpr || !node) {
    return false;
  }
  byte primary[MAX_FINGERPRINT_LEN];
  size_t len;
  fingerprint_from_sk(node->pkt->pkt.secret_key, primary, &len);
  // The card stores 20-byte fingerprints, so one of another length cannot match.
  return len == 20 && !std::memcmp(primary, fpr, 20);
}

int get_info_for_key_operation(struct agent_card_info_s *info) {
  // Zeroing first lets callers release info after any failure below, which they do.
  std::memset(info, 0, sizeof *info);
  int rc = agent_pxr_getattr("SERIALNO", info);
  if (rc || !info->serialno || std::strncmp(info->serialno, OPENPGP_AID_HEX, OPENPGP_AID_HEX_LEN) ||
      std::strlen(info->serialno) != 32) {
    k27_log_error(_("key operation not possible: %s\n"),
                  rc ? k27_errstr(rc) : _("not an OpenPGP card"));
    // A readable card of another kind arrives here with rc 0, so -1 is returned to keep it from
    // looking like success.
    return rc ? rc : -1;
  }
  // Each call adds to the same info: CHV-STATUS serves the PIN check, KEY-FPR the questions about
  // replacing keys, and EXTCAP the test for key import.
  static const char *const names[] = {"KEY-FPR", "CHV-STATUS", "DISP-NAME", "EXTCAP", "KEY-ATTR"};
  for (const char *name : names) {
    if ((rc = agent_pxr_getattr(name, info))) {
      k27_log_error(_("error getting current key info: %s\n"), k27_errstr(rc));
      return rc;
    }
  }
  return 0;
}

}  // namespace

void generate_card_keys(void) {
  struct agent_card_info_s info;
  int forced_chv1 = 0;
  if (get_info_for_key_operation(&info)) {
    agent_release_card_info(&info);
    return;
  }
  bool want_backup = false;
  // extcap.ki tells whether the card can import keys, which a key that also exists off the card
  // depends on.
  if (info.extcap.ki) {
    char *answer = cpr_get("cardedit.genkeys.backup_enc",
                           _("Make off-card backup of encryption key? (Y/n) "));
    // The default of 1 matches the "(Y/n)" in the prompt: an empty answer means yes.
    want_backup = answer_is_yes_no_default(answer, 1);
    cpr_kill_prompt();
    xfree(answer);
  }
  bool stop = false;
  bool any = false;
  for (int i = 1; i <= 3; i++) {
    const char *f = card_info_fpr(&info, i);
    // A fingerprint of zeros only counts as an empty slot.
    any |= f && !fpr_is_zero(f);
  }
  if (any) {
    tty_printf("\n");
    k27_log_info(_("NOTE: keys are already stored on the card!\n"));
    tty_printf("\n");
    stop = !cpr_get_answer_is_yes("cardedit.genkeys.replace_keys",
                                  _("Replace existing keys? (y/N) "));
  }
  // A fresh card reports its name as an empty value.
  if (!stop && (!info.disp_name || !*info.disp_name)) {
    tty_printf("\n");
    tty_printf(_("Please note that the factory settings of the PINs are\n"
                 "   PIN = `%s'     Admin PIN = `%s'\n"
                 "You should change them using the command --change-pin\n"),
               "907253", "80471926");
    tty_printf("\n");
  }
  // The object lives until the function returns, so the PINs are still kept while
  // restore_forced_chv1 runs at the end.
  pins_for_operation pins;
  // Skipped after a refusal, so that saying no leaves the card's PIN flag alone.
  if (!stop && check_pin_for_key_operation(&info, &forced_chv1)) {
    stop = true;
  }
  if (!stop) {
    generate_keypair(nullptr, &info, want_backup ? opt.homedir : nullptr);
  }
  agent_release_card_info(&info);
  restore_forced_chv1(&forced_chv1);
}

// Returns what generate_card_subkeypair reports, or 0 when the card is unsuitable, nothing was
// selected, a replacement was refused or the PIN check failed.
int card_generate_subkey(KBNODE pub_keyblock, KBNODE sec_keyblock) {
  struct agent_card_info_s info;
  int forced_chv1 = 0;
  int okay = 0;
  int keyno = 0;
  if (get_info_for_key_operation(&info)) {
    agent_release_card_info(&info);
    return 0;
  }
  show_card_key_info(info);
  tty_printf(_("Please select the type of key to generate:\n"));
  tty_printf(_("   (1) Signature key\n"));
  tty_printf(_("   (2) Encryption key\n"));
  tty_printf(_("   (3) Authentication key\n"));
  for (;;) {
    char *answer = cpr_get("cardedit.genkeys.subkeytype", _("Your selection? "));
    cpr_kill_prompt();
    if (!answer || *answer == CONTROL_D) {
      xfree(answer);
      break;
    }
    keyno = *answer ? card_atoi(answer) : 0;
    xfree(answer);
    if (keyno >= 1 && keyno <= 3 && slot_holds_primary(info, keyno, sec_keyblock)) {
      tty_printf(_("This key's primary key is in that slot: a new key there would destroy it.\n"));
    } else if (keyno >= 1 && keyno <= 3) {
      break;
    } else {
      tty_printf(_("Invalid selection.\n"));
    }
    // Without this reset a rejected number would survive, and the end of input in the next round
    // would pass for a valid selection.
    keyno = 0;
  }
  pins_for_operation pins;
  // The order matters: no selection ends it at once, and the PIN is asked for only after the user
  // has agreed to replace a key.
  if (keyno && !replace_existing_key_p(info, keyno) &&
      !check_pin_for_key_operation(&info, &forced_chv1)) {
    okay = generate_card_subkeypair(pub_keyblock, sec_keyblock, keyno, &info);
  }
  agent_release_card_info(&info);
  restore_forced_chv1(&forced_chv1);
  return okay;
}

// Returns 1 only when the key is on the card and the node's key has become a stub. use holds
// USAGE_ bits, and 0 offers all three slots.
int card_store_subkey(KBNODE node, int use) {
  if (node->pkt->pkttype != PKT_SECRET_KEY && node->pkt->pkttype != PKT_SECRET_SUBKEY) {
    BUG();
  }
  struct agent_card_info_s info;
  int okay = 0;
  PKT_secret_key *copy = nullptr;
  PKT_secret_key *sk = node->pkt->pkt.secret_key;
  if (get_info_for_key_operation(&info)) {
    agent_release_card_info(&info);
    return 0;
  }
  const unsigned nbits = nbits_from_sk(sk);
  int keyno = 0;
  if (!info.extcap.ki) {
    tty_printf(_("The card does not support the import of keys\n"));
    tty_printf("\n");
    goto leave;
  }
  show_card_key_info(info);
  // 1 to 3 are the OpenPGP numbers for RSA. Cards before version 2 take 1024 bits only.
  if (sk->pubkey_algo < 1 || sk->pubkey_algo > 3 || (!info.is_v2 && nbits != 1024)) {
    tty_printf(_("You may only store a 1024 bit RSA key on the card\n"));
    tty_printf("\n");
    goto leave;
  }
  {
    // Entry 0 is a filler so that keyno can be the index. USAGE_ENCRYPT alone offers slot 2;
    // USAGE_SIGN alone offers slots 1 and 3.
    const bool slot_ok[4] = {false, !use || (use & USAGE_SIGN), !use || (use & USAGE_ENCRYPT),
                             !use || (use & (USAGE_SIGN | USAGE_AUTH))};
    tty_printf(_("Please select where to store the key:\n"));
    if (slot_ok[1]) {
      tty_printf(_("   (1) Signature key\n"));
    }
    if (slot_ok[2]) {
      tty_printf(_("   (2) Encryption key\n"));
    }
    if (slot_ok[3]) {
      tty_printf(_("   (3) Authentication key\n"));
    }
    for (;;) {
      char *answer = cpr_get("cardedit.genkeys.storekeytype", _("Your selection? "));
      cpr_kill_prompt();
      if (!answer || !*answer || *answer == CONTROL_D) {
        xfree(answer);
        goto leave;
      }
      keyno = card_atoi(answer);
      xfree(answer);
      if (keyno < 1 || keyno > 3 || !slot_ok[keyno]) {
        tty_printf(_("Invalid selection.\n"));
        continue;
      }
      // Without extcap.aac the size must equal the one set for the slot: a slot of 2048 bits
      // refuses a key of 3072. key_attr counts from 0, hence keyno - 1.
      if (info.is_v2 && !info.extcap.aac && info.key_attr[keyno - 1].nbits != nbits) {
        tty_printf(_("Key does not match the card's capability.\n"));
        continue;
      }
      break;
    }
  }
  if (replace_existing_key_p(info, keyno)) {
    goto leave;
  }
  if (sk->is_protected) {
    if (sk->protect.s2k.mode == S2K_MODE_NO_SECRET_PARTS) {
      k27_log_error(_("secret parts of key are not available\n"));
      goto leave;
    }
    if (sk->protect.s2k.mode == S2K_MODE_ON_CARD) {
      k27_log_error(_("secret key already stored on a card\n"));
      goto leave;
    }
    // The check works on a copy, so the key in the node stays as it was if a later step fails.
    copy = copy_secret_key(nullptr, sk);
    if (check_secret_key(copy, 0)) {
      goto leave;
    }
  }
  // copy is null for a key that was never protected, and then sk itself is written. sk becomes a
  // stub only after this succeeds, so a failed write does not lose the key.
  if (int rc = save_unprotected_key_to_card(copy ? copy : sk, keyno)) {
    k27_log_error(_("error writing key to card: %s\n"), k27_errstr(rc));
    goto leave;
  }
  {
    // The keyring keeps a stub that points to the card.
    make_card_stub(sk, info.serialno);
    okay = 1;
  }
leave:
  if (copy) {
    free_secret_key(copy);
  }
  agent_release_card_info(&info);
  return okay;
}
