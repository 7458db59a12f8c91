// The card operations of ovx: learning the card, reading and writing
// attributes, writing and generating keys, signing, decrypting, changing
// and checking PINs. Each one takes the connection of the run and either
// sends a "PXR" command to the agent's card service or calls the built-in
// card application with a status sink and the PIN callback below.
#include <cstdarg>
#include <cstring>

#include "card.h"
#include "cipher.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "passphrase.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// The opaque argument of pin_cb. It only borrows the serial number and lives on the stack of the
// operation that calls the card application, so it must not be kept after that call.
struct pincb_parm_s {
  const char *sn;
};

// What inq_writekey_parms needs to answer the agent. The key data is borrowed, not copied, so it
// must stay valid until the transaction returns.
struct writekey_parm_s {
  taqlin_context_t ctx;
  const unsigned char *keydata;
  size_t keydatalen;
};

// Turns any nonzero agent result into 1 after logging its text, so the original error code
// survives only in the log and callers can test for success alone.
int test_transact(int rc, const char *command) {
  if (!rc) {
    return 0;
  }
  k27_log_error(_("sending command `%s' to agent failed: %s\n"), command, taqlin_strerror(rc));
  return 1;
}

// Adapts learn_status_cb to the callback type of the agent connection. It returns 0 whatever the
// line held, so a status line is never itself reported as an error.
taqlin_error_t learn_cb(void *opaque, const char *line) {
  learn_status_cb(opaque, line);
  return 0;
}

taqlin_error_t genkey_cb(void *opaque, const char *line) {
  genkey_status_cb(opaque, line);
  return 0;
}

// Appends each data chunk to the membuf_t passed as opaque; a call with a null buffer adds
// nothing.
taqlin_error_t membuf_data_cb(void *opaque, const void *buffer, size_t length) {
  if (buffer) {
    put_membuf(static_cast<membuf_t *>(opaque), buffer, length);
  }
  return 0;
}

// The one status line of a key written by the built-in card application.
int writekey_status_cb(void *opaque, const char *line) {
  // Lines other than this one are ignored. opaque is the caller's r_writing, so the flag stays set
  // when the write fails afterwards.
  if (!std::strcmp(line, "KEY-WRITING")) {
    *static_cast<int *>(opaque) = 1;
  }
  return 0;
}

// The key does not travel on the command line: it is sent from here when the agent inquires for
// it. The inquiry text is ignored, so each inquiry gets the same key data.
taqlin_error_t inq_writekey_parms(void *opaque, const char *) {
  auto *parm = static_cast<struct writekey_parm_s *>(opaque);
  return taqlin_send_data(parm->ctx, parm->keydata, parm->keydatalen);
}

// A command line formatted into the protocol's line buffer, cut at its
// length.
void format_line(char (&line)[TAQLIN_LINELENGTH], const char *fmt, ...) K27_PRINTF(2, 3);
// Taking the buffer by reference to an array keeps its size in the type, so sizeof gives the whole
// line here and not the size of a pointer.
void format_line(char (&line)[TAQLIN_LINELENGTH], const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
}

int agent_transact(app_t app, const char *line, void *status_arg) {
  return taqlin_transact(app->taqlin_ctx, line, nullptr, nullptr, nullptr, nullptr, learn_cb,
                         status_arg);
}

// The card of the run, with the report an operation fills on it cleared;
// null when there is none.
template <class Report>
app_t card_for_report(Report *info) {
  app_t app = current_card();
  if (app) {
    // This only zeroes the record and frees nothing, so strings or numbers it still owns must be
    // released before it is passed in again.
    std::memset(info, 0, sizeof *info);
  }
  return app;
}

// Sends command with one argument, which must be at most max_arg long (1
// and nothing sent otherwise): 0, or 1 after the failure was logged.
int agent_command_arg(app_t app, const char *command, const char *arg, size_t max_arg, void *status_arg) {
  if (std::strlen(arg) > max_arg) {
    return 1;
  }
  char line[TAQLIN_LINELENGTH];
  format_line(line, "%s %s", command, arg);
  return test_transact(agent_transact(app, line, status_arg), command);
}

