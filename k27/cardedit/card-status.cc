// What an OpenPGP card holds, as aligned text for people or as colon
// records for programs (--card-status and the card editor's listing), and
// the PIN dialogue of --change-pin and the editor's "passwd" and "unblock".
#include <cstring>

#include "card/app-common.h"
#include "secret/card.h"
#include "cardedit-local.h"
#include "cardedit.h"
#include "keydb/keydb.h"
#include "exchange/import.h"
#include "exchange/keylist.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// The first digit of a version pair is left out when it is '0'.
void print_version_pair(FILE *fp, const char *digits) {
  // "02" prints 2, "10" prints 10 and "00" prints 0, so the version digits "0201" come out as 2.1.
  if (digits[0] != '0') {
    tty_fprintf(fp, "%c", digits[0]);
  }
  tty_fprintf(fp, "%c", digits[1]);
}

// tag brings its own colon. A null value leaves the field empty but keeps the record, as in
// "lang::".
void print_colon_text(FILE *fp, const char *tag, const char *value) {
  std::fputs(tag, fp);
  if (value) {
    print_string(fp, reinterpret_cast<const byte *>(value), std::strlen(value), ':');
  }
  std::fputs(":\n", fp);
}

// Every key the card reports, or null for those that are not set.
struct card_fprs {
  // These point into the info they were made from and end with its release.
  const unsigned char *fpr[3];
  u32 time[3];
};

// Turns the separate valid flags into null pointers, so that callers can loop over the slots and
// need to test only the pointer.
card_fprs key_fprs(const struct agent_card_info_s &info) {
  card_fprs f;
  f.fpr[0] = info.fpr1valid ? reinterpret_cast<const unsigned char *>(info.fpr1) : nullptr;
  f.fpr[1] = info.fpr2valid ? reinterpret_cast<const unsigned char *>(info.fpr2) : nullptr;
  f.fpr[2] = info.fpr3valid ? reinterpret_cast<const unsigned char *>(info.fpr3) : nullptr;
  f.time[0] = info.fpr1time;
  f.time[1] = info.fpr2time;
  f.time[2] = info.fpr3time;
  return f;
}

card_fprs ca_fprs(const struct agent_card_info_s &info) {
  // The braces zero the times, since no time is filled in for CA fingerprints.
  card_fprs f{};
  f.fpr[0] = info.cafpr1valid ? reinterpret_cast<const unsigned char *>(info.cafpr1) : nullptr;
  f.fpr[1] = info.cafpr2valid ? reinterpret_cast<const unsigned char *>(info.cafpr2) : nullptr;
  f.fpr[2] = info.cafpr3valid ? reinterpret_cast<const unsigned char *>(info.cafpr3) : nullptr;
  return f;
}

// Needs the 32-digit serial number that card_status has checked: digits 12 to 15 are the version,
// 16 to 19 the manufacturer and 20 to 27 the serial number. fp must be a real stream, because
// plain stdio calls write to it.
void print_colon_records(FILE *fp, const struct agent_card_info_s &info, unsigned manuf) {
  const char *sn = info.serialno;
  std::fprintf(fp, "version:%.4s:\n", sn + 12);
  std::fprintf(fp, "vendor:%04x:%s:\n", manuf, get_manufacturer(manuf));
  std::fprintf(fp, "serial:%.8s:\n", sn + 20);
  print_isoname(fp, "Name of cardholder: ", "name", info.disp_name);
  print_colon_text(fp, "lang:", info.disp_lang);
  std::fprintf(fp, "sex:%c:\n", info.disp_sex == 1 ? 'm' : info.disp_sex == 2 ? 'f' : 'u');
  print_colon_text(fp, "url:", info.pubkey_url);
  print_colon_text(fp, "login:", info.login_data);
  // The flag is inverted: 1 in the record means that the PIN is forced.
  std::fprintf(fp, "forcepin:%d:::\n", !info.chv1_cached);
  // An algorithm of 0 in the first slot is taken to mean that no key attributes are known, and the
  // three records are left out.
  if (info.key_attr[0].algo) {
    for (int i = 0; i < 3; i++) {
      std::fprintf(fp, "keyattr:%d:%d:%u:\n", i + 1, info.key_attr[i].algo,
                   info.key_attr[i].nbits);
    }
  }
  std::fprintf(fp, "maxpinlen:%d:%d:%d:\n", info.chvmaxlen[0], info.chvmaxlen[1],
               info.chvmaxlen[2]);
  std::fprintf(fp, "pinretry:%d:%d:%d:\n", info.chvretry[0], info.chvretry[1], info.chvretry[2]);
  std::fprintf(fp, "sigcount:%lu:::\n", info.sig_counter);
  for (int i = 0; i < 4; i++) {
    if (info.private_do[i]) {
      // The longest tag, "private_do:4:", has 13 characters and fits with its terminating zero.
      char tag[16];
      std::snprintf(tag, sizeof tag, "private_do:%d:", i + 1);
      print_colon_text(fp, tag, info.private_do[i]);
    }
  }
  const card_fprs ca = ca_fprs(info);
  std::fputs("cafpr:", fp);
  // A missing fingerprint still gets its colon, so positions stay fixed; with none set the record
  // reads "cafpr::::".
  for (const unsigned char *f : ca.fpr) {
    print_sha1_fpr_colon(fp, f);
  }
  std::fputs("\n", fp);
  const card_fprs keys = key_fprs(info);
  std::fputs("fpr:", fp);
  for (const unsigned char *f : keys.fpr) {
    print_sha1_fpr_colon(fp, f);
  }
  std::fputs("\n", fp);
  std::fprintf(fp, "fprtime:%lu:%lu:%lu:\n", static_cast<unsigned long>(info.fpr1time),
               static_cast<unsigned long>(info.fpr2time), static_cast<unsigned long>(info.fpr3time));
}

