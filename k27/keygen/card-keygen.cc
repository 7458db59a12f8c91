// Key generation's side of the card: key pairs made on the card (with their
// secret-key stubs that point to the card), the key sizes of its slots, the
// encryption key made by the program, saved to a backup file and written to
// the card, a card-made subkey for an existing key, an unprotected RSA key
// written to a card slot, and what the card holds after an operation that
// failed on the way.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "card/app-common.h"
#include "secret/card.h"
#include "cipher.h"
#include "keydb/keydb.h"
#include "keygen.h"
#include "runtime/expire.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "secret/passphrase.h"
#include "secret/seckey-cert.h"
#include "runtime/status.h"
#include "util.h"

namespace {

PACKET *key_packet(pkttype_t type, void *body) {
  auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
  pkt->pkttype = type;
  pkt->pkt.generic = body;
  return pkt;
}

// The serial number text as bytes, two hex digits at a time, at most 16.
void set_card_serial(PKT_secret_key *sk, const char *s) {
  int n = 0;
  for (; s && n < 16 && s[0] && s[1]; s += 2) {
    const int c = hextobyte(s);
    if (c == -1) {
      break;
    }
    sk->protect.iv[n++] = static_cast<byte>(c);
  }
  sk->protect.ivlen = static_cast<byte>(n);
}

}  // namespace

void make_card_stub(PKT_secret_key *sk, const char *serialno) {
  const int npkey = pubkey_get_npkey(sk->pubkey_algo);
  const int nskey = pubkey_get_nskey(sk->pubkey_algo);
  for (int i = npkey; i < nskey && i < PUBKEY_MAX_NSKEY; i++) {
    qerb_mpi_release(sk->skey[i]);
    sk->skey[i] = nullptr;
  }
  static const char dummy[] = "dummydata";
  void *placeholder = xmalloc(sizeof dummy);
  std::memcpy(placeholder, dummy, sizeof dummy);
  sk->skey[npkey] = qerb_mpi_set_opaque(nullptr, placeholder, sizeof dummy);
  sk->is_protected = 1;
  sk->protect.s2k.mode = S2K_MODE_ON_CARD;
  set_card_serial(sk, serialno);
}

