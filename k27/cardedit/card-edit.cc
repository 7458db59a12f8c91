// The card editor (--card-edit): lists the card, reads commands from the
// command line, the command descriptor or the terminal, and changes the
// card's data objects. Commands that change the card wait for admin mode.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "secret/card.h"
#include "cardedit-local.h"
#include "cardedit.h"
#include "exchange/keyserver.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// Runs a command loop over one smartcard. card_edit takes each line from the command list first
// and then from the prompt, splits it into a word, a number and the rest, and looks the word up in
// cmds, whose row gives the id for the switch and the admin check. The handlers ask for a value or
// read it from a file, check it and send it through the agent_pxr calls. The loop drops their
// return codes, so errors are reported where they arise. The serial number, admin mode and the
// request to list the card again are locals of card_edit.
enum cmdids {
  cmdNOP = 0,
  cmdQUIT,
  cmdADMIN,
  cmdHELP,
  cmdLIST,
  cmdDEBUG,
  cmdVERIFY,
  cmdNAME,
  cmdURL,
  cmdFETCH,
  cmdLOGIN,
  cmdLANG,
  cmdSEX,
  cmdCAFPR,
  cmdFORCESIG,
  cmdGENERATE,
  cmdPASSWD,
  cmdPRIVATEDO,
  cmdWRITECERT,
  cmdREADCERT,
  cmdUNBLOCK,
  cmdINVCMD
};

// Several names may share an id, as "quit" and "q" do. A null desc keeps a row out of the help
// text, and admin_only makes card_edit refuse the command until admin mode is on.
struct command_row {
  const char *name;
  enum cmdids id;
  int admin_only;
  const char *desc;
};

// The row with the null name ends both the search and the help listing, and its id is what an
// unknown word yields, so it must stay last. N_ only marks a text for translation, because a
// constant table cannot call the translator; the help loop does that with _.
constexpr command_row cmds[] = {
    {"quit", cmdQUIT, 0, N_("quit this menu")},
    {"q", cmdQUIT, 0, nullptr},
    {"admin", cmdADMIN, 0, N_("show admin commands")},
    {"help", cmdHELP, 0, N_("show this help")},
    {"?", cmdHELP, 0, nullptr},
    {"list", cmdLIST, 0, N_("list all available data")},
    {"l", cmdLIST, 0, nullptr},
    {"debug", cmdDEBUG, 0, nullptr},
    {"name", cmdNAME, 1, N_("change card holder's name")},
    {"url", cmdURL, 1, N_("change URL to retrieve key")},
    {"fetch", cmdFETCH, 0, N_("fetch the key specified in the card URL")},
    {"login", cmdLOGIN, 1, N_("change the login name")},
    {"lang", cmdLANG, 1, N_("change the language preferences")},
    {"sex", cmdSEX, 1, N_("change card holder's sex")},
    {"cafpr", cmdCAFPR, 1, N_("change a CA fingerprint")},
    {"forcesig", cmdFORCESIG, 1, N_("toggle the signature force PIN flag")},
    {"generate", cmdGENERATE, 1, N_("generate new keys")},
    {"passwd", cmdPASSWD, 0, N_("menu to change or unblock the PIN")},
    {"verify", cmdVERIFY, 0, N_("verify the PIN and list all data")},
    {"unblock", cmdUNBLOCK, 0, N_("unblock the PIN using a Reset Code")},
    {"privatedo", cmdPRIVATEDO, 0, nullptr},
    {"readcert", cmdREADCERT, 0, nullptr},
    {"writecert", cmdWRITECERT, 1, nullptr},
    {nullptr, cmdINVCMD, 0, nullptr},
};

// Counts the whole stored form, including the "<<" between the two names.
constexpr size_t MAX_NAME = 39;
constexpr size_t MAX_URL = 254;
constexpr size_t MAX_LOGIN = 254;
constexpr size_t MAX_PRIVATE_DO = 254;
constexpr size_t MAX_LANG = 8;
constexpr size_t MAX_CERT = 16384;

const byte *as_bytes(const char *s) { return reinterpret_cast<const byte *>(s); }

// A trimmed answer with the prompt cleared; null when there is none (also
// at the end of input, which a question asked again would meet for ever).
char *ask(const char *keyword, const char *prompt) {
  // An empty answer differs from none: it comes back as an empty string and the caller decides
  // whether to accept it. The caller frees the result.
  char *answer = cpr_get(keyword, prompt);
  if (answer && *answer == CONTROL_D) {
    xfree(answer);
    answer = nullptr;
  }
  if (!answer) {
    return nullptr;
  }
  trim_spaces(answer);
  cpr_kill_prompt();
  return answer;
}

