// Key storing and key generation of the OpenPGP card application: the
// private-key templates of version 1 and version 2 cards, the walk over the
// S-expression that carries an RSA key in, and GENERATE ASYMMETRIC KEY PAIR.
// Before a key is written or made the slot's fingerprint is cleared, and
// after it the key's fingerprint and creation time go to the card, so that
// the fingerprint data objects never name a key the slot may no longer
// hold.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app-openpgp.h"
#include "iso7816.h"
#include "runtime/options.h"
#include "tlv.h"
#include "util.h"

namespace {

// The control reference templates of the three key slots.
constexpr unsigned char SLOT_CRT[3] = {0xB6, 0xB8, 0xA4};

// The most data one plain command carries (a one-byte Lc).
constexpr size_t MAX_PLAIN_LC = 255;

// A secure buffer that is wiped and freed on every way out.
struct secure_buf {
  unsigned char *p = nullptr;
  size_t len = 0;
  ~secure_buf() {
    if (p) {
      wipememory(p, len);
      xfree(p);
    }
  }
};

void release_pk_cache(app_t app, int slot) {
  struct app_local_s *loc = app->app_local;
  xfree(loc->pk[slot].key);
  loc->pk[slot].key = nullptr;
  loc->pk[slot].keylen = 0;
  loc->pk[slot].read_done = 0;
}

bool token_is(const unsigned char *tok, size_t toklen, const char *text) {
  return tok && toklen == std::strlen(text) && !std::memcmp(tok, text, toklen);
}

// The four RSA numbers taken from the key, without leading zero bytes.
struct rsa_parts {
  const unsigned char *n = nullptr, *e = nullptr, *p = nullptr, *q = nullptr;
  size_t n_len = 0, e_len = 0, p_len = 0, q_len = 0;
  bool seen[4] = {};
  unsigned long created_at = 0;
};

// Skips the rest of an element, up to its closing parenthesis; own is the
// depth inside the element.
int skip_element(const unsigned char **buf, size_t *buflen, int *depth, int own) {
  const unsigned char *tok;
  size_t toklen;
  int rc;
  while (!(rc = parse_sexp(buf, buflen, depth, &tok, &toklen)) && *depth && *depth >= own) {
  }
  return rc;
}

// One element "(NAME VALUE ...)" of the rsa list; its opening parenthesis
// has been read.
int rsa_element(const unsigned char **buf, size_t *buflen, int *depth, rsa_parts *parts) {
  const int own = *depth;
  const unsigned char *tok;
  size_t toklen;
  int rc = parse_sexp(buf, buflen, depth, &tok, &toklen);
  if (rc || *depth < own) {
    return rc;  // an empty element
  }
  int which = -1;
  if (tok && toklen == 1) {
    const char *names = "nepq";
    if (const char *hit = std::strchr(names, *tok); hit && *tok) {
      which = static_cast<int>(hit - names);
    }
  }
  if (which >= 0 && parts->seen[which]) {
    return K27ERR_INVALID_ARGUMENT;
  }
  rc = parse_sexp(buf, buflen, depth, &tok, &toklen);
  if (rc) {
    return rc;
  }
  if (which >= 0) {
    if (!tok) {
      return K27ERR_INVALID_ARGUMENT;
    }
    while (toklen && !*tok) {
      tok++;
      toklen--;
    }
    const unsigned char **vals[4] = {&parts->n, &parts->e, &parts->p, &parts->q};
    size_t *lens[4] = {&parts->n_len, &parts->e_len, &parts->p_len, &parts->q_len};
    *vals[which] = tok;
    *lens[which] = toklen;
    parts->seen[which] = true;
  }
  if (*depth < own) {
    return 0;
  }
  return skip_element(buf, buflen, depth, own);
}

// One element after the rsa list; "created-at" carries decimal digits.
int other_element(const unsigned char **buf, size_t *buflen, int *depth, rsa_parts *parts) {
  const int own = *depth;
  const unsigned char *tok;
  size_t toklen;
  int rc = parse_sexp(buf, buflen, depth, &tok, &toklen);
  if (rc || *depth < own) {
    return rc;
  }
  if (token_is(tok, toklen, "created-at")) {
    rc = parse_sexp(buf, buflen, depth, &tok, &toklen);
    if (rc || *depth < own) {
      return rc;
    }
    unsigned long t = 0;
    for (size_t i = 0; tok && i < toklen && tok[i] >= '0' && tok[i] <= '9'; i++) {
      t = t * 10 + (tok[i] - '0');
      if (t > 0xffffffffUL) {
        return K27ERR_INVALID_ARGUMENT;
      }
    }
    parts->created_at = t;
  }
  return skip_element(buf, buflen, depth, own);
}

// Walks the elements of one list with fn. A tokenizer error where a
// further element would begin ends the list: the data may lack its closing
// parentheses or carry bytes behind the last element.
template <typename Fn>
int walk_list(const unsigned char **buf, size_t *buflen, int *depth, rsa_parts *parts, Fn fn) {
  const int list_depth = *depth;
  const unsigned char *tok;
  size_t toklen;
  while (!parse_sexp(buf, buflen, depth, &tok, &toklen) && *depth && *depth >= list_depth) {
    if (tok) {
      return K27ERR_INVALID_ARGUMENT;
    }
    if (int rc = fn(buf, buflen, depth, parts)) {
      return rc;
    }
  }
  return 0;
}

int parse_private_key(const unsigned char *keydata, size_t keydatalen, rsa_parts *parts) {
  const unsigned char *buf = keydata;
  size_t buflen = keydatalen;
  int depth = 0;
  const unsigned char *tok;
  size_t toklen;
  int rc = parse_sexp(&buf, &buflen, &depth, &tok, &toklen);
  if (!rc) {
    rc = parse_sexp(&buf, &buflen, &depth, &tok, &toklen);
  }
  if (rc) {
    return rc;
  }
  if (!token_is(tok, toklen, "private-key")) {
    if (token_is(tok, toklen, "protected-private-key")) {
      k27_log_error("protected-private-key passed to writekey\n");
    } else if (token_is(tok, toklen, "shadowed-private-key")) {
      k27_log_error("shadowed-private-key passed to writekey\n");
    }
    return K27ERR_BAD_SECRET_KEY;
  }
  rc = parse_sexp(&buf, &buflen, &depth, &tok, &toklen);
  if (!rc) {
    rc = parse_sexp(&buf, &buflen, &depth, &tok, &toklen);
  }
  if (rc) {
    return rc;
  }
  if (!token_is(tok, toklen, "rsa")) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  rc = walk_list(&buf, &buflen, &depth, parts, rsa_element);
  if (!rc) {
    rc = walk_list(&buf, &buflen, &depth, parts, other_element);
  }
  if (rc) {
    return rc;
  }
  if (!parts->created_at) {
    k27_log_error(_("creation timestamp missing\n"));
    return K27ERR_INVALID_ARGUMENT;
  }
  return 0;
}

// The modulus size the slot must have for the key: its own, or the key's
// where the card lets the size change and the change can set it exactly.
unsigned wanted_bits(app_t app, int slot, const rsa_parts &parts) {
  const struct app_local_s *loc = app->app_local;
  const unsigned mbits = parts.n ? count_bits(parts.n, parts.n_len) : 0;
  if (opt.verbose) {
    k27_log_info("RSA modulus size is %u bits (%u bytes)\n", mbits,
                 static_cast<unsigned>(parts.n_len));
  }
  if (parts.n && loc->extcap.algo_attr_change && keyattr_size_settable(mbits)) {
    return mbits;
  }
  return loc->keyattr[slot].n_bits;
}

// The key against a slot of nbits (its exponent size is the slot's).
int check_sizes(app_t app, int slot, const rsa_parts &parts, unsigned nbits) {
  const struct app_local_s *loc = app->app_local;
  const unsigned mbits = parts.n ? count_bits(parts.n, parts.n_len) : 0;
  if (mbits != nbits) {
    k27_log_error(_("RSA modulus missing or not of size %d bits\n"), static_cast<int>(nbits));
    return K27ERR_BAD_SECRET_KEY;
  }
  unsigned max_ebits = loc->keyattr[slot].e_bits;
  if (!loc->extcap.is_v2 && max_ebits > 32) {
    max_ebits = 32;
  }
  const unsigned ebits = parts.e ? count_bits(parts.e, parts.e_len) : 0;
  if (ebits < 2 || ebits > max_ebits) {
    k27_log_error(_("RSA public exponent missing or larger than %d bits\n"),
                  static_cast<int>(max_ebits));
    return K27ERR_BAD_SECRET_KEY;
  }
  const struct {
    const unsigned char *v;
    size_t len;
    const char *name;
  } primes[2] = {{parts.p, parts.p_len, "P"}, {parts.q, parts.q_len, "Q"}};
  for (const auto &pr : primes) {
    if (!pr.v || count_bits(pr.v, pr.len) != nbits / 2) {
      k27_log_error(_("RSA prime %s missing or not of size %d bits\n"), pr.name,
                    static_cast<int>(nbits / 2));
      return K27ERR_BAD_SECRET_KEY;
    }
  }
  return 0;
}

// The exponent right-aligned in width bytes; false when it does not fit
// (an e_bits that is not a multiple of 8 leaves less room than its bits).
bool put_exponent(unsigned char *dst, size_t width, const unsigned char *e, size_t elen) {
  if (elen > width) {
    return false;
  }
  std::memset(dst, 0, width - elen);
  std::memcpy(dst + width - elen, e, elen);
  return true;
}

int build_v1_template(const rsa_parts &parts, secure_buf *out) {
  if (parts.p_len > 255 || parts.q_len > 255) {
    return K27ERR_BAD_SECRET_KEY;
  }
  out->len = 10 + parts.p_len + parts.q_len;
  out->p = static_cast<unsigned char *>(xmalloc_secure(out->len));
  unsigned char *p = out->p;
  *p++ = 0xC0;
  *p++ = 4;
  if (!put_exponent(p, 4, parts.e, parts.e_len)) {
    return K27ERR_BAD_SECRET_KEY;
  }
  p += 4;
  *p++ = 0xC1;
  *p++ = static_cast<unsigned char>(parts.p_len);
  std::memcpy(p, parts.p, parts.p_len);
  p += parts.p_len;
  *p++ = 0xC2;
  *p++ = static_cast<unsigned char>(parts.q_len);
  std::memcpy(p, parts.q, parts.q_len);
  return 0;
}

// A key the card made is taken only when it is what the slot announces:
// a modulus of the slot's size (a card is not to hand out a weaker key
// unsaid; without a known size, one of 1024 bits at least) and an odd
// exponent of the slot's exponent size at most.
bool usable_new_key(app_t app, int slot, const unsigned char *m, size_t mlen,
                    const unsigned char *e, size_t elen) {
  constexpr unsigned MIN_KEY_BITS = 1024;
  const auto &attr = app->app_local->keyattr[slot];
  const unsigned mbits = count_bits(m, mlen);
  if (attr.n_bits ? mbits != attr.n_bits : mbits < MIN_KEY_BITS) {
    k27_log_error(_("the card made a key of %u bits for a slot of %u bits\n"), mbits,
                  attr.n_bits ? attr.n_bits : MIN_KEY_BITS);
    return false;
  }
  const unsigned ebits = count_bits(e, elen);
  if (ebits < 2 || !(e[elen - 1] & 1) || (attr.e_bits && ebits > attr.e_bits)) {
    k27_log_error(_("response does not contain a usable RSA public exponent\n"));
    return false;
  }
  return true;
}

// Before the command that gives a slot its new key: the slot's
// fingerprint goes first, so that whatever comes of the command the card
// does not go on naming the key it held beside another, and from then on
// the caller is told (keyword) that the slot may hold a key no
// fingerprint names.
int clear_slot_for_new_key(app_t app, ctrl_t ctrl, int slot, const char *keyword) {
  if (int rc = clear_fpr(app, slot)) {
    k27_log_error(_("failed to clear the fingerprint: %s\n"), k27_errstr(rc));
    return rc;
  }
  send_status_info(ctrl, keyword, nullptr);
  return 0;
}

}  // namespace