// The keyring's view of the card's first key.
void print_general_key_info(FILE *fp, const struct agent_card_info_s &info) {
  tty_fprintf(fp, "General key info..: ");
  const card_fprs keys = key_fprs(info);
  const unsigned char *first = nullptr;
  // Takes the first slot that is set, so a card without a signature key is looked up by its
  // encryption key.
  for (const unsigned char *f : keys.fpr) {
    if (f && !first) {
      first = f;
    }
  }
  bool shown = false;
  PKT_public_key *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
  // A fingerprint of FF bytes only is not looked up. Nothing more is tried unless the public key
  // is in the keyring.
  if (first && !fpr_is_ff(reinterpret_cast<const char *>(first)) &&
      !get_pubkey_byfprint(pk, first, 20)) {
    print_pubkey_info(fp, pk);
    KBNODE keyblock = nullptr;
    // If the secret key block is there, it is printed. If only the public one is found, a stub is
    // created from the card's serial number and fingerprints, and the secret lookup is repeated.
    // Otherwise "[none]" is printed below.
    if (!get_seckeyblock_byfprint(&keyblock, first, 20) && keyblock) {
      print_card_key_info(fp, keyblock);
      shown = true;
    } else if (!get_keyblock_byfprint(&keyblock, first, 20)) {
      release_kbnode(keyblock);
      // Cleared after the release because the variable is used again, and the release further down
      // would otherwise free the same block twice.
      keyblock = nullptr;
      if (!auto_create_card_key_stub(info.serialno, keys.fpr[0], keys.fpr[1], keys.fpr[2]) &&
          !get_seckeyblock_byfprint(&keyblock, first, 20) && keyblock) {
        print_card_key_info(fp, keyblock);
        shown = true;
      }
    }
    release_kbnode(keyblock);
    if (!shown) {
      tty_fprintf(fp, "[none]\n");
      shown = true;
    }
  }
  if (!shown) {
    tty_fprintf(fp, "[none]\n");
  }
  free_public_key(pk);
}