namespace {

PKT_public_key *public_from_stub(const PKT_secret_key *sk) {
  auto *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
  pk->timestamp = sk->timestamp;
  pk->version = sk->version;
  pk->expiredate = sk->expiredate;
  pk->pubkey_algo = sk->pubkey_algo;
  for (int i = 0; i < pubkey_get_npkey(sk->pubkey_algo); i++) {
    pk->pkey[i] = mpi_copy(sk->skey[i]);
  }
  return pk;
}

void append_pair(KBNODE pub_root, KBNODE sec_root, int is_primary, PKT_public_key *pk,
                 PKT_secret_key *sk) {
  add_kbnode(pub_root, new_kbnode(key_packet(is_primary ? PKT_PUBLIC_KEY : PKT_PUBLIC_SUBKEY, pk)));
  add_kbnode(sec_root, new_kbnode(key_packet(is_primary ? PKT_SECRET_KEY : PKT_SECRET_SUBKEY, sk)));
}

// A number as unsigned big-endian bytes in secure memory.
byte *secure_bytes(MPI a, unsigned *len) {
  if (!a) {
    return nullptr;
  }
  unsigned n;
  byte *plain = mpi_get_buffer(a, &n, nullptr);
  byte *p = static_cast<byte *>(xmalloc_secure(n ? n : 1));
  std::memcpy(p, plain, n);
  wipememory(plain, n);
  xfree(plain);
  *len = n;
  return p;
}

void free_secure(byte *p, unsigned len) {
  if (p) {
    wipememory(p, len);
    xfree(p);
  }
}

// The sizes the user may give a card slot: a size asked for is one the
// card is to generate keys of.
constexpr unsigned MIN_KEYSIZE = 1024;
constexpr unsigned MAX_KEYSIZE = OPENPGP_MAX_GENKEY_BITS;

// The names of the card's key slots in messages, by slot less one.
const char *const slot_names[3] = {N_("signature key"), N_("encryption key"),
                                   N_("authentication key")};

// The key operation on the card in progress, from begin_card_change on:
// the slot sizes still to be set (each just before its slot gets its key,
// so that a failure on the way leaves the slots not reached yet as they
// were, and the encryption key made by the program goes to its slot before
// any other slot changes), and the slots whose key a failed operation may
// have replaced (the card was told to make or take a key there and did
// not finish), by slot less one.
struct card_change {
  unsigned pending_bits[3];
  bool in_doubt[3];
};
card_change current_change;

// The RSA size of card slot keyno (1 to 3) as the card reports it now; 0
// when it reports none.
unsigned card_slot_bits(int keyno) {
  struct agent_card_info_s info;
  std::memset(&info, 0, sizeof info);
  unsigned bits = 0;
  if (!agent_pxr_getattr("KEY-ATTR", &info) && info.key_attr[keyno - 1].algo == PUBKEY_ALGO_RSA) {
    bits = info.key_attr[keyno - 1].nbits;
  }
  agent_release_card_info(&info);
  return bits;
}

// The size of a key made by the program for a card slot: the slot's own,
// or the one the user chose for it (which storing the key sets), so that
// the key is never weaker than the slot. Sizes outside what cards hold
// give the size every card takes.
unsigned backup_key_bits(int keyno) {
  constexpr unsigned DEFAULT_BITS = 1024, MAX_BITS = 4096;
  const unsigned pending = current_change.pending_bits[keyno - 1];
  const unsigned bits = pending ? pending : card_slot_bits(keyno);
  if (bits < DEFAULT_BITS || bits > MAX_BITS) {
    k27_log_info(_("NOTE: the card's key slot %d is not of a usable size; the key gets %u bits\n"),
                 keyno, DEFAULT_BITS);
    return DEFAULT_BITS;
  }
  return bits;
}

void show_keysize_warning(void) {
  static bool shown;
  if (shown) {
    return;
  }
  shown = true;
  tty_printf(_("NOTE: There is no guarantee that the card supports the requested size.\n"
               "      If the key generation does not succeed, please check the\n"
               "      documentation of your card to see what sizes are allowed.\n"));
}

// The new size for slot keyno (0 to 2) of nbits now, or 0 to keep it.
unsigned ask_card_keysize(int keyno, unsigned nbits) {
  static const char *const prompts[3] = {
      N_("What keysize do you want for the Signature key? (%u) "),
      N_("What keysize do you want for the Encryption key? (%u) "),
      N_("What keysize do you want for the Authentication key? (%u) "),
  };
  for (;;) {
    char *prompt = xasprintf(_(prompts[keyno]), nbits);
    char *answer = cpr_get("cardedit.genkeys.size", prompt);
    cpr_kill_prompt();
    xfree(prompt);
    // The end of input keeps the size as it is.
    // Sizes up to INT_MAX: rounding them up cannot wrap.
    const bool keep = !answer || !*answer || *answer == CONTROL_D;
    const int asked = keep ? static_cast<int>(nbits) : card_atoi(answer);
    unsigned req = asked < 0 ? 0 : static_cast<unsigned>(asked);
    xfree(answer);
    if (req != nbits && req % 32) {
      req = (req + 31) / 32 * 32;
      tty_printf(_("rounded up to %u bits\n"), req);
    }
    if (req == nbits) {
      return 0;
    }
    if (req < MIN_KEYSIZE || req > MAX_KEYSIZE) {
      tty_printf(_("%s keysizes must be in the range %u-%u\n"), "RSA", MIN_KEYSIZE, MAX_KEYSIZE);
      continue;
    }
    tty_printf(_("The card will now be re-configured to generate a key of %u bits\n"), req);
    show_keysize_warning();
    return req;
  }
}

int do_change_keysize(int keyno, unsigned nbits) {
  char args[64];
  std::snprintf(args, sizeof args, "--force %d 1 %u", keyno + 1, nbits);
  int rc = agent_pxr_setattr("KEY-ATTR", reinterpret_cast<const byte *>(args), std::strlen(args),
                             nullptr);
  if (rc) {
    k27_log_error(_("error changing size of key %d to %u bits: %s\n"), keyno + 1, nbits,
                  k27_errstr(rc));
  }
  return rc;
}

// Sets card slot keyno (1 to 3) to the size chosen for it, just before the
// slot gets its key; a change the card refuses asks again, from the size
// the slot has.
void set_pending_keysize(int keyno) {
  unsigned &bits = current_change.pending_bits[keyno - 1];
  while (bits && do_change_keysize(keyno - 1, bits)) {
    bits = ask_card_keysize(keyno - 1, card_slot_bits(keyno));
  }
  bits = 0;
}

// An unprotected RSA key written to card slot keyno; *r_writing is set
// once the card may have been given it.
int write_key_to_card(PKT_secret_key *sk, int keyno, int *r_writing);

}  // namespace

