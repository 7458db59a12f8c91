// PINs of the OpenPGP card: CHV1 (signing, 0x81), CHV2 (the rest, 0x82),
// the Admin PIN (CHV3, 0x83) and on version 2 cards the Reset Code. Values
// come through the caller's PIN callback, their minimum lengths are checked
// before anything reaches the card, and the context remembers what is
// verified so that one command sequence asks for each PIN once.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "app-openpgp.h"
#include "iso7816.h"
#include "runtime/options.h"
#include "util.h"

namespace {

constexpr size_t MIN_USER_PIN = 6;
constexpr size_t MIN_ADMIN_PIN = 8;
constexpr size_t MIN_RESET_CODE = 8;
// The CHV status bytes hold the retry counters up to byte 6.
constexpr size_t CHV_STATUS_LENGTH = 7;
// OpenPGP cards start every retry counter at 3.
constexpr int MAX_RETRY_COUNT = 3;

// The factory user PIN that login data may ask to try first.
constexpr char DEFAULT_CHV2[] = "907253";

// Asks the callback; a callback that reports success without a value is
// treated as a failure.
int ask_pin(app_pincb_t pincb, void *pincb_arg, const char *info, char **r_pin) {
  *r_pin = nullptr;
  int rc = pincb ? pincb(pincb_arg, info, r_pin) : K27ERR_GENERAL_ERROR;
  if (!rc && !*r_pin) {
    rc = K27ERR_GENERAL_ERROR;
  }
  if (rc) {
    free_pin(*r_pin);
    *r_pin = nullptr;
    k27_log_info(_("PIN callback returned error: %s\n"), k27_errstr(rc));
  }
  return rc;
}

// Reads the CHV status bytes (data object 00C4) into status.
int read_chv_status(app_t app, unsigned char status[CHV_STATUS_LENGTH]) {
  unsigned char *value;
  size_t valuelen;
  unsigned char *relptr = get_one_do(app, 0x00C4, &value, &valuelen, nullptr);
  if (!relptr || valuelen < CHV_STATUS_LENGTH) {
    k27_log_error(_("error retrieving CHV status from card\n"));
    xfree(relptr);
    return K27ERR_GENERAL_ERROR;
  }
  std::memcpy(status, value, CHV_STATUS_LENGTH);
  xfree(relptr);
  return 0;
}

// The factory PIN is tried only while the counter of CHV2 is untouched
// (byte 4 holds the user PIN's counter on version 2 cards, byte 5 that of
// CHV2 on version 1 cards), so that a failed attempt is never repeated in
// later runs until the user's own PIN has restored the counter.
bool default_pin_allowed(app_t app) {
  unsigned char *value;
  size_t valuelen;
  unsigned char *relptr = get_one_do(app, 0x00C4, &value, &valuelen, nullptr);
  const size_t idx = app->app_local->extcap.is_v2 ? 4 : 5;
  const bool ok = relptr && valuelen > idx && value[idx] >= MAX_RETRY_COUNT;
  xfree(relptr);
  return ok;
}

int check_length(const char *pin, int chvno, size_t minlen, bool as_error) {
  if (std::strlen(pin) >= minlen) {
    return 0;
  }
  if (as_error) {
    k27_log_error(_("PIN for CHV%d is too short; minimum length is %d\n"), chvno,
                  static_cast<int>(minlen));
  } else {
    k27_log_info(_("PIN for CHV%d is too short; minimum length is %d\n"), chvno,
                 static_cast<int>(minlen));
  }
  return K27ERR_BAD_PASSPHRASE;
}

// The length check and VERIFY shared by the user and Admin PINs; a failure
// is logged and drops the cached retry counters.
int check_and_verify(app_t app, int chvno, const char *pin, size_t minlen) {
  int rc = check_length(pin, chvno, minlen, true);
  if (!rc) {
    rc = verify_pin_value(app, 0x80 + chvno, pin);
    if (rc) {
      k27_log_error(_("verify CHV%d failed: %s\n"), chvno, k27_errstr(rc));
      flush_cache_after_error(app);
    }
  }
  return rc;
}

void forget_kept_pins(struct app_local_s *loc) {
  for (char *&pin : loc->kept_pin) {
    free_pin(pin);
    pin = nullptr;
  }
}

}  // namespace

void free_pin(char *pin) {
  if (pin) {
    wipememory(pin, std::strlen(pin));
    xfree(pin);
  }
}

int verify_pin_value(app_t app, int ref, const char *pin) {
  const size_t len = std::strlen(pin);
  const int rc = iso7816_verify(app->slot, ref, pin, len);
  struct app_local_s *loc = app->app_local;
  if (rc || !loc->keep_pins || ref < 0x81 || ref > 0x83) {
    return rc;
  }
  char *&kept = loc->kept_pin[ref - 0x81];
  if (kept != pin) {  // a kept value verifying again stays as it is
    free_pin(kept);
    kept = static_cast<char *>(xmalloc_secure(len + 1));
    std::memcpy(kept, pin, len + 1);
  }
  return 0;
}

