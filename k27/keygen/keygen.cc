// The key-generation sequence: the settings of every mode (parameter file,
// card, questions) become one parameter list, and one run makes the key
// material, the user ID and the binding signatures, stores the two key
// blocks, makes the new key ultimately trusted and reports the result.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "secret/card.h"
#include "cipher.h"
#include "keydb/keydb.h"
#include "keygen.h"
#include "exchange/keylist.h"
#include "runtime/expire.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// The longest handle repeated in the status lines.
constexpr size_t kMaxHandle = 100;

// The handle as a status-line word: white space becomes "_".
void append_handle(char *buf, const char *handle) {
  size_t n = std::strlen(buf);
  for (size_t i = 0; handle[i] && i < kMaxHandle; i++) {
    const char c = handle[i];
    buf[n++] = std::strchr(" \t\n\v\f\r", c) ? '_' : c;
  }
  buf[n] = 0;
}

PACKET *new_packet(pkttype_t type, void *body) {
  auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
  pkt->pkttype = type;
  pkt->pkt.generic = body;
  return pkt;
}

// Puts a parameter that the program made in front of the list.
void add_text_parameter(struct para_data_s **list, enum para_name key, const char *value) {
  add_parameter(list, new_parameter(key, value, 0));
}

void add_number_parameter(struct para_data_s **list, enum para_name key, unsigned long value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lu", value);
  add_text_parameter(list, key, buf);
}

// An entry that holds a value rather than a text.
struct para_data_s *add_value_parameter(struct para_data_s **list, enum para_name key) {
  struct para_data_s *r = new_parameter(key, "", 0);
  add_parameter(list, r);
  return r;
}

// Closes the stream of an output file; false after logging why it failed.
bool close_output_stream(struct output_file_s *out) {
  bool ok = true;
  if (out->stream) {
    if (int rc = iobuf_close(out->stream)) {
      k27_log_error(_("error closing %s: %s\n"), out->fname, k27_errstr(rc));
      ok = false;
    }
    out->stream = nullptr;
  }
  release_armor_context(out->afx);
  out->afx = nullptr;
  return ok;
}

// Opens the file a parameter block asked for, closing the previous one;
// false after logging why it cannot be created.
bool open_output_file(struct output_file_s *out, int armor_kind, bool secret) {
  close_output_stream(out);
  if (out->fname) {
    iobuf_ioctl(nullptr, 2, 0, out->fname);
  }
  xfree(out->fname);
  out->fname = out->newfname;
  out->newfname = nullptr;

  // The secret keys' file is for its owner alone.
  const mode_t oldmask = secret ? ::umask(077) : 0;
  out->stream = iobuf_create(out->fname);
  const int saved_errno = errno;
  if (secret) {
    ::umask(oldmask);
  }
  if (!out->stream) {
    k27_log_error(_("can't create `%s': %s\n"), out->fname, std::strerror(saved_errno));
    return false;
  }
  if (opt.armor) {
    out->afx = new_armor_context();
    out->afx->what = armor_kind;
    if (int rc = push_armor_filter(out->afx, out->stream)) {
      k27_log_error(_("can't create `%s': %s\n"), out->fname, k27_errstr(rc));
      return false;
    }
  }
  return true;
}

// The keys of a block go to the files a parameter file named; false when
// the block cannot be stored (the caller reports it).
bool prepare_output_files(struct output_control_s *outctrl, int card, int *rc) {
  if (outctrl->pub.newfname && !open_output_file(&outctrl->pub, ARMOR_PUBLIC_KEY, false)) {
    return false;
  }
  if (outctrl->sec.newfname && !open_output_file(&outctrl->sec, ARMOR_PRIVATE_KEY, true)) {
    return false;
  }
  // A file that could not be created for an earlier block leaves nothing to
  // write this one to.
  if (!outctrl->pub.stream || !outctrl->sec.stream) {
    k27_log_error(_("no output file for the keys of this block\n"));
    *rc = K27ERR_FILE_OPEN_ERROR;
    return true;
  }
  if (opt.verbose) {
    k27_log_info(_("writing public key to `%s'\n"), outctrl->pub.fname);
    if (card) {
      k27_log_info(_("writing secret key stub to `%s'\n"), outctrl->sec.fname);
    } else {
      k27_log_info(_("writing secret key to `%s'\n"), outctrl->sec.fname);
    }
  }
  return true;
}