// Sends "PXR SETDATA" with the data in hex and then command, collecting the
// data lines of the answer.
int agent_data_op(app_t app, const byte *indata, size_t indatalen, const char *command,
                  const char *label, byte **r_buf, size_t *r_buflen) {
  char line[TAQLIN_LINELENGTH];
  // The caller must have bounded indatalen. The prefix takes 12 characters and each byte two more,
  // so 20 bytes give a line of 52; data_operation's allowance of 50 beyond the hex digits covers
  // the prefix.
  std::strcpy(line, "PXR SETDATA ");
  bin2hex(indata, indatalen, line + std::strlen(line));
  int rc = taqlin_transact(app->taqlin_ctx, line, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr);
  if (rc) {
    return test_transact(rc, "PXR SETDATA");
  }
  membuf_t data;
  init_membuf(&data, 1024);
  rc = taqlin_transact(app->taqlin_ctx, command, membuf_data_cb, &data, nullptr, nullptr,
                       nullptr, nullptr);
  size_t len;
  // The buffer is taken out of the collector even when the command failed, because partial data
  // may have arrived and must be freed. On success it passes to the caller.
  void *buf = get_membuf(&data, &len);
  if (rc) {
    xfree(buf);
    return test_transact(rc, label);
  }
  *r_buf = static_cast<byte *>(buf);
  *r_buflen = len;
  return 0;
}

}  // namespace

// Does nothing for rc 0, so operations call it unconditionally at their end. A cancel is reported
// with argument 1, a wrong PIN with 2, and other errors without an argument.
void status_sc_op_failure(int rc) {
  if (rc == K27ERR_CANCELED) {
    write_status_text(STATUS_SC_OP_FAILURE, "1");
  } else if (rc == K27ERR_BAD_PASSPHRASE) {
    write_status_text(STATUS_SC_OP_FAILURE, "2");
  } else if (rc) {
    write_status(STATUS_SC_OP_FAILURE);
  }
}

void agent_clear_pin_cache(const char *sn) {
  // format_cacheid gives null unless the serial begins with exactly 32 hex digits; for such a text
  // there is no cache entry to name and nothing is cleared.
  if (char *cacheid = format_cacheid(sn)) {
    passphrase_clear_cache(nullptr, cacheid, 0);
    xfree(cacheid);
  }
}

// Splits a status line into keyword and value and stores what it knows in the agent_card_genkey_s
// behind opaque. Unknown keywords are skipped, and a malformed value does not fail the call: the
// result is 0 throughout.
int genkey_status_cb(void *opaque, const char *line) {
  auto *info = static_cast<struct agent_card_genkey_s *>(opaque);
  size_t kl = 0;
  while (line[kl] && line[kl] != ' ' && line[kl] != '\t' && line[kl] != '\n') {
    kl++;
  }
  const char *value = line + kl;
  while (*value == ' ' || *value == '\t') {
    value++;
  }
  // The length is compared first, so a longer keyword with the same beginning does not match and
  // memcmp never reads past a shorter one.
  if (kl == 7 && !std::memcmp(line, "KEY-FPR", 7)) {
    info->fprvalid = static_cast<char>(unhexify_fpr(value, info->fpr));
  } else if (kl == 8 && !std::memcmp(line, "KEY-DATA", 8)) {
    // The value is itself a name and a hex number. For "KEY-DATA n 00AB", nl is 1, hex points at
    // "00AB" and the text parsed below is "0x00AB".
    size_t nl = 0;
    while (value[nl] && value[nl] != ' ' && value[nl] != '\t') {
      nl++;
    }
    const char *hex = value + nl;
    while (*hex == ' ' || *hex == '\t') {
      hex++;
    }
    char *text = xasprintf("0x%s", hex);
    MPI a = mpi_alloc(300);
    const int bad = mpi_fromstr(a, text);
    xfree(text);
    if (bad) {
      k27_log_error(_("error parsing received key data\n"));
      mpi_free(a);
    } else if (nl == 1 && *value == 'n') {
      // The record owns its numbers, so a repeated parameter replaces the earlier one and frees
      // it. This requires the record to have been zeroed before the first line arrives.
      mpi_free(info->n);
      info->n = a;
    } else if (nl == 1 && *value == 'e') {
      mpi_free(info->e);
      info->e = a;
    } else {
      k27_log_info(_("unknown parameter name in received key data\n"));
      mpi_free(a);
    }
  } else if (kl == 14 && !std::memcmp(line, "KEY-CREATED-AT", 14)) {
    info->created_at = static_cast<u32>(std::strtoul(value, nullptr, 10));
  } else if (kl == 14 && !std::memcmp(line, "KEY-GENERATING", 14)) {
    info->generating = 1;
  }
  return 0;
}