void do_keep_pins(app_t app, int on) {
  struct app_local_s *loc = app->app_local;
  if (!loc) {
    return;
  }
  loc->keep_pins = on;
  if (!on) {
    forget_kept_pins(loc);
  }
}

int parse_serialno_ref(app_t app, const char *keyidstr, const char **rest) {
  if (std::strlen(keyidstr) < 32 || std::strncmp(keyidstr, OPENPGP_AID_HEX, OPENPGP_AID_HEX_LEN)) {
    return K27ERR_GENERAL_ERROR;
  }
  size_t n = 0;
  while (std::isxdigit(static_cast<unsigned char>(keyidstr[n]))) {
    n++;
  }
  if (n != 32 || app->serialnolen != 16) {
    return K27ERR_GENERAL_ERROR;
  }
  for (size_t i = 0; i < 16; i++) {
    if (hextobyte(keyidstr + 2 * i) != app->serialno[i]) {
      return K27ERR_GENERAL_ERROR;
    }
  }
  *rest = keyidstr + 32;
  return 0;
}

int verify_a_chv(app_t app, app_pincb_t pincb, void *pincb_arg, int chvno,
                 unsigned long sigcount, char **pinvalue) {
  *pinvalue = nullptr;
  if (chvno != 1 && chvno != 2) {
    BUG();
  }
  struct app_local_s *loc = app->app_local;
  if (chvno == 2 && loc->flags.def_chv2 && default_pin_allowed(app)) {
    if (opt.verbose) {
      k27_log_info(_("using default PIN as %s\n"), "CHV2");
    }
    int rc = verify_pin_value(app, 0x82, DEFAULT_CHV2);
    if (!rc) {
      return 0;
    }
    k27_log_info(_("failed to use default PIN as %s: %s - disabling further default use\n"),
                 "CHV2", k27_errstr(rc));
    loc->flags.def_chv2 = 0;
    flush_cache_after_error(app);
    // The user is asked in this same call.
  }

  char *prompt = chvno == 1 ? xasprintf(_("||Please enter the PIN%%0A[sigs done: %lu]"), sigcount)
                            : xstrdup(_("||Please enter the PIN"));
  char *pin;
  int rc = ask_pin(pincb, pincb_arg, prompt, &pin);
  xfree(prompt);
  if (rc) {
    return rc;
  }
  rc = check_and_verify(app, chvno, pin, MIN_USER_PIN);
  if (rc) {
    free_pin(pin);
    return rc;
  }
  *pinvalue = pin;
  return 0;
}

int verify_chv2(app_t app, app_pincb_t pincb, void *pincb_arg) {
  if (app->did_chv2) {
    return 0;
  }
  char *pin;
  int rc = verify_a_chv(app, pincb, pincb_arg, 2, 0, &pin);
  if (rc) {
    return rc;
  }
  app->did_chv2 = 1;
  // The same value usually unlocks signing too; try it while it is at hand.
  if (!app->did_chv1 && !app->force_chv1 && pin) {
    rc = verify_pin_value(app, 0x81, pin);
    if (rc == K27ERR_BAD_PASSPHRASE) {
      rc = K27ERR_GENERAL_ERROR;
    }
    if (rc) {
      k27_log_error(_("verify CHV%d failed: %s\n"), 1, k27_errstr(rc));
      flush_cache_after_error(app);
    } else {
      app->did_chv1 = 1;
    }
  }
  free_pin(pin);
  return rc;
}

int build_enter_admin_pin_prompt(app_t app, char **r_prompt) {
  *r_prompt = nullptr;
  unsigned char status[CHV_STATUS_LENGTH];
  int rc = read_chv_status(app, status);
  if (rc) {
    return rc;
  }
  const int remaining = status[6];
  if (!remaining) {
    k27_log_info(_("card is permanently locked!\n"));
    return K27ERR_BAD_PASSPHRASE;
  }
  k27_log_info(_("%d Admin PIN attempts remaining before card is permanently locked\n"),
               remaining);
  char *prompt =
      remaining < MAX_RETRY_COUNT
          ? xtryasprintf(_("|A|Please enter the Admin PIN%%0A[remaining attempts: %d]"),
                         remaining)
          : xtrystrdup(_("|A|Please enter the Admin PIN"));
  if (!prompt) {
    return K27ERR_GENERAL_ERROR;
  }
  *r_prompt = prompt;
  return 0;
}