// A null fp means the terminal, so output goes through tty_fprintf and helpers that accept null.
// The serial number must have the layout card_status checks.
void print_human(FILE *fp, const struct agent_card_info_s &info, unsigned manuf) {
  const char *sn = info.serialno;
  tty_fprintf(fp, "Version ..........: ");
  print_version_pair(fp, sn + 12);
  tty_fprintf(fp, ".");
  print_version_pair(fp, sn + 14);
  tty_fprintf(fp, "\n");
  tty_fprintf(fp, "Manufacturer .....: %s\n", get_manufacturer(manuf));
  tty_fprintf(fp, "Serial number ....: %.8s\n", sn + 20);
  print_isoname(fp, "Name of cardholder: ", "name", info.disp_name);
  print_name(fp, "Language prefs ...: ", info.disp_lang);
  tty_fprintf(fp, "Sex ..............: %s\n",
              info.disp_sex == 1   ? _("male")
              : info.disp_sex == 2 ? _("female")
                                   : _("unspecified"));
  print_name(fp, "URL of public key : ", info.pubkey_url);
  print_name(fp, "Login data .......: ", info.login_data);
  for (int i = 0; i < 4; i++) {
    if (info.private_do[i]) {
      char label[32];
      std::snprintf(label, sizeof label, "Private DO %d .....: ", i + 1);
      print_name(fp, label, info.private_do[i]);
    }
  }
  const card_fprs ca = ca_fprs(info);
  for (int i = 0; i < 3; i++) {
    if (ca.fpr[i]) {
      tty_fprintf(fp, "CA fingerprint %d .:", i + 1);
      print_sha1_fpr(fp, ca.fpr[i]);
    }
  }
  tty_fprintf(fp, "Signature PIN ....: %s\n", info.chv1_cached ? _("not forced") : _("forced"));
  if (info.key_attr[0].algo) {
    tty_fprintf(fp, "Key attributes ...:");
    // Three RSA slots of 2048 bits print " 2048R 2048R 2048R"; 1 is RSA and 17 is DSA in OpenPGP.
    for (const auto &a : info.key_attr) {
      tty_fprintf(fp, " %u%c", a.nbits, a.algo == 1 ? 'R' : a.algo == 17 ? 'D' : '?');
    }
    tty_fprintf(fp, "\n");
  }
  tty_fprintf(fp, "Max. PIN lengths .: %d %d %d\n", info.chvmaxlen[0], info.chvmaxlen[1],
              info.chvmaxlen[2]);
  tty_fprintf(fp, "PIN retry counter : %d %d %d\n", info.chvretry[0], info.chvretry[1],
              info.chvretry[2]);
  tty_fprintf(fp, "Signature counter : %lu\n", info.sig_counter);
  const card_fprs keys = key_fprs(info);
  static const char *const labels[3] = {"Signature key ....:", "Encryption key....:",
                                        "Authentication key:"};
  for (int i = 0; i < 3; i++) {
    tty_fprintf(fp, "%s", labels[i]);
    print_sha1_fpr(fp, keys.fpr[i]);
    // A time of 0 means unknown, and the line is left out.
    if (keys.fpr[i] && keys.time[i]) {
      tty_fprintf(fp, "      created ....: %s\n", isotimestamp(keys.time[i]));
    }
  }
  print_general_key_info(fp, info);
}

}  // namespace

const char *get_manufacturer(unsigned no) {
  switch (no) {
    case 0:
    case 0xFFFF:
      return "test card";
    case 1:
      return "PPC Card Systems";
    case 2:
      return "Prism";
    case 3:
      return "OpenFortress";
    case 4:
      return "Wewid AB";
    case 5:
      return "ZeitControl";
    case 0x002A:
      return "Magrathea";
    default:
      // 0xFFFF is caught above, so this covers 0xFF00 to 0xFFFE: 0xFF05 & 0xFF00 is 0xFF00.
      return (no & 0xFF00) == 0xFF00 ? "unmanaged S/N range" : "unknown";
  }
}

int fpr_is_ff(const char *fpr) {
  for (int i = 0; i < 20; i++) {
    // Where char is signed, the byte 0xFF reads as -1 and would never equal 0xFF without the cast.
    if (static_cast<unsigned char>(fpr[i]) != 0xFF) {
      return 0;
    }
  }
  return 1;
}

void print_sha1_fpr(FILE *fp, const unsigned char *fpr) {
  if (fpr) {
    for (int i = 0; i < 20; i += 2) {
      // Two bytes make a group of four digits; the extra blank at i = 10 splits the ten groups
      // into two halves of five.
      tty_fprintf(fp, "%s %02X%02X", i == 10 ? " " : "", fpr[i], fpr[i + 1]);
    }
  } else {
    tty_fprintf(fp, " [none]");
  }
  tty_fprintf(fp, "\n");
}

// Ends the field but not the line, so that callers can put several fingerprints into one record. A
// null fpr gives an empty field.
void print_sha1_fpr_colon(FILE *fp, const unsigned char *fpr) {
  if (fpr) {
    for (int i = 0; i < 20; i++) {
      std::fprintf(fp, "%02X", fpr[i]);
    }
  }
  std::putc(':', fp);
}

// Null and empty values both print as "[not set]". A null fp selects the terminal's own string
// printer.
void print_name(FILE *fp, const char *text, const char *name) {
  tty_fprintf(fp, "%s", text);
  if (name && *name) {
    const byte *p = reinterpret_cast<const byte *>(name);
    if (fp) {
      print_utf8_string2(fp, p, std::strlen(name), '\n');
    } else {
      tty_print_utf8_string2(p, std::strlen(name), 0);
    }
  } else {
    tty_fprintf(fp, _("[not set]"));
  }
  tty_fprintf(fp, "\n");
}