// Asks for the PIN the card application wants and hands it over in *retstr as a new string, which
// the receiver owns. On failure *retstr stays null. opaque may be null, in which case no serial is
// reported and no cache is used.
int pin_cb(void *opaque, const char *info, char **retstr) {
  auto *parm = static_cast<struct pincb_parm_s *>(opaque);
  *retstr = nullptr;
  bool newpin = false, admin = false;
  // The prompt text may start with flags between bars: "|A|Text" asks for the Admin PIN, "|N|Text"
  // for a new PIN, and "|AN|Text" for a new Admin PIN. Only "Text" is then shown. Without a
  // closing bar the text stays whole and no flag is set.
  if (info && *info == '|') {
    const char *end = std::strchr(info + 1, '|');
    if (end) {
      for (const char *p = info + 1; p < end; p++) {
        newpin |= *p == 'N';
        admin |= *p == 'A';
      }
      info = end + 1;
    } else {
      k27_log_debug("pin_cb called without proper PIN info hack\n");
    }
  }
  char *cacheid = nullptr;
  // Only an existing user PIN gets a cache id. Setting a new PIN instead drops the cached one,
  // which would be out of date after the change, and the Admin PIN is asked for without a cache
  // id.
  if (!newpin && !admin && parm) {
    cacheid = format_cacheid(parm->sn);
  } else if (newpin && parm) {
    agent_clear_pin_cache(parm->sn);
  }
  const char *promptid, *prompt;
  if (newpin && admin) {
    promptid = "passphrase.adminpin.new.ask";
    prompt = _("Enter New Admin PIN: ");
  } else if (newpin) {
    promptid = "passphrase.pin.new.ask";
    prompt = _("Enter New PIN: ");
  } else if (admin) {
    promptid = "passphrase.adminpin.ask";
    prompt = _("Enter Admin PIN: ");
  } else {
    promptid = "passphrase.pin.ask";
    prompt = _("Enter PIN: ");
  }
  char *again = nullptr;
  // Only a new PIN can go round again, after its two entries differed; an existing PIN is returned
  // from the first pass.
  for (;;) {
    if (is_status_enabled()) {
      const char *kind = admin ? "OPENPGP 3" : "OPENPGP 1";
      if (parm && parm->sn && *parm->sn) {
        char *buf = xasprintf("%s %s", kind, parm->sn);
        write_status_text(STATUS_NEED_PASSPHRASE_PIN, buf);
        xfree(buf);
      } else {
        write_status_text(STATUS_NEED_PASSPHRASE_PIN, kind);
      }
    }
    int canceled = 0;
    char *value = ask_passphrase(info, again, promptid, prompt, cacheid, &canceled);
    // The cache id and the retry message serve one prompt each. Clearing the pointers keeps a
    // later round from using or freeing them twice.
    xfree(cacheid);
    cacheid = nullptr;
    xfree(again);
    again = nullptr;
    // An empty answer is no PIN: no card takes one, and the user has
    // given up (the end of the command input among others).
    if (value && !*value) {
      xfree(value);
      value = nullptr;
    }
    if (!value) {
      return canceled ? K27ERR_CANCELED : K27ERR_GENERAL_ERROR;
    }
    if (!newpin) {
      *retstr = value;
      return 0;
    }
    char *value2 = ask_passphrase(info, nullptr, "passphrase.pin.repeat", _("Repeat this PIN: "),
                                  nullptr, &canceled);
    if (value2 && !*value2) {
      xfree(value2);
      value2 = nullptr;
    }
    if (!value2) {
      // The first entry is wiped before it is freed on each path that gives it up, so the PIN does
      // not linger in released memory.
      wipememory(value, std::strlen(value));
      xfree(value);
      return canceled ? K27ERR_CANCELED : K27ERR_GENERAL_ERROR;
    }
    const bool same = !std::strcmp(value, value2);
    wipememory(value2, std::strlen(value2));
    xfree(value2);
    if (same) {
      *retstr = value;
      return 0;
    }
    wipememory(value, std::strlen(value));
    xfree(value);
    // Passed to the next prompt to tell the user why the question comes back, and freed after that
    // prompt.
    again = xstrdup(_("PIN not correctly repeated; try again"));
  }
}