void ask_card_keysizes(const struct agent_card_info_s *card, int first, int last,
                       unsigned nbits[3]) {
  for (int keyno = 0; keyno < 3; keyno++) {
    nbits[keyno] = 0;
  }
  if (!card->is_v2 || !card->extcap.aac) {
    return;
  }
  for (int keyno = first; keyno <= last; keyno++) {
    nbits[keyno] = ask_card_keysize(keyno, card->key_attr[keyno].nbits);
  }
}

int check_card_slots(const struct agent_card_info_s *card, int first, int last, int made_here,
                     const unsigned nbits[3]) {
  for (int keyno = first; keyno <= last; keyno++) {
    const unsigned bits = nbits[keyno] ? nbits[keyno] : card->key_attr[keyno].nbits;
    if (keyno + 1 != made_here && bits > OPENPGP_MAX_GENKEY_BITS) {
      k27_log_error(_("the card's %s slot is set to %u bits: the card generates keys of at "
                      "most %u bits\n"),
                    _(slot_names[keyno]), bits, OPENPGP_MAX_GENKEY_BITS);
      return K27ERR_GENERAL_ERROR;
    }
  }
  return 0;
}

int begin_card_change(const char *serialno, const unsigned nbits[3]) {
  // A wrong Admin PIN ends the operation here, before anything changed,
  // rather than at each change that would ask for it again.
  const bool resize = nbits[0] || nbits[1] || nbits[2];
  current_change = {};
  if (int rc = agent_pxr_check_admin_pin(serialno, resize)) {
    k27_log_error(_("error checking the Admin PIN: %s\n"), k27_errstr(rc));
    return rc;
  }
  std::memcpy(current_change.pending_bits, nbits, sizeof current_change.pending_bits);
  return 0;
}

void report_card_changes(const struct agent_card_info_s *before) {
  struct agent_card_info_s now;
  std::memset(&now, 0, sizeof now);
  const bool known = !agent_pxr_getattr("KEY-FPR", &now);
  for (int slot = 1; slot <= 3; slot++) {
    const char *was = card_info_fpr(before, slot);
    const char *is = known ? card_info_fpr(&now, slot) : nullptr;
    was = was && !fpr_is_zero(was) ? was : nullptr;
    is = is && !fpr_is_zero(is) ? is : nullptr;
    const char *name = _(slot_names[slot - 1]);
    if (is && !(was && !std::memcmp(was, is, 20))) {
      char hex[41];
      bin2hex(is, 20, hex);
      k27_log_info(_("NOTE: the card's %s slot holds a new key now, which is in no keyring: %s\n"),
                   name, hex);
    } else if (current_change.in_doubt[slot - 1] && was) {
      k27_log_info(_("NOTE: the card's %s slot may hold a new key now, which is in no keyring: "
                     "the key it held is gone\n"),
                   name);
    } else if (current_change.in_doubt[slot - 1]) {
      k27_log_info(_("NOTE: the card's %s slot may hold a new key now, which is in no keyring\n"),
                   name);
    } else if (known && was && !is) {
      k27_log_info(_("NOTE: the card's %s slot is empty now: the key it held is gone\n"), name);
    }
  }
  if (!known) {
    k27_log_info(_("NOTE: the card's keys may have changed; see --card-status\n"));
  }
  agent_release_card_info(&now);
}