// Puts the handles at the keyrings new keys go to; 0, or the error after
// logging which one has none.
int locate_writable_keyrings(KEYDB_HANDLE pub_hd, KEYDB_HANDLE sec_hd) {
  int rc = keydb_locate_writable(pub_hd, nullptr);
  if (rc) {
    keydb_report_not_writable(_("no writable public keyring found: %s\n"), rc);
  }
  if (!rc && (rc = keydb_locate_writable(sec_hd, nullptr))) {
    keydb_report_not_writable(_("no writable secret keyring found: %s\n"), rc);
  }
  return rc;
}

// More room than the key blocks of a new key with three 4096-bit card
// keys and a backup key take.
constexpr unsigned long long kRoomForNewKeys = 64 * 1024;

// Whether the file system of each keyring has room for what storing new
// keys writes there: a new copy of each keyring on it with the new keys.
// 0, or the error after naming the keyring; a file system that cannot
// tell is taken at its word.
int check_keyring_room(const char *const names[2]) {
  struct stat st[2];
  for (int i = 0; i < 2; i++) {
    if (!names[i] || ::stat(names[i], &st[i])) {
      return 0;
    }
  }
  for (int i = 0; i < 2; i++) {
    unsigned long long need = 0;
    for (int j = 0; j < 2; j++) {
      if (st[j].st_dev == st[i].st_dev) {
        need += static_cast<unsigned long long>(st[j].st_size) + kRoomForNewKeys;
      }
    }
    struct statvfs fs;
    if (::statvfs(names[i], &fs) || !fs.f_blocks) {
      continue;
    }
    const unsigned long long unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    const unsigned long long blocks = ::geteuid() ? fs.f_bavail : fs.f_bfree;
    if (unit && blocks * unit < need) {
      k27_log_error(_("not enough room on the file system of `%s' for the new keys\n"), names[i]);
      return K27ERR_FILE_WRITE_ERROR;
    }
  }
  return 0;
}

// Whether new keys would find keyrings to go to, with room for them there
// (asked before keys are made that cannot be made again).
int check_writable_keyrings(void) {
  keydb_ptr pub_hd(keydb_new(0));
  keydb_ptr sec_hd(keydb_new(1));
  int rc = locate_writable_keyrings(pub_hd.get(), sec_hd.get());
  if (!rc && !opt.dry_run) {
    const char *names[2] = {keydb_get_resource_name(pub_hd.get()), keydb_get_resource_name(sec_hd.get())};
    rc = check_keyring_room(names);
  }
  return rc;
}

// Whether a backup file could be made in dir (asked before the Admin PIN
// and before the card changes; making the file checks again).
int check_backup_dir(const char *dir) {
  if (!dir || !access(dir, W_OK | X_OK)) {
    return 0;
  }
  k27_log_error(_("can't create backup file in `%s': %s\n"), dir, std::strerror(errno));
  return K27ERR_FILE_OPEN_ERROR;
}

