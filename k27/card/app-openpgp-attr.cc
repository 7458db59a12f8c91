// Card attributes: the data objects reported under fixed names as status
// lines, written under fixed names after the PIN each one needs, the RSA
// key size of a key slot, the signature counter, and the fingerprint and
// creation time stored after a key has been put on the card.
#include <cstdio>
#include <cstring>

#include "app-openpgp.h"
#include "cipher.h"
#include "iso7816.h"
#include "util.h"

namespace {

// Two tables map attribute names to data-object tags and a number telling how to treat the value;
// do_getattr and do_setattr branch on it. Reads fetch an object through get_one_do and send it out
// as status lines. Named writes check a PIN, drop the affected objects from the cache and then put
// the new value on the card. A key-size change takes its own path through change_size, which
// blanks the slot's fingerprint and time if the size differs afterwards, while store_fpr computes
// and writes them for a new key. Both paths rely on the capabilities and key attributes in
// app->app_local, which must be filled in beforehand.
struct getattr_row {
  const char *name;
  int tag;
  int special;
};

// special: 0 the raw value, 1 the CHV status bytes as numbers, 2 the
// signature counter, 3 three fingerprints, 4 three creation times; the
// negative ones are made without reading a data object.
constexpr getattr_row getattr_table[] = {
    {"DISP-NAME", 0x005B, 0},     {"LOGIN-DATA", 0x005E, 0},   {"DISP-LANG", 0x5F2D, 0},
    {"DISP-SEX", 0x5F35, 0},      {"PUBKEY-URL", 0x5F50, 0},   {"KEY-FPR", 0x00C5, 3},
    {"KEY-TIME", 0x00CD, 4},      {"KEY-ATTR", 0x0000, -5},    {"CA-FPR", 0x00C6, 3},
    {"CHV-STATUS", 0x00C4, 1},    {"SIG-COUNTER", 0x0093, 2},  {"SERIALNO", 0x004F, -1},
    {"AID", 0x004F, 0},           {"EXTCAP", 0x0000, -2},      {"PRIVATE-DO-1", 0x0101, 0},
    {"PRIVATE-DO-2", 0x0102, 0},  {"PRIVATE-DO-3", 0x0103, 0}, {"PRIVATE-DO-4", 0x0104, 0},
    {"$AUTHKEYID", 0x0000, -3},   {"$DISPSERIALNO", 0x0000, -4},
};

// One writable name. The names differ from the readable ones where an object is read as a group
// but written singly: CA-FPR-2 is written to 00CB and read back as part of CA-FPR.
struct setattr_row {
  const char *name;
  int tag;
  int need_chv;  // 2 the user PIN, 3 the Admin PIN
  int special;   // 1 CHV status, 2 login data, 3 key attributes
  // Nonzero refuses the write with K27ERR_NOT_SUPPORTED, before a PIN is asked, unless
  // extcap.is_v2 is set.
  int need_v2;
};

constexpr setattr_row setattr_table[] = {
    {"DISP-NAME", 0x005B, 3, 0, 0},    {"LOGIN-DATA", 0x005E, 3, 2, 0},
    {"DISP-LANG", 0x5F2D, 3, 0, 0},    {"DISP-SEX", 0x5F35, 3, 0, 0},
    {"PUBKEY-URL", 0x5F50, 3, 0, 0},   {"CHV-STATUS-1", 0x00C4, 3, 1, 0},
    {"CA-FPR-1", 0x00CA, 3, 0, 0},     {"CA-FPR-2", 0x00CB, 3, 0, 0},
    {"CA-FPR-3", 0x00CC, 3, 0, 0},     {"PRIVATE-DO-1", 0x0101, 2, 0, 0},
    {"PRIVATE-DO-2", 0x0102, 3, 0, 0}, {"PRIVATE-DO-3", 0x0103, 2, 0, 0},
    {"PRIVATE-DO-4", 0x0104, 3, 0, 0}, {"CERT-3", 0x7F21, 3, 0, 1},
    {"SM-KEY-ENC", 0x00D1, 3, 0, 1},   {"SM-KEY-MAC", 0x00D2, 3, 0, 1},
    {"KEY-ATTR", 0x0000, 0, 3, 1},
};

// The longest value a plain command carries; longer ones use extended
// length or chaining in pieces of this size.
constexpr size_t MAX_SHORT_DATA = 254;
constexpr int CHAIN_IN_254 = -254;

// A multiple of 32, so rounding an accepted size up to the next multiple of 32 cannot exceed it.
constexpr unsigned MAX_KEY_BITS = 3072;

// Written fingerprints and times are read back inside 00C5, 00C6 and 00CD;
// those are the objects a write must drop from the cache.
int read_tag_of_written(int tag) {
  // Each range covers the three key slots: 00C8, the second fingerprint, maps to 00C5. The result
  // 0 means that the tag has no enclosing object.
  if (tag >= 0x00C7 && tag <= 0x00C9) {
    return 0x00C5;
  }
  if (tag >= 0x00CA && tag <= 0x00CC) {
    return 0x00C6;
  }
  if (tag >= 0x00CE && tag <= 0x00D0) {
    return 0x00CD;
  }
  return 0;
}

// Drops both the tag itself and the object that contains it. The callers do this before the write,
// so a write that fails halfway leaves no old value in the cache either.
void flush_written(app_t app, int tag) {
  flush_cache_item(app, tag);
  if (int rtag = read_tag_of_written(tag)) {
    flush_cache_item(app, rtag);
  }
}

// Writes a key slot's fingerprint and creation time (the time only above
// version 1.0).
int put_fpr(app_t app, int keynumber, const unsigned char *fpr, u32 timestamp,
            unsigned card_version) {
  // keynumber counts from 0. For the second slot (1) on a card above version 0.7 the tags are 00C8
  // and 00CF.
  const int fpr_tag = (card_version > 0x0007 ? 0x00C7 : 0x00C6) + keynumber;
  const int time_tag = 0x00CE + keynumber;
  flush_written(app, fpr_tag);
  flush_written(app, time_tag);

  int rc = iso7816_put_data(app->slot, 0, fpr_tag, fpr, 20);
  if (rc) {
    k27_log_error(_("failed to store the fingerprint: %s\n"), k27_errstr(rc));
  }
  // The time is skipped once the fingerprint has failed, so the first error is the one returned.
  // The four bytes go out high byte first, as send_fprtime_if_not_null reads them.
  if (!rc && card_version > 0x0100) {
    const unsigned char buf[4] = {
        static_cast<unsigned char>(timestamp >> 24), static_cast<unsigned char>(timestamp >> 16),
        static_cast<unsigned char>(timestamp >> 8), static_cast<unsigned char>(timestamp)};
    rc = iso7816_put_data(app->slot, 0, time_tag, buf, 4);
    if (rc) {
      k27_log_error(_("failed to store the creation date: %s\n"), k27_errstr(rc));
    }
  }
  return rc;
}

// Compares names exactly, including case, and takes the table's length from its type. Returns null
// for an unknown name, which both callers turn into an error.
template <typename Row, size_t N>
const Row *find_row(const Row (&table)[N], const char *name) {
  for (const Row &r : table) {
    if (!std::strcmp(r.name, name)) {
      return &r;
    }
  }
  return nullptr;
}

// The text passes through the escaping of send_status_info, so blanks inside it reach the sink as
// '+'.
void send_text(ctrl_t ctrl, const char *keyword, const char *text) {
  send_status_info(ctrl, keyword, text, std::strlen(text), nullptr);
}

}  // namespace