size_t add_tlv(unsigned char *buffer, unsigned tag, size_t length) {
  unsigned char *p = buffer;
  if (tag > 0xFFFF) {
    BUG();
  }
  if (tag > 0xFF) {
    *p++ = static_cast<unsigned char>(tag >> 8);
  }
  *p++ = static_cast<unsigned char>(tag);
  if (length < 128) {
    *p++ = static_cast<unsigned char>(length);
  } else if (length < 256) {
    *p++ = 0x81;
    *p++ = static_cast<unsigned char>(length);
  } else {
    if (length > 0xFFFF) {
      length = 0xFFFF;
    }
    *p++ = 0x82;
    *p++ = static_cast<unsigned char>(length >> 8);
    *p++ = static_cast<unsigned char>(length);
  }
  return static_cast<size_t>(p - buffer);
}

int build_privkey_template(app_t app, int keyno, const unsigned char *rsa_n, size_t rsa_n_len,
                           const unsigned char *rsa_e, size_t rsa_e_len,
                           const unsigned char *rsa_p, size_t rsa_p_len,
                           const unsigned char *rsa_q, size_t rsa_q_len, unsigned char **result,
                           size_t *resultlen) {
  *result = nullptr;
  *resultlen = 0;
  if (keyno < 0 || keyno > 2) {
    return K27ERR_INVALID_ARGUMENT;
  }
  const auto &attr = app->app_local->keyattr[keyno];
  bool with_n;
  switch (attr.format) {
    case RSA_STD:
      with_n = false;
      break;
    case RSA_STD_N:
      with_n = true;
      break;
    case RSA_CRT:
    case RSA_CRT_N:
      return K27ERR_NOT_SUPPORTED;
    default:
      return K27ERR_INVALID_ARGUMENT;
  }
  const size_t e_width = attr.e_bits / 8;
  unsigned char list[32];
  size_t listlen = 0;
  listlen += add_tlv(list + listlen, 0x91, e_width);
  listlen += add_tlv(list + listlen, 0x92, rsa_p_len);
  listlen += add_tlv(list + listlen, 0x93, rsa_q_len);
  size_t datalen = e_width + rsa_p_len + rsa_q_len;
  if (with_n) {
    listlen += add_tlv(list + listlen, 0x97, rsa_n_len);
    datalen += rsa_n_len;
  }
  unsigned char head[16];
  size_t crt_and_list = 2;
  crt_and_list += add_tlv(head, 0x7F48, listlen) + listlen;
  const size_t datahdr = add_tlv(head, 0x5F48, datalen);
  const size_t inner = crt_and_list + datahdr + datalen;
  const size_t outerhdr = add_tlv(head, 0x4D, inner);
  if (inner > 0xFFFF) {
    return K27ERR_INVALID_ARGUMENT;
  }

  const size_t total = outerhdr + inner;
  unsigned char *tmpl = static_cast<unsigned char *>(xmalloc_secure(total));
  unsigned char *p = tmpl;
  p += add_tlv(p, 0x4D, inner);
  *p++ = SLOT_CRT[keyno];
  *p++ = 0x00;
  p += add_tlv(p, 0x7F48, listlen);
  std::memcpy(p, list, listlen);
  p += listlen;
  p += add_tlv(p, 0x5F48, datalen);
  if (!put_exponent(p, e_width, rsa_e, rsa_e_len)) {
    wipememory(tmpl, total);
    xfree(tmpl);
    k27_log_error(_("RSA public exponent missing or larger than %d bits\n"),
                  static_cast<int>(e_width * 8));
    return K27ERR_BAD_SECRET_KEY;
  }
  p += e_width;
  std::memcpy(p, rsa_p, rsa_p_len);
  p += rsa_p_len;
  std::memcpy(p, rsa_q, rsa_q_len);
  p += rsa_q_len;
  if (with_n) {
    std::memcpy(p, rsa_n, rsa_n_len);
    p += rsa_n_len;
  }
  *result = tmpl;
  *resultlen = static_cast<size_t>(p - tmpl);
  return 0;
}

