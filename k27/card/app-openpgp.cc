// The OpenPGP card application: selecting it, the table of data objects
// the card knows with the cache in front of them, and the parsers of the
// historical bytes, the login data and the algorithm attributes.
#include <cstring>

#include "apdu.h"
#include "app-openpgp.h"
#include "card-log.h"
#include "cursor.h"
#include "iso7816.h"
#include "runtime/options.h"
#include "tlv.h"
#include "util.h"

// Selects the OpenPGP application on a card, reads what the card can do into app->app_local and
// installs the handlers. Reads by tag mostly go through get_one_do, which looks up the tag's row
// here, picks the value out of its parent object if the row names one, and leaves fetching and
// caching to get_cached_data. The cache, the capabilities and the kept PINs live in app_local, so
// app_select_openpgp must have created it before a read by tag, and do_deinit ends it. Loops over
// this table stop at the row with tag 0, which must stay last.
const struct data_object_s data_objects[] = {
    {0x005E, 0, 0, 1, 0, 0, 0, 0, "Login Data"},
    {0x5F50, 0, 0, 0, 0, 0, 0, 0, "URL"},
    {0x5F52, 0, 0, 1, 0, 0, 0, 0, "Historical Bytes"},
    {0x0065, 1, 0, 1, 0, 0, 0, 0, "Cardholder Related Data"},
    {0x005B, 0, 0x65, 0, 0, 0, 0, 0, "Name"},
    {0x5F2D, 0, 0x65, 0, 0, 0, 0, 0, "Language preferences"},
    {0x5F35, 0, 0x65, 0, 0, 0, 0, 0, "Sex"},
    {0x006E, 1, 0, 1, 0, 0, 0, 0, "Application Related Data"},
    {0x004F, 0, 0x6E, 1, 0, 0, 0, 0, "AID"},
    {0x0073, 1, 0, 1, 0, 0, 0, 0, "Discretionary Data Objects"},
    {0x0047, 0, 0x6E, 1, 1, 0, 0, 0, "Card Capabilities"},
    {0x00C0, 0, 0x6E, 1, 1, 0, 0, 0, "Extended Card Capabilities"},
    {0x00C1, 0, 0x6E, 1, 1, 0, 0, 0, "Algorithm Attributes Signature"},
    {0x00C2, 0, 0x6E, 1, 1, 0, 0, 0, "Algorithm Attributes Decryption"},
    {0x00C3, 0, 0x6E, 1, 1, 0, 0, 0, "Algorithm Attributes Authentication"},
    {0x00C4, 0, 0x6E, 1, 0, 1, 1, 0, "CHV Status Bytes"},
    {0x00C5, 0, 0x6E, 1, 0, 0, 0, 0, "Fingerprints"},
    {0x00C6, 0, 0x6E, 1, 0, 0, 0, 0, "CA Fingerprints"},
    {0x00CD, 0, 0x6E, 1, 0, 0, 0, 0, "Generation time"},
    {0x007A, 1, 0, 1, 0, 0, 0, 0, "Security Support Template"},
    {0x0093, 0, 0x7A, 1, 1, 0, 0, 0, "Digital Signature Counter"},
    {0x0101, 0, 0, 0, 0, 0, 0, 0, "Private DO 1"},
    {0x0102, 0, 0, 0, 0, 0, 0, 0, "Private DO 2"},
    {0x0103, 0, 0, 0, 0, 0, 0, 0, "Private DO 3"},
    {0x0104, 0, 0, 0, 0, 0, 0, 0, "Private DO 4"},
    {0x7F21, 1, 0, 1, 0, 0, 0, 1, "Cardholder certificate"},
    {0, 0, 0, 0, 0, 0, 0, 0, nullptr},
};