// Twenty zero bytes mark a slot without a fingerprint, as clear_fpr writes them, and produce no
// line. A number of -1 leaves the number out: numbuf stays empty, and send_status_info skips empty
// values.
void send_fpr_if_not_null(ctrl_t ctrl, const char *keyword, int number,
                          const unsigned char *fpr) {
  int i = 0;
  while (i < 20 && !fpr[i]) {
    i++;
  }
  if (i == 20) {
    return;
  }
  char hex[41];
  bin2hex(fpr, 20, hex);
  char numbuf[16] = "";
  if (number != -1) {
    std::snprintf(numbuf, sizeof numbuf, "%d", number);
  }
  send_status_info(ctrl, keyword, numbuf, std::strlen(numbuf), hex, static_cast<size_t>(40),
                   nullptr);
}

// The stamp is four bytes, high byte first; 00 00 01 00 is reported as 256. Zero means that no
// time is stored and sends nothing.
void send_fprtime_if_not_null(ctrl_t ctrl, const char *keyword, int number,
                              const unsigned char *stamp) {
  const unsigned long value = static_cast<unsigned long>(stamp[0]) << 24 | stamp[1] << 16 |
                              stamp[2] << 8 | stamp[3];
  if (!value) {
    return;
  }
  char numbuf1[16], numbuf2[24];
  std::snprintf(numbuf1, sizeof numbuf1, "%d", number);
  std::snprintf(numbuf2, sizeof numbuf2, "%lu", value);
  send_status_info(ctrl, keyword, numbuf1, std::strlen(numbuf1), numbuf2, std::strlen(numbuf2),
                   nullptr);
}