int read_key_fprs(app_t app, int immediate, int exact, unsigned char fprs[60]) {
  unsigned char *buffer;
  size_t buflen;
  if (get_cached_data(app, 0x006E, &buffer, &buflen, immediate, 0)) {
    k27_log_error(_("error reading application data\n"));
    return K27ERR_GENERAL_ERROR;
  }
  size_t n;
  const unsigned char *fpr = find_tlv(buffer, buflen, 0x00C5, &n);
  if (!fpr || n < 60 || (exact && n != 60)) {
    xfree(buffer);
    k27_log_error(_("error reading fingerprint DO\n"));
    return K27ERR_GENERAL_ERROR;
  }
  std::memcpy(fprs, fpr, 60);
  xfree(buffer);
  return 0;
}

int does_key_exist(app_t app, int keyidx, int generating, int force) {
  unsigned char fprs[60];
  if (int rc = read_key_fprs(app, 1, 0, fprs)) {
    return rc;
  }
  bool present = false;
  for (int i = 0; i < 20; i++) {
    present |= fprs[20 * keyidx + i] != 0;
  }
  if (present && !force) {
    k27_log_error(_("key already exists\n"));
    return K27ERR_FILE_EXISTS;
  }
  if (present) {
    k27_log_info(_("existing key will be replaced\n"));
  } else if (generating) {
    k27_log_info(_("generating new key\n"));
  } else {
    k27_log_info(_("writing new key\n"));
  }
  return 0;
}

