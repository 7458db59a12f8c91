// The passphrase dialogue with ovx-agent: finding and connecting to the
// agent, the display options, GET_PASSPHRASE with its escaped fields and
// hex-coded answer, and CLEAR_PASSPHRASE.
#include <clocale>
#include <cstdlib>
#include <cstring>

#include <langinfo.h>
#include <libintl.h>
#include <unistd.h>

#include "cipher.h"
#include "keydb/keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "passphrase.h"
#include "util.h"

namespace {

// Fetches a passphrase from the agent, or has it forget one, over a connection opened for that one
// request and closed right after it. agent_open connects and sends the session's options;
// agent_get_passphrase and passphrase_clear_cache then send one command line, whose fields are
// escaped so that blanks can separate them. Both name a key by the same fingerprint-based cache
// id, so what one stores the other can clear. The shared state is opt.use_agent: a failed
// connection or exchange clears it and callers move on to other sources, while a cancel by the
// user leaves it set.
constexpr char kTextDomain[] = "orvix";

// The agent's cancel code sits in the low 16 bits of its error number.
constexpr int kAgentCanceled = 99;

// The 40 hex digits of a cache id: a fingerprint's first 20 bytes, shorter
// ones padded with zero bytes.
constexpr size_t kCacheIdBytes = 20;

// Switches the message domain to UTF-8 for the texts of one request and
// restores its codeset on every way out.
class utf8_messages {
 public:
  utf8_messages() {
    // Called with null this only queries. Null back means no codeset was bound, in which case
    // gettext converts to the locale's codeset, so that one is what has to be restored.
    const char *cs = bind_textdomain_codeset(kTextDomain, nullptr);
    if (!cs) {
      cs = nl_langinfo(CODESET);
    }
    // Copied because the next bind call may replace the string that the query returned.
    saved_ = cs ? xstrdup(cs) : nullptr;
    bind_textdomain_codeset(kTextDomain, "utf-8");
  }
  ~utf8_messages() {
    restore();
    xfree(saved_);
  }
  // A copy would free saved_ a second time.
  utf8_messages(const utf8_messages &) = delete;
  utf8_messages &operator=(const utf8_messages &) = delete;
  const char *saved() const { return saved_; }
  // May run more than once: agent_get_passphrase calls it early, before it logs, and the
  // destructor repeats it.
  void restore() const {
    if (saved_) {
      bind_textdomain_codeset(kTextDomain, saved_);
    }
  }