void send_key_data(ctrl_t ctrl, const char *name, const unsigned char *a, size_t alen) {
  // With a null target bin2hex allocates the text, which is why it is checked for null and freed
  // here. It has two digits per byte, hence the length 2 * alen.
  char *hex = bin2hex(a, alen, nullptr);
  if (!hex) {
    k27_log_error("memory allocation error in send_key_data\n");
    return;
  }
  send_status_info(ctrl, "KEY-DATA", name, std::strlen(name), hex, 2 * alen, nullptr);
  xfree(hex);
}

// number counts from 0 but is reported from 1: slot 0 with 2048 modulus bits, 32 exponent bits and
// format 0 gives "1 1 2048 32 0". The line goes through send_status_direct because
// send_status_info would turn its blanks into '+'.
void send_key_attr(ctrl_t ctrl, app_t app, const char *keyword, int number) {
  const auto &attr = app->app_local->keyattr[number];
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%d 1 %u %u %d", number + 1, attr.n_bits, attr.e_bits,
                attr.format);
  send_status_direct(ctrl, keyword, buffer);
}

// The counter is three bytes, high byte first: 00 01 02 is 258. A value of another length is
// logged and gives 0, so 0 alone does not prove an unused key.
unsigned long convert_sig_counter_value(const unsigned char *value, size_t valuelen) {
  if (valuelen != 3) {
    k27_log_error(_("invalid structure of OpenPGP card (DO 0x93)\n"));
    return 0;
  }
  return static_cast<unsigned long>(value[0]) << 16 | value[1] << 8 | value[2];
}

// Returns 0 as well when the object cannot be read. value points into the buffer relptr, so the
// number has to be computed before relptr is freed.
unsigned long get_sig_counter(app_t app) {
  unsigned char *value;
  size_t valuelen;
  unsigned char *relptr = get_one_do(app, 0x0093, &value, &valuelen, nullptr);
  if (!relptr) {
    return 0;
  }
  const unsigned long ul = convert_sig_counter_value(value, valuelen);
  xfree(relptr);
  return ul;
}

