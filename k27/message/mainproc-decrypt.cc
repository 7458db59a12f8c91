// The driver's session keys and encrypted data: public-key and symmetric
// session-key packets, old-style conventional encryption, and the report of
// a decryption in its fixed order of status lines.
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "cipher.h"
#include "keydb/keydb.h"
#include "filter/encr-data.h"
#include "filter/filter.h"
#include "runtime/main.h"
#include "mainproc-local.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "secret/passphrase.h"
#include "pubkey-enc.h"
#include "session-key.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// The encrypted session key of a symmetric-key packet: algorithm byte and
// key, at most 32 bytes of key.
constexpr int kMinSeskeyLen = 17;
constexpr int kMaxSeskeyLen = 33;

// The reason of a public-key session-key packet met once the session key
// was found: it is not needed, so no key for it was looked for.
constexpr int kSessionKeyHeld = -2;

DEK *new_plain_dek(void) { return static_cast<DEK *>(xmalloc_clear(sizeof(DEK))); }

// The packets of a decrypted stream: one that holds none is no message.
int proc_decrypted_cb(IOBUF a, void *info) {
  const int rc = proc_packets(info, a);
  if (rc == -1) {
    record_failure(static_cast<CTX>(info), K27ERR_NO_DATA);
  }
  return rc;
}

// Replaces the passphrase key dek by the session key it decrypts.
int symkey_decrypt_seskey(DEK *dek, const byte *seskey, int slen) {
  if (slen < kMinSeskeyLen || slen > kMaxSeskeyLen) {
    k27_log_error(_("weird size for an encrypted session key (%d)\n"), slen);
    return K27ERR_BAD_KEY;
  }
  byte *plain = static_cast<byte *>(xmalloc_secure(static_cast<size_t>(slen)));
  CIPHER_HANDLE hd = cipher_open(dek->algo, CIPHER_MODE_CFB, 1);
  // A weak passphrase key is still installed; the data show whether it fits.
  (void)cipher_setkey(hd, dek->key, static_cast<unsigned>(dek->keylen));
  cipher_setiv(hd, nullptr, 0);
  cipher_decrypt(hd, plain, seskey, static_cast<unsigned>(slen));
  cipher_close(hd);
  dek->algo = plain[0];
  dek->keylen = slen - 1;
  std::memcpy(dek->key, plain + 1, static_cast<size_t>(dek->keylen));
  xfree(plain);
  if (dek->algo == CIPHER_ALGO_IDEA) {
    idea_cipher_warn(0);
  }
  return 0;
}

void print_pkenc_list(kidlist_item *list, int failed) {
  for (; list; list = list->next) {
    if (failed ? !list->reason : list->reason) {
      continue;
    }
    const char *algstr = pubkey_algo_to_string(list->pubkey_algo);
    if (!algstr) {
      algstr = "[?]";
    }
    PKT_public_key *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof *pk));
    pk->pubkey_algo = static_cast<byte>(list->pubkey_algo);
    if (!get_pubkey(pk, list->kid)) {
      k27_log_info(_("encrypted with %u-bit %s key, ID %s, created %s\n"), nbits_from_pk(pk), algstr,
                   keystr_from_pk(pk), strtimestamp(pk->timestamp));
      size_t n;
      char *p = get_user_id(list->kid, &n);
      std::fputs("      \"", log_stream());
      print_utf8_string(log_stream(), reinterpret_cast<const byte *>(p), n);
      std::fputs("\"\n", log_stream());
      xfree(p);
    } else {
      k27_log_info(_("encrypted with %s key, ID %s\n"), algstr, keystr(list->kid));
    }
    free_public_key(pk);
    if (list->reason == K27ERR_SECRET_KEY_NOT_AVAILABLE) {
      if (is_status_enabled()) {
        char buf[20];
        std::snprintf(buf, sizeof buf, "%08lX%08lX", static_cast<unsigned long>(list->kid[0]),
                      static_cast<unsigned long>(list->kid[1]));
        write_status_text(STATUS_NO_SECKEY, buf);
      }
    } else if (list->reason && list->reason != kSessionKeyHeld) {
      k27_log_info(_("public key decryption failed: %s\n"), k27_errstr(list->reason));
    }
  }
}