namespace {

// The application identifier holds the version (bytes 6-7) and the
// manufacturer (bytes 8-9).
constexpr size_t MIN_AID_LENGTH = 10;

// How many bytes of a constructed object's binary member the dump shows.
constexpr size_t MAX_DUMP_BINARY = 200;

// An unknown tag yields the closing row, not null. Callers can therefore read the flags unchecked:
// they are all zero there, which means no parent object, no special reading, and caching allowed.
const struct data_object_s *find_do(int tag) {
  const struct data_object_s *row = data_objects;
  while (row->tag && row->tag != tag) {
    row++;
  }
  return row;
}

// The extended-length mode of a read: the card's largest response when the
// object may use it and the card speaks extended Lc/Le.
int read_exmode(app_t app, int try_extlen) {
  // The size stays 0 until app_select_openpgp has parsed the extended capabilities, so earlier
  // reads use the short form even if the card announced extended lengths.
  return try_extlen && app->app_local->cardcap.ext_lc_le ? app->app_local->extcap.max_rsp_data
                                                          : 0;
}

int hex_digit(byte c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  // Setting bit 0x20 folds upper case into lower case: 'C' is 0x43, becomes 0x63 and gives 12.
  // Anything outside a-f ends up as -1, which parse_login_flags takes as the end of the digits.
  c |= 0x20;
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

const char *yesno(unsigned v) { return v ? "yes" : "no"; }

void show_caps(const struct app_local_s *s) {
  k27_log_info("Version-2 ......: %s\n", yesno(s->extcap.is_v2));
  k27_log_info("Get-Challenge ..: %s", yesno(s->extcap.get_challenge));
  // The log line is still open here, so the size can be appended before the newline below closes
  // it.
  if (s->extcap.get_challenge) {
    log_printf(" (%u bytes max)", s->extcap.max_get_challenge);
  }
  log_printf("\n");
  k27_log_info("Key-Import .....: %s\n", yesno(s->extcap.key_import));
  k27_log_info("Change-Force-PW1: %s\n", yesno(s->extcap.change_force_chv));
  k27_log_info("Private-DOs ....: %s\n", yesno(s->extcap.private_dos));
  k27_log_info("Algo-Attr-Change: %s\n", yesno(s->extcap.algo_attr_change));
  k27_log_info("SM-Support .....: %s", yesno(s->extcap.sm_supported));
  if (s->extcap.sm_supported) {
    log_printf(" (%s)", s->extcap.sm_aes128 ? "AES-128" : "3DES");
  }
  log_printf("\n");
  k27_log_info("Max-Cert3-Len ..: %u\n", s->extcap.max_certlen_3);
  k27_log_info("Max-Cmd-Data ...: %u\n", s->extcap.max_cmd_data);
  k27_log_info("Max-Rsp-Data ...: %u\n", s->extcap.max_rsp_data);
  k27_log_info("Cmd-Chaining ...: %s\n", yesno(s->cardcap.cmd_chaining));
  k27_log_info("Ext-Lc-Le ......: %s\n", yesno(s->cardcap.ext_lc_le));
  k27_log_info("Status Indicator: %02X\n", s->status_indicator);
  k27_log_info("Orvix-No-Sync ..: %s\n", yesno(s->flags.no_sync));
  k27_log_info("Orvix-Def-PW2 ..: %s\n", yesno(s->flags.def_chv2));
}

void log_do_value(const struct data_object_s *row, const unsigned char *value, size_t len,
                  bool limit) {
  // Card data carries no terminating NUL, so text is printed with an explicit length. The size
  // limit applies to binary values only, and dump_all_do asks for it only for members of
  // constructed objects.
  if (!row->binary) {
    k27_log_info("DO `%s': `%.*s'\n", row->desc, static_cast<int>(len), value);
  } else if (limit && len > MAX_DUMP_BINARY) {
    k27_log_info("DO `%s': [%u]\n", row->desc, static_cast<unsigned>(len));
  } else {
    k27_log_info("DO `%s': ", row->desc);
    log_printhex("", value, len);
  }
}

// Every object that is read directly, and the members of the constructed
// ones, straight from the card.
void dump_all_do(int slot) {
  for (const struct data_object_s *row = data_objects; row->tag; row++) {
    // Rows with a parent are printed from the parent's buffer in the inner loop, which saves
    // another card command for each.
    if (row->get_from) {
      continue;
    }
    unsigned char *buffer = nullptr;
    size_t buflen = 0;
    int rc = iso7816_get_data(slot, 0, row->tag, &buffer, &buflen);
    if (rc == K27ERR_GENERAL_ERROR) {
      continue;
    }
    if (rc) {
      k27_log_info("DO `%s' not available: %s\n", row->desc, k27_errstr(rc));
      continue;
    }
    log_do_value(row, buffer, buflen, false);
    if (row->constructed) {
      for (const struct data_object_s *sub = data_objects; sub->tag; sub++) {
        if (sub == row || sub->get_from != row->tag) {
          continue;
        }
        size_t valuelen;
        const unsigned char *value = find_tlv_unchecked(buffer, buflen, sub->tag, &valuelen);
        if (!value) {
          continue;
        }
        // find_tlv_unchecked may report a length that runs past the buffer. With 100 bytes read
        // and a value starting at offset 90, more than 10 bytes would be read from beyond the end,
        // so such a member is only reported.
        if (valuelen > buflen - static_cast<size_t>(value - buffer)) {
          k27_log_error("warning: constructed DO too short\n");
        } else {
          log_do_value(sub, value, valuelen, true);
        }
      }
    }
    xfree(buffer);
  }
}

// A data object no OpenPGP card lacks: without it the selection fails and
// the private data goes again.
unsigned char *required_do(app_t app, int tag, const char *what, unsigned char **value,
                           size_t *valuelen) {
  // On success the caller frees the returned pointer, and value points into it. On null, do_deinit
  // has already freed app_local, so the caller must return without using its own pointer to it.
  unsigned char *relptr = get_one_do(app, tag, value, valuelen, nullptr);
  if (!relptr) {
    k27_log_error(_("can't access %s - invalid OpenPGP card?\n"), what);
    do_deinit(app);
  }
  return relptr;
}

}  // namespace

// On success the caller owns *result, a copy separate from the cache entry. An empty object also
// returns 0, but with a null *result and length 0, so success alone does not mean there is data.
// With get_immediate set the cache is neither consulted nor filled.
int get_cached_data(app_t app, int tag, unsigned char **result, size_t *resultlen,
                    int get_immediate, int try_extlen) {
  *result = nullptr;
  *resultlen = 0;
  struct app_local_s *loc = app->app_local;
  if (!get_immediate) {
    for (const struct cache_s *c = loc->cache; c; c = c->next) {
      if (c->tag == tag) {
        if (c->length) {
          *result = static_cast<unsigned char *>(xmalloc(c->length));
          std::memcpy(*result, c->data, c->length);
        }
        *resultlen = c->length;
        return 0;
      }
    }
  }
  unsigned char *p = nullptr;
  size_t len = 0;
  int rc = iso7816_get_data(app->slot, read_exmode(app, try_extlen), tag, &p, &len);
  if (rc) {
    return rc;
  }
  // An empty answer is turned into a null pointer, so that a first read looks the same to the
  // caller as a later one served from an empty cache entry.
  if (!len) {
    xfree(p);
    p = nullptr;
  }
  *result = p;
  *resultlen = len;
  if (get_immediate || find_do(tag)->dont_cache) {
    return 0;
  }
  for (const struct cache_s *c = loc->cache; c; c = c->next) {
    if (c->tag == tag) {
      BUG();  // looked up above: a second entry cannot arise
    }
  }
  // Header and data share one allocation, so a single xfree drops an entry, as the flush functions
  // rely on. Empty objects are entered too, which spares asking the card again.
  auto *c = static_cast<struct cache_s *>(xmalloc(sizeof(struct cache_s) + len));
  c->tag = tag;
  c->length = len;
  if (len) {
    std::memcpy(c->data, p, len);
  }
  c->next = loc->cache;
  loc->cache = c;
  return 0;
}

// Returns the allocation the caller must free, while *result points at the value, possibly
// somewhere inside it; freeing *result instead would be wrong for a member of a constructed
// object. Null can mean an error or an object read as empty, and *r_rc tells them apart: it stays
// 0 for the empty one. A member found with length 0 still returns a buffer, so callers check the
// length as well.
unsigned char *get_one_do(app_t app, int tag, unsigned char **result, size_t *nbytes,
                          int *r_rc) {
  *result = nullptr;
  *nbytes = 0;
  if (r_rc) {
    *r_rc = 0;
  }
  const struct data_object_s *row = find_do(tag);
  // Cards later than version 1.0 are asked for a flagged object by its own tag, bypassing both the
  // parent object and the cache, so the value is current.
  if (app->card_version > 0x0100 && row->get_immediate_in_v11) {
    unsigned char *buffer = nullptr;
    size_t buflen = 0;
    int rc = iso7816_get_data(app->slot, read_exmode(app, row->try_extlen), tag, &buffer,
                              &buflen);
    if (rc) {
      if (r_rc) {
        *r_rc = rc;
      }
      return nullptr;
    }
    *result = buffer;
    *nbytes = buflen;
    return buffer;
  }

  // The flags belong to the member, but the parent is what would be cached. Passing them on to the
  // parent's read keeps an old copy of the parent from supplying an outdated member.
  const int immediate = row->dont_cache || row->get_immediate_in_v11;
  unsigned char *buffer = nullptr;
  size_t buflen = 0;
  const unsigned char *value = nullptr;
  size_t valuelen = 0;
  int rc = 0;
  if (row->get_from) {
    rc = get_cached_data(app, row->get_from, &buffer, &buflen, immediate, row->try_extlen);
    if (!rc) {
      value = find_tlv_unchecked(buffer, buflen, tag, &valuelen);
      // A member that claims more bytes than the parent has left is dropped here, which leads to
      // the direct read below.
      if (value && valuelen > buflen - static_cast<size_t>(value - buffer)) {
        k27_log_error("warning: constructed DO too short\n");
        value = nullptr;
      }
    }
  }
  // Reached when the row has no parent, the parent could not be read, or the member was missing or
  // cut short. The parent's buffer has to go first because the variable is reused; rc is replaced
  // too, so an error from the parent does not count if the direct read works.
  if (!value) {
    xfree(buffer);
    buffer = nullptr;
    rc = get_cached_data(app, tag, &buffer, &buflen, immediate, row->try_extlen);
    if (!rc) {
      value = buffer;
      valuelen = buflen;
    }
  }
  if (!rc && value) {
    *result = const_cast<unsigned char *>(value);
    *nbytes = valuelen;
    return buffer;
  }
  xfree(buffer);
  if (r_rc) {
    *r_rc = rc;
  }
  return nullptr;
}

// Drops the entry for a tag or, if it has none, the entry of its parent. For 0x00C4 that is
// usually 0x006E, so the other members are read from the card again as well.
void flush_cache_item(app_t app, int tag) {
  if (!app->app_local) {
    return;
  }
  // Walking the links rather than the entries lets the head be unlinked like any other entry. The
  // search can stop at the first match because get_cached_data keeps at most one entry per tag.
  for (struct cache_s **pp = &app->app_local->cache; *pp; pp = &(*pp)->next) {
    if ((*pp)->tag == tag) {
      struct cache_s *c = *pp;
      *pp = c->next;
      xfree(c);
      return;
    }
  }
  // Not cached itself: the object it is read out of may be.
  for (const struct data_object_s *row = data_objects; row->tag; row++) {
    if (row->tag == tag && row->get_from && row->get_from != tag) {
      flush_cache_item(app, row->get_from);
    }
  }
}

// The PIN code calls this when the card refuses a PIN command, since the retry counters may have
// changed and a cached copy would show the old ones.
void flush_cache_after_error(app_t app) {
  for (const struct data_object_s *row = data_objects; row->tag; row++) {
    if (row->flush_on_error) {
      flush_cache_item(app, row->tag);
    }
  }
}

void flush_cache(app_t app) {
  if (!app->app_local) {
    return;
  }
  struct cache_s *c = app->app_local->cache;
  while (c) {
    struct cache_s *next = c->next;
    xfree(c);
    c = next;
  }
  app->app_local->cache = nullptr;
}

// The cache and the kept PINs are reached through app_local, so both must be released before it is
// freed. Clearing the pointer at the end makes a second call do nothing, and app_select_openpgp
// relies on that when it calls this before every setup.
void do_deinit(app_t app) {
  if (!app || !app->app_local) {
    return;
  }
  flush_cache(app);
  do_keep_pins(app, 0);
  for (auto &pk : app->app_local->pk) {
    xfree(pk.key);
    pk.key = nullptr;
    pk.read_done = 0;
  }
  xfree(app->app_local);
  app->app_local = nullptr;
}

// Counts the significant bits of a big-endian number. For 00 1F FF the zero byte is dropped, the
// two left give 16, and the three leading zero bits of 1F bring that down to 13. Empty or all-zero
// input gives 0.
unsigned count_bits(const unsigned char *a, size_t len) {
  while (len && !*a) {
    a++;
    len--;
  }
  if (!len) {
    return 0;
  }
  unsigned n = static_cast<unsigned>(len * 8);
  for (unsigned char mask = 0x80; mask && !(*a & mask); mask >>= 1) {
    n--;
  }
  return n;
}

// Control sequences start after the first newline, if byte 0x14 follows it directly; 0x18
// separates them and another newline ends them. In "joe", newline, 0x14, "F=3" the digit 3 sets
// both flags; "F=1" sets only no_sync and "F=2" neither. Missing data or sequences leave both at
// 0.
void parse_login_flags(const unsigned char *buffer, size_t buflen, int *no_sync,
                       int *def_chv2) {
  *no_sync = 0;
  *def_chv2 = 0;
  if (!buffer || !buflen) {
    return;
  }
  const auto *lf = static_cast<const unsigned char *>(std::memchr(buffer, '\n', buflen));
  if (!lf) {
    return;
  }
  byte_cursor c(lf, buflen - static_cast<size_t>(lf - buffer));
  if (c.left() < 2 || c.data()[1] != 0x14) {
    return;  // no control sequences
  }
  c.skip(2);
  while (!c.empty() && c.data()[0] != '\n') {
    if (c.left() >= 2 && c.data()[0] == 'F' && c.data()[1] == '=') {
      c.skip(2);
      int last = 0;
      // Only the last digit counts, so "F=13" acts like "F=3", and "F=" without digits clears both
      // flags. The test for the end comes first because data()[0] needs a byte to read.
      for (int v; !c.empty() && (v = hex_digit(c.data()[0])) >= 0; c.skip(1)) {
        last = v;
      }
      // The digits must reach the end of the sequence: "F=3x" is ignored and leaves the flags as
      // they were. A later valid F sequence overrides an earlier one.
      if (c.empty() || c.data()[0] == '\n' || c.data()[0] == 0x18) {
        *no_sync = last & 1;
        *def_chv2 = (last & 3) == 3;
      }
    }
    // On to the end of this sequence.
    while (!c.empty() && c.data()[0] != 0x18 && c.data()[0] != '\n') {
      c.skip(1);
    }
    if (!c.empty() && c.data()[0] == 0x18) {
      c.skip(1);
    }
  }
}

void parse_login_data(app_t app) {
  struct app_local_s *loc = app->app_local;
  // Cleared before the read, so that a card without login data does not keep flags from an earlier
  // parse.
  loc->flags.no_sync = 0;
  loc->flags.def_chv2 = 0;
  unsigned char *value;
  size_t valuelen;
  unsigned char *buffer = get_one_do(app, 0x005E, &value, &valuelen, nullptr);
  if (!buffer) {
    return;
  }
  int no_sync, def_chv2;
  parse_login_flags(value, valuelen, &no_sync, &def_chv2);
  loc->flags.no_sync = no_sync;
  loc->flags.def_chv2 = def_chv2;
  xfree(buffer);
}

void parse_historical(struct app_local_s *apploc, const unsigned char *buffer, size_t buflen) {
  // Four bytes are the minimum: the category indicator in front and the three closing bytes.
  if (buflen < 4) {
    k27_log_error("warning: historical bytes are too short\n");
    return;
  }
  if (*buffer) {
    k27_log_error("warning: bad category indicator in historical bytes\n");
    return;
  }
  // Skip the category indicator; the status indicator and the two status
  // word bytes close the bytes.
  buffer++;
  buflen--;
  // With 10 historical bytes, 9 are left after the skip: the status indicator is at index 6 and
  // the entries fill the 6 bytes before it.
  apploc->status_indicator = buffer[buflen - 3];
  byte_cursor c(buffer, buflen - 3);
  byte head;
  while (c.get_u8(&head)) {
    // Compact-TLV packs tag and length into one byte: 0x73 is tag 7 with 3 bytes of data, the card
    // capabilities, whose third byte holds the two flags read below.
    const unsigned tag = head >> 4;
    const size_t len = head & 0x0f;
    // A length beyond the remaining bytes ends the parse; what earlier entries set is kept.
    if (len > c.left()) {
      k27_log_error("warning: bad Compact-TLV in historical bytes\n");
      return;
    }
    if (tag == 7 && len == 3) {
      apploc->cardcap.cmd_chaining = !!(c.data()[2] & 0x80);
      apploc->cardcap.ext_lc_le = !!(c.data()[2] & 0x40);
    }
    c.skip(len);
  }
}

void parse_algorithm_attribute(app_t app, int keyno) {
  static const char desc[3][5] = {"sign", "encr", "auth"};
  static const char *const fmt_names[] = {"std", "std+n", "crt", "crt+n"};
  auto &attr = app->app_local->keyattr[keyno];
  // Stays 0 if the read fails or the attributes are not in the RSA form handled below. keyno runs
  // from 0 to 2 and selects the objects 0xC1 to 0xC3.
  attr.n_bits = 0;
  unsigned char *value;
  size_t valuelen;
  unsigned char *buffer = get_one_do(app, 0xC1 + keyno, &value, &valuelen, nullptr);
  if (!buffer || !valuelen) {
    k27_log_error("error reading DO 0x%02X\n", 0xC1 + keyno);
    xfree(buffer);
    return;
  }
  if (opt.verbose) {
    k27_log_info("Key-Attr-%s ..: ", desc[keyno]);
  }
  // Algorithm 1 is RSA; the sixth byte, the key format, may be absent and then means the standard
  // one. 01 08 00 00 20 00 gives n=2048, e=32 and RSA_STD.
  if (value[0] == 1 && (valuelen == 5 || valuelen == 6)) {
    attr.n_bits = value[1] << 8 | value[2];
    attr.e_bits = value[3] << 8 | value[4];
    if (valuelen == 5) {
      attr.format = RSA_STD;
    } else if (value[5] <= 3) {
      // Relies on the formats being numbered consecutively from RSA_STD in the order of the card's
      // values 0 to 3; fmt_names follows the same order.
      attr.format = static_cast<rsa_key_format_t>(RSA_STD + value[5]);
    } else {
      attr.format = RSA_UNKNOWN_FMT;
    }
    if (opt.verbose) {
      log_printf("RSA, n=%u, e=%u, fmt=%s\n", attr.n_bits, attr.e_bits,
                 attr.format == RSA_UNKNOWN_FMT ? "?" : fmt_names[attr.format - RSA_STD]);
    }
  } else if (opt.verbose) {
    log_printhex("", value, valuelen);
  }
  xfree(buffer);
}

int app_select_openpgp(app_t app) {
  int rc = iso7816_select_application(app->slot, reinterpret_cast<const char *>(OPENPGP_AID),
                                      sizeof OPENPGP_AID, 1);
  if (rc) {
    return rc;
  }
  app->apptype = "OPENPGP";
  // A flag left set would make verify_chv2 or verify_chv3 return success without asking for a PIN
  // or sending one to the card.
  app->did_chv1 = 0;
  app->did_chv2 = 0;
  app->did_chv3 = 0;
  do_deinit(app);

  unsigned char *buffer = nullptr;
  size_t buflen = 0;
  // Read directly because app_local does not exist at this point, and get_one_do needs it.
  rc = iso7816_get_data(app->slot, 0, 0x004F, &buffer, &buflen);
  if (rc) {
    return rc;
  }
  if (opt.verbose) {
    k27_log_info("AID: ");
    log_printhex("", buffer, buflen);
  }
  if (buflen < MIN_AID_LENGTH) {
    k27_log_error("invalid application identifier of %u bytes\n",
                  static_cast<unsigned>(buflen));
    xfree(buffer);
    return K27ERR_GENERAL_ERROR;
  }
  // Bytes 02 01 become 0x0201, version 2.1, which counts as version 2 below; 01 01 becomes 0x0101
  // and does not.
  app->card_version = buffer[6] << 8 | buffer[7];
  const unsigned manufacturer = buffer[8] << 8 | buffer[9];
  xfree(app->serialno);
  // The buffer now belongs to app as its serial number, so it is not freed here. do_deinit leaves
  // it alone; the next successful read of the identifier replaces it.
  app->serialno = buffer;
  app->serialnolen = buflen;

  // Zeroed memory means that every capability is off until the card announces it, which covers
  // short or missing objects in the steps that follow.
  app->app_local = static_cast<struct app_local_s *>(xcalloc(1, sizeof(struct app_local_s)));
  struct app_local_s *loc = app->app_local;
  loc->extcap.is_v2 = app->card_version >= 0x0200;

  unsigned char *value;
  size_t valuelen;
  unsigned char *relptr = get_one_do(app, 0x5F52, &value, &valuelen, nullptr);
  if (relptr) {
    if (opt.verbose) {
      k27_log_info("Historical Bytes: ");
      log_printhex("", value, valuelen);
    }
    parse_historical(loc, value, valuelen);
    xfree(relptr);
  }
  // What the card takes is not all: a reader that cannot carry extended
  // length would refuse every such command, after key generation too.
  if (!apdu_extended_length_ok(app->slot)) {
    loc->cardcap.ext_lc_le = 0;
  }

  relptr = required_do(app, 0x00C4, "CHV Status Bytes", &value, &valuelen);
  if (!relptr) {
    return K27ERR_GENERAL_ERROR;
  }
  // A first status byte of 0 means that CHV1 holds for one signature only. verify_chv2 then does
  // not verify CHV1 along with CHV2.
  app->force_chv1 = valuelen && !value[0];
  xfree(relptr);

  relptr = required_do(app, 0x00C0, "Extended Capability Flags", &value, &valuelen);
  if (!relptr) {
    return K27ERR_GENERAL_ERROR;
  }
  if (valuelen) {
    loc->extcap.sm_supported = !!(value[0] & 0x80);
    loc->extcap.get_challenge = !!(value[0] & 0x40);
    loc->extcap.key_import = !!(value[0] & 0x20);
    loc->extcap.change_force_chv = !!(value[0] & 0x10);
    loc->extcap.private_dos = !!(value[0] & 0x08);
    loc->extcap.algo_attr_change = !!(value[0] & 0x04);
  }
  // The sizes are present only in the long form. A shorter object leaves them at 0, and
  // read_exmode then returns 0 too.
  if (valuelen >= 10) {
    loc->extcap.sm_aes128 = value[1] == 1;
    loc->extcap.max_get_challenge = value[2] << 8 | value[3];
    loc->extcap.max_certlen_3 = value[4] << 8 | value[5];
    loc->extcap.max_cmd_data = value[6] << 8 | value[7];
    loc->extcap.max_rsp_data = value[8] << 8 | value[9];
  }
  xfree(relptr);

  // The first cards of manufacturer 1 allow the change without saying so.
  if (app->card_version <= 0x0100 && manufacturer == 1) {
    // Has to follow the parsing of the capability flags, which would otherwise overwrite it with
    // the card's own answer.
    loc->extcap.change_force_chv = 1;
  }

  parse_login_data(app);
  if (opt.verbose) {
    show_caps(loc);
  }
  for (int keyno = 0; keyno < 3; keyno++) {
    parse_algorithm_attribute(app, keyno);
  }
  if (opt.verbose > 1) {
    dump_all_do(app->slot);
  }

  // The handlers are installed last, so a selection that failed above has not touched the function
  // table.
  app->fnc.deinit = do_deinit;
  app->fnc.learn_status = do_learn_status;
  app->fnc.readcert = do_readcert;
  app->fnc.readkey = do_readkey;
  app->fnc.getattr = do_getattr;
  app->fnc.setattr = do_setattr;
  app->fnc.sign = do_card_sign;
  app->fnc.auth = do_auth;
  app->fnc.decipher = do_decipher;
  app->fnc.writecert = do_writecert;
  app->fnc.writekey = do_writekey;
  app->fnc.genkey = do_genkey;
  app->fnc.change_pin = do_change_pin;
  app->fnc.check_pin = do_check_pin;
  app->fnc.keep_pins = do_keep_pins;
  app->fnc.check_admin_pin = do_check_admin_pin;
  return 0;
}