int do_getattr(app_t app, ctrl_t ctrl, const char *name) {
  const getattr_row *row = find_row(getattr_table, name);
  if (!row) {
    return K27ERR_GENERAL_ERROR;
  }
  const struct app_local_s *loc = app->app_local;
  // The negative cases return from inside the switch; the others fall out of it to the object read
  // below, which needs a real tag in the row.
  switch (row->special) {
    case -1: {
      char *serial;
      time_t stamp;
      // A missing serial number sends no line here but still returns 0, unlike $DISPSERIALNO
      // below, which passes the error on.
      if (!app_get_serial_and_stamp(app, &serial, &stamp)) {
        char tmp[32];
        std::snprintf(tmp, sizeof tmp, "%lu", static_cast<unsigned long>(stamp));
        send_status_info(ctrl, "SERIALNO", serial, std::strlen(serial), tmp, std::strlen(tmp),
                         nullptr);
        xfree(serial);
      }
      return 0;
    }
    case -2: {
      char tmp[110];
      // sm reports the cipher algorithm number for secure messaging, or 0 when the card does not
      // support it.
      const int sm = !loc->extcap.sm_supported ? 0
                     : loc->extcap.sm_aes128   ? CIPHER_ALGO_AES
                                               : CIPHER_ALGO_TRIPLEDES;
      std::snprintf(tmp, sizeof tmp, "gc=%d ki=%d fc=%d pd=%d mcl3=%u aac=%d sm=%d",
                    loc->extcap.get_challenge, loc->extcap.key_import,
                    loc->extcap.change_force_chv, loc->extcap.private_dos,
                    loc->extcap.max_certlen_3, loc->extcap.algo_attr_change, sm);
      send_text(ctrl, row->name, tmp);
      return 0;
    }
    case -3:
      send_text(ctrl, row->name, "OPENPGP.3");
      return 0;
    case -4: {
      char *serial;
      time_t stamp;
      int rc = app_get_serial_and_stamp(app, &serial, &stamp);
      if (!rc) {
        // The manufacturer and the card's own number.
        if (std::strlen(serial) > 28) {
          // The hex text starts with 12 digits of application identifier and 4 of version, so the
          // 12 digits wanted begin at offset 16. They end at 28, which the length check covers.
          send_status_info(ctrl, row->name, serial + 16, static_cast<size_t>(12), nullptr);
        } else {
          rc = K27ERR_GENERAL_ERROR;
        }
        xfree(serial);
      }
      return rc;
    }
    case -5:
      for (int i = 0; i < 3; i++) {
        send_key_attr(ctrl, app, "KEY-ATTR", i);
      }
      return 0;
    default:
      break;
  }

  int rc;
  unsigned char *value;
  size_t valuelen;
  // On failure relptr is null and rc holds the error to return. On success value points into
  // relptr, so relptr is freed only after the line has been sent.
  unsigned char *relptr = get_one_do(app, row->tag, &value, &valuelen, &rc);
  if (!relptr) {
    return rc;
  }
  if (row->special == 1) {
    // Seven bytes at most, each taking up to four characters (" 255"), plus the final NUL. The
    // leading blank is escaped like the others, so the bytes 1, 32, 32 are sent as "+1+32+32".
    char numbuf[7 * 4 + 1];
    char *p = numbuf;
    for (size_t i = 0; i < valuelen && i < 7; i++) {
      p += std::snprintf(p, sizeof numbuf - static_cast<size_t>(p - numbuf), " %d", value[i]);
    }
    send_text(ctrl, row->name, numbuf);
  } else if (row->special == 2) {
    char numbuf[24];
    std::snprintf(numbuf, sizeof numbuf, "%lu", convert_sig_counter_value(value, valuelen));
    send_text(ctrl, row->name, numbuf);
  } else if (row->special == 3) {
    // Three fingerprints of 20 bytes lie back to back, so the second is at offset 20. A shorter
    // object sends no line and still counts as success; the times below are handled the same way
    // with 4 bytes each.
    if (valuelen >= 60) {
      for (int i = 0; i < 3; i++) {
        send_fpr_if_not_null(ctrl, row->name, i + 1, value + 20 * i);
      }
    }
  } else if (row->special == 4) {
    if (valuelen >= 12) {
      for (int i = 0; i < 3; i++) {
        send_fprtime_if_not_null(ctrl, row->name, i + 1, value + 4 * i);
      }
    }
  } else {
    send_status_info(ctrl, row->name, value, valuelen, nullptr);
  }
  xfree(relptr);
  return 0;
}

int send_keypair_info(app_t, ctrl_t, int) { return 0; }