// The key of an encrypted packet that no session-key packet announced:
// old-style conventional encryption with a passphrase.
int conventional_key(CTX c) {
  if (opt.override_session_key) {
    c->dek = new_plain_dek();
    const int rc = get_override_session_key(c->dek, opt.override_session_key);
    if (rc) {
      release_dek(c->dek);
      c->dek = nullptr;
    }
    return rc;
  }
  int algo;
  STRING2KEY s2kbuf;
  STRING2KEY *s2k = nullptr;
  if (opt.def_cipher_algo) {
    algo = opt.def_cipher_algo;
    const char *name = cipher_algo_to_string(algo);
    k27_log_info(_("assuming %s encrypted data\n"), name ? name : "?");
  } else if (!check_cipher_algo(CIPHER_ALGO_IDEA)) {
    algo = CIPHER_ALGO_IDEA;
    if (!opt.s2k_digest_algo) {
      // PGP 2 hashed the passphrase with MD5.
      std::memset(&s2kbuf, 0, sizeof s2kbuf);
      s2kbuf.mode = 0;
      s2kbuf.hash_algo = DIGEST_ALGO_MD5;
      s2k = &s2kbuf;
    }
    k27_log_info(_("assuming %s encrypted data\n"), "IDEA");
  } else {
    algo = opt.s2k_cipher_algo;
    idea_cipher_warn(1);
    const char *name = cipher_algo_to_string(algo);
    k27_log_info(_("IDEA cipher unavailable, optimistically attempting to use %s instead\n"), name ? name : "?");
  }
  c->dek = passphrase_to_dek(nullptr, 0, algo, s2k, 0, nullptr, nullptr);
  if (!c->dek) {
    return K27ERR_SECRET_KEY_NOT_AVAILABLE;
  }
  c->dek->algo_info_printed = 1;
  return 0;
}

void show_session_key(const DEK *dek) {
  char *buf = static_cast<char *>(xmalloc(50 + 2 * static_cast<size_t>(dek->keylen)));
  int n = std::snprintf(buf, 50, "%d:", dek->algo);
  for (int i = 0; i < dek->keylen; i++) {
    n += std::snprintf(buf + n, 3, "%02X", dek->key[i]);
  }
  k27_log_info("session key: `%s'\n", buf);
  write_status_text(STATUS_SESSION_KEY, buf);
  wipememory(buf, static_cast<size_t>(n));
  xfree(buf);
}

// Removes the output files written from a decryption that went bad; what
// went to standard output cannot be taken back. Neither can what went
// through a link (removing the link would leave the data where it points)
// or into a device or pipe: the user is told which file holds it.
void cancel_outputs(STRLIST since) {
  while (plaintext_output_files && plaintext_output_files != since) {
    char *name = pop_strlist(&plaintext_output_files);
    struct stat st;
    if (::lstat(name, &st)) {
      // Gone already: nothing holds the data.
    } else if (S_ISREG(st.st_mode) && !::unlink(name)) {
      k27_log_info(_("`%s' removed: its data did not decrypt correctly\n"), name);
    } else if (char *target = S_ISLNK(st.st_mode) ? ::realpath(name, nullptr) : nullptr) {
      k27_log_error(_("`%s' (a link to `%s') kept: it holds data that did not decrypt correctly; do not trust "
                      "it\n"),
                    name, target);
      std::free(target);
    } else {
      k27_log_error(_("`%s' kept: it holds data that did not decrypt correctly; do not trust it\n"), name);
    }
    xfree(name);
  }
}

}  // namespace