const char *skip_blanks(const char *s) {
  while (*s == ' ' || *s == '\t') {
    s++;
  }
  return s;
}

// The bytes of a file, at most maxlen; -1 after a message.
long get_data_from_file(const char *fname, size_t maxlen, char **r_buffer) {
  *r_buffer = nullptr;
  FILE *fp = std::fopen(fname, "rb");
  if (fp && is_secured_file(fileno(fp))) {
    std::fclose(fp);
    fp = nullptr;
    // Set after fclose, which may itself change errno, so that the message below reports a refused
    // file as EPERM.
    errno = EPERM;
  }
  if (!fp) {
    tty_printf(_("can't open `%s': %s\n"), fname, std::strerror(errno));
    return -1;
  }
  // No terminating zero is added, so callers must go by the returned length. They also free the
  // buffer.
  char *data = static_cast<char *>(xmalloc(maxlen ? maxlen : 1));
  const size_t n = std::fread(data, 1, maxlen, fp);
  std::fclose(fp);
  *r_buffer = data;
  return static_cast<long>(n);
}

// Returns 0 only when the data was written and the file closed without error, otherwise -1 after a
// message. An existing file is overwritten.
int put_data_to_file(const char *fname, const void *buffer, size_t length) {
  FILE *fp = std::fopen(fname, "wb");
  if (!fp) {
    tty_printf(_("can't create `%s': %s\n"), fname, std::strerror(errno));
    return -1;
  }
  // The data goes out as one item of length bytes, so success is a count of 1. For length 0 fwrite
  // returns 0, which would look like a failure, hence the test before it.
  if (length && std::fwrite(buffer, length, 1, fp) != 1) {
    tty_printf(_("error writing `%s': %s\n"), fname, std::strerror(errno));
    std::fclose(fp);
    return -1;
  }
  // Buffered bytes may reach the disk only now, so a full disk can first show up here.
  if (std::fclose(fp)) {
    tty_printf(_("error writing `%s': %s\n"), fname, std::strerror(errno));
    return -1;
  }
  return 0;
}

// Asks again until a name passes the checks, and gives null when there is no answer. An empty name
// passes; change_name decides about that. The caller frees the result.
char *get_one_name(const char *prompt_key, const char *prompt) {
  for (;;) {
    char *name = ask(prompt_key, prompt);
    if (!name) {
      return nullptr;
    }
    const char *msg = nullptr;
    for (const char *p = name; *p && !msg; p++) {
      // Bytes above 0x7F are refused whether char is signed (they are negative, so below 0x20) or
      // unsigned (they are above 0x7E).
      if (*p < 0x20 || *p > 0x7E) {
        msg = _("Error: Only plain ASCII is currently allowed.\n");
      }
    }
    // In the stored form '<' stands for a blank and "<<" separates the names, so a typed one would
    // change the meaning.
    if (!msg && std::strchr(name, '<')) {
      msg = _("Error: The \"<\" character may not be used.\n");
    }
    // change_name turns blanks into '<', so two in a row would become "<<" and be taken for the
    // border between surname and given name.
    if (!msg && std::strstr(name, "  ")) {
      msg = _("Error: Double spaces are not allowed.\n");
    }
    if (!msg) {
      return name;
    }
    tty_printf("%s", msg);
    xfree(name);
  }
}

int change_name(void) {
  char *surname = get_one_name("keygen.smartcard.surname", _("Cardholder's surname: "));
  if (!surname) {
    return -1;
  }
  char *givenname = get_one_name("keygen.smartcard.givenname", _("Cardholder's given name: "));
  // One of the two names may be empty, but not both.
  if (!givenname || (!*surname && !*givenname)) {
    xfree(surname);
    xfree(givenname);
    return -1;
  }
  // Surname "DOE ROE" and given name "ANN" give "DOE ROE<<ANN" and, after the loop below,
  // "DOE<ROE<<ANN", the form print_isoname takes apart again.
  char *isoname = xasprintf("%s<<%s", surname, givenname);
  xfree(surname);
  xfree(givenname);
  for (char *p = isoname; *p; p++) {
    if (*p == ' ') {
      *p = '<';
    }
  }
  int rc;
  // The separator counts too: 20 + 2 + 17 = 39 characters pass, and one more is refused.
  if (std::strlen(isoname) > MAX_NAME) {
    tty_printf(_("Error: Combined name too long (limit is %d characters).\n"),
               static_cast<int>(MAX_NAME));
    rc = -1;
  } else {
    rc = agent_pxr_setattr("DISP-NAME", as_bytes(isoname), std::strlen(isoname), nullptr);
    if (rc) {
      k27_log_error("error setting Name: %s\n", k27_errstr(rc));
    }
  }
  xfree(isoname);
  return rc;
}

