// The one card connection of the run: through the agent's card service
// when --use-agent is set and an agent answers, else a reader slot with the
// built-in OpenPGP card application. Also the parser of card status lines
// into the card-data record, the check that the card in the reader is the
// one a key lives on, and the key reference and PIN cache texts.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "card/apdu.h"
#include "card.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "passphrase.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// Holds the card connection that current_card hands out and opens on first need. open_card tries
// the agent first if that is enabled, then a local reader, and stores the result in current_app;
// card_close takes it down again and is also registered as an exit hook. A set taqlin_ctx marks an
// agent connection, otherwise slot names the reader. learn_status_cb fills a card-data record from
// status lines, one line per call, and check_card_serialno compares a key's serial number with the
// card and handles the exchange of cards.
app_t current_app;
// An owned copy of the chosen port, or null when none was set; open_card passes it on as it is.
char *default_reader_port;

// Frees the record only; closing the reader slot or the agent connection is left to the caller.
// The deinit hook runs first, while the record is still whole.
void free_app(app_t app) {
  if (!app) {
    return;
  }
  if (app->fnc.deinit) {
    app->fnc.deinit(app);
  }
  xfree(app->serialno);
  xfree(app);
}

// The connection's serial number as upper-case hex, empty on the agent path.
void write_cardctrl_opened(app_t app) {
  if (!is_status_enabled()) {
    return;
  }
  // Room for "3 ", two digits per serial byte and the terminator.
  char *buf = static_cast<char *>(xmalloc(3 + app->serialnolen * 2 + 1));
  std::strcpy(buf, "3 ");
  bin2hex(app->serialno, app->serialnolen, buf + 2);
  write_status_text(STATUS_CARDCTRL, buf);
  xfree(buf);
}

// Length of the leading run of hex digits. The callers use it both to measure a serial number or
// fingerprint and to reject one of the wrong length.
size_t hex_run(const char *s) {
  size_t n = 0;
  while (std::isxdigit(static_cast<unsigned char>(s[n]))) {
    n++;
  }
  return n;
}

// The keyword of a status line and where its value begins.
const char *split_keyword(const char *line, size_t *keywordlen) {
  // Nothing is copied: the keyword is the first n characters of line, and the returned value
  // points further into it. "SIG-COUNTER 5" gives length 11 and "5"; without a value the result
  // points at the end of the text.
  size_t n = 0;
  while (line[n] && line[n] != ' ' && line[n] != '\t' && line[n] != '\n') {
    n++;
  }
  *keywordlen = n;
  const char *v = line + n;
  while (*v == ' ' || *v == '\t') {
    v++;
  }
  return v;
}

// The keyword is not terminated, so its length has to match before the bytes are compared; this
// also keeps a mere prefix from matching.
bool keyword_is(const char *kw, size_t len, const char *name) {
  return len == std::strlen(name) && !std::memcmp(kw, name, len);
}

// A repeated status line replaces the earlier value. The field must be null or an owned string, so
// records have to start zeroed.
void replace_text(char **field, const char *value) {
  xfree(*field);
  *field = unescape_status_string(value);
}

// A key number, blanks and a fingerprint into one of three slots.
void learn_fpr(const char *value, char *valid[3], char *fprs[3]) {
  // Numbers 1 to 3 select the slot, and others are ignored before they can become an index. A
  // malformed fingerprint clears the slot's valid flag and leaves its old bytes in place.
  const int no = card_atoi(value);
  if (no < 1 || no > 3) {
    return;
  }
  while (std::isdigit(static_cast<unsigned char>(*value))) {
    value++;
  }
  while (*value == ' ' || *value == '\t') {
    value++;
  }
  *valid[no - 1] = static_cast<char>(unhexify_fpr(value, fprs[no - 1]));
}

}  // namespace

// Reads a leading decimal number, ignoring what follows; text without one gives 0.
int card_atoi(const char *s) {
  char *end;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (end == s) {
    return 0;
  }
  // Out-of-range values are clamped instead of truncated: "3000000000" gives INT_MAX. On overflow
  // strtol returns its own limit, so the sign of v still picks the right end.
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
    return v < 0 ? INT_MIN : INT_MAX;
  }
  return static_cast<int>(v);
}

// ---- Texts ---------------------------------------------------------------------------------