int gen_card_key(int algo, int keyno, int is_primary, KBNODE pub_root, KBNODE sec_root,
                 PKT_secret_key **ret_sk, u32 *timestamp, u32 expireval, struct para_data_s *para) {
  if (algo != PUBKEY_ALGO_RSA) {
    BUG();
  }
  set_pending_keysize(keyno);
  struct agent_card_genkey_s info;
  int rc = agent_pxr_genkey(&info, keyno, 1, nullptr, timestamp);
  if (rc) {
    k27_log_error("key generation failed: %s\n", k27_errstr(rc));
  } else if (!info.n || !info.e) {
    k27_log_error("communication error with PXR\n");
    rc = K27ERR_GENERAL_ERROR;
  }
  if (rc) {
    current_change.in_doubt[keyno - 1] |= info.generating != 0;
    mpi_free(info.n);
    mpi_free(info.e);
    return rc;
  }
  if (*timestamp != info.created_at) {
    k27_log_info(_("Note that the key does not use the suggested creation date\n"));
  }
  *timestamp = info.created_at;

  auto *sk = static_cast<PKT_secret_key *>(xmalloc_clear(sizeof(PKT_secret_key)));
  sk->timestamp = info.created_at;
  sk->version = 4;
  sk->pubkey_algo = static_cast<byte>(algo);
  if (expireval) {
    sk->expiredate = sk->timestamp + expireval;
  }
  sk->skey[0] = mpi_copy(info.n);
  sk->skey[1] = mpi_copy(info.e);
  make_card_stub(sk, get_parameter_value(para, pSERIALNO));

  auto *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
  pk->timestamp = sk->timestamp;
  pk->version = 4;
  pk->expiredate = sk->expiredate;
  pk->pubkey_algo = static_cast<byte>(algo);
  pk->pkey[0] = info.n;
  pk->pkey[1] = info.e;

  if (ret_sk) {
    *ret_sk = sk;
  }
  append_pair(pub_root, sec_root, is_primary, pk, sk);
  return 0;
}

int gen_card_key_with_backup(int algo, int keyno, u32 timestamp, u32 expireval,
                             struct para_data_s *para, const char *backup_dir,
                             struct card_backup_key *out) {
  out->pk = nullptr;
  out->stub = nullptr;
  const char *serialno = get_parameter_value(para, pSERIALNO);
  if (!serialno) {
    BUG();
  }
  PKT_secret_key *sk = nullptr;
  PKT_secret_key *sk_protected = nullptr;
  const unsigned nbits = backup_key_bits(keyno);
  // Storing the key sets its slot to a size chosen for it.
  current_change.pending_bits[keyno - 1] = 0;
  int rc = generate_raw_key(algo, nbits, timestamp, get_parameter_dek(para, pPASSPHRASE_DEK),
                            get_parameter_s2k(para, pPASSPHRASE_S2K), &sk, &sk_protected);
  if (rc) {
    return rc;
  }

  // The backup first: the card never holds a key of which no copy exists.
  u32 keyid[2];
  keyid_from_sk(sk, keyid);
  char name[32];
  std::snprintf(name, sizeof name, "sk_%08lX%08lX.ovx", static_cast<unsigned long>(keyid[0]),
                static_cast<unsigned long>(keyid[1]));
  char *fname = make_filename(backup_dir, name, nullptr);
  const mode_t oldmask = umask(077);
  IOBUF fp = iobuf_create(fname);
  const int saved_errno = errno;
  umask(oldmask);
  if (!fp) {
    k27_log_error(_("can't create backup file `%s': %s\n"), fname, std::strerror(saved_errno));
    xfree(fname);
    free_secret_key(sk);
    free_secret_key(sk_protected);
    return K27ERR_FILE_OPEN_ERROR;
  }
  PACKET pkt{};
  pkt.pkttype = PKT_SECRET_KEY;
  pkt.pkt.secret_key = sk_protected;
  rc = build_packet(fp, &pkt);
  if (rc) {
    k27_log_error("build packet failed: %s\n", k27_errstr(rc));
    iobuf_cancel(fp);
  } else if ((rc = iobuf_close(fp))) {
    k27_log_error(_("error writing backup file `%s': %s\n"), fname, k27_errstr(rc));
  }
  free_secret_key(sk_protected);
  iobuf_ioctl(nullptr, 2, 0, fname);  // drop the cached handle of the name
  int writing = 0;
  if (!rc && (rc = write_key_to_card(sk, keyno, &writing))) {
    k27_log_error(_("storing key onto card failed: %s\n"), k27_errstr(rc));
  }
  if (rc && !writing) {
    // A backup not written whole is none, and one of a key that is
    // nowhere else would only mislead.
    std::remove(fname);
    xfree(fname);
    free_secret_key(sk);
    return rc;
  }
  // The backup stays once the card may have taken the key: it may be the
  // only copy of the key the slot holds now.
  k27_log_info(_("NOTE: backup of card key saved to `%s'\n"), fname);
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t fprlen;
  fingerprint_from_sk(sk, fpr, &fprlen);
  char *text = static_cast<char *>(xmalloc(fprlen * 2 + 2));
  bin2hex(fpr, fprlen, text);
  std::strcat(text, " ");
  write_status_text_and_buffer(STATUS_BACKUP_KEY_CREATED, text, fname, std::strlen(fname), 0);
  xfree(text);
  xfree(fname);
  if (rc) {
    current_change.in_doubt[keyno - 1] = true;
    free_secret_key(sk);
    return rc;
  }
  make_card_stub(sk, serialno);

  if (expireval) {
    sk->expiredate = sk->timestamp + expireval;
  }
  out->pk = public_from_stub(sk);
  out->stub = sk;
  return 0;
}