// A value asked for, checked against its limit, and written.
int change_text(const char *keyword, const char *prompt, size_t limit, const char *toolong,
                const char *attr, const char *failure) {
  // An empty answer is within the limit and is written as a value of length 0.
  char *value = ask(keyword, prompt);
  if (!value) {
    return -1;
  }
  int rc;
  if (std::strlen(value) > limit) {
    // toolong is used as a format and must hold one %d; failure, below, needs one %s for the error
    // text.
    tty_printf(toolong, static_cast<int>(limit));
    rc = -1;
  } else {
    rc = agent_pxr_setattr(attr, as_bytes(value), std::strlen(value), nullptr);
    if (rc) {
      k27_log_error(failure, k27_errstr(rc));
    }
    write_sc_op_status(rc);
  }
  xfree(value);
  return rc;
}

int change_url(void) {
  return change_text("cardedit.change_url", _("URL to retrieve public key: "), MAX_URL,
                     _("Error: URL too long (limit is %d characters).\n"), "PUBKEY-URL",
                     "error setting URL: %s\n");
}

// Data from a file named after '<' in args (or asked for), then written.
int change_from_file_or_prompt(const char *file, const char *keyword, const char *prompt,
                               size_t limit, const char *toolong, const char *attr,
                               const char *failure) {
  char *data;
  long n;
  if (file) {
    // A file may hold zero bytes, so the length comes from the read and not from strlen. A failed
    // read has already printed its message and left nothing to free.
    n = get_data_from_file(skip_blanks(file), limit, &data);
    if (n < 0) {
      return -1;
    }
  } else {
    data = ask(keyword, prompt);
    if (!data) {
      return -1;
    }
    n = static_cast<long>(std::strlen(data));
  }
  int rc;
  if (static_cast<size_t>(n) > limit) {
    tty_printf(toolong, static_cast<int>(limit));
    rc = -1;
  } else {
    rc = agent_pxr_setattr(attr, reinterpret_cast<const byte *>(data), static_cast<size_t>(n),
                           nullptr);
    if (rc) {
      k27_log_error(failure, k27_errstr(rc));
    }
    write_sc_op_status(rc);
  }
  xfree(data);
  return rc;
}

int change_login(const char *args) {
  // The '<' must come first, as in "login <name.txt". Other arguments are ignored and the data is
  // asked for.
  const char *file = args && *args == '<' ? args + 1 : nullptr;
  return change_from_file_or_prompt(file, "cardedit.change_login", _("Login data (account name): "),
                                    MAX_LOGIN,
                                    _("Error: Login data too long (limit is %d characters).\n"),
                                    "LOGIN-DATA", "error setting login data: %s\n");
}

int change_private_do(const char *args, int nr) {
  // args still begins with the number, as in "2 <data.bin", so the '<' is searched for. Without
  // one the data is asked for.
  const char *lt = args ? std::strchr(args, '<') : nullptr;
  char attr[] = "PRIVATE-DO-X";
  // Index 11 is the X, so nr 2 gives "PRIVATE-DO-2". This works for a single digit only; card_edit
  // lets 1 to 4 through.
  attr[11] = static_cast<char>('0' + nr);
  return change_from_file_or_prompt(lt ? lt + 1 : nullptr, "cardedit.change_private_do",
                                    _("Private DO data: "), MAX_PRIVATE_DO,
                                    _("Error: Private DO too long (limit is %d characters).\n"),
                                    attr, "error setting private DO: %s\n");
}

int change_cert(const char *args) {
  // args is what follows the number: "< cert.der" for "writecert 3 < cert.der". An empty rest ends
  // here as well.
  if (!args || *args != '<') {
    tty_printf(_("usage error: redirectrion to file required\n"));
    return -1;
  }
  char *data;
  long n = get_data_from_file(skip_blanks(args + 1), MAX_CERT, &data);
  if (n < 0) {
    return -1;
  }
  int rc = agent_pxr_writecert("OPENPGP.3", reinterpret_cast<const byte *>(data),
                               static_cast<size_t>(n));
  if (rc) {
    k27_log_error("error writing certificate to card: %s\n", k27_errstr(rc));
  }
  xfree(data);
  write_sc_op_status(rc);
  return rc;
}

