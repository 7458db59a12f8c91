// Passphrases and string-to-key: the three passphrase slots, the order in
// which sources are tried, the status lines and terminal notice around a
// request, and the S2K hashing that turns a passphrase into a cipher key.
#include "passphrase.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "cipher.h"
#include "keydb/keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// The static passphrase (--passphrase, --passphrase-fd, --passphrase-file),
// a one-shot passphrase for the next request, and the latest one used; each
// null or a string in secure memory.
char *fd_passwd;
char *next_pw;
char *last_pw;

// A repeated salt-and-passphrase block is fed to the digest in pieces of
// about this size, so that large counts cost few digest calls.
constexpr size_t kS2KFeedBlock = 2048;

char *secure_copy(const char *s) {
  const size_t n = std::strlen(s);
  char *p = static_cast<char *>(xmalloc_secure(n + 1));
  std::memcpy(p, s, n + 1);
  return p;
}

// A prompt answer of the single byte CONTROL_D (end of input) is no passphrase.
char *no_eof_answer(char *pw) {
  if (pw[0] == CONTROL_D && !pw[1]) {
    pw[0] = 0;
  }
  return pw;
}

// The stack below hash_passphrase that its callees may have used: their
// frames and a full save of the vector registers (up to 2.7 KiB with
// AVX-512), with room to spare.
constexpr int kS2KStackBurn = 16384;

// Feeds exactly total bytes of salt, passphrase, salt, passphrase, ... to md.
void feed_salted(MD_HANDLE md, const byte *salt, const char *pw, size_t pwlen, unsigned long total) {
  const size_t unit = 8 + pwlen;
  size_t copies = kS2KFeedBlock / unit;
  if (!copies) {
    copies = 1;
  }
  const size_t blocklen = copies * unit;
  byte *block = static_cast<byte *>(xmalloc_secure(blocklen));
  for (size_t i = 0; i < copies; i++) {
    std::memcpy(block + i * unit, salt, 8);
    std::memcpy(block + i * unit + 8, pw, pwlen);
  }
  // The sequence is periodic, so every piece starts at the block's start.
  for (; total >= blocklen; total -= blocklen) {
    md_write(md, block, blocklen);
  }
  md_write(md, block, total);
  wipememory(block, blocklen);
  xfree(block);
}

// The main key's ID for the NEED_PASSPHRASE line and the notice: words 2
// and 3 when both are set, else the key's own ID.
const u32 *main_keyid_of(const u32 *keyid) { return keyid[2] && keyid[3] ? keyid + 2 : keyid; }

void write_need_passphrase(u32 *keyid, int pubkey_algo, int cipher_algo, const STRING2KEY *s2k) {
  char buf[60];
  if (keyid) {
    char *us = get_long_user_id_string(keyid);
    write_status_text(STATUS_USERID_HINT, us);
    xfree(us);
    const u32 *used = main_keyid_of(keyid);
    std::snprintf(buf, sizeof buf, "%08lX%08lX %08lX%08lX %d 0", static_cast<unsigned long>(keyid[0]),
                  static_cast<unsigned long>(keyid[1]), static_cast<unsigned long>(used[0]),
                  static_cast<unsigned long>(used[1]), pubkey_algo);
    write_status_text(STATUS_NEED_PASSPHRASE, buf);
  } else {
    std::snprintf(buf, sizeof buf, "%d %d %d", cipher_algo, s2k->mode, s2k->hash_algo);
    write_status_text(STATUS_NEED_PASSPHRASE_SYM, buf);
  }
}

// The terminal notice naming the key whose passphrase is asked for.
void print_key_notice(u32 *keyid) {
  size_t n;
  char *p = get_user_id(keyid, &n);
  tty_printf("\n");
  tty_printf(_("You need a passphrase to unlock the secret key for\nuser: \""));
  tty_print_utf8_string(reinterpret_cast<const byte *>(p), n);
  tty_printf("\"\n");
  xfree(p);

  PKT_public_key *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof *pk));
  if (!get_pubkey(pk, keyid)) {
    const char *algo = pubkey_algo_to_string(pk->pubkey_algo);
    tty_printf(_("%u-bit %s key, ID %s, created %s"), nbits_from_pk(pk), algo ? algo : "?", keystr(keyid),
               strtimestamp(pk->timestamp));
    if (keyid[2] && keyid[3] && keyid[0] != keyid[2] && keyid[1] != keyid[3]) {
      if (keystrlen() > 10) {
        tty_printf("\n");
        tty_printf(_("         (subkey on main key ID %s)"), keystr(keyid + 2));
      } else {
        tty_printf(_(" (main key ID %s)"), keystr(keyid + 2));
      }
    }
    tty_printf("\n");
  }
  tty_printf("\n");
  free_public_key(pk);
}

