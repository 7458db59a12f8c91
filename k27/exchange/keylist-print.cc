// The small printers of the key listings that other commands share:
// fingerprints, one-line key summaries, the keys of a card's key block,
// the policy URLs, preferred keyservers and notations of a signature, and
// the raw attribute data of photo IDs on the attribute descriptor.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "card/app-common.h"
#include "keydb/keydb.h"
#include "keylist-local.h"
#include "keylist.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "runtime/status.h"
#include "secret/seckey-cert.h"
#include "util.h"

namespace {

// Prints the parts of key listings that several commands need and routes them to standard output,
// the log stream, the terminal functions, status lines or the attribute stream. In the fingerprint
// and signature printers a mode argument picks the destination, and the signature printers share
// print_label for it. The only state kept between calls is the attribute stream and its
// descriptor: set_attrib_fd selects them, and until it has done so dump_attribs returns without
// writing. Card keys pass through is_card_key before card_serial_text reads their serial number
// from the protection data.
FILE *attrib_fp;    // the attribute stream, or null
// Holds -1 while no stream is selected. set_attrib_fd changes it together with attrib_fp, and the
// two must stay in step.
int last_fd = -1;   // the descriptor it was opened for

void put_indent(FILE *fp, int indent) {
  for (int i = 0; i < indent; i++) {
    std::putc(' ', fp);
  }
}

// The label of one shown subpacket: to standard output in mode 0, through
// the info logger in mode 1 (the value then goes to the log stream).
FILE *print_label(int mode, int indent, const char *label) {
  if (mode) {
    // An empty string printed with width indent gives the same padding that put_indent writes in
    // mode 0.
    k27_log_info("%*s%s", indent, "", label);
    return log_stream();
  }
  put_indent(stdout, indent);
  std::fputs(label, stdout);
  return stdout;
}

// A SIG_SUBPACKET status line with the raw data of one subpacket; longer
// ones are left out.
void status_one_subpacket(int type, size_t len, int flags, const byte *buf) {
  if (len > 256) {
    return;
  }
  // Three numbers of at most 11, 10 and 10 characters, three blanks and the terminating null need
  // 35 bytes, so 40 are enough.
  char text[40];
  std::snprintf(text, sizeof text, "%d %u %u ", type, static_cast<unsigned>(flags), static_cast<unsigned>(len));
  write_status_text_and_buffer(STATUS_SIG_SUBPACKET, text, reinterpret_cast<const char *>(buf), len, 0);
}

// Policy URLs or preferred keyservers of the hashed area, each with its
// label and, in modes 1 and 2, its status line.
void show_url_subpackets(PKT_signature *sig, int indent, int mode, sigsubpkttype_t type, const char *critical_label,
                         const char *label) {
  const byte *p;
  size_t len;
  // enum_sig_subpkt keeps its place in seq from call to call, so it starts at 0 and must not be
  // changed inside the loop.
  int seq = 0;
  int crit = 0;
  while ((p = enum_sig_subpkt(sig->hashed, type, &len, &seq, &crit))) {
    // Mode 0 prints the text only, mode 1 prints the text to the log and adds a status line, and
    // mode 2 writes the status line only.
    if (mode != 2) {
      FILE *fp = print_label(mode, indent, crit ? critical_label : label);
      print_utf8_string(fp, p, len);
      std::putc('\n', fp);
    }
    if (!mode) {
      continue;
    }
    if (type == SIGSUBPKT_POLICY) {
      write_status_buffer(STATUS_POLICY_URL, reinterpret_cast<const char *>(p), len, 0);
    } else {
      // Bit 0x01 is set for each of these subpackets and 0x02 is added for a critical one, so the
      // flags field reads 1 or 3.
      status_one_subpacket(type, len, 0x01 | (crit ? 0x02 : 0), p);
    }
  }
}

// A 20-byte fingerprint comes out as ten groups of four hex digits with a wider gap in the middle.
// Other lengths come out byte by byte with a wider gap after every eighth byte. The newline is
// included, so callers add none.
void print_fingerprint_bytes(FILE *fp, const byte *array, size_t n) {
  if (n == 20) {
    // The loop takes two bytes at a time, which is within bounds because n is even here. At i ==
    // 10 five groups are out, and the extra blank splits the line into halves.
    for (size_t i = 0; i < n; i += 2) {
      tty_fprintf(fp, i == 10 ? "  %02X%02X" : " %02X%02X", array[i], array[i + 1]);
    }
  } else {
    for (size_t i = 0; i < n; i++) {
      // Testing i first keeps index 0 from getting the wide gap, since 0 % 8 is 0 too. With 16
      // bytes the gap falls before index 8 only.
      tty_fprintf(fp, i && !(i % 8) ? "  %02X" : " %02X", array[i]);
    }
  }
  tty_fprintf(fp, "\n");
}

}  // namespace