// Clears info and fills it from the card's status lines, which reach learn_status_cb on both
// paths.
int agent_learn(struct agent_card_info_s *info) {
  app_t app = card_for_report(info);
  if (!app) {
    return K27ERR_GENERAL_ERROR;
  }
  int rc;
  if (app->taqlin_ctx) {
    rc = test_transact(agent_transact(app, "PXR LEARN --force", info), "PXR LEARN");
  } else {
    struct ctrl_ctx_s ctrl = {learn_status_cb, info};
    char *serial;
    time_t stamp;
    rc = app_get_serial_and_stamp(app, &serial, &stamp);
    if (!rc) {
      // The built-in application is asked for its serial number separately, and it goes through
      // the same callback as the other lines, so info is filled as if the card had sent it.
      send_status_info(&ctrl, "SERIALNO", reinterpret_cast<const unsigned char *>(serial),
                       std::strlen(serial), nullptr);
      xfree(serial);
      rc = app->fnc.learn_status(app, &ctrl, 0);
    }
  }
  if (!rc) {
    // The key attributes are fetched as an extra step. Their result is dropped on purpose of the
    // return value: rc still tells only whether learning worked.
    agent_pxr_getattr("KEY-ATTR", info);
  }
  return rc;
}

// Unlike agent_learn this does not clear info, so the attribute is added to what the record
// already holds.
int agent_pxr_getattr(const char *name, struct agent_card_info_s *info) {
  app_t app = current_card();
  if (!app) {
    return K27ERR_GENERAL_ERROR;
  }
  if (app->taqlin_ctx) {
    return agent_command_arg(app, "PXR GETATTR", name, 989, info);
  }
  struct ctrl_ctx_s ctrl = {learn_status_cb, info};
  return app->fnc.getattr(app, &ctrl, name);
}

int agent_pxr_setattr(const char *name, const unsigned char *value, size_t valuelen,
                      const char *serialno) {
  app_t app = current_card();
  if (!app) {
    return K27ERR_GENERAL_ERROR;
  }
  int rc;
  if (app->taqlin_ctx) {
    if (std::strlen(name) > 989) {
      return 1;
    }
    char line[TAQLIN_LINELENGTH];
    int n = std::snprintf(line, sizeof line, "PXR SETATTR %s ", name);
    char *p = line + n;
    for (size_t i = 0; i < valuelen; i++) {
      // An escape takes three characters and sprintf adds a null, so one starting at 996 puts that
      // null at 999. A value that needs more room is refused with 1 and nothing is sent.
      if (p - line >= 997) {
        return 1;
      }
      const unsigned char c = value[i];
      // The value is escaped for the command line: control characters, plus and percent become %XX
      // and a space becomes a plus. "A b+c" is sent as "A+b%2Bc"; bytes from 0x80 up go unchanged.
      if (c < ' ' || c == '+' || c == '%') {
        std::sprintf(p, "%%%02X", c);
        p += 3;
      } else if (c == ' ') {
        *p++ = '+';
      } else {
        *p++ = static_cast<char>(c);
      }
    }
    *p = 0;
    rc = test_transact(agent_transact(app, line, nullptr), "PXR SETATTR");
  } else {
    struct pincb_parm_s parm = {serialno};
    // The built-in application gets the value as raw bytes with its length, without the escaping
    // used for the agent.
    rc = app->fnc.setattr(app, name, pin_cb, &parm, value, valuelen);
  }
  status_sc_op_failure(rc);
  return rc;
}

int agent_pxr_writekey(int keyno, const char *serialno, const unsigned char *keydata,
                       size_t keydatalen, int *r_writing) {
  *r_writing = 0;
  app_t app = current_card();
  if (!app) {
    return K27ERR_GENERAL_ERROR;
  }
  int rc;
  if (app->taqlin_ctx) {
    char line[TAQLIN_LINELENGTH];
    format_line(line, "PXR WRITEKEY --force OPENPGP.%d", keyno);
    struct writekey_parm_s parms = {app->taqlin_ctx, keydata, keydatalen};
    rc = test_transact(taqlin_transact(app->taqlin_ctx, line, nullptr, nullptr,
                                       inq_writekey_parms, &parms, nullptr, nullptr),
                       "PXR WRITEKEY");
    // As with GENKEY, a failure once the line is sent may come after the
    // card took the key.
    *r_writing = rc != 0;
  } else {
    struct pincb_parm_s parm = {serialno};
    char keyid[16];
    std::snprintf(keyid, sizeof keyid, "OPENPGP.%d", keyno);
    // The flag is set by the status line and not by the result, so a failure before the card was
    // given the key leaves it 0.
    struct ctrl_ctx_s ctrl = {writekey_status_cb, r_writing};
    rc = app->fnc.writekey(app, &ctrl, keyid, 1, pin_cb, &parm, keydata, keydatalen);
  }
  status_sc_op_failure(rc);
  return rc;
}