int do_writekey(app_t app, ctrl_t ctrl, const char *keyid, unsigned flags, app_pincb_t pincb,
                void *pincb_arg, const unsigned char *keydata, size_t keydatalen) {
  int slot;
  if (!keyid || std::strncmp(keyid, "OPENPGP.", 8) || keyid[8] < '1' || keyid[8] > '3' ||
      keyid[9]) {
    return K27ERR_GENERAL_ERROR;
  }
  slot = keyid[8] - '1';
  int rc = does_key_exist(app, slot, 0, flags & 1);
  if (rc) {
    return rc;
  }
  rsa_parts parts;
  rc = parse_private_key(keydata, keydatalen, &parts);
  if (rc) {
    return rc;
  }
  // Everything that can fail is checked before the card changes: a new
  // slot size already takes the old key away.
  struct app_local_s *loc = app->app_local;
  const unsigned nbits = wanted_bits(app, slot, parts);
  const bool resize = nbits != loc->keyattr[slot].n_bits;
  rc = check_sizes(app, slot, parts, nbits);
  if (rc) {
    return rc;
  }
  secure_buf tmpl;
  int exmode = 0;
  int tag;
  if (loc->extcap.is_v2) {
    rc = build_privkey_template(app, slot, parts.n, parts.n_len, parts.e, parts.e_len, parts.p,
                                parts.p_len, parts.q, parts.q_len, &tmpl.p, &tmpl.len);
    if (loc->cardcap.ext_lc_le && tmpl.len > 254) {
      exmode = 1;
    } else if (loc->cardcap.cmd_chaining && tmpl.len > 254) {
      exmode = -254;
    }
    tag = 0x3FFF;
  } else {
    rc = build_v1_template(parts, &tmpl);
    tag = (app->card_version > 0x0007 ? 0xE0 : 0xE9) + slot;
  }
  // A template this reader and card cannot carry is refused as the
  // exchange would refuse it.
  if (!rc && !exmode && tmpl.len > MAX_PLAIN_LC) {
    rc = K27ERR_INVALID_ARGUMENT;
  }
  if (rc) {
    k27_log_error(_("failed to store the key: %s\n"), k27_errstr(rc));
    return rc;
  }
  // Across a size change the Admin PIN's value is at hand (entered now,
  // unless a key operation keeps it): a card that forgets it with the old
  // key gets it again without a question.
  if (resize) {
    need_admin_pin_value(app);
  }
  char *admin_pin;
  rc = verify_chv3_keep(app, pincb, pincb_arg, &admin_pin);
  if (!rc && resize) {
    rc = change_keyattr_verified(app, slot, nbits, admin_pin);
    if (!rc && loc->keyattr[slot].n_bits != nbits) {
      k27_log_error(_("RSA modulus missing or not of size %d bits\n"),
                    static_cast<int>(loc->keyattr[slot].n_bits));
      rc = K27ERR_BAD_SECRET_KEY;
    }
    if (!rc && !app->did_chv3) {
      rc = K27ERR_GENERAL_ERROR;
    }
  }
  free_pin(admin_pin);
  if (rc) {
    return rc;
  }
  release_pk_cache(app, slot);
  rc = clear_slot_for_new_key(app, ctrl, slot, "KEY-WRITING");
  if (rc) {
    return rc;
  }
  rc = tag == 0x3FFF ? iso7816_put_data_odd(app->slot, exmode, tag, tmpl.p, tmpl.len)
                     : iso7816_put_data(app->slot, 0, tag, tmpl.p, tmpl.len);
  if (rc) {
    k27_log_error(_("failed to store the key: %s\n"), k27_errstr(rc));
    return rc;
  }
  unsigned char fprbuf[20];
  return store_fpr(app, slot, static_cast<u32>(parts.created_at), parts.n, parts.n_len, parts.e,
                   parts.e_len, fprbuf, app->card_version);
}