char storage_marker(const PKT_secret_key *sk) {
  switch (sk->protect.s2k.mode) {
    case S2K_MODE_NO_SECRET_PARTS:
      return '#';
    case S2K_MODE_ON_CARD:
      return '>';
    default:
      return ' ';
  }
}

// The serial number printers test this before calling card_serial_text. Unlike storage_marker it
// also wants is_protected set.
bool is_card_key(const PKT_secret_key *sk) { return sk->is_protected && sk->protect.s2k.mode == S2K_MODE_ON_CARD; }

// For a card key the iv field holds the card's serial number and ivlen its length. The text is
// written to buf, which the caller owns and which must have room for kSerialTextLen bytes; the
// same pointer is returned so that the call can stand inside a printf argument list.
const char *card_serial_text(const PKT_secret_key *sk, char *buf) {
  // The length is capped at the size of the iv array, so that a larger ivlen cannot make the code
  // below read past it.
  const size_t n = sk->protect.ivlen < sizeof sk->protect.iv ? sk->protect.ivlen : sizeof sk->protect.iv;
  const byte *s = sk->protect.iv;
  // A 16-byte value with the OpenPGP application prefix is shortened to its bytes 8 to 13: 00 05
  // 00 00 12 34 becomes "0005 00001234". Other values are shown whole in hex.
  if (n == 16 && !std::memcmp(s, OPENPGP_AID, sizeof OPENPGP_AID)) {
    std::snprintf(buf, kSerialTextLen, "%02X%02X %02X%02X%02X%02X", s[8], s[9], s[10], s[11], s[12], s[13]);
  } else {
    bin2hex(s, n, buf);
  }
  return buf;
}

FILE *attribute_stream(void) { return attrib_fp; }

// Takes either a secret or a public key; sk wins when it is not null, and pk is then not touched.
// Mode 0 prints to standard output, mode 1 to the log stream, and modes 2 and 3 hand tty_fprintf a
// null stream. Modes 1 and 2 label primary keys and subkeys differently and print the primary
// key's fingerprint ahead of a subkey's.
void print_fingerprint(PKT_public_key *pk, PKT_secret_key *sk, int mode) {
  u32 kid[2];
  const u32 *main_kid;
  if (sk) {
    keyid_from_sk(sk, kid);
    main_kid = sk->main_keyid;
  } else {
    keyid_from_pk(pk, kid);
    main_kid = pk->main_keyid;
  }
  // A key whose main key ID was never set is taken for a primary key.
  const bool primary = (!main_kid[0] && !main_kid[1]) || (main_kid[0] == kid[0] && main_kid[1] == kid[1]);
  // Bit 0x80 marks the nested call for a primary key. Such a key must prove to be primary, or the
  // call ends with an error; this also keeps the recursion to one level.
  if (mode & 0x80) {
    if (!primary) {
      k27_log_error("primary key is not really primary!\n");
      return;
    }
    mode &= ~0x80;
  }

  if (!primary && (mode == 1 || mode == 2)) {
    // The subkey's primary key first; nothing when it cannot be found.
    if (sk) {
      // The structure is allocated zeroed and released after the lookup whether or not a key was
      // found.
      auto *primary_sk = static_cast<PKT_secret_key *>(xmalloc_clear(sizeof(PKT_secret_key)));
      if (!get_seckey_unprotected(primary_sk, sk->main_keyid)) {
        print_fingerprint(nullptr, primary_sk, mode | 0x80);
      }
      free_secret_key(primary_sk);
    } else {
      auto *primary_pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
      if (!get_pubkey(primary_pk, pk->main_keyid)) {
        print_fingerprint(primary_pk, nullptr, mode | 0x80);
      }
      free_public_key(primary_pk);
    }
  }

  FILE *fp;
  const char *text;
  switch (mode) {
    case 1:
      fp = log_stream();
      text = primary ? _("Primary key fingerprint:") : _("     Subkey fingerprint:");
      break;
    case 2:
      fp = nullptr;
      text = primary ? _(" Primary key fingerprint:") : _("      Subkey fingerprint:");
      break;
    case 3:
      fp = nullptr;
      text = _("      Key fingerprint =");
      break;
    default:
      fp = stdout;
      text = _("      Key fingerprint =");
      break;
  }

  byte array[MAX_FINGERPRINT_LEN];
  size_t n;
  if (sk) {
    fingerprint_from_sk(sk, array, &n);
  } else {
    fingerprint_from_pk(pk, array, &n);
  }
  // Only mode 0 yields the machine-readable record. The other modes print the labelled text even
  // when colon output is on.
  if (opt.with_colons && !mode) {
    char hex[2 * MAX_FINGERPRINT_LEN + 1];
    std::printf("fpr:::::::::%s:\n", bin2hex(array, n, hex));
    return;
  }
  tty_fprintf(fp, "%s", text);
  print_fingerprint_bytes(fp, array, n);
}