int read_cert(const char *args) {
  if (!args || *args != '>') {
    tty_printf(_("usage error: redirectrion to file required\n"));
    return -1;
  }
  void *buffer;
  size_t length;
  int rc = agent_pxr_readcert("OPENPGP.3", &buffer, &length);
  if (rc) {
    k27_log_error("error reading certificate from card: %s\n", k27_errstr(rc));
  } else {
    // The result of writing the file replaces rc, so no success status goes out when the card was
    // read but the file could not be written.
    rc = put_data_to_file(skip_blanks(args + 1), buffer, length);
  }
  xfree(buffer);
  write_sc_op_status(rc);
  return rc;
}

int change_lang(void) {
  char *data = ask("cardedit.change_lang", _("Language preferences: "));
  if (!data) {
    return -1;
  }
  int rc = -1;
  const size_t n = std::strlen(data);
  bool bad_chars = false;
  for (const char *p = data; *p; p++) {
    bad_chars |= *p < 'a' || *p > 'z';
  }
  // Two-letter codes are strung together without a separator: "deen" (4) passes, "deu" (3) is
  // refused, and the limit of 8 leaves room for four codes. An empty answer passes both tests and
  // writes an empty value.
  if (n > MAX_LANG || n % 2) {
    tty_printf(_("Error: invalid length of preference string.\n"));
  } else if (bad_chars) {
    tty_printf(_("Error: invalid characters in preference string.\n"));
  } else {
    rc = agent_pxr_setattr("DISP-LANG", as_bytes(data), n, nullptr);
    if (rc) {
      k27_log_error("error setting lang: %s\n", k27_errstr(rc));
    }
    write_sc_op_status(rc);
  }
  xfree(data);
  return rc;
}

int change_sex(void) {
  char *data = ask("cardedit.change_sex", _("Sex ((M)ale, (F)emale or space): "));
  if (!data) {
    return -1;
  }
  const char *str;
  // ask trims the answer, so the space offered in the prompt arrives as an empty string.
  if (!*data) {
    str = "9";
  } else if ((*data == 'M' || *data == 'm') && !data[1]) {
    // Testing data[1] accepts the single letter only; "male" is refused.
    str = "1";
  } else if ((*data == 'F' || *data == 'f') && !data[1]) {
    str = "2";
  } else {
    tty_printf(_("Error: invalid response.\n"));
    xfree(data);
    return -1;
  }
  xfree(data);
  // The value is one ASCII digit, sent without its terminating zero.
  int rc = agent_pxr_setattr("DISP-SEX", as_bytes(str), 1, nullptr);
  if (rc) {
    k27_log_error("error setting sex: %s\n", k27_errstr(rc));
  }
  write_sc_op_status(rc);
  return rc;
}

int change_cafpr(int fprno) {
  char *data = ask("cardedit.change_cafpr", _("CA fingerprint: "));
  if (!data) {
    return -1;
  }
  unsigned char fpr[20];
  int i = 0;
  const char *s = data;
  // Each round reads one byte: blanks, at most one colon, more blanks, then two hex digits. "AB:CD
  // EF" yields three bytes. The loop ends after 20 bytes, at the end of the text or at the first
  // thing that is not hex.
  for (; i < 20 && *s; i++) {
    s = skip_blanks(s);
    if (*s == ':') {
      s++;
    }
    s = skip_blanks(s);
    const int c = hextobyte(s);
    if (c == -1) {
      break;
    }
    fpr[i] = static_cast<unsigned char>(c);
    s += 2;
  }
  // Both tests are needed: 38 digits stop at i = 19, while 42 digits reach i = 20 with two digits
  // left over.
  const bool ok = i == 20 && !*s;
  xfree(data);
  if (!ok) {
    tty_printf(_("Error: invalid formatted fingerprint.\n"));
    return -1;
  }
  char attr[] = "CA-FPR-X";
  // Index 7 is the X, so fprno 2 gives "CA-FPR-2". card_edit has limited the number to 1 to 3.
  attr[7] = static_cast<char>('0' + fprno);
  int rc = agent_pxr_setattr(attr, fpr, 20, nullptr);
  if (rc) {
    k27_log_error("error setting cafpr: %s\n", k27_errstr(rc));
  }
  write_sc_op_status(rc);
  return rc;
}