int store_in_keyrings(KBNODE pub_root, KBNODE sec_root, int card) {
  KEYDB_HANDLE pub_hd = keydb_new(0);
  KEYDB_HANDLE sec_hd = keydb_new(1);
  int rc = locate_writable_keyrings(pub_hd, sec_hd);
  if (!rc && opt.verbose) {
    k27_log_info(_("writing public key to `%s'\n"), keydb_get_resource_name(pub_hd));
    if (card) {
      k27_log_info(_("writing secret key stub to `%s'\n"), keydb_get_resource_name(sec_hd));
    } else {
      k27_log_info(_("writing secret key to `%s'\n"), keydb_get_resource_name(sec_hd));
    }
  }
  if (!rc && (rc = keydb_insert_keyblock(pub_hd, pub_root))) {
    k27_log_error(_("error writing public keyring `%s': %s\n"), keydb_get_resource_name(pub_hd), k27_errstr(rc));
  }
  if (!rc && (rc = keydb_insert_keyblock(sec_hd, sec_root))) {
    k27_log_error(_("error writing secret keyring `%s': %s\n"), keydb_get_resource_name(sec_hd), k27_errstr(rc));
  }
  // The locks held for keys a card made end with the keys stored, before
  // the trust database is written.
  keydb_release_locks(pub_hd);
  keydb_release(pub_hd);
  keydb_release(sec_hd);
  return rc;
}

void report_not_created(int rc, struct para_data_s *para) {
  if (opt.batch) {
    k27_log_error(_("key generation failed: %s\n"), k27_errstr(rc));
  } else {
    tty_printf(_("Key generation failed: %s\n"), k27_errstr(rc));
  }
  print_status_key_not_created(get_parameter_value(para, pHANDLE));
}

// The keys of a card, once every question is answered. Everything that
// can be checked is checked and the keyrings stay locked from before the
// card changes until the keys are in them: keys the card makes cannot be
// made again, and one that no keyring can take would be lost.
void generate_on_card(struct para_data_s *para, struct output_control_s *outctrl,
                      const struct agent_card_info_s *card, const unsigned nbits[3],
                      const char *backup_dir) {
  keydb_ptr rings(keydb_new(0));
  int rc = check_backup_dir(backup_dir);
  if (!rc && (rc = keydb_hold_locks(rings.get()))) {
    k27_log_error(_("can't lock the keyrings: %s\n"), k27_errstr(rc));
  }
  // Under the locks the keyrings grow no more before the new keys are in.
  if (!rc) {
    rc = check_writable_keyrings();
  }
  if (!rc) {
    rc = begin_card_change(card->serialno, nbits);
  }
  if (rc) {
    report_not_created(rc, para);
  } else if (proc_parameter_file(para, "[internal]", outctrl, 1)) {
    // Only now does the card change, each slot as its key comes.
    report_card_changes(card);
  }
  keydb_release_locks(rings.get());
}

// The new key is the user's own: ultimately trusted from now on.
void trust_new_key(PKT_public_key *pk) {
  keyid_from_pk(pk, pk->main_keyid);
  register_trusted_keyid(pk->main_keyid);
  update_ownertrust(pk, (get_ownertrust(pk) & ~TRUST_MASK) | TRUST_ULTIMATE);
}

}  // namespace

void print_status_key_created(int letter, PKT_public_key *pk, const char *handle) {
  byte array[MAX_FINGERPRINT_LEN];
  size_t n;
  fingerprint_from_pk(pk, array, &n);
  char buf[4 + 2 * MAX_FINGERPRINT_LEN + 1 + kMaxHandle + 1];
  buf[0] = static_cast<char>(letter);
  buf[1] = ' ';
  bin2hex(array, n, buf + 2);
  if (handle && *handle) {
    std::strcat(buf, " ");
    append_handle(buf, handle);
  }
  write_status_text(STATUS_KEY_CREATED, buf);
}

void print_status_key_not_created(const char *handle) {
  char buf[2 + kMaxHandle + 1] = "";
  if (handle && *handle) {
    std::strcpy(buf, " ");
    append_handle(buf, handle);
  }
  write_status_text(STATUS_KEY_NOT_CREATED, buf);
}

int write_keyblock(IOBUF out, KBNODE node) {
  for (; node; node = node->next) {
    if (is_deleted_kbnode(node)) {
      continue;
    }
    if (int rc = build_packet(out, node->pkt)) {
      k27_log_error("build_packet(%d) failed: %s\n", node->pkt->pkttype, k27_errstr(rc));
      return K27ERR_FILE_WRITE_ERROR;
    }
  }
  return 0;
}