char *store_serialno(const char *line) {
  // Only the leading hex digits are kept. Without any, the result is an empty string, not null;
  // the caller frees it either way.
  const size_t n = hex_run(line);
  char *p = static_cast<char *>(xmalloc(n + 1));
  std::memcpy(p, line, n);
  p[n] = 0;
  return p;
}

int unhexify_fpr(const char *hexstr, char *fpr) {
  const size_t n = hex_run(hexstr);
  // Exactly 40 hex digits must make up the whole text, so even a trailing blank is refused. On
  // refusal fpr is left untouched; otherwise it receives 20 raw bytes without a terminator.
  if (n != 40 || hexstr[n]) {
    return 0;
  }
  for (int i = 0; i < 20; i++) {
    fpr[i] = static_cast<char>(hextobyte(hexstr + 2 * i));
  }
  return 1;
}

char *unescape_status_string(const char *s) {
  return unescape_percent_string(reinterpret_cast<const unsigned char *>(s));
}

char *format_cacheid(const char *sn) {
  // The run must be 32 digits long, but other text may follow it. A reference such as
  // serialno_and_fpr_from_sk builds from a 16-byte serial, with "/" after the digits, is therefore
  // accepted and gives the same id as the serial alone.
  if (!sn || hex_run(sn) != 32) {
    return nullptr;
  }
  char *id = static_cast<char *>(xmalloc(7 + 32 + 1));
  std::memcpy(id, "CARDSN:", 7);
  std::memcpy(id + 7, sn, 32);
  id[39] = 0;
  return id;
}

char *serialno_and_fpr_from_sk(const byte *sn, size_t snlen, PKT_secret_key *sk) {
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t fprlen;
  fingerprint_from_sk(sk, fpr, &fprlen);
  // Two digits per byte, the slash and the terminator: a 16-byte serial and a 20-byte fingerprint
  // need 32 + 1 + 40 + 1 = 74 bytes.
  char *buf = static_cast<char *>(xmalloc(snlen * 2 + 1 + fprlen * 2 + 1));
  bin2hex(sn, snlen, buf);
  buf[snlen * 2] = '/';
  bin2hex(fpr, fprlen, buf + snlen * 2 + 1);
  return buf;
}

// ---- The card-data record -----------------------------------------------------------------