int verify_chv3_keep(app_t app, app_pincb_t pincb, void *pincb_arg, char **r_pin) {
  *r_pin = nullptr;
  if (app->did_chv3) {
    return 0;
  }
  char *prompt;
  int rc = build_enter_admin_pin_prompt(app, &prompt);
  if (rc) {
    return rc;
  }
  char *pin;
  rc = ask_pin(pincb, pincb_arg, prompt, &pin);
  xfree(prompt);
  if (rc) {
    return rc;
  }
  rc = check_and_verify(app, 3, pin, MIN_ADMIN_PIN);
  if (rc) {
    free_pin(pin);
    return rc;
  }
  app->did_chv3 = 1;
  *r_pin = pin;
  return 0;
}

int verify_chv3(app_t app, app_pincb_t pincb, void *pincb_arg) {
  char *pin;
  const int rc = verify_chv3_keep(app, pincb, pincb_arg, &pin);
  free_pin(pin);
  return rc;
}

void need_admin_pin_value(app_t app) {
  const struct app_local_s *loc = app->app_local;
  if (!loc || !loc->keep_pins || !loc->kept_pin[2]) {
    app->did_chv3 = 0;
  }
}

int do_check_admin_pin(app_t app, app_pincb_t pincb, void *pincb_arg, int resize) {
  // A card may forget the Admin PIN with a new key size: one verified
  // before PINs were kept has no value at hand then, and is entered again
  // now rather than after the card changed.
  if (resize) {
    need_admin_pin_value(app);
  }
  return verify_chv3(app, pincb, pincb_arg);
}

void keep_verified_pins(app_t app, const char *admin_pin) {
  char *const *kept = app->app_local->kept_pin;
  const struct {
    int *done;
    int chvno;
    const char *value;
    size_t minlen;
  } pins[] = {{&app->did_chv1, 1, kept[0], MIN_USER_PIN},
              {&app->did_chv2, 2, kept[1], MIN_USER_PIN},
              {&app->did_chv3, 3, admin_pin ? admin_pin : kept[2], MIN_ADMIN_PIN}};
  for (const auto &p : pins) {
    // VERIFY without data: 9000 while the reference stays verified.
    if (!*p.done || !iso7816_verify(app->slot, 0x80 + p.chvno, nullptr, 0)) {
      continue;
    }
    *p.done = p.value && !check_and_verify(app, p.chvno, p.value, p.minlen);
  }
}