void start_tree(KBNODE *tree) {
  *tree = new_kbnode(new_packet(PKT_NONE, nullptr));
  delete_kbnode(*tree);
}

void write_uid(KBNODE root, const char *s) {
  const size_t n = std::strlen(s);
  auto *uid = static_cast<PKT_user_id *>(xmalloc_clear(sizeof(PKT_user_id) + n));
  uid->ref = 1;
  uid->len = static_cast<int>(n);
  std::memcpy(uid->name, s, n + 1);
  add_kbnode(root, new_kbnode(new_packet(PKT_USER_ID, uid)));
}

int do_generate_keypair(struct para_data_s *para, struct output_control_s *outctrl, int card) {
  if (outctrl->dryrun) {
    k27_log_info(_("dry-run mode - key generation skipped\n"));
    return 0;
  }
  int rc = 0;
  if (outctrl->use_files && !prepare_output_files(outctrl, card, &rc)) {
    return K27ERR_FILE_OPEN_ERROR;
  }

  DEK *dek = get_parameter_dek(para, pPASSPHRASE_DEK);
  if (!card && !dek && opt.batch && !rc) {
    k27_log_info(_("NOTE: no passphrase was given: the secret key is stored unprotected\n"));
  }

  KBNODE pub_root, sec_root;
  start_tree(&pub_root);
  start_tree(&sec_root);
  u32 timestamp = get_parameter_u32(para, pKEYCREATIONDATE);
  PKT_secret_key *pri_sk = nullptr;
  PKT_secret_key *sub_sk = nullptr;
  bool did_sub = false;

  // A card key pair's encryption key made by the program goes to its backup
  // file and to the card before the card makes any key: a backup that
  // cannot be written or a key the card refuses then changes nothing.
  struct card_backup_key backup = {};
  const char *backup_dir = card ? get_parameter_value(para, pBACKUPENCDIR) : nullptr;
  if (!rc && backup_dir && get_parameter(para, pSUBKEYTYPE)) {
    rc = gen_card_key_with_backup(PUBKEY_ALGO_RSA, 2, timestamp, get_parameter_u32(para, pKEYEXPIRE), para,
                                  backup_dir, &backup);
  }

  if (!rc) {
    if (!card) {
      rc = do_create(get_parameter_algo(para, pKEYTYPE), get_parameter_uint(para, pKEYLENGTH), pub_root, sec_root,
                     dek, get_parameter_s2k(para, pPASSPHRASE_S2K), &pri_sk, timestamp,
                     get_parameter_u32(para, pKEYEXPIRE), 0);
    } else {
      rc = gen_card_key(PUBKEY_ALGO_RSA, 1, 1, pub_root, sec_root, nullptr, &timestamp,
                        get_parameter_u32(para, pKEYEXPIRE), para);
      if (!rc) {
        pri_sk = sec_root->next->pkt->pkt.secret_key;
      }
    }
  }

  if (!rc && get_parameter(para, pREVOKER)) {
    struct revocation_key *revkey = get_parameter_revkey(para, pREVOKER);
    rc = write_direct_sig(pub_root, pub_root, pri_sk, revkey, timestamp);
    if (!rc) {
      rc = write_direct_sig(sec_root, pub_root, pri_sk, revkey, timestamp);
    }
  }

  if (!rc && get_parameter(para, pUSERID)) {
    const char *s = get_parameter_value(para, pUSERID);
    write_uid(pub_root, s ? s : "");
    write_uid(sec_root, s ? s : "");
    rc = write_selfsigs(sec_root, pub_root, pri_sk, get_parameter_uint(para, pKEYUSAGE), timestamp);
  }

  // A card key pair also gets an authentication subkey.
  if (!rc && card && get_parameter(para, pAUTHKEYTYPE)) {
    rc = gen_card_key(PUBKEY_ALGO_RSA, 3, 0, pub_root, sec_root, nullptr, &timestamp,
                      get_parameter_u32(para, pKEYEXPIRE), para);
    if (!rc) {
      rc = write_keybinding(pub_root, pub_root, pri_sk, nullptr, USAGE_AUTH, timestamp);
    }
    if (!rc) {
      rc = write_keybinding(sec_root, pub_root, pri_sk, nullptr, USAGE_AUTH, timestamp);
    }
  }

  if (!rc && get_parameter(para, pSUBKEYTYPE)) {
    if (!card) {
      rc = do_create(get_parameter_algo(para, pSUBKEYTYPE), get_parameter_uint(para, pSUBKEYLENGTH), pub_root,
                     sec_root, dek, get_parameter_s2k(para, pPASSPHRASE_S2K), &sub_sk, timestamp,
                     get_parameter_u32(para, pSUBKEYEXPIRE), 1);
    } else if (backup_dir) {
      add_card_backup_key(pub_root, sec_root, 0, &backup);
    } else {
      rc = gen_card_key(PUBKEY_ALGO_RSA, 2, 0, pub_root, sec_root, nullptr, &timestamp,
                        get_parameter_u32(para, pKEYEXPIRE), para);
    }
    if (!rc) {
      rc = write_keybinding(pub_root, pub_root, pri_sk, sub_sk, get_parameter_uint(para, pSUBKEYUSAGE), timestamp);
    }
    if (!rc) {
      rc = write_keybinding(sec_root, pub_root, pri_sk, sub_sk, get_parameter_uint(para, pSUBKEYUSAGE), timestamp);
    }
    did_sub = true;
  }

  if (!rc && outctrl->use_files) {
    if ((rc = write_keyblock(outctrl->pub.stream, pub_root))) {
      k27_log_error(_("can't write public key: %s\n"), k27_errstr(rc));
    } else if ((rc = write_keyblock(outctrl->sec.stream, sec_root))) {
      k27_log_error(_("can't write secret key: %s\n"), k27_errstr(rc));
    }
  }

  KBNODE pk_node = find_kbnode(pub_root, PKT_PUBLIC_KEY);
  PKT_public_key *pk = pk_node ? pk_node->pkt->pkt.public_key : nullptr;
  if (!rc && !outctrl->use_files) {
    rc = store_in_keyrings(pub_root, sec_root, card);
    if (!rc) {
      const bool no_enc_rsa = pk->pubkey_algo == PUBKEY_ALGO_RSA && pk->pubkey_usage &&
                              !(pk->pubkey_usage & USAGE_ENCRYPT);
      trust_new_key(pk);
      if (!opt.batch) {
        tty_printf(_("public and secret key created and signed.\n"));
        tty_printf("\n");
        // Listed as every later listing shows the stored block: with what
        // its self-signatures say (validity, usage, expiry).
        merge_keys_and_selfsig(pk_node);
        list_keyblock(pub_root, 0, 1, nullptr);
        if ((pk->pubkey_algo == PUBKEY_ALGO_DSA || no_enc_rsa) && !get_parameter(para, pSUBKEYTYPE)) {
          tty_printf(_("Note that this key cannot be used for encryption.  You may want to use\n"
                       "the command \"--edit-key\" to generate a subkey for this purpose.\n"));
        }
      }
    }
  }

  if (rc) {
    report_not_created(rc, para);
  } else {
    print_status_key_created(did_sub ? 'B' : 'P', pk, get_parameter_value(para, pHANDLE));
  }

  release_kbnode(pub_root);
  release_kbnode(sec_root);
  release_card_backup_key(&backup);
  if (!card && pri_sk) {
    free_secret_key(pri_sk);
  }
  if (sub_sk) {
    free_secret_key(sub_sk);
  }
  return rc;
}