int agent_pxr_genkey(struct agent_card_genkey_s *info, int keyno, int force, const char *serialno,
                     u32 *createtime) {
  app_t app = card_for_report(info);
  if (!app) {
    return K27ERR_GENERAL_ERROR;
  }
  int rc;
  if (app->taqlin_ctx) {
    char line[TAQLIN_LINELENGTH];
    // With keyno 2 and force set the line is "PXR GENKEY --force 2". It carries no creation time;
    // createtime is used only on the built-in path.
    format_line(line, "PXR GENKEY %s%d", force ? "--force " : "", keyno);
    rc = test_transact(taqlin_transact(app->taqlin_ctx, line, nullptr, nullptr, nullptr, nullptr,
                                       genkey_cb, info),
                       "PXR GENKEY");
    // The agent's card service does not say how far it got: once the line
    // is sent, a failure may come after the card changed the slot.
    if (rc) {
      info->generating = 1;
    }
  } else {
    struct ctrl_ctx_s ctrl = {genkey_status_cb, info};
    struct pincb_parm_s parm = {serialno};
    char keynostr[16];
    std::snprintf(keynostr, sizeof keynostr, "%d", keyno);
    // A null createtime is passed as 0. The results do not come back through this call's return
    // value but through genkey_status_cb, which fills info while the call runs.
    rc = app->fnc.genkey(app, &ctrl, keynostr, force ? 1 : 0,
                         createtime ? static_cast<time_t>(*createtime) : 0, pin_cb, &parm);
  }
  status_sc_op_failure(rc);
  return rc;
}

namespace {

// The agent's name for a digest other than SHA-1, which it assumes when
// none is named; empty for SHA-1.
const char *agent_hash_option(int hashalgo) {
  // Each name ends in a space because it is joined directly to the serial number in the PXR PKSIGN
  // line.
  switch (hashalgo) {
    case DIGEST_ALGO_RMD160:
      return "--hash=rmd160 ";
    case DIGEST_ALGO_SHA224:
      return "--hash=sha224 ";
    case DIGEST_ALGO_SHA256:
      return "--hash=sha256 ";
    case DIGEST_ALGO_SHA384:
      return "--hash=sha384 ";
    case DIGEST_ALGO_SHA512:
      return "--hash=sha512 ";
    default:
      return "";
  }
}

// Signing and decryption share everything but the command.
int data_operation(const char *serialno, int hashalgo, bool sign, const byte *indata,
                   size_t indatalen, byte **r_buf, size_t *r_buflen) {
  *r_buf = nullptr;
  *r_buflen = 0;
  struct pincb_parm_s parm = {serialno};
  int rc;
  // The loop repeats only when the user changed cards; every other outcome returns or breaks out.
  for (;;) {
    app_t app = current_card();
    if (!app) {
      return K27ERR_GENERAL_ERROR;
    }
    if (app->taqlin_ctx) {
      // Too much for one agent line: refused before anything is sent.
      if (indatalen * 2 + 50 > TAQLIN_LINELENGTH) {
        return 1;
      }
      char line[TAQLIN_LINELENGTH];
      if (sign) {
        format_line(line, "PXR PKSIGN %s%s", agent_hash_option(hashalgo), serialno);
      } else {
        format_line(line, "PXR PKDECRYPT %s", serialno);
      }
      rc = agent_data_op(app, indata, indatalen, line, sign ? "PXR PKSIGN" : "PXR PKDECRYPT",
                         r_buf, r_buflen);
      // The agent path ends here without touching the PIN cache, as the agent's card service asks
      // for PINs itself.
      if (rc) {
        status_sc_op_failure(rc);
      }
      return rc;
    }
    const int check = check_card_serialno(app, serialno);
    // The connection is fetched again from the top, since the new card may need a newly opened one
    // and app must not be reused.
    if (check == -1) {
      continue;
    }
    // A wrong or refused card becomes a plain failure and still passes through the status report
    // and cache clearing below.
    if (check) {
      rc = 1;
    } else if (sign) {
      rc = app->fnc.sign(app, serialno, hashalgo, pin_cb, &parm, indata, indatalen, r_buf,
                         r_buflen);
    } else {
      rc = app->fnc.decipher(app, serialno, pin_cb, &parm, indata, indatalen, r_buf, r_buflen);
    }
    break;
  }
  if (rc) {
    status_sc_op_failure(rc);
    // After any failure the cached PIN is dropped, so that a wrong one is not offered again on the
    // next attempt.
    agent_clear_pin_cache(serialno);
  }
  return rc;
}

}  // namespace