// opt.with_colons chooses between tag and text, whatever the caller is printing. In colon mode fp
// must not be null.
void print_isoname(FILE *fp, const char *text, const char *tag, const char *name) {
  if (opt.with_colons) {
    std::fprintf(fp, "%s:", tag);
  } else {
    tty_fprintf(fp, "%s", text);
  }
  if (name && *name) {
    // The name belongs to the caller's info, so the blanks and the cut go into a copy.
    char *buf = xstrdup(name);
    for (char *p = buf; *p; p++) {
      if (*p == '<') {
        *p = ' ';
      }
    }
    // The stored form is "SURNAME<<GIVEN<NAMES".
    const char *given = nullptr;
    // The search uses name because the '<' characters in buf are blanks by now. Both strings have
    // the same length, so the offset fits buf too.
    const char *sep = std::strstr(name, "<<");
    // A separator with nothing after it is not split, and the whole text counts as the surname.
    if (sep && sep[2]) {
      // For "DOE<ROE<<ANN" the offset is 7: buf is cut to "DOE ROE" and given starts at 9 with
      // "ANN". The output is "ANN DOE ROE", or "name:ANN:DOE ROE:" in colon mode.
      buf[sep - name] = 0;
      given = buf + (sep - name) + 2;
    }
    const char *surname = buf;
    auto out = [&](const char *s, char delim) {
      const byte *p = reinterpret_cast<const byte *>(s);
      if (opt.with_colons) {
        print_string(fp, p, std::strlen(s), delim);
      } else if (fp) {
        print_utf8_string2(fp, p, std::strlen(s), delim);
      } else {
        tty_print_utf8_string2(p, std::strlen(s), 0);
      }
    };
    if (given) {
      out(given, ':');
      if (opt.with_colons) {
        std::putc(':', fp);
      } else if (*surname) {
        // An empty surname gets no blank, which would otherwise trail after the given name.
        tty_fprintf(fp, " ");
      }
    }
    out(surname, ':');
    xfree(buf);
  } else if (opt.with_colons) {
    // Together with the closing colon below, an unset name gives "name:::", with both fields
    // empty.
    std::putc(':', fp);
  } else {
    tty_fprintf(fp, _("[not set]"));
  }
  if (opt.with_colons) {
    std::fputs(":\n", fp);
  } else {
    tty_fprintf(fp, "\n");
  }
}

// Reports success only; for a failure the callers print their own message.
void write_sc_op_status(int rc) {
  if (!rc) {
    write_status(STATUS_SC_OP_SUCCESS);
  }
}

// serialno may be null. Otherwise it is emptied first and filled only for an OpenPGP card, so an
// empty string tells the caller that there is none. A card of another kind still returns 0.
int card_status(FILE *fp, char *serialno, size_t serialnobuflen) {
  if (serialno && serialnobuflen) {
    *serialno = 0;
  }
  struct agent_card_info_s info;
  int rc = agent_learn(&info);
  if (rc) {
    if (opt.with_colons) {
      // Programs reading the colon output get an AID record even when no card can be read.
      std::fputs("AID:::\n", fp);
    }
    k27_log_error(_("OpenPGP card not available: %s\n"), k27_errstr(rc));
    return rc;
  }
  if (opt.with_colons) {
    // Has no newline on purpose: the card type written further down completes the line, as in
    // "AID:...:openpgp-card:".
    std::fprintf(fp, "AID:%s:", info.serialno ? info.serialno : "");
  } else {
    tty_fprintf(fp, "Application ID ...: %s\n", info.serialno ? info.serialno : "[none]");
  }
  const char *sn = info.serialno;
  if (!sn || std::strncmp(sn, OPENPGP_AID_HEX, OPENPGP_AID_HEX_LEN) || std::strlen(sn) != 32) {
    static const struct {
      const char *type, *record, *note;
    } others[] = {
        {"NKS", "netkey-card:\n", N_("this is a NetKey card\n")},
        {"DINSIG", "dinsig-card:\n", N_("this is a DINSIG compliant card\n")},
        {"P15", "pkcs15-card:\n", N_("this is a PKCS#15 compliant card\n")},
        {"GELDKARTE", "geldkarte-card:\n", N_("this is a Geldkarte compliant card\n")},
    };
    bool known = false;
    for (const auto &o : others) {
      if (info.apptype && !std::strcmp(info.apptype, o.type)) {
        if (opt.with_colons) {
          std::fputs(o.record, fp);
        }
        k27_log_info("%s", _(o.note));
        known = true;
      }
    }
    // Completes the AID line when no row of the table matched.
    if (!known && opt.with_colons) {
      std::fputs("unknown:\n", fp);
    }
    k27_log_info(_("not an OpenPGP card\n"));
    agent_release_card_info(&info);
    return 0;
  }
  if (serialno && serialnobuflen) {
    // The 32 digits need 33 bytes with the terminating zero; card_edit provides 50.
    if (std::strlen(sn) + 1 > serialnobuflen) {
      k27_log_error(_("serial number longer than expected\n"));
    } else {
      std::strcpy(serialno, sn);
    }
  }
  // Two hex pairs form one number: "002A" gives 0x00 << 8 | 0x2A = 0x2A.
  const unsigned manuf = static_cast<unsigned>(hextobyte(sn + 16) << 8 | hextobyte(sn + 18));
  if (opt.with_colons) {
    std::fputs("openpgp-card:\n", fp);
    print_colon_records(fp, info, manuf);
  } else {
    print_human(fp, info, manuf);
  }
  agent_release_card_info(&info);
  return 0;
}