// Results of the single reads are ignored, so an object that is absent or unreadable does not keep
// the following ones from being reported.
int do_learn_status(app_t app, ctrl_t ctrl, unsigned) {
  do_getattr(app, ctrl, "EXTCAP");
  do_getattr(app, ctrl, "DISP-NAME");
  do_getattr(app, ctrl, "DISP-LANG");
  do_getattr(app, ctrl, "DISP-SEX");
  do_getattr(app, ctrl, "PUBKEY-URL");
  do_getattr(app, ctrl, "LOGIN-DATA");
  do_getattr(app, ctrl, "KEY-FPR");
  // The same version limit as in put_fpr, which writes no creation time at or below version 1.0.
  if (app->card_version > 0x0100) {
    do_getattr(app, ctrl, "KEY-TIME");
  }
  do_getattr(app, ctrl, "CA-FPR");
  do_getattr(app, ctrl, "CHV-STATUS");
  do_getattr(app, ctrl, "SIG-COUNTER");
  if (app->app_local->extcap.private_dos) {
    do_getattr(app, ctrl, "PRIVATE-DO-1");
    do_getattr(app, ctrl, "PRIVATE-DO-2");
    // The last two private objects are requested only once the matching PIN has been verified: the
    // user PIN for PRIVATE-DO-3, the Admin PIN for PRIVATE-DO-4.
    if (app->did_chv2) {
      do_getattr(app, ctrl, "PRIVATE-DO-3");
    }
    if (app->did_chv3) {
      do_getattr(app, ctrl, "PRIVATE-DO-4");
    }
  }
  for (int keyno = 1; keyno <= 3; keyno++) {
    send_keypair_info(app, ctrl, keyno);
  }
  return 0;
}

int do_readcert(app_t, const char *, unsigned char **, size_t *) {
  return K27ERR_GENERAL_ERROR;
}

int do_readkey(app_t, const char *, unsigned char **, size_t *) { return K27ERR_GENERAL_ERROR; }

int do_writecert(app_t, ctrl_t, const char *, app_pincb_t, void *, const unsigned char *,
                 size_t) {
  return K27ERR_GENERAL_ERROR;
}

// Tells whether a size can be set exactly, without the rounding done by change_size: 2048 and 3072
// pass, 2050 and 4096 do not.
bool keyattr_size_settable(unsigned nbits) { return nbits <= MAX_KEY_BITS && !(nbits % 32); }

namespace {

// The attribute object of a key slot as a change starts from: RSA, at
// least 6 bytes. A buffer to free, with *value in it; null when unusable.
unsigned char *keyattr_for_change(app_t app, int keyno, unsigned char **value, size_t *valuelen) {
  unsigned char *relptr = get_one_do(app, 0xC1 + keyno, value, valuelen, nullptr);
  if (relptr && (*valuelen < 6 || (*value)[0] != 1)) {
    xfree(relptr);
    relptr = nullptr;
  }
  return relptr;
}

// The key-size change. With ask the Admin PIN is verified first (asked
// unless it is); otherwise it is verified already and admin_pin is its
// value, or null when that is not at hand.
int change_size(app_t app, int keyno, unsigned nbits, bool ask, app_pincb_t pincb, void *pincb_arg,
                const char *admin_pin) {
  if (nbits > MAX_KEY_BITS) {
    return K27ERR_GENERAL_ERROR;
  }
  unsigned char *value;
  size_t valuelen;
  // Read before the PIN is asked, so a slot whose attributes cannot be changed fails without
  // bothering the user.
  unsigned char *relptr = keyattr_for_change(app, keyno, &value, &valuelen);
  if (!relptr) {
    return K27ERR_GENERAL_ERROR;
  }
  char *asked = nullptr;
  if (ask) {
    if (int rc = verify_chv3_keep(app, pincb, pincb_arg, &asked)) {
      xfree(relptr);
      return rc;
    }
    admin_pin = asked;
  }
  // Rounds up to a multiple of 32: 2050 becomes 2080, 2048 stays.
  nbits = (nbits + 31) / 32 * 32;
  // Must be saved here, since parse_algorithm_attribute below may replace it.
  const unsigned old_bits = app->app_local->keyattr[keyno].n_bits;
  // Only the modulus size, high byte first, is replaced (2048 is 08 00). The algorithm byte and
  // what follows the size go back as the card gave them.
  value[1] = static_cast<unsigned char>(nbits >> 8);
  value[2] = static_cast<unsigned char>(nbits);
  const int rc = iso7816_put_data(app->slot, 0, 0xC1 + keyno, value, valuelen);
  xfree(relptr);
  if (rc) {
    k27_log_error("error changing size of key %d to %u bits\n", keyno + 1, nbits);
  } else {
    k27_log_info("size of key %d changed to %u bits\n", keyno + 1, nbits);
  }
  // Done after a failed write too. The whole cache goes first, so the attribute is not parsed
  // again from the value held before the change.
  flush_cache(app);
  parse_algorithm_attribute(app, keyno);
  // The slot's key is gone now: what follows must not need a PIN the card
  // has forgotten, and a slot of a new size must not go on naming the key
  // it held.
  keep_verified_pins(app, admin_pin);
  // admin_pin may point to this same buffer, so it must not be freed before keep_verified_pins has
  // used it.
  free_pin(asked);
  // Writing the size the slot already had leaves its fingerprint and time alone.
  if (!rc && app->app_local->keyattr[keyno].n_bits != old_bits) {
    clear_fpr(app, keyno);
  }
  return rc;
}

}  // namespace