void add_card_backup_key(KBNODE pub_root, KBNODE sec_root, int is_primary,
                         struct card_backup_key *key) {
  append_pair(pub_root, sec_root, is_primary, key->pk, key->stub);
  key->pk = nullptr;
  key->stub = nullptr;
}

void release_card_backup_key(struct card_backup_key *key) {
  if (key->pk) {
    free_public_key(key->pk);
  }
  if (key->stub) {
    free_secret_key(key->stub);
  }
  key->pk = nullptr;
  key->stub = nullptr;
}

int generate_card_subkeypair(KBNODE pub_keyblock, KBNODE sec_keyblock, int keyno,
                             const struct agent_card_info_s *card) {
  if (keyno < 1 || keyno > 3) {
    BUG();
  }
  struct para_data_s *para = new_parameter(pSERIALNO, card->serialno, 0);
  KBNODE node = find_kbnode(sec_keyblock, PKT_SECRET_KEY);
  if (!node) {
    k27_log_error(_("Oops; secret key not found anymore!\n"));
    release_parameter_list(para);
    return 0;
  }
  PKT_secret_key *pri_sk = copy_secret_key(nullptr, node->pkt->pkt.secret_key);
  char *passphrase = nullptr;
  int okay = 0;
  bool card_changes = false;
  const u32 cur_time = make_timestamp();
  int rc = check_primary_time(pri_sk, cur_time);
  if (!rc && pri_sk->version < 4) {
    k27_log_info(_("NOTE: creating subkeys for v3 keys is not OpenPGP compliant\n"));
  } else if (!rc) {
    // Every question is answered and the primary key unlocked before the
    // card changes: a new slot size already takes its key away.
    unsigned nbits[3];
    ask_card_keysizes(card, keyno - 1, keyno - 1, nbits);
    rc = check_card_slots(card, keyno - 1, keyno - 1, 0, nbits);
    if (!rc && !is_secret_key_protected(pri_sk)) {
      tty_printf("This key is not protected.\n");
    } else if (!rc) {
      tty_printf("Key is protected.\n");
      if (!(rc = check_secret_key(pri_sk, 0))) {
        passphrase = get_last_passphrase();
      }
    }
    if (!rc) {
      static const unsigned usages[3] = {USAGE_SIGN, USAGE_ENCRYPT, USAGE_AUTH};
      const unsigned use = usages[keyno - 1];
      const u32 expire = ask_expire_interval(cur_time, 0, nullptr);
      if (cpr_enabled() || cpr_get_answer_is_yes("keygen.cardsub.okay", _("Really create? (y/N) "))) {
        if (passphrase) {
          set_next_passphrase(passphrase);
        }
        if (!(rc = begin_card_change(card->serialno, nbits))) {
          card_changes = true;
          PKT_secret_key *sub_sk = nullptr;
          u32 timestamp = cur_time;
          const subkey_mark mark = mark_subkey_append(pub_keyblock, sec_keyblock);
          rc = gen_card_key(PUBKEY_ALGO_RSA, keyno, 0, pub_keyblock, sec_keyblock, &sub_sk,
                            &timestamp, expire, para);
          if (!rc) {
            rc = bind_new_subkey(pub_keyblock, sec_keyblock, pri_sk, sub_sk, use, timestamp);
          }
          if (rc) {
            undo_subkey_append(&mark);
          }
          okay = !rc;
        }
      }
    }
  }
  if (rc) {
    k27_log_error(_("Key generation failed: %s\n"), k27_errstr(rc));
    if (card_changes) {
      report_card_changes(card);
    }
  }
  xfree(passphrase);
  free_secret_key(pri_sk);
  set_next_passphrase(nullptr);
  release_parameter_list(para);
  return okay;
}