// Asks the agent for a new passphrase's repetition; returns 1 when the two
// agree, 0 when they differ, -1 when the agent failed and was switched off.
int agent_repeat_matches(const char *pw, const char *tryagain_text, int *canceled) {
  for (int i = 0; i < opt.passwd_repeat; i++) {
    char *pw2 = agent_get_passphrase(nullptr, 2, nullptr, tryagain_text, nullptr, nullptr, canceled);
    if (!pw2) {
      if (!opt.use_agent) {
        return -1;
      }
      pw2 = static_cast<char *>(xmalloc_secure_clear(1));  // a cancelled repeat is empty
    }
    const bool same = !std::strcmp(pw, pw2);
    xfree(pw2);
    if (!same) {
      return 0;
    }
  }
  return 1;
}

// The passphrase for one request, from the first source that applies;
// null when a new passphrase and its repetition differ. keyid (or null)
// names the key it unlocks: the agent describes it to the user and caches
// the passphrase under its fingerprint, which a wrong one is cleared by.
char *get_passphrase(u32 *keyid, int mode, const char *tryagain_text, int *canceled) {
  if (next_pw) {
    char *pw = next_pw;
    next_pw = nullptr;
    return pw;
  }
  while (opt.use_agent) {
    char *pw = agent_get_passphrase(keyid, mode == 2 ? 1 : 0, nullptr, tryagain_text, nullptr, nullptr, canceled);
    if (!pw) {
      if (!opt.use_agent) {
        continue;  // the agent failed: try the next sources
      }
      return static_cast<char *>(xmalloc_secure_clear(1));  // cancelled
    }
    if (mode == 2 && *pw) {
      const int same = agent_repeat_matches(pw, tryagain_text, canceled);
      if (same < 0) {
        xfree(pw);
        continue;
      }
      if (!same) {
        xfree(pw);
        return nullptr;
      }
    }
    return pw;
  }
  if (fd_passwd) {
    return secure_copy(fd_passwd);
  }
  if (opt.batch) {
    k27_log_error(_("can't query passphrase in batch mode\n"));
    return static_cast<char *>(xmalloc_secure_clear(1));
  }
  char *pw = no_eof_answer(cpr_get_hidden("passphrase.enter", _("Enter passphrase: ")));
  tty_kill_prompt();
  if (mode == 2 && !cpr_enabled()) {
    for (int i = 0; i < opt.passwd_repeat; i++) {
      char *pw2 = no_eof_answer(cpr_get_hidden("passphrase.repeat", _("Repeat passphrase: ")));
      tty_kill_prompt();
      const bool same = !std::strcmp(pw, pw2);
      xfree(pw2);
      if (!same) {
        xfree(pw);
        return nullptr;
      }
    }
  }
  return pw;
}

}  // namespace

// ---- Passphrase slots ------------------------------------------------------------

int have_static_passphrase(void) { return fd_passwd && !opt.use_agent; }

void set_passphrase_from_string(const char *pass) {
  xfree(fd_passwd);
  fd_passwd = secure_copy(pass);
}

void read_passphrase_from_fd(int fd) {
  if (opt.use_agent) {
    // The agent supplies passphrases: the line is read and dropped, so that
    // it does not end up as data of a later read of the descriptor.
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
    }
    return;
  }
  if (!opt.batch) {
    tty_printf(_("Reading passphrase from file descriptor %d ..."), fd);
  }
  size_t size = 200;
  size_t len = 0;
  char *pw = static_cast<char *>(xmalloc_secure(size));
  for (;;) {
    if (len + 1 >= size) {
      // Grown in secure memory; the old block is wiped as it is freed.
      char *bigger = static_cast<char *>(xmalloc_secure(size + 100));
      std::memcpy(bigger, pw, len);
      xfree(pw);
      pw = bigger;
      size += 100;
    }
    ssize_t n;
    do {
      n = ::read(fd, pw + len, 1);
    } while (n == -1 && errno == EINTR);
    if (n != 1 || pw[len] == '\n') {
      break;
    }
    len++;
  }
  pw[len] = 0;
  if (!opt.batch) {
    tty_printf("\b\b\b   \n");
  }
  xfree(fd_passwd);
  fd_passwd = pw;
}

void set_next_passphrase(const char *s) {
  xfree(next_pw);
  next_pw = s ? secure_copy(s) : nullptr;
}

char *get_last_passphrase(void) {
  char *p = last_pw;
  last_pw = nullptr;
  return p;
}

void next_to_last_passphrase(void) {
  if (next_pw) {
    xfree(last_pw);
    last_pw = next_pw;
    next_pw = nullptr;
  }
}

// ---- Keys from passphrases -------------------------------------------------------