int toggle_forcesig(void) {
  struct agent_card_info_s info {};
  int rc = agent_pxr_getattr("CHV-STATUS", &info);
  if (rc) {
    k27_log_error("error getting current status: %s\n", k27_errstr(rc));
    return rc;
  }
  // chv1_cached set means that the signature PIN is not forced. A forced card (0) therefore gets
  // the value 1, and one that is not forced gets 0.
  const bool newstate = !info.chv1_cached;
  agent_release_card_info(&info);
  const byte value = newstate ? 1 : 0;
  rc = agent_pxr_setattr("CHV-STATUS-1", &value, 1, nullptr);
  if (rc) {
    k27_log_error("error toggling signature PIN flag: %s\n", k27_errstr(rc));
  }
  write_sc_op_status(rc);
  return rc;
}

// Looks for the key in the card's first slot, at the URL stored on the card or, when that is
// empty, at opt.keyserver. A failed attribute read is logged but does not end the attempt; what
// info holds afterwards decides.
int fetch_url(void) {
  struct agent_card_info_s info {};
  int rc = agent_pxr_getattr("PUBKEY-URL", &info);
  if (rc) {
    k27_log_error(_("error retrieving URL from card: %s\n"), k27_errstr(rc));
  }
  rc = agent_pxr_getattr("KEY-FPR", &info);
  if (rc) {
    k27_log_error(_("error retrieving key fingerprint from card: %s\n"), k27_errstr(rc));
  }
  if (info.pubkey_url && *info.pubkey_url) {
    if (struct keyserver_spec *spec = parse_keyserver_uri(info.pubkey_url, 1, nullptr, 0)) {
      if (info.fpr1valid) {
        rc = keyserver_import_fprint(reinterpret_cast<const byte *>(info.fpr1), 20, spec);
      }
      free_keyserver_spec(spec);
    }
  } else if (info.fpr1valid) {
    rc = keyserver_import_fprint(reinterpret_cast<const byte *>(info.fpr1), 20, opt.keyserver);
  }
  agent_release_card_info(&info);
  return rc;
}

// Never returns null: for an unknown word the loop stops at the last row, whose id is cmdINVCMD.
// Case is ignored, so "LIST" finds "list".
const command_row *find_command(const char *name) {
  const command_row *row = cmds;
  for (; row->name; row++) {
    if (!ascii_strcasecmp(row->name, name)) {
      break;
    }
  }
  return row;
}

}  // namespace