// unblock_v2 is tested first and leads to the Reset Code alone. Otherwise allow_admin chooses
// between the menu and a plain PIN change.
void change_pin(int unblock_v2, int allow_admin) {
  struct agent_card_info_s info;
  int rc = agent_learn(&info);
  if (rc) {
    k27_log_error(_("OpenPGP card not available: %s\n"), k27_errstr(rc));
    return;
  }
  k27_log_info(_("OpenPGP card no. %s detected\n"), info.serialno ? info.serialno : "[none]");
  agent_clear_pin_cache(info.serialno);
  if (opt.batch) {
    agent_release_card_info(&info);
    k27_log_error(_("can't do this in batch mode\n"));
    return;
  }

  // chvno tells agent_pxr_change_pin what to do: 1 and 3 change the user and the Admin PIN, 101
  // unblocks the PIN and 102 sets the Reset Code. fail is a format with one %s.
  static const struct {
    char answer;
    int chvno;
    const char *ok, *fail;
  } choices[] = {
      {'1', 1, "PIN changed.\n", "Error changing the PIN: %s\n"},
      {'2', 101, "PIN unblocked and new PIN set.\n", "Error unblocking the PIN: %s\n"},
      {'3', 3, "PIN changed.\n", "Error changing the PIN: %s\n"},
      {'4', 102, "Reset Code set.\n", "Error setting the Reset Code: %s\n"},
  };
  auto run = [&](int chvno, const char *ok, const char *fail) {
    rc = agent_pxr_change_pin(chvno, info.serialno);
    write_sc_op_status(rc);
    if (rc) {
      tty_printf(fail, k27_errstr(rc));
    } else {
      tty_printf("%s", ok);
    }
  };

  if (unblock_v2) {
    if (!info.is_v2) {
      k27_log_error(_("This command is only available for version 2 cards\n"));
    } else if (!info.chvretry[1]) {
      k27_log_error(_("Reset Code not or not anymore available\n"));
    } else {
      run(2, choices[0].ok, choices[0].fail);
    }
  } else if (!allow_admin) {
    run(1, choices[0].ok, choices[0].fail);
  } else {
    // The menu comes back after each operation, failed ones included, until the user quits or the
    // input ends.
    for (bool done = false; !done;) {
      tty_printf("\n");
      tty_printf("1 - change PIN\n2 - unblock PIN\n3 - change Admin PIN\n4 - set the Reset Code\n"
                 "Q - quit\n");
      tty_printf("\n");
      char *answer = cpr_get("cardutil.change_pin.menu", _("Your selection? "));
      cpr_kill_prompt();
      // The end of input leaves the menu, which would otherwise be shown
      // again for ever.
      if (!answer || *answer == CONTROL_D) {
        xfree(answer);
        break;
      }
      trim_spaces(answer);
      // Longer or empty answers match nothing and simply bring the menu back.
      if (std::strlen(answer) == 1) {
        if (*answer == 'q' || *answer == 'Q') {
          done = true;
        }
        for (const auto &c : choices) {
          if (*answer == c.answer) {
            run(c.chvno, c.ok, c.fail);
          }
        }
      }
      xfree(answer);
    }
  }
  // run uses info.serialno, so the release has to wait until the dialogue is over.
  agent_release_card_info(&info);
}