int learn_status_cb(void *opaque, const char *line) {
  // The opaque pointer is the record to fill. Lines with unknown keywords change nothing, and the
  // result is 0 in each case.
  auto *info = static_cast<struct agent_card_info_s *>(opaque);
  size_t kl;
  const char *value = split_keyword(line, &kl);
  const char *kw = line;
  if (keyword_is(kw, kl, "SERIALNO")) {
    xfree(info->serialno);
    info->serialno = store_serialno(value);
    const char *s = info->serialno;
    // Digits 12 and 13, the seventh byte, decide: "D276000124010200" has "02" there and sets the
    // flag. The length test keeps the read inside the string.
    info->is_v2 = std::strlen(s) >= 16 && hextobyte(s + 12) >= 2;
  } else if (keyword_is(kw, kl, "APPTYPE")) {
    replace_text(&info->apptype, value);
  } else if (keyword_is(kw, kl, "DISP-NAME")) {
    replace_text(&info->disp_name, value);
  } else if (keyword_is(kw, kl, "DISP-LANG")) {
    replace_text(&info->disp_lang, value);
  } else if (keyword_is(kw, kl, "DISP-SEX")) {
    // Only the first character counts; anything but "1" or "2", an empty value included, is stored
    // as 0.
    info->disp_sex = *value == '1' ? 1 : *value == '2' ? 2 : 0;
  } else if (keyword_is(kw, kl, "PUBKEY-URL")) {
    replace_text(&info->pubkey_url, value);
  } else if (keyword_is(kw, kl, "LOGIN-DATA")) {
    replace_text(&info->login_data, value);
  } else if (keyword_is(kw, kl, "SIG-COUNTER")) {
    info->sig_counter = std::strtoul(value, nullptr, 0);
  } else if (keyword_is(kw, kl, "CHV-STATUS")) {
    // Unescaped before it is split, since the separators themselves may be escaped. "1 32 32 32 3
    // 0 3" sets chv1_cached to 1, the three chvmaxlen entries to 32 and chvretry to 3, 0, 3; a
    // shorter list leaves the remaining fields as they were.
    char *buf = unescape_status_string(value);
    char *p = buf;
    int *fields[7] = {&info->chv1_cached,  &info->chvmaxlen[0], &info->chvmaxlen[1],
                      &info->chvmaxlen[2], &info->chvretry[0],  &info->chvretry[1],
                      &info->chvretry[2]};
    for (int i = 0; i < 7; i++) {
      while (*p == ' ' || *p == '\t') {
        p++;
      }
      if (!*p) {
        break;
      }
      *fields[i] = card_atoi(p);
      while (*p && *p != ' ' && *p != '\t') {
        p++;
      }
    }
    xfree(buf);
  } else if (keyword_is(kw, kl, "EXTCAP")) {
    // The copy is cut up in place into name=value items. "ki=1 aac=0" sets ki and clears aac,
    // while other names are skipped.
    char *buf = unescape_status_string(value);
    for (char *tok = buf; tok && *tok;) {
      char *end = std::strchr(tok, ' ');
      if (end) {
        *end++ = 0;
      }
      if (char *eq = std::strchr(tok, '=')) {
        *eq++ = 0;
        if (!std::strcmp(tok, "ki")) {
          info->extcap.ki = *eq == '1';
        } else if (!std::strcmp(tok, "aac")) {
          info->extcap.aac = *eq == '1';
        }
      }
      tok = end;
    }
    xfree(buf);
  } else if (keyword_is(kw, kl, "KEY-FPR")) {
    char *valid[3] = {&info->fpr1valid, &info->fpr2valid, &info->fpr3valid};
    char *fprs[3] = {info->fpr1, info->fpr2, info->fpr3};
    learn_fpr(value, valid, fprs);
  } else if (keyword_is(kw, kl, "KEY-TIME")) {
    const int no = card_atoi(value);
    const char *p = value;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      p++;
    }
    while (*p == ' ' || *p == '\t') {
      p++;
    }
    u32 *times[3] = {&info->fpr1time, &info->fpr2time, &info->fpr3time};
    // The key number comes from the status line, so it is checked before it becomes an index;
    // unreadable text gives 0 and is dropped here.
    if (no >= 1 && no <= 3) {
      *times[no - 1] = static_cast<u32>(std::strtoul(p, nullptr, 10));
    }
  } else if (keyword_is(kw, kl, "CA-FPR")) {
    char *valid[3] = {&info->cafpr1valid, &info->cafpr2valid, &info->cafpr3valid};
    char *fprs[3] = {info->cafpr1, info->cafpr2, info->cafpr3};
    learn_fpr(value, valid, fprs);
  } else if (kl == 12 && !std::memcmp(kw, "PRIVATE-DO-", 11) && kw[11] >= '1' && kw[11] <= '4') {
    // The last character of the keyword picks the slot: "PRIVATE-DO-3" goes to private_do[2].
    replace_text(&info->private_do[kw[11] - '1'], value);
  } else if (keyword_is(kw, kl, "KEY-ATTR")) {
    int fields[3];
    const char *p = value;
    int got = 0;
    for (; got < 3; got++) {
      while (*p == ' ' || *p == '\t') {
        p++;
      }
      const bool sign = *p == '-' || *p == '+';
      if (!std::isdigit(static_cast<unsigned char>(p[sign ? 1 : 0]))) {
        break;
      }
      fields[got] = card_atoi(p);
      // Steps over the sign or the first digit; the loop after it takes the remaining digits.
      p++;
      while (std::isdigit(static_cast<unsigned char>(*p))) {
        p++;
      }
    }
    const int no = fields[0], algo = fields[1], nbits = fields[2];
    // The record changes only when all three numbers were read and the key number is in range: "1
    // 1 2048" sets key_attr[0] to algo 1 and nbits 2048.
    if (got == 3 && no >= 1 && no <= 3) {
      info->key_attr[no - 1].algo = algo;
      info->key_attr[no - 1].nbits = static_cast<unsigned>(nbits);
    }
  }
  return 0;
}