void proc_pubkey_enc(CTX c, PACKET *pkt) {
  PKT_pubkey_enc *enc = pkt->pkt.pubkey_enc;
  c->last_was_session_key = 1;
  if (opt.verbose) {
    k27_log_info(_("public key is %s\n"), keystr(enc->keyid));
  }
  if (is_status_enabled()) {
    char buf[50];
    std::snprintf(buf, sizeof buf, "%08lX%08lX %d 0", static_cast<unsigned long>(enc->keyid[0]),
                  static_cast<unsigned long>(enc->keyid[1]), enc->pubkey_algo);
    write_status_text(STATUS_ENC_TO, buf);
  }
  int result;
  if (opt.override_session_key && !opt.list_only) {
    DEK *dek = new_plain_dek();
    result = get_override_session_key(dek, opt.override_session_key);
    if (result) {
      release_dek(dek);
    } else {
      release_dek(c->dek);
      c->dek = dek;
    }
  } else if (enc->pubkey_algo == PUBKEY_ALGO_ELGAMAL_E || enc->pubkey_algo == PUBKEY_ALGO_DSA ||
             enc->pubkey_algo == PUBKEY_ALGO_RSA || enc->pubkey_algo == PUBKEY_ALGO_RSA_E ||
             enc->pubkey_algo == PUBKEY_ALGO_RSA_S ||
             (enc->pubkey_algo == PUBKEY_ALGO_ELGAMAL && rfc2440_mode())) {
    const bool anonymous = !enc->keyid[0] && !enc->keyid[1];
    if (c->dek) {
      result = kSessionKeyHeld;
    } else if (anonymous || opt.try_all_secrets || !seckey_available(enc->keyid)) {
      if (opt.list_only) {
        result = -1;
      } else {
        c->dek = static_cast<DEK *>(xmalloc_secure_clear(sizeof(DEK)));
        if ((result = get_session_key(enc, c->dek))) {
          release_dek(c->dek);
          c->dek = nullptr;
        }
      }
    } else {
      result = K27ERR_SECRET_KEY_NOT_AVAILABLE;
    }
  } else {
    result = K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  if (result != -1) {
    kidlist_item *x = static_cast<kidlist_item *>(xmalloc(sizeof *x));
    x->kid[0] = enc->keyid[0];
    x->kid[1] = enc->keyid[1];
    x->pubkey_algo = enc->pubkey_algo;
    x->reason = result;
    x->next = c->pkenc_list;
    c->pkenc_list = x;
    if (!result && opt.verbose > 1) {
      k27_log_info(_("public key encrypted data: good DEK\n"));
    }
  }
  free_packet(pkt);
}

void proc_symkey_enc(CTX c, PACKET *pkt) {
  PKT_symkey_enc *enc = pkt->pkt.symkey_enc;
  if (!enc) {
    k27_log_error(_("invalid symkey encrypted packet\n"));
  } else if (!c->dek) {
    const int algo = enc->cipher_algo;
    const char *s = cipher_algo_to_string(algo);
    if (!s) {
      k27_log_error(_("encrypted with unknown algorithm %d\n"), algo);
    } else if (!opt.quiet) {
      if (enc->seskeylen) {
        k27_log_info(_("%s encrypted session key\n"), s);
      } else {
        k27_log_info(_("%s encrypted data\n"), s);
      }
    }
    if (check_digest_algo(enc->s2k.hash_algo)) {
      k27_log_error(_("passphrase generated with unknown digest algorithm %d\n"), enc->s2k.hash_algo);
      s = nullptr;
    }
    c->last_was_session_key = 2;
    if (s && !opt.list_only) {
      if (opt.override_session_key) {
        c->dek = new_plain_dek();
        if (get_override_session_key(c->dek, opt.override_session_key)) {
          release_dek(c->dek);
          c->dek = nullptr;
        }
      } else {
        int canceled;
        c->dek = passphrase_to_dek(nullptr, 0, algo, &enc->s2k, 0, nullptr, &canceled);
        if (canceled) {
          release_dek(c->dek);
          c->dek = nullptr;
        }
        if (c->dek) {
          c->dek->symmetric = 1;
          if (enc->seskeylen) {
            if (symkey_decrypt_seskey(c->dek, enc->seskey, enc->seskeylen)) {
              release_dek(c->dek);
              c->dek = nullptr;
            }
          } else {
            c->dek->algo_info_printed = 1;
          }
        }
      }
    }
  }
  c->symkeys++;
  free_packet(pkt);
}

void proc_encrypted(CTX c, PACKET *pkt) {
  if (!opt.quiet) {
    if (c->symkeys > 1) {
      k27_log_info(_("encrypted with %lu passphrases\n"), c->symkeys);
    } else if (c->symkeys == 1) {
      k27_log_info(_("encrypted with 1 passphrase\n"));
    }
    print_pkenc_list(c->pkenc_list, 1);
    print_pkenc_list(c->pkenc_list, 0);
  }
  write_status(STATUS_BEGIN_DECRYPTION);

  int result = 0;
  // Whether the key comes from a passphrase the user typed: the one thing a
  // key that does not fit tells about it is that the passphrase was wrong.
  const bool by_passphrase = !opt.override_session_key && (c->dek ? c->dek->symmetric : !c->last_was_session_key);
  if (opt.list_only) {
    result = -1;
  } else if (nested_too_deeply(c)) {
    result = K27ERR_UNEXPECTED_DATA;
  } else if (!c->dek && !c->last_was_session_key) {
    result = conventional_key(c);
  } else if (!c->dek) {
    result = K27ERR_SECRET_KEY_NOT_AVAILABLE;
  }
  STRLIST outputs_before = plaintext_output_files;
  if (!result) {
    // The packets inside report their own failures to this context; only
    // those of this packet count here.
    const int failed_before = c->failed;
    c->failed = 0;
    c->decrypting = 1;
    result = decrypt_data(pkt->pkt.encrypted, c->dek, proc_decrypted_cb, c);
    c->decrypting = 0;
    // Data that could not be processed or written (damaged compressed
    // data, a literal cut short, a refused output) fail the decryption
    // as a bad MDC does, which still comes first.
    if (c->failed && (!result || (result == K27ERR_BAD_SIGNATURE && opt.ignore_mdc_error))) {
      result = c->failed;
    }
    c->failed = failed_before;
  }

  if (opt.list_only && result == -1) {
    // --list-only: nothing was decrypted.
  } else if (!result || (result == K27ERR_BAD_SIGNATURE && opt.ignore_mdc_error)) {
    write_status(STATUS_DECRYPTION_OKAY);
    if (opt.verbose > 1) {
      k27_log_info(_("decryption okay\n"));
    }
    if (pkt->pkt.encrypted->mdc_method && !result) {
      write_status(STATUS_GOODMDC);
    } else if (!opt.no_mdc_warn) {
      k27_log_info(_("WARNING: message was not integrity protected\n"));
    }
    if (opt.show_session_key) {
      show_session_key(c->dek);
    }
  } else if (result == K27ERR_BAD_SIGNATURE) {
    k27_log_error(_("WARNING: encrypted message has been manipulated!\n"));
    write_status(STATUS_BADMDC);
    write_status(STATUS_DECRYPTION_FAILED);
    cancel_outputs(outputs_before);
    record_failure(c, result);
  } else {
    write_status(STATUS_DECRYPTION_FAILED);
    k27_log_error(_("decryption failed: %s\n"), k27_errstr(result));
    if (by_passphrase && (result == K27ERR_BAD_KEY || result == K27ERR_UNKNOWN_CIPHER_ALGORITHM)) {
      k27_log_info(_("the passphrase may be wrong: the data did not decrypt with the key made from it\n"));
    }
    cancel_outputs(outputs_before);
    record_failure(c, result);
  }

  release_dek(c->dek);
  c->dek = nullptr;
  free_packet(pkt);
  c->last_was_session_key = 0;
  write_status(STATUS_END_DECRYPTION);
  if (c->exit_pending) {
    // The bad signature's batch-mode end, now that the packet is judged:
    // status 2 after an error such as a bad MDC, else 1.
    k27_exit(0);
  }
}