int do_change_pin(app_t app, ctrl_t, const char *chvnostr, unsigned flags, app_pincb_t pincb,
                  void *pincb_arg) {
  const int chvno = std::atoi(chvnostr);
  const bool reset_mode = flags & 1;
  const bool is_v2 = app->app_local->extcap.is_v2;
  bool set_resetcode = false;
  char *oldpin = nullptr;
  char *resetcode = nullptr;
  char *pinvalue = nullptr;
  int rc = 0;

  if (reset_mode && chvno == 3) {
    return K27ERR_GENERAL_ERROR;
  }
  // A kept value may be the one about to change.
  forget_kept_pins(app->app_local);

  // The right to change.
  if (!is_v2) {
    if (reset_mode || chvno == 3) {
      app->did_chv3 = 0;
      rc = verify_chv3(app, pincb, pincb_arg);
    } else if (chvno == 1 || chvno == 2) {
      // Ask for the current user PIN and verify CHV2 and CHV1 with it.
      const int save_force = app->force_chv1;
      app->force_chv1 = 0;
      app->did_chv1 = 0;
      app->did_chv2 = 0;
      rc = verify_chv2(app, pincb, pincb_arg);
      app->force_chv1 = save_force;
    } else {
      rc = K27ERR_GENERAL_ERROR;
    }
  } else if (reset_mode) {
    app->did_chv3 = 0;
    rc = verify_chv3(app, pincb, pincb_arg);
    set_resetcode = chvno == 2;
  } else if (chvno == 1 || chvno == 3) {
    char *prompt = nullptr;
    if (chvno == 3) {
      rc = build_enter_admin_pin_prompt(app, &prompt);
    }
    if (!rc) {
      rc = ask_pin(pincb, pincb_arg, prompt ? prompt : _("||Please enter the PIN"), &oldpin);
      xfree(prompt);
    }
    if (!rc) {
      rc = check_length(oldpin, chvno, chvno == 3 ? MIN_ADMIN_PIN : MIN_USER_PIN, false);
    }
  } else if (chvno == 2) {
    // Unblocking the user PIN with the Reset Code.
    unsigned char status[CHV_STATUS_LENGTH];
    rc = read_chv_status(app, status);
    if (!rc && !status[5]) {
      k27_log_error(_("Reset Code not or not anymore available\n"));
      rc = K27ERR_BAD_PASSPHRASE;
    }
    if (!rc) {
      rc = ask_pin(pincb, pincb_arg, _("||Please enter the Reset Code for the card"),
                   &resetcode);
    }
    if (!rc && std::strlen(resetcode) < MIN_RESET_CODE) {
      k27_log_info(_("Reset Code is too short; minimum length is %d\n"),
                   static_cast<int>(MIN_RESET_CODE));
      rc = K27ERR_BAD_PASSPHRASE;
    }
  } else {
    rc = K27ERR_GENERAL_ERROR;
  }
  if (rc) {
    goto leave;
  }

  if (chvno == 3) {
    app->did_chv3 = 0;
  } else {
    app->did_chv1 = 0;
    app->did_chv2 = 0;
  }

  rc = pincb ? pincb(pincb_arg,
                     chvno == 3      ? _("|AN|New Admin PIN")
                     : set_resetcode ? _("|RN|New Reset Code")
                                     : _("|N|New PIN"),
                     &pinvalue)
             : K27ERR_GENERAL_ERROR;
  if (!rc && !pinvalue) {
    rc = K27ERR_GENERAL_ERROR;
  }
  if (rc) {
    k27_log_error(_("error getting new PIN: %s\n"), k27_errstr(rc));
    goto leave;
  }

  if (resetcode) {
    const size_t rclen = std::strlen(resetcode);
    const size_t pinlen = std::strlen(pinvalue);
    char *buffer = static_cast<char *>(xmalloc_secure(rclen + pinlen));
    std::memcpy(buffer, resetcode, rclen);
    std::memcpy(buffer + rclen, pinvalue, pinlen);
    rc = iso7816_reset_retry_counter_with_rc(app->slot, 0x81, buffer, rclen + pinlen);
    wipememory(buffer, rclen + pinlen);
    xfree(buffer);
  } else if (set_resetcode) {
    if (std::strlen(pinvalue) < MIN_RESET_CODE) {
      k27_log_error(_("Reset Code is too short; minimum length is %d\n"),
                    static_cast<int>(MIN_RESET_CODE));
      rc = K27ERR_BAD_PASSPHRASE;
    } else {
      rc = iso7816_put_data(app->slot, 0, 0x00D3, pinvalue, std::strlen(pinvalue));
    }
  } else if (reset_mode) {
    rc = iso7816_reset_retry_counter(app->slot, 0x81, pinvalue, std::strlen(pinvalue));
    if (!rc && !is_v2) {
      rc = iso7816_reset_retry_counter(app->slot, 0x82, pinvalue, std::strlen(pinvalue));
    }
  } else if (!is_v2) {
    // Both user PINs of a version 1 card always get the same value.
    if (chvno == 1 || chvno == 2) {
      rc = iso7816_change_reference_data(app->slot, 0x81, nullptr, 0, pinvalue,
                                         std::strlen(pinvalue));
      if (!rc) {
        rc = iso7816_change_reference_data(app->slot, 0x82, nullptr, 0, pinvalue,
                                           std::strlen(pinvalue));
      }
    } else {
      rc = iso7816_change_reference_data(app->slot, 0x83, nullptr, 0, pinvalue,
                                         std::strlen(pinvalue));
    }
  } else {
    rc = iso7816_change_reference_data(app->slot, 0x80 + chvno, oldpin, std::strlen(oldpin),
                                       pinvalue, std::strlen(pinvalue));
  }
  if (rc) {
    flush_cache_after_error(app);
  }

leave:
  free_pin(pinvalue);
  free_pin(resetcode);
  free_pin(oldpin);
  return rc;
}

int do_check_pin(app_t app, const char *keyidstr, app_pincb_t pincb, void *pincb_arg) {
  if (!keyidstr || !*keyidstr) {
    return K27ERR_INVALID_ARGUMENT;
  }
  const char *rest;
  int rc = parse_serialno_ref(app, keyidstr, &rest);
  if (rc) {
    return rc;
  }
  bool admin = false;
  if (!std::strcmp(rest, "[CHV3]")) {
    admin = true;
  } else if (*rest && *rest != '/') {
    return K27ERR_GENERAL_ERROR;
  }
  if (!admin) {
    return verify_chv2(app, pincb, pincb_arg);
  }
  unsigned char status[CHV_STATUS_LENGTH];
  rc = read_chv_status(app, status);
  if (rc) {
    return rc;
  }
  if (!status[6]) {
    k27_log_info(_("card is permanently locked!\n"));
    return K27ERR_BAD_PASSPHRASE;
  }
  if (status[6] < MAX_RETRY_COUNT) {
    k27_log_info(
        _("verification of Admin PIN is currently prohibited through this command\n"));
    return K27ERR_GENERAL_ERROR;
  }
  app->did_chv3 = 0;
  return verify_chv3(app, pincb, pincb_arg);
}