void generate_keypair(const char *fname, const struct agent_card_info_s *card,
                      const char *backup_encryption_dir) {
  if (opt.batch && card) {
    k27_log_error(_("can't do this in batch mode\n"));
    return;
  }
  if (opt.batch) {
    read_parameter_file(fname);
    return;
  }

  struct output_control_s outctrl = {};
  struct para_data_s *para = nullptr;
  unsigned card_bits[3] = {};
  if (card) {
    add_text_parameter(&para, pSERIALNO, card->serialno);
    add_number_parameter(&para, pKEYTYPE, PUBKEY_ALGO_RSA);
    add_text_parameter(&para, pKEYUSAGE, "sign");
    add_number_parameter(&para, pSUBKEYTYPE, PUBKEY_ALGO_RSA);
    add_text_parameter(&para, pSUBKEYUSAGE, "encrypt");
    add_number_parameter(&para, pAUTHKEYTYPE, PUBKEY_ALGO_RSA);
    if (backup_encryption_dir) {
      add_text_parameter(&para, pBACKUPENCDIR, backup_encryption_dir);
    }
    ask_card_keysizes(card, 0, 2, card_bits);
    // A slot the card cannot fill ends the command before anything else is
    // asked; the program makes the encryption key of a backup.
    if (int rc = check_card_slots(card, 0, 2, backup_encryption_dir ? 2 : 0, card_bits)) {
      report_not_created(rc, para);
      release_parameter_list(para);
      return;
    }
  } else {
    int subkey_algo;
    unsigned use;
    const int algo = ask_algo(0, &subkey_algo, &use);
    if (subkey_algo) {
      add_number_parameter(&para, pKEYTYPE, algo);
      const unsigned nbits = ask_keysize(algo, 0);
      add_number_parameter(&para, pKEYLENGTH, nbits);
      add_text_parameter(&para, pKEYUSAGE, "sign");
      add_number_parameter(&para, pSUBKEYTYPE, subkey_algo);
      add_text_parameter(&para, pSUBKEYUSAGE, "encrypt");
      add_number_parameter(&para, pSUBKEYLENGTH, ask_keysize(subkey_algo, nbits));
    } else {
      add_number_parameter(&para, pKEYTYPE, algo);
      if (use) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%s%s", (use & USAGE_SIGN) ? "sign " : "",
                      (use & USAGE_ENCRYPT) ? "encrypt " : "", (use & USAGE_AUTH) ? "auth" : "");
        add_text_parameter(&para, pKEYUSAGE, buf);
      }
      add_number_parameter(&para, pKEYLENGTH, ask_keysize(algo, 0));
    }
  }

  const u32 expire = ask_expire_interval(get_parameter_u32(para, pKEYCREATIONDATE), 0, nullptr);
  add_value_parameter(&para, pKEYEXPIRE)->u.expire = expire;
  add_value_parameter(&para, pSUBKEYEXPIRE)->u.expire = expire;

  char *uid = ask_user_id(0);
  if (!uid) {
    k27_log_error(_("Key generation canceled.\n"));
    // A program driving the questions learns the outcome as well.
    print_status_key_not_created(nullptr);
    release_parameter_list(para);
    return;
  }
  add_text_parameter(&para, pUSERID, uid);
  xfree(uid);

  // The passphrase of the new key; on a card only the backup of the
  // encryption key has one.
  if (!card || backup_encryption_dir) {
    STRING2KEY *s2k = nullptr;
    if (DEK *dek = do_ask_passphrase(&s2k)) {
      add_value_parameter(&para, pPASSPHRASE_DEK)->u.dek = dek;
      add_value_parameter(&para, pPASSPHRASE_S2K)->u.s2k = s2k;
    }
  }

  if (!card) {
    proc_parameter_file(para, "[internal]", &outctrl, 0);
  } else {
    generate_on_card(para, &outctrl, card, card_bits, backup_encryption_dir);
  }
  release_parameter_list(para);
}