 private:
  char *saved_;
};

// Null means the caller never switched the codeset, as when passphrase_clear_cache opens the
// agent.
void restore_codeset(const char *orig_codeset) {
  if (orig_codeset) {
    bind_textdomain_codeset(kTextDomain, orig_codeset);
  }
}

// The environment's choice for a locale category, leaving the current
// setting as it was; a new string or null.
char *environment_locale(int category) {
  // Both results are copied, since a later setlocale call may overwrite the string an earlier one
  // returned.
  const char *cur = std::setlocale(category, nullptr);
  char *old = cur ? xstrdup(cur) : nullptr;
  const char *env = std::setlocale(category, "");
  char *result = env ? xstrdup(env) : nullptr;
  if (old) {
    std::setlocale(category, old);
    xfree(old);
  }
  return result;
}

int send_option(taqlin_context_t ctx, const char *name, const char *value) {
  // An unset or empty option is skipped and counts as success.
  if (!value || !*value) {
    return 0;
  }
  char *line = xstrconcat("OPTION ", name, "=", value, nullptr);
  const taqlin_error_t rc = taqlin_transact(ctx, line, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  xfree(line);
  return rc ? -1 : 0;
}

// The display and locale options, in the order the agent expects them.
int agent_send_all_options(taqlin_context_t ctx) {
  const char *dft_display = opt.display ? opt.display : std::getenv("DISPLAY");
  if (send_option(ctx, "display", dft_display)) {
    return -1;
  }
  const char *dft_ttyname = nullptr;
  if (!opt.ttyname) {
    // The terminal is looked for in OVX_TTY, then on standard input, then through tty_get_ttyname.
    // An empty name ends up as null, so that the tests below need only one check for "no
    // terminal".
    dft_ttyname = std::getenv("OVX_TTY");
    if (!dft_ttyname || !*dft_ttyname) {
      dft_ttyname = ::ttyname(0);
    }
    if (!dft_ttyname) {
      dft_ttyname = tty_get_ttyname();
    }
    if (dft_ttyname && !*dft_ttyname) {
      dft_ttyname = nullptr;
    }
  }
  if (send_option(ctx, "ttyname", opt.ttyname ? opt.ttyname : dft_ttyname)) {
    return -1;
  }
  const char *dft_ttytype = std::getenv("TERM");
  // TERM describes the terminal found above. When opt.ttyname names one instead, dft_ttyname stays
  // null, and neither TERM nor the environment's locale is sent; only explicit options are.
  if (send_option(ctx, "ttytype", opt.ttytype ? opt.ttytype : dft_ttyname ? dft_ttytype : nullptr)) {
    return -1;
  }
  static constexpr struct {
    const char *name;
    int category;
    const char *ovx_options::*field;
  } kLocales[] = {{"lc-ctype", LC_CTYPE, &ovx_options::lc_ctype},
                  {"lc-messages", LC_MESSAGES, &ovx_options::lc_messages}};
  for (const auto &l : kLocales) {
    const char *given = opt.*(l.field);
    // Only a string made here is owned and freed below; given belongs to opt.
    char *env = !given && dft_ttyname ? environment_locale(l.category) : nullptr;
    const int rc = send_option(ctx, l.name, given ? given : env);
    xfree(env);
    if (rc) {
      return -1;
    }
  }
  return 0;
}

// Decodes the hex digits after "OK " into a new secure string.
struct okay_result {
  char *pw;
};

taqlin_error_t okay_cb(void *opaque, const char *line) {
  okay_result *res = static_cast<okay_result *>(opaque);
  const size_t n = std::strlen(line);
  // Two digits make one byte, plus the NUL: "616263" has 6 digits, gets 4 bytes and becomes "abc".
  // Decoding stops at the first pair that is not hex, and an odd last digit is ignored.
  char *pw = static_cast<char *>(xmalloc_secure(n / 2 + 1));
  size_t i = 0;
  for (const char *p = line; p[0] && p[1]; p += 2) {
    const int c = hextobyte(p);
    if (c == -1) {
      break;
    }
    pw[i++] = static_cast<char>(c);
  }
  pw[i] = 0;
  // Should a second OK line arrive, its value replaces the first without leaking it.
  xfree(res->pw);
  res->pw = pw;
  return 0;
}

// The cache id of a key: its fingerprint as 40 upper-case hex digits.
void cache_id_of(PKT_public_key *pk, char *hexfpr) {
  byte fpr[MAX_FINGERPRINT_LEN] = {0};
  size_t fprlen;
  fingerprint_from_pk(pk, fpr, &fprlen);
  byte padded[kCacheIdBytes] = {0};
  // Longer fingerprints are cut to 20 bytes. One of 16 bytes gives 32 digits followed by 8 zeros,
  // so hexfpr needs room for 41 characters in either case.
  std::memcpy(padded, fpr, fprlen < kCacheIdBytes ? fprlen : kCacheIdBytes);
  bin2hex(padded, kCacheIdBytes, hexfpr);
}

void release_pk(PKT_public_key *pk) {
  if (pk) {
    free_public_key(pk);
  }
}

char *escaped_copy(const char *s) {
  // The worst case turns each byte into three, as in %0A, plus the NUL.
  char *d = static_cast<char *>(xmalloc(3 * std::strlen(s) + 1));
  percent_plus_escape(d, s);
  return d;
}

// The description of a request for the passphrase of pk's secret key.
char *key_description(PKT_public_key *pk, u32 *keyid) {
  size_t uidlen;
  char *uid = get_user_id(keyid, &uidlen);
  const char *algo = pubkey_algo_to_string(pk->pubkey_algo);
  char *maink = nullptr;
  // keyid must have four words here. Words 2 and 3 are the main key's ID or zeros, so the suffix
  // appears for a subkey and not for a primary key.
  if (keyid[2] && keyid[3] && keyid[0] != keyid[2] && keyid[1] != keyid[3]) {
    maink = xasprintf(_(" (main key ID %s)"), keystr(keyid + 2));
  }
  char *atext = xasprintf(_("You need a passphrase to unlock the secret key for user:\n"
                            "\"%.*s\"\n"
                            "%u-bit %s key, ID %s, created %s%s\n"),
                          static_cast<int>(uidlen), uid, nbits_from_pk(pk), algo ? algo : "?", keystr(keyid),
                          strtimestamp(pk->timestamp), maink ? maink : "");
  xfree(maink);
  xfree(uid);
  return atext;
}

}  // namespace

char *percent_plus_escape(char *d, const char *s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (; *s; s++) {
    // Unsigned, so that UTF-8 bytes above 0x7F do not turn negative and pass for control bytes.
    const byte c = static_cast<byte>(*s);
    // A literal plus must be coded because a plus stands for a blank: "a+b c" becomes "a%2Bb+c".
    // Coding control bytes keeps a newline from ending the command line early.
    if (c < 0x20 || c == '+') {
      *d++ = '%';
      *d++ = kHex[c >> 4];
      *d++ = kHex[c & 15];
    } else if (c == ' ') {
      *d++ = '+';
    } else {
      *d++ = static_cast<char>(c);
    }
  }
  *d = 0;
  return d;
}

taqlin_context_t agent_open(int try_only, const char *orig_codeset) {
  // With try_only set, each failure below just returns null. Otherwise it also puts the caller's
  // codeset back before logging, so the message is readable on the terminal, and clears
  // opt.use_agent so that later requests skip the agent.
  const char *infostr = opt.ovx_agent_info ? opt.ovx_agent_info : std::getenv("OVX_AGENT_INFO");
  if (!infostr || !*infostr) {
    if (!try_only) {
      restore_codeset(orig_codeset);
      k27_log_info(_("ovx-agent is not available in this session\n"));
      opt.use_agent = 0;
    }
    return nullptr;
  }
  // The value reads path:pid:protocol. For "/tmp/S:4711:1" the path is the 6 characters before the
  // first colon, the pid 4711 and the protocol 1. An empty path is refused here; a missing
  // protocol field counts as 0 and is refused below.
  const char *colon = std::strchr(infostr, ':');
  if (!colon || colon == infostr) {
    if (!try_only) {
      restore_codeset(orig_codeset);
      k27_log_error(_("malformed OVX_AGENT_INFO environment variable\n"));
      opt.use_agent = 0;
    }
    return nullptr;
  }
  char *path = static_cast<char *>(xmalloc(static_cast<size_t>(colon - infostr) + 1));
  mem2str(path, infostr, static_cast<size_t>(colon - infostr) + 1);
  const int pid = std::atoi(colon + 1);
  const char *vers = std::strchr(colon + 1, ':');
  const int prot = vers ? std::atoi(vers + 1) : 0;
  if (prot != 1) {
    if (!try_only) {
      restore_codeset(orig_codeset);
      k27_log_error(_("ovx-agent protocol version %d is not supported\n"), prot);
      opt.use_agent = 0;
    }
    xfree(path);
    return nullptr;
  }
  taqlin_context_t ctx;
  const taqlin_error_t rc = taqlin_socket_connect(&ctx, path, pid);
  if (rc) {
    if (!try_only) {
      restore_codeset(orig_codeset);
      k27_log_info(_("can't connect to `%s': %s\n"), path, taqlin_strerror(rc));
      opt.use_agent = 0;
    }
    xfree(path);
    return nullptr;
  }
  xfree(path);
  if (agent_send_all_options(ctx)) {
    if (!try_only) {
      restore_codeset(orig_codeset);
      k27_log_error(_("problem with the agent - disabling agent use\n"));
      opt.use_agent = 0;
    }
    taqlin_disconnect(ctx);
    return nullptr;
  }
  return ctx;
}

void agent_close(taqlin_context_t ctx) { taqlin_disconnect(ctx); }

char *agent_get_passphrase(u32 *keyid, int mode, const char *cacheid, const char *tryagain_text,
                           const char *custom_description, const char *custom_prompt, int *canceled) {
  if (canceled) {
    *canceled = 0;
  }
  PKT_public_key *pk = nullptr;
  if (keyid) {
    pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof *pk));
    // An unknown key is no error: with pk null the request falls back to the generic text and has
    // no fingerprint to be cached under.
    if (get_pubkey(pk, keyid)) {
      release_pk(pk);
      pk = nullptr;
    }
  }

  // Must precede the building of the texts, as the translated ones are to reach the agent in
  // UTF-8.
  utf8_messages codeset;
  taqlin_context_t ctx = agent_open(0, codeset.saved());
  if (!ctx) {
    release_pk(pk);
    return nullptr;
  }

  // Stays empty unless the key's own description is used, and an empty string below means there is
  // no fingerprint to cache under.
  char hexfpr[2 * kCacheIdBytes + 1] = {0};
  char *atext;
  if (custom_description) {
    atext = native_to_utf8(custom_description);
  } else if (!mode && pk) {
    atext = key_description(pk, keyid);
    cache_id_of(pk, hexfpr);
  } else {
    atext = xstrdup(mode == 2 ? _("Repeat passphrase\n") : _("Enter passphrase\n"));
  }
  release_pk(pk);

  // The fields are told apart by position, so an absent one is sent as "X" rather than left out.
  // Modes 1 and 2 send no cache id, even if the caller gave one.
  char *cache = nullptr;
  if (!mode && cacheid) {
    cache = escaped_copy(cacheid);
  } else if (!mode && *hexfpr) {
    cache = xstrdup(hexfpr);
  } else {
    cache = xstrdup("X");
  }
  char *errtext = tryagain_text ? escaped_copy(_(tryagain_text)) : xstrdup("X");
  char *prompt = nullptr;
  if (custom_prompt) {
    char *utf8 = native_to_utf8(custom_prompt);
    prompt = escaped_copy(utf8);
    xfree(utf8);
  } else {
    prompt = xstrdup("X");
  }
  char *desc = escaped_copy(atext);
  xfree(atext);
  char *line = xstrconcat("GET_PASSPHRASE ", cache, " ", errtext, " ", prompt, " ", desc, nullptr);
  xfree(cache);
  xfree(errtext);
  xfree(prompt);
  xfree(desc);

  okay_result res = {nullptr};
  const taqlin_error_t rc =
      taqlin_transact2(ctx, line, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, okay_cb, &res);
  xfree(line);
  agent_close(ctx);
  // The log messages below go to the user, not to the agent, and need the original codeset.
  codeset.restore();
  if (!rc && res.pw) {
    // The caller now owns this secure string and frees it.
    return res.pw;
  }
  xfree(res.pw);
  // Only the low 16 bits are compared: 0x50063 gives 0x63, which is 99. Callers tell the two null
  // results apart by opt.use_agent, so a cancel must leave it set and a failure must clear it.
  // Success without an OK line counts as a failure.
  if (rc && (rc & 0xffff) == kAgentCanceled) {
    k27_log_info(_("cancelled by user\n"));
    if (canceled) {
      *canceled = 1;
    }
  } else {
    k27_log_error(_("problem with the agent - disabling agent use\n"));
    opt.use_agent = 0;
  }
  return nullptr;
}