// Frees the texts but not the record, which stays the caller's. Pointers and valid flags are
// cleared, so it can be released again or refilled; counters, times and fingerprint bytes keep
// their values.
void agent_release_card_info(struct agent_card_info_s *info) {
  if (!info) {
    return;
  }
  char **texts[] = {&info->serialno,   &info->apptype,       &info->disp_name,
                    &info->disp_lang,  &info->pubkey_url,    &info->login_data,
                    &info->private_do[0], &info->private_do[1], &info->private_do[2],
                    &info->private_do[3]};
  for (char **t : texts) {
    xfree(*t);
    *t = nullptr;
  }
  info->cafpr1valid = info->cafpr2valid = info->cafpr3valid = 0;
  info->fpr1valid = info->fpr2valid = info->fpr3valid = 0;
}

// The result points into the record and lasts only as long as it does. It is 20 raw bytes, not a
// string, and null for a slot without a valid fingerprint or outside 1 to 3.
const char *card_info_fpr(const struct agent_card_info_s *info, int slot) {
  switch (slot) {
    case 1:
      return info->fpr1valid ? info->fpr1 : nullptr;
    case 2:
      return info->fpr2valid ? info->fpr2 : nullptr;
    case 3:
      return info->fpr3valid ? info->fpr3 : nullptr;
    default:
      return nullptr;
  }
}

int fpr_is_zero(const char *fpr) {
  for (int i = 0; i < 20; i++) {
    if (fpr[i]) {
      return 0;
    }
  }
  return 1;
}

// ---- The connection -----------------------------------------------------------------------

void app_set_default_reader_port(const char *portstr) {
  // Takes effect the next time a reader is opened; a connection already open is not touched.
  xfree(default_reader_port);
  default_reader_port = portstr ? xstrdup(portstr) : nullptr;
}

void card_set_reader_port(const char *portstr) { app_set_default_reader_port(portstr); }

void card_close(void) {
  // Makes repeated calls harmless, which the exit hook relies on when the card was closed earlier.
  if (!current_app) {
    return;
  }
  app_t app = current_app;
  current_app = nullptr;
  // An agent connection never had a slot set; its slot field is just the zero from xcalloc and
  // must not reach apdu_close_reader.
  if (app->taqlin_ctx) {
    agent_close(app->taqlin_ctx);
    app->taqlin_ctx = nullptr;
  } else {
    apdu_close_reader(app->slot);
  }
  free_app(app);
}

// When this returns null, *pxr_available tells open_card what to do next: 0 lets it try a local
// reader, 1 makes it give up.
app_t open_card_via_agent(int *pxr_available) {
  *pxr_available = 0;
  taqlin_context_t ctx = agent_open(1, nullptr);
  if (!ctx) {
    return nullptr;
  }
  // Only a place for the callback to store what the agent sends; it is released on success and
  // failure alike, and just the return code is used.
  struct agent_card_info_s info {};
  const int rc = taqlin_transact(ctx, "PXR SERIALNO openpgp", nullptr, nullptr, nullptr, nullptr,
                                 learn_status_cb, &info);
  agent_release_card_info(&info);
  if (rc) {
    // 60 and 119: the agent has no card service or no card; a local
    // reader may still have one.
    const int low = rc & 0xffff;
    // Only the low 16 bits are compared, so higher bits in rc do not matter: 0x30077 still counts
    // as 119.
    if (low != 60 && low != 119) {
      write_status_text(STATUS_CARDCTRL, "4");
      k27_log_info(_("selecting openpgp failed: %s\n"), taqlin_strerror(rc));
      *pxr_available = 1;
    }
    agent_close(ctx);
    return nullptr;
  }
  app_t app = static_cast<app_t>(xcalloc(1, sizeof *app));
  // The connection now belongs to app, and card_close ends it; on the failure path above it is
  // closed right there.
  app->taqlin_ctx = ctx;
  return app;
}