namespace {

int write_key_to_card(PKT_secret_key *sk, int keyno, int *r_writing) {
  *r_writing = 0;
  if (sk->pubkey_algo < 1 || sk->pubkey_algo > 3 || is_secret_key_protected(sk)) {
    BUG();
  }
  unsigned nlen = 0, elen = 0, plen = 0, qlen = 0;
  byte *n = secure_bytes(sk->skey[0], &nlen);
  byte *e = secure_bytes(sk->skey[1], &elen);
  byte *p = secure_bytes(sk->skey[3], &plen);
  byte *q = secure_bytes(sk->skey[4], &qlen);
  int rc = K27ERR_INVALID_ARGUMENT;
  if (n && e && p && q) {
    char numbuf[16];
    std::snprintf(numbuf, sizeof numbuf, "%lu", static_cast<unsigned long>(sk->timestamp));
    char heads[5][32];
    std::snprintf(heads[0], sizeof heads[0], "%u:", nlen);
    std::snprintf(heads[1], sizeof heads[1], ")(1:e%u:", elen);
    std::snprintf(heads[2], sizeof heads[2], ")(1:p%u:", plen);
    std::snprintf(heads[3], sizeof heads[3], ")(1:q%u:", qlen);
    std::snprintf(heads[4], sizeof heads[4], "%u:", static_cast<unsigned>(std::strlen(numbuf)));
    // The parts in order, each length before its bytes; the key travels
    // in secure memory only.
    const struct {
      const void *p;
      size_t len;
    } parts[] = {{"(11:private-key(3:rsa(1:n", 25}, {heads[0], std::strlen(heads[0])},
                 {n, nlen},  {heads[1], std::strlen(heads[1])},
                 {e, elen},  {heads[2], std::strlen(heads[2])},
                 {p, plen},  {heads[3], std::strlen(heads[3])},
                 {q, qlen},  {"))(10:created-at", 16},
                 {heads[4], std::strlen(heads[4])}, {numbuf, std::strlen(numbuf)},
                 {"))", 2}};
    size_t len = 0;
    for (const auto &part : parts) {
      len += part.len;
    }
    byte *sexp = static_cast<byte *>(xmalloc_secure(len));
    size_t off = 0;
    for (const auto &part : parts) {
      std::memcpy(sexp + off, part.p, part.len);
      off += part.len;
    }
    rc = agent_pxr_writekey(keyno, nullptr, sexp, len, r_writing);
    wipememory(sexp, len);
    xfree(sexp);
  }
  free_secure(n, nlen);
  free_secure(e, elen);
  free_secure(p, plen);
  free_secure(q, qlen);
  return rc;
}

}  // namespace

int save_unprotected_key_to_card(PKT_secret_key *sk, int keyno) {
  int writing;
  return write_key_to_card(sk, keyno, &writing);
}