// keyno counts from 0, here and in change_keyattr_verified.
int change_keyattr(app_t app, int keyno, unsigned nbits, app_pincb_t pincb, void *pincb_arg) {
  return change_size(app, keyno, nbits, true, pincb, pincb_arg, nullptr);
}

// For callers that have verified the Admin PIN already; there is no callback here to ask for it. A
// null admin_pin means that its value is not at hand.
int change_keyattr_verified(app_t app, int keyno, unsigned nbits, const char *admin_pin) {
  return change_size(app, keyno, nbits, false, nullptr, nullptr, admin_pin);
}

int change_keyattr_from_string(app_t app, app_pincb_t pincb, void *pincb_arg,
                               const unsigned char *value, size_t valuelen) {
  // The value has a length but no terminating NUL, which sscanf needs, so it is copied with one
  // added.
  char *string = static_cast<char *>(xmalloc(valuelen + 1));
  if (valuelen) {
    std::memcpy(string, value, valuelen);
  }
  string[valuelen] = 0;
  int keyno, algo;
  unsigned nbits;
  // Takes "--force 1 1 2048": key number from 1, algorithm, bits. Without the literal --force
  // nothing is converted and n is not 3; that test comes first, so the unset variables are not
  // read.
  const int n = std::sscanf(string, " --force %d %d %u", &keyno, &algo, &nbits);
  xfree(string);
  if (n != 3 || keyno < 1 || keyno > 3) {
    return K27ERR_GENERAL_ERROR;
  }
  if (algo != 1) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  if (nbits < 1024) {
    return K27ERR_INVALID_ARGUMENT;
  }
  return change_keyattr(app, keyno - 1, nbits, pincb, pincb_arg);
}

int do_setattr(app_t app, const char *name, app_pincb_t pincb, void *pincb_arg,
               const unsigned char *value, size_t valuelen) {
  const setattr_row *row = find_row(setattr_table, name);
  if (!row) {
    return K27ERR_GENERAL_ERROR;
  }
  const struct app_local_s *loc = app->app_local;
  if (row->need_v2 && !loc->extcap.is_v2) {
    return K27ERR_NOT_SUPPORTED;
  }
  // Handled before the PIN check because change_size verifies the Admin PIN itself; the row's
  // need_chv is therefore 0.
  if (row->special == 3) {
    return change_keyattr_from_string(app, pincb, pincb_arg, value, valuelen);
  }
  int rc = row->need_chv == 2 ? verify_chv2(app, pincb, pincb_arg)
                              : verify_chv3(app, pincb, pincb_arg);
  if (rc) {
    return rc;
  }
  flush_written(app, row->tag);
  // Extended length is preferred over chaining when the card offers both. A value of up to 254
  // bytes, or a card with neither, uses a plain command.
  int exmode = 0;
  if (loc->cardcap.ext_lc_le && valuelen > MAX_SHORT_DATA) {
    exmode = 1;
  } else if (loc->cardcap.cmd_chaining && valuelen > MAX_SHORT_DATA) {
    exmode = CHAIN_IN_254;
  }
  rc = iso7816_put_data(app->slot, exmode, row->tag, value, valuelen);
  if (rc) {
    k27_log_error("failed to set `%s': %s\n", row->name, k27_errstr(rc));
  }
  if (row->special == 1) {
    // A first byte of 0 sets the flag; another first byte, or an empty value, clears it.
    app->force_chv1 = valuelen && !value[0];
  } else if (row->special == 2) {
    parse_login_data(app);
  }
  return rc;
}