int agent_pxr_pksign(const char *serialno, int hashalgo, const byte *indata, size_t indatalen,
                     byte **r_buf, size_t *r_buflen) {
  return data_operation(serialno, hashalgo, true, indata, indatalen, r_buf, r_buflen);
}

int agent_pxr_pkdecrypt(const char *serialno, const byte *indata, size_t indatalen, byte **r_buf,
                        size_t *r_buflen) {
  return data_operation(serialno, 0, false, indata, indatalen, r_buf, r_buflen);
}

int agent_pxr_change_pin(int chvno, const char *serialno) {
  app_t app = current_card();
  if (!app) {
    return K27ERR_GENERAL_ERROR;
  }
  // The reset forms are the PIN number plus 100: 101 becomes "PXR PASSWD --reset 1" for the agent,
  // or "1" with the reset flag for the built-in application, while 3 passes through unchanged.
  const bool reset = chvno >= 100;
  if (reset) {
    chvno -= 100;
  }
  int rc;
  if (app->taqlin_ctx) {
    char line[TAQLIN_LINELENGTH];
    format_line(line, "PXR PASSWD%s %d", reset ? " --reset" : "", chvno);
    rc = test_transact(agent_transact(app, line, nullptr), "PXR PASSWD");
  } else {
    struct pincb_parm_s parm = {serialno};
    char chvnostr[16];
    std::snprintf(chvnostr, sizeof chvnostr, "%d", chvno);
    rc = app->fnc.change_pin(app, nullptr, chvnostr, reset ? 1 : 0, pin_cb, &parm);
  }
  status_sc_op_failure(rc);
  return rc;
}

int agent_pxr_checkpin(const char *serialno) {
  app_t app = current_card();
  if (!app) {
    return K27ERR_GENERAL_ERROR;
  }
  int rc;
  if (app->taqlin_ctx) {
    // A serial text longer than 986 characters gives 1 without being sent, and is reported below
    // like other failures.
    rc = agent_command_arg(app, "PXR CHECKPIN", serialno, 986, nullptr);
  } else {
    struct pincb_parm_s parm = {serialno};
    rc = app->fnc.check_pin(app, serialno, pin_cb, &parm);
  }
  status_sc_op_failure(rc);
  return rc;
}

void agent_keep_pins(int on) {
  // The agent's card service asks for the PINs itself and keeps what it
  // keeps; the built-in card application is told.
  if (app_t app = current_card(); app && !app->taqlin_ctx && app->fnc.keep_pins) {
    // An application that does not provide this hook is left alone, so callers need not ask first
    // whether it is supported.
    app->fnc.keep_pins(app, on);
  }
}

int agent_pxr_check_admin_pin(const char *serialno, int resize) {
  app_t app = current_card();
  if (!app) {
    return K27ERR_GENERAL_ERROR;
  }
  // A result of 0 therefore does not prove that the PIN was verified: it is also returned for the
  // agent and for an application without this check.
  if (app->taqlin_ctx || !app->fnc.check_admin_pin) {
    return 0;
  }
  struct pincb_parm_s parm = {serialno};
  const int rc = app->fnc.check_admin_pin(app, pin_cb, &parm, resize);
  status_sc_op_failure(rc);
  return rc;
}

int agent_pxr_writecert(const char *, const unsigned char *, size_t) {
  not_in_ovx1_notice();
  return K27ERR_NOT_SUPPORTED;
}

// Sets the outputs to empty before failing, so a caller can look at them or free the buffer
// whatever the result. r_buflen may be null; r_buf may not.
int agent_pxr_readcert(const char *, void **r_buf, size_t *r_buflen) {
  *r_buf = nullptr;
  if (r_buflen) {
    *r_buflen = 0;
  }
  not_in_ovx1_notice();
  return K27ERR_NOT_SUPPORTED;
}