void passphrase_clear_cache(u32 *keyid, const char *cacheid, int algo) {
  if (!opt.use_agent) {
    return;
  }
  char hexfpr[2 * kCacheIdBytes + 1] = {0};
  char *cache;
  if (cacheid) {
    cache = escaped_copy(cacheid);
  } else {
    if (!keyid) {
      return;
    }
    PKT_public_key *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof *pk));
    pk->pubkey_algo = static_cast<byte>(algo);
    if (get_pubkey(pk, keyid)) {
      free_public_key(pk);
      return;
    }
    // The same id that agent_get_passphrase sends for this key, so a passphrase that failed to
    // unlock it is not offered again.
    cache_id_of(pk, hexfpr);
    free_public_key(pk);
    cache = xstrdup(hexfpr);
  }
  taqlin_context_t ctx = agent_open(0, nullptr);
  if (!ctx) {
    xfree(cache);
    return;
  }
  char *line = xstrconcat("CLEAR_PASSPHRASE ", cache, nullptr);
  xfree(cache);
  const taqlin_error_t rc = taqlin_transact(ctx, line, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  xfree(line);
  agent_close(ctx);
  if (rc) {
    k27_log_error(_("problem with the agent - disabling agent use\n"));
    opt.use_agent = 0;
  }
}