void print_pubkey_info(FILE *fp, PKT_public_key *pk) {
  u32 keyid[2];
  keyid_from_pk(pk, keyid);
  // Prefers the user ID attached to the key and otherwise looks one up by key ID. Either way p is
  // an allocated string that is freed at the end.
  char *p = pk->user_id ? utf8_to_native(pk->user_id->name, static_cast<size_t>(pk->user_id->len), 0)
                        : get_user_id_native(keyid);
  const char *fmt = "pub  %4u%c/%s %s %s\n";
  // With a null fp the line goes through tty_printf and is preceded by an empty line; a real
  // stream gets the line alone.
  if (fp) {
    std::fprintf(fp, fmt, nbits_from_pk(pk), pubkey_letter(pk->pubkey_algo), keystr(keyid), datestr_from_pk(pk), p);
  } else {
    tty_printf("\n");
    tty_printf(fmt, nbits_from_pk(pk), pubkey_letter(pk->pubkey_algo), keystr(keyid), datestr_from_pk(pk), p);
  }
  xfree(p);
}

void print_seckey_info(PKT_secret_key *sk) {
  u32 keyid[2];
  keyid_from_sk(sk, keyid);
  char *p = get_user_id_native(keyid);
  tty_printf("\nsec  %4u%c/%s %s %s\n", nbits_from_sk(sk), pubkey_letter(sk->pubkey_algo), keystr(keyid),
             datestr_from_sk(sk), p);
  xfree(p);
}

void print_card_key_info(FILE *fp, KBNODE keyblock) {
  for (KBNODE node = keyblock; node; node = node->next) {
    const int type = node->pkt->pkttype;
    // User IDs, signatures and public key packets in the block are passed over, so a block without
    // secret keys prints nothing.
    if (type != PKT_SECRET_KEY && type != PKT_SECRET_SUBKEY) {
      continue;
    }
    PKT_secret_key *sk = node->pkt->pkt.secret_key;
    tty_fprintf(fp, "%s%c  %4u%c/%s  ", type == PKT_SECRET_KEY ? "sec" : "ssb", storage_marker(sk), nbits_from_sk(sk),
                pubkey_letter(sk->pubkey_algo), keystr_from_sk(sk));
    tty_fprintf(fp, _("created: %s"), datestr_from_sk(sk));
    tty_fprintf(fp, "  ");
    tty_fprintf(fp, _("expires: %s"), expirestr_from_sk(sk));
    if (is_card_key(sk)) {
      char buf[kSerialTextLen];
      // The card number goes on a continuation line of its own, and the newline after this block
      // ends whichever line was last.
      tty_fprintf(fp, "\n                      ");
      tty_fprintf(fp, _("card-no: "));
      tty_fprintf(fp, "%s", card_serial_text(sk, buf));
    }
    tty_fprintf(fp, "\n");
  }
}

void show_policy_url(PKT_signature *sig, int indent, int mode) {
  // Both URL printers share one loop; the subpacket type passed here also decides which status
  // line is written.
  show_url_subpackets(sig, indent, mode, SIGSUBPKT_POLICY, _("Critical signature policy: "), _("Signature policy: "));
}

void show_keyserver_url(PKT_signature *sig, int indent, int mode) {
  show_url_subpackets(sig, indent, mode, SIGSUBPKT_PREF_KS, _("Critical preferred keyserver: "),
                      _("Preferred keyserver: "));
}