// fpr must have room for 20 bytes and is filled before the card is written, so it holds the
// fingerprint even when storing it fails. The timestamp is part of the hashed data, so the caller
// has to use the same one wherever else it describes this key.
int store_fpr(app_t app, int keynumber, u32 timestamp, const unsigned char *m, size_t mlen,
              const unsigned char *e, size_t elen, unsigned char *fpr, unsigned card_version) {
  if (keynumber < 0 || keynumber > 2) {
    return K27ERR_INVALID_ARGUMENT;
  }
  // An MPI has no leading zero bytes. Leaving them in would change the packet and so the
  // fingerprint.
  while (mlen && !*m) {
    m++;
    mlen--;
  }
  while (elen && !*e) {
    e++;
    elen--;
  }
  const unsigned mbits = count_bits(m, mlen);
  const unsigned ebits = count_bits(e, elen);
  // The 10 bytes are version (1), time (4), algorithm (1) and two bit counts (2 each). A 2048-bit
  // modulus with exponent 65537 gives 256 + 3 + 10 = 269, written as 01 0D.
  const size_t n = mlen + elen + 10;
  // The key packet's two-byte length and the MPIs' bit counts must hold.
  if (n > 0xffff || mbits > 0xffff || ebits > 0xffff) {
    return K27ERR_INVALID_ARGUMENT;
  }

  // The version 4 public-key packet as it is hashed for its fingerprint
  // (RFC 4880, 12.2).
  unsigned char *buffer = static_cast<unsigned char *>(xmalloc(n + 3));
  unsigned char *p = buffer;
  *p++ = 0x99;
  *p++ = static_cast<unsigned char>(n >> 8);
  *p++ = static_cast<unsigned char>(n);
  *p++ = 4;
  *p++ = static_cast<unsigned char>(timestamp >> 24);
  *p++ = static_cast<unsigned char>(timestamp >> 16);
  *p++ = static_cast<unsigned char>(timestamp >> 8);
  *p++ = static_cast<unsigned char>(timestamp);
  *p++ = PUBKEY_ALGO_RSA;
  *p++ = static_cast<unsigned char>(mbits >> 8);
  *p++ = static_cast<unsigned char>(mbits);
  if (mlen) {
    std::memcpy(p, m, mlen);
  }
  p += mlen;
  *p++ = static_cast<unsigned char>(ebits >> 8);
  *p++ = static_cast<unsigned char>(ebits);
  if (elen) {
    std::memcpy(p, e, elen);
  }
  // The extra 3 bytes are the leading 0x99 and the two length bytes, which are hashed too but not
  // counted in n.
  qerb_md_hash_buffer(DIGEST_ALGO_SHA1, fpr, buffer, n + 3);
  xfree(buffer);

  return put_fpr(app, keynumber, fpr, timestamp, card_version);
}

// Writes the zero fingerprint and time that the status senders above take as an empty slot.
// keynumber counts from 0.
int clear_fpr(app_t app, int keynumber) {
  if (keynumber < 0 || keynumber > 2) {
    return K27ERR_INVALID_ARGUMENT;
  }
  const unsigned char none[20] = {};
  return put_fpr(app, keynumber, none, 0, app->card_version);
}