app_t open_card(void) {
  app_t app = nullptr;
  if (opt.use_agent) {
    int pxr_available;
    app = open_card_via_agent(&pxr_available);
    if (!app && pxr_available) {
      return nullptr;
    }
  }
  if (!app) {
    // Any earlier connection is given up before a reader is opened.
    card_close();
    int slot = -1;
    int attempts = 0;
    bool shut_down = false;
    int rc;
    for (;;) {
      // After a successful shutdown the slot is still held, so it is reset; otherwise it was
      // closed and a reader has to be opened again.
      if (shut_down) {
        rc = apdu_reset(slot);
      } else {
        slot = apdu_open_reader(default_reader_port);
        if (slot == -1) {
          write_status_text(STATUS_CARDCTRL, "5");
          k27_log_error(_("card reader not available\n"));
          return nullptr;
        }
      }
      app = static_cast<app_t>(xcalloc(1, sizeof *app));
      app->slot = slot;
      rc = app_select_openpgp(app);
      // Zero means no limit. With a limit of 3 the user is prompted twice and the third failure
      // ends the loop; with 1 there is no prompt at all. A selection that succeeds on the last try
      // also leaves here, with rc 0.
      if (opt.limit_card_insert_tries && ++attempts >= opt.limit_card_insert_tries) {
        break;
      }
      if (rc && !opt.batch) {
        write_status_text(STATUS_CARDCTRL, "1");
        // apdu_shutdown_reader returns 0 on success. It runs before the prompt, so the reader is
        // already down while the user handles the card.
        shut_down = !apdu_shutdown_reader(slot);
        if (cpr_get_answer_okay_cancel(
                "cardctrl.insert_card.okay",
                _("Please insert the card and hit return or enter 'c' to cancel: "), 1)) {
          if (!shut_down) {
            apdu_close_reader(slot);
          }
          // Each round starts with a fresh zeroed record, so the one from the failed selection
          // goes first.
          free_app(app);
          app = nullptr;
          continue;
        }
      }
      break;
    }
    // Reached with an error after a cancel, in batch mode or at the try limit. current_app is not
    // set on this path, so slot and record have to be released here.
    if (rc) {
      write_status_text(STATUS_CARDCTRL, "4");
      k27_log_info(_("selecting openpgp failed: %s\n"), k27_errstr(rc));
      apdu_close_reader(slot);
      free_app(app);
      return nullptr;
    }
  }
  app->ref_count = 1;
  current_app = app;
  // The run's end closes the card the run opened.
  register_exit_hook(card_close);
  write_cardctrl_opened(app);
  return app;
}

// The connection of the operations, opened on first need.
app_t current_card(void) { return current_app ? current_app : open_card(); }

// Returns 0 when the card matches, and 1 for an invalid serial number, a refusal or batch mode.
// After -1 the user has confirmed a new card and the connection is closed, so the caller must
// fetch a new one instead of using app again.
int check_card_serialno(app_t app, const char *serialno) {
  const size_t n = hex_run(serialno);
  if (n != 32) {
    k27_log_error(_("invalid serial number in keyring detected\n"));
    return 1;
  }
  // A null app or a serial that is not 16 bytes long counts as a mismatch and leads to the request
  // for another card.
  bool match = app && app->serialnolen == 16;
  for (size_t i = 0; match && i < 16; i++) {
    match = hextobyte(serialno + 2 * i) == app->serialno[i];
  }
  if (match) {
    return 0;
  }
  // A reader that shuts down keeps its connection, so that a cancel can bring it back; if the
  // shutdown fails, the connection is closed now.
  const bool shut_down = current_app && !apdu_shutdown_reader(current_app->slot);
  if (!shut_down) {
    card_close();
  }
  if (!opt.batch) {
    tty_printf(_("Please remove the current card and insert the one with serial number:\n"
                 "   %.*s\n"),
               32, serialno);
  }
  // Exactly "1 ", 32 digits and the terminator; the precision in the format drops whatever follows
  // the digits in serialno.
  char buf[3 + 32];
  std::snprintf(buf, sizeof buf, "1 %.32s", serialno);
  write_status_text(STATUS_CARDCTRL, buf);
  if (!opt.batch && cpr_get_answer_okay_cancel("cardctrl.change_card.okay",
                                               _("Hit return when ready or enter 'c' to cancel: "),
                                               1)) {
    card_close();
    return -1;
  }
  // Without a confirmed exchange, a reader that was shut down is reset and its connection kept. In
  // the other case it is already closed, and card_close returns at once.
  if (shut_down && current_app) {
    apdu_reset(current_app->slot);
  } else {
    card_close();
  }
  return 1;
}

// ---- Compatibility helpers of the card application ------------------------------------------

void qerb_mpi_release(MPI a) { mpi_free(a); }

// Passes its arguments straight through, so who owns p and how len is measured are settled by
// mpi_set_opaque.
MPI qerb_mpi_set_opaque(MPI a, void *p, unsigned len) { return mpi_set_opaque(a, p, len); }