void hash_passphrase(DEK *dek, const char *pw, STRING2KEY *s2k, int create) {
  k27_assert(s2k->hash_algo);
  const unsigned keylen = cipher_get_keylen(dek->algo) / 8;
  if (keylen < 1 || keylen > sizeof dek->key) {
    BUG();
  }
  dek->keylen = static_cast<int>(keylen);
  const size_t pwlen = std::strlen(pw);
  MD_HANDLE md = md_open(s2k->hash_algo, 1);
  unsigned used = 0;
  for (int pass = 0; used < keylen; pass++) {
    if (pass) {
      md_reset(md);
      for (int i = 0; i < pass; i++) {
        md_putc(md, 0);
      }
    }
    if (s2k->mode == 1 || s2k->mode == 3) {
      if (!pass && create) {
        randomize_buffer(s2k->salt, 8, 1);
        if (s2k->mode == 3) {
          s2k->count = opt.s2k_count;
        }
      }
      const unsigned long len = pwlen + 8;
      unsigned long total = len;
      if (s2k->mode == 3) {
        total = s2k_decode_count(s2k->count);
        if (total < len) {
          total = len;
        }
      }
      feed_salted(md, s2k->salt, pw, pwlen, total);
    } else {
      md_write(md, reinterpret_cast<const byte *>(pw), pwlen);
    }
    md_final(md);
    const unsigned mdlen = static_cast<unsigned>(md_digest_length(s2k->hash_algo));
    const unsigned take = mdlen < keylen - used ? mdlen : keylen - used;
    std::memcpy(dek->key + used, md_read(md, s2k->hash_algo), take);
    used += take;
  }
  md_close(md);
  // The passphrase went through the vector registers (its copies into the
  // salted block, the digest), and whatever saved them on the way (the lazy
  // binding of a library call saves them all, some KiB below the caller)
  // left it on the ordinary stack, below where the digest wipes its own.
  burn_stack(kS2KStackBurn);
}

DEK *passphrase_to_dek(u32 *keyid, int pubkey_algo, int cipher_algo, STRING2KEY *s2k, int mode,
                       const char *tryagain_text, int *canceled) {
  int dummy_canceled;
  if (!canceled) {
    canceled = &dummy_canceled;
  }
  *canceled = 0;
  STRING2KEY help_s2k;
  if (!s2k) {
    std::memset(&help_s2k, 0, sizeof help_s2k);
    help_s2k.mode = 0;
    help_s2k.hash_algo = static_cast<byte>(opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1);
    s2k = &help_s2k;
  }
  if (!next_pw && is_status_enabled()) {
    write_need_passphrase(keyid, pubkey_algo, cipher_algo, s2k);
  }
  if (keyid && !opt.batch && !next_pw && mode != 1) {
    print_key_notice(keyid);
  }

  char *pw = get_passphrase(keyid, mode, tryagain_text, canceled);
  if (!pw) {
    return nullptr;
  }
  if (!*pw) {
    write_status(STATUS_MISSING_PASSPHRASE);
  }
  DEK *dek = static_cast<DEK *>(xmalloc_secure_clear(sizeof *dek));
  dek->algo = cipher_algo;
  if (mode == 2 && !*pw) {
    dek->keylen = 0;
  } else {
    hash_passphrase(dek, pw, s2k, mode == 2);
  }
  xfree(last_pw);
  last_pw = pw;
  return dek;
}

char *ask_passphrase(const char *description, const char *tryagain_text, const char *promptid,
                     const char *prompt, const char *cacheid, int *canceled) {
  int dummy_canceled;
  if (!canceled) {
    canceled = &dummy_canceled;
  }
  *canceled = 0;
  if (!opt.batch && description) {
    if (std::strchr(description, '%')) {
      char *plain = unescape_percent_string(reinterpret_cast<const unsigned char *>(description));
      tty_printf("\n%s\n", plain);
      xfree(plain);
    } else {
      tty_printf("\n%s\n", description);
    }
  }

  char *pw = nullptr;
  bool done = false;
  if (opt.use_agent) {
    pw = agent_get_passphrase(nullptr, 0, cacheid, tryagain_text, description, prompt, canceled);
    // A cancel ends the request; a failure that switched the agent off falls
    // through to the next sources.
    done = pw || opt.use_agent;
  }
  if (!done) {
    if (fd_passwd) {
      pw = secure_copy(fd_passwd);
    } else if (opt.batch) {
      k27_log_error(_("can't query passphrase in batch mode\n"));
    } else {
      if (tryagain_text) {
        tty_printf(_("%s.\n"), tryagain_text);
      }
      pw = no_eof_answer(cpr_get_hidden(promptid ? promptid : "passphrase.ask",
                                        prompt ? prompt : _("Enter passphrase: ")));
      tty_kill_prompt();
    }
  }
  if (!pw || !*pw) {
    write_status(STATUS_MISSING_PASSPHRASE);
  }
  return pw;
}