void show_notation(PKT_signature *sig, int indent, int mode, int which) {
  // Bit 0x01 selects names without an "@" and bit 0x02 names with one. A caller that passes 0 gets
  // both kinds.
  if (!which) {
    which = 0x03;
  }
  struct notation *notations = sig_to_notation(sig);
  for (struct notation *nd = notations; nd; nd = nd->next) {
    if (mode != 2) {
      const bool has_at = std::strchr(nd->name, '@');
      if (((which & 0x01) && !has_at) || ((which & 0x02) && has_at)) {
        FILE *fp = print_label(mode, indent,
                               nd->flags.critical ? _("Critical signature notation: ") : _("Signature notation: "));
        print_utf8_string(fp, reinterpret_cast<const byte *>(nd->name), std::strlen(nd->name));
        std::putc('=', fp);
        print_utf8_string(fp, reinterpret_cast<const byte *>(nd->value), std::strlen(nd->value));
        std::putc('\n', fp);
      }
    }
    // The which mask filters the printed text only; in modes 1 and 2 status lines go out for each
    // notation, the name before its value.
    if (mode) {
      write_status_buffer(STATUS_NOTATION_NAME, nd->name, std::strlen(nd->name), 0);
      write_status_buffer(STATUS_NOTATION_DATA, nd->value, std::strlen(nd->value), 50);
    }
  }
  // The list made by sig_to_notation belongs to this function, and the names and values are not
  // used after this point.
  free_notation(notations);
}

void dump_attribs(const PKT_user_id *uid, PKT_public_key *pk, PKT_secret_key *sk) {
  if (!attrib_fp) {
    return;
  }
  for (int i = 0; i < uid->numattribs; i++) {
    const struct user_attribute *attr = &uid->attribs[i];
    // The status line goes out before the data because it carries the length, which tells a reader
    // how many bytes belong to this attribute.
    if (is_status_enabled()) {
      byte array[MAX_FINGERPRINT_LEN];
      size_t n;
      if (pk) {
        fingerprint_from_pk(pk, array, &n);
      } else if (sk) {
        fingerprint_from_sk(sk, array, &n);
      } else {
        // With status output on, the fingerprint needs a key, so the caller must pass pk or sk.
        BUG();
      }
      // Sized for the hex fingerprint plus 100 bytes for the fields appended behind it.
      char buf[2 * MAX_FINGERPRINT_LEN + 100];
      bin2hex(array, n, buf);
      const size_t used = std::strlen(buf);
      // After the length and type come the attribute's number, counted from 1, and the total. The
      // last field joins three bits: a user ID that is both primary and expired gives 0x01 | 0x04,
      // printed as 5.
      std::snprintf(buf + used, sizeof buf - used, " %lu %u %u %u %lu %lu %u", static_cast<unsigned long>(attr->len),
                    attr->type, i + 1, uid->numattribs, static_cast<unsigned long>(uid->created),
                    static_cast<unsigned long>(uid->expiredate),
                    (uid->is_primary ? 0x01u : 0u) | (uid->is_revoked ? 0x02u : 0u) | (uid->is_expired ? 0x04u : 0u));
      write_status_text(STATUS_ATTRIBUTE, buf);
    }
    std::fwrite(attr->data, attr->len, 1, attrib_fp);
    // Flushing after each attribute keeps the data in step with the status line just written for
    // it.
    std::fflush(attrib_fp);
  }
}

void set_attrib_fd(int fd) {
  // Selecting the current descriptor again must do nothing: closing the stream would close the
  // descriptor as well, and fdopen could not open it again.
  if (fd != -1 && fd == last_fd) {
    return;
  }
  // Standard output and standard error are borrowed and stay open; only a stream made by fdopen is
  // closed here.
  if (attrib_fp && attrib_fp != stdout && attrib_fp != stderr) {
    std::fclose(attrib_fp);
  }
  attrib_fp = nullptr;
  // Forgetting the descriptor lets a later call select it again.
  last_fd = -1;
  // An fd of -1 switches attribute output off, and the previous stream has already been dropped by
  // now.
  if (fd == -1) {
    return;
  }
  if (fd == 1) {
    attrib_fp = stdout;
  } else if (fd == 2) {
    attrib_fp = stderr;
  } else {
    attrib_fp = ::fdopen(fd, "wb");
  }
  if (!attrib_fp) {
    k27_log_fatal(_("can't open fd %d for attribute output: %s\n"), fd, std::strerror(errno));
  }
  // Recorded only once a stream exists, so last_fd does not name a descriptor without one.
  last_fd = fd;
}