int do_genkey(app_t app, ctrl_t ctrl, const char *keynostr, unsigned flags, time_t createtime,
              app_pincb_t pincb, void *pincb_arg) {
  const int keyno = keynostr ? std::atoi(keynostr) : 0;
  if (keyno < 1 || keyno > 3) {
    return K27ERR_GENERAL_ERROR;
  }
  const int slot = keyno - 1;
  struct app_local_s *loc = app->app_local;
  flush_cache(app);
  release_pk_cache(app, slot);
  int rc = does_key_exist(app, slot, 1, flags & 1);
  if (rc) {
    return rc;
  }
  if (loc->keyattr[slot].n_bits > OPENPGP_MAX_GENKEY_BITS) {
    return K27ERR_GENERAL_ERROR;
  }
  rc = verify_chv3(app, pincb, pincb_arg);
  if (rc) {
    return rc;
  }
  rc = clear_slot_for_new_key(app, ctrl, slot, "KEY-GENERATING");
  if (rc) {
    return rc;
  }
  int exmode = 0;
  int le = 256;
  if (loc->cardcap.ext_lc_le && loc->keyattr[slot].n_bits > 1900) {
    exmode = 1;
    le = loc->extcap.max_rsp_data;
  }
  k27_log_info(_("please wait while key is being generated ...\n"));
  const time_t start = std::time(nullptr);
  const unsigned char crt[2] = {SLOT_CRT[slot], 0x00};
  unsigned char *buffer = nullptr;
  size_t buflen = 0;
  rc = iso7816_generate_keypair(app->slot, exmode, crt, sizeof crt, le, &buffer, &buflen);
  if (rc) {
    k27_log_error(_("generating key failed\n"));
    return K27ERR_GENERAL_ERROR;
  }
  k27_log_info(_("key generation completed (%d seconds)\n"),
               static_cast<int>(std::time(nullptr) - start));

  rc = K27ERR_GENERAL_ERROR;
  size_t keydatalen, mlen, elen;
  const unsigned char *keydata = find_tlv(buffer, buflen, 0x7F49, &keydatalen);
  const unsigned char *m = nullptr, *e = nullptr;
  if (!keydata) {
    k27_log_error(_("response does not contain the public key data\n"));
  } else if (!(m = find_tlv(keydata, keydatalen, 0x0081, &mlen))) {
    k27_log_error(_("response does not contain the RSA modulus\n"));
  } else if (!(e = find_tlv(keydata, keydatalen, 0x0082, &elen))) {
    k27_log_error(_("response does not contain the RSA public exponent\n"));
  } else if (!usable_new_key(app, slot, m, mlen, e, elen)) {
    e = nullptr;
  }
  if (e) {
    send_key_data(ctrl, "n", m, mlen);
    send_key_data(ctrl, "e", e, elen);
    const u32 created = createtime ? static_cast<u32>(createtime) : make_timestamp();
    char numbuf[32];
    std::snprintf(numbuf, sizeof numbuf, "%lu", static_cast<unsigned long>(created));
    send_status_info(ctrl, "KEY-CREATED-AT", reinterpret_cast<const unsigned char *>(numbuf),
                     std::strlen(numbuf), nullptr);
    unsigned char fprbuf[20];
    rc = store_fpr(app, slot, created, m, mlen, e, elen, fprbuf, app->card_version);
    if (!rc) {
      send_fpr_if_not_null(ctrl, "KEY-FPR", -1, fprbuf);
    }
  }
  xfree(buffer);
  return rc;
}