void card_edit(STRLIST commands) {
  // Batch mode cannot ask at the terminal, so it needs a command list or a command descriptor.
  if (opt.command_fd == -1 && opt.batch && !commands) {
    k27_log_error(_("can't do this in batch mode\n"));
    return;
  }
  bool allow_admin = false;
  // Starting with true lists the card on the first pass, which also fills serialnobuf for the
  // commands that check a PIN.
  bool redisplay = true;
  char serialnobuf[50] = "";
  for (;;) {
    tty_printf("\n");
    if (redisplay) {
      if (opt.with_colons) {
        card_status(stdout, serialnobuf, sizeof serialnobuf);
        std::fflush(stdout);
      } else {
        card_status(nullptr, serialnobuf, sizeof serialnobuf);
        tty_printf("\n");
      }
      redisplay = false;
    }

    char *answer = nullptr;
    // Lines starting with '#' are comments; each is freed before the next line is read.
    do {
      xfree(answer);
      answer = nullptr;
      if (commands) {
        answer = xstrdup(commands->d);
        commands = commands->next;
      } else if (opt.batch) {
        // In batch mode the editor ends with the command list instead of prompting.
        answer = xstrdup("quit");
      } else {
        answer = cpr_get_no_help("cardedit.prompt", _("Command> "));
        cpr_kill_prompt();
        // The end of input counts as "quit"; otherwise the loop would prompt for ever.
        if (!answer) {
          answer = xstrdup("quit");
        }
      }
      trim_spaces(answer);
    } while (*answer == '#');

    enum cmdids cmd = cmdNOP;
    const char *arg_string = "";
    const char *arg_rest = "";
    int arg_number = 0;
    const command_row *row = nullptr;
    if (!*answer) {
      cmd = cmdLIST;
    } else if (*answer == CONTROL_D) {
      cmd = cmdQUIT;
    } else {
      // "writecert 3 < cert.der" is cut at the first blank: answer becomes "writecert", arg_string
      // "3 < cert.der", arg_number 3 and arg_rest "< cert.der". All of them point into answer,
      // which must live until the command is done.
      if (char *p = std::strchr(answer, ' ')) {
        *p++ = 0;
        trim_spaces(p);
        arg_string = p;
        arg_number = card_atoi(p);
        const char *r = p;
        // The cast keeps isdigit defined for bytes above 0x7F where char is signed.
        while (std::isdigit(static_cast<unsigned char>(*r))) {
          r++;
        }
        arg_rest = skip_blanks(r);
      }
      row = find_command(answer);
      cmd = row->id;
    }

    // row is null for an empty line and for Control-D, which need no admin mode. The continue
    // bypasses the release at the end of the loop, so answer is freed here.
    if (row && row->admin_only && !allow_admin) {
      tty_printf("\n");
      tty_printf(_("Admin-only command\n"));
      xfree(answer);
      continue;
    }

    bool quit = false;
    switch (cmd) {
      case cmdQUIT:
        quit = true;
        break;
      case cmdADMIN:
        if (!std::strcmp(arg_string, "on")) {
          allow_admin = true;
        } else if (!std::strcmp(arg_string, "off")) {
          allow_admin = false;
        } else if (!std::strcmp(arg_string, "verify")) {
          // The suffix selects the Admin PIN, number 3 in change_pin as well. Admin mode follows
          // the result, so a failed check also switches it off.
          char *sn = xasprintf("%s[CHV3]", serialnobuf);
          allow_admin = !agent_pxr_checkpin(sn);
          xfree(sn);
        } else {
          // No argument, or a word other than the three above, flips the mode.
          allow_admin = !allow_admin;
        }
        tty_printf(allow_admin ? _("Admin commands are allowed\n")
                               : _("Admin commands are not allowed\n"));
        break;
      case cmdHELP:
        for (const command_row *c = cmds; c->name; c++) {
          if (c->desc && (!c->admin_only || allow_admin)) {
            tty_printf("%-10s %s\n", c->name, _(c->desc));
          }
        }
        break;
      case cmdLIST:
        redisplay = true;
        break;
      case cmdVERIFY:
        agent_pxr_checkpin(serialnobuf);
        // Listing again shows the PIN retry counters as the check left them.
        redisplay = true;
        break;
      case cmdNAME:
        change_name();
        break;
      case cmdURL:
        change_url();
        break;
      case cmdFETCH:
        fetch_url();
        break;
      case cmdLOGIN:
        change_login(arg_string);
        break;
      case cmdLANG:
        change_lang();
        break;
      case cmdSEX:
        change_sex();
        break;
      case cmdCAFPR:
        if (arg_number < 1 || arg_number > 3) {
          tty_printf("usage: cafpr N\n       1 <= N <= 3\n");
        } else {
          change_cafpr(arg_number);
        }
        break;
      case cmdPRIVATEDO:
        if (arg_number < 1 || arg_number > 4) {
          tty_printf("usage: privatedo N\n       1 <= N <= 4\n");
        } else {
          change_private_do(arg_string, arg_number);
        }
        break;
      case cmdWRITECERT:
        if (arg_number != 3) {
          tty_printf("usage: writecert 3 < FILE\n");
        } else {
          change_cert(arg_rest);
        }
        break;
      case cmdREADCERT:
        if (arg_number != 3) {
          tty_printf("usage: readcert 3 > FILE\n");
        } else {
          read_cert(arg_rest);
        }
        break;
      case cmdFORCESIG:
        toggle_forcesig();
        break;
      case cmdGENERATE:
        generate_card_keys();
        break;
      case cmdPASSWD:
        // With 0, admin mode decides between the full PIN menu and a plain change of the user PIN.
        change_pin(0, allow_admin);
        break;
      case cmdUNBLOCK:
        // With 1 the PIN is unblocked by the Reset Code, and allow_admin makes no difference.
        change_pin(1, allow_admin);
        break;
      case cmdNOP:
        break;
      case cmdDEBUG:
      case cmdINVCMD:
      default:
        tty_printf("\n");
        tty_printf(_("Invalid command  (try \"help\")\n"));
        break;
    }
    xfree(answer);
    // A break inside the switch leaves only the switch, so the flag carries the wish to quit past
    // the release of answer.
    if (quit) {
      break;
    }
  }
}
