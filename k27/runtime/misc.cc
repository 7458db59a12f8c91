// Small services of the front end: checksums, one-time algorithm notes, the
// session marker, key usage by algorithm, deprecations, compression and
// compliance names, e-mail checks, directories and the program path.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <unistd.h>

#include "cipher.h"
#include "main.h"
#include "options.h"
#include "util.h"

namespace {

// Where the notices point the user to: sections of the README, which is
// installed with the programs.
constexpr const char *kIdeaInfoUrl = "\"IDEA\" in " ORVIX_DOCDIR "/README.md";
constexpr const char *kWeakDigestUrl = "\"MD5\" in " ORVIX_DOCDIR "/README.md";
constexpr const char *kOvx1FeatureUrl = "\"Card certificates\" in " ORVIX_DOCDIR "/README.md";

// The OpenPGP lists for public key, cipher and digest algorithms all set 100 to 110 aside for
// private or experimental use, so one test serves the three note functions below.
bool is_experimental(int algo) { return algo >= 100 && algo <= 110; }

}  // namespace

// ---- Checksums and numbers ----------------------------------------------------

u16 checksum_u16(unsigned n) { return static_cast<u16>(((n >> 8) & 0xff) + (n & 0xff)); }

// Adds the bytes modulo 65536: the cast back to u16 drops any carry. An empty buffer gives 0, and
// the bytes 0xff and 0x02 give 0x0101.
u16 checksum(const byte *p, size_t n) {
  u16 a = 0;
  while (n--) {
    a = static_cast<u16>(a + *p++);
  }
  return a;
}

// Sums an MPI in its OpenPGP form, the two bytes of the bit count and then the value bytes. The
// value 5 has 3 bits, so its checksum is 0 + 3 + 5 = 8.
u16 checksum_mpi(MPI a) {
  unsigned nbytes;
  // The value of a secret MPI stays in secure memory and is wiped.
  byte *buffer = mpi_is_secure(a) ? mpi_get_secure_buffer(a, &nbytes, nullptr) : mpi_get_buffer(a, &nbytes, nullptr);
  u16 csum = checksum_u16(mpi_get_nbits(a));
  csum = static_cast<u16>(csum + checksum(buffer, nbytes));
  wipememory(buffer, nbytes);
  xfree(buffer);
  return csum;
}

// Reads four bytes, most significant first, so the caller must supply at least four. The bytes are
// widened to u32 before shifting because a promoted int shifted by 24 could run into the sign bit.
u32 buffer_to_u32(const byte *buffer) {
  return (static_cast<u32>(buffer[0]) << 24) | (static_cast<u32>(buffer[1]) << 16) |
         (static_cast<u32>(buffer[2]) << 8) | buffer[3];
}

// The coded byte holds an exponent e in its high four bits and a mantissa m in its low four, and
// stands for (16 + m) << (e + 6) iterations. Requests are rounded up to the next count that can be
// coded; those at or beyond the ends of the range become 0 or 255.
byte encode_s2k_iterations(int iterations) {
  if (iterations <= 1024) {
    return 0;
  }
  if (iterations >= 65011712) {
    return 255;
  }
  unsigned count = static_cast<unsigned>(iterations) >> 6;
  unsigned c = 0;
  // Halving until the count lies in 16 to 31 leaves a value whose excess over 16 fits the
  // mantissa. For 65536 iterations, 1024 is halved six times to 16, which gives code 96.
  while (count >= 32) {
    count >>= 1;
    c++;
  }
  unsigned result = (c << 4) | (count - 16);
  const unsigned long decoded = (16UL + (result & 15)) << ((result >> 4) + 6);
  // The shifts drop low bits, so the code may stand for too few iterations. A request of 1025
  // first yields code 0 (1024) and is raised to 1 (1088). From mantissa 15 the increment carries
  // into the exponent, which is the right next step: 2047 moves from code 15 (1984) to 16 (2048).
  if (decoded < static_cast<unsigned long>(iterations)) {
    result++;
  }
  return static_cast<byte>(result);
}

// ---- Algorithm notes ----------------------------------------------------------

void print_pubkey_algo_note(int algo) {
  // One flag covers the whole experimental range, so a second such algorithm stays silent even if
  // its number differs. The Elgamal note does not use the flag and appears on each call.
  static int warn;
  if (is_experimental(algo)) {
    if (!warn) {
      warn = 1;
      k27_log_info(_("WARNING: using experimental public key algorithm %s\n"),
                   pubkey_algo_to_string(algo));
    }
  } else if (algo == PUBKEY_ALGO_ELGAMAL) {
    k27_log_info(_("WARNING: Elgamal sign+encrypt keys are deprecated\n"));
  }
}

void print_cipher_algo_note(int algo) {
  static int warn;
  if (is_experimental(algo) && !warn) {
    warn = 1;
    k27_log_info(_("WARNING: using experimental cipher algorithm %s\n"), cipher_algo_to_string(algo));
  }
}

void print_digest_algo_note(int algo) {
  static int warn;
  if (is_experimental(algo)) {
    if (!warn) {
      warn = 1;
      k27_log_info(_("WARNING: using experimental digest algorithm %s\n"), digest_algo_to_string(algo));
    }
  } else if (algo == DIGEST_ALGO_MD5) {
    // The argument 1 overrides the once-only flag, so MD5 is reported on each call that gets here.
    md5_digest_warn(1);
  }
}

// With show zero the notice appears only if it has not been printed before; a nonzero show prints
// it regardless.
void idea_cipher_warn(int show) {
  static int warned;
  if (!warned || show) {
    k27_log_info(_("the IDEA cipher plugin is not present\n"));
    k27_log_info(_("please see %s for more information\n"), kIdeaInfoUrl);
    warned = 1;
  }
}

void md5_digest_warn(int show) {
  static int warned;
  if (!warned || show) {
    k27_log_info(_("WARNING: digest algorithm %s is deprecated\n"), digest_algo_to_string(DIGEST_ALGO_MD5));
    k27_log_info(_("please see %s for more information\n"), kWeakDigestUrl);
    warned = 1;
  }
}

void not_in_ovx1_notice(void) {
  static int warned;
  if (!warned) {
    warned = 1;
    k27_log_info(_("NOTE: This feature is not available in %s\n"), "Orvix 1.x");
    k27_log_info(_("please see %s for more information\n"), kOvx1FeatureUrl);
  }
}

// ---- Session marker and key usage -----------------------------------------------

const byte *get_session_marker(size_t *rlen) {
  // Drawn from the random pool once per run: a sender who can guess the
  // marker could forge control packets that the parser trusts.
  static byte marker[8];
  static int initialized;
  if (!initialized) {
    // The random bytes are copied into static storage, so the pointer returned stays valid for the
    // whole run and the caller must not free it.
    byte *p = get_random_bits(8 * sizeof marker, 1, 0);
    std::memcpy(marker, p, sizeof marker);
    xfree(p);
    initialized = 1;
  }
  *rlen = sizeof marker;
  return marker;
}

// Returns a mask of USAGE_ bits, with 0 for an algorithm it does not know.
int openpgp_pk_algo_usage(int algo) {
  switch (algo) {
    case PUBKEY_ALGO_RSA:
      return USAGE_SIGN | USAGE_ENCRYPT | USAGE_CERTIFY | USAGE_AUTH;
    case PUBKEY_ALGO_RSA_E:
      return USAGE_ENCRYPT;
    case PUBKEY_ALGO_RSA_S:
      return USAGE_SIGN | USAGE_CERTIFY;
    case PUBKEY_ALGO_ELGAMAL_E:
      return USAGE_ENCRYPT;
    case PUBKEY_ALGO_DSA:
      return USAGE_SIGN | USAGE_CERTIFY | USAGE_AUTH;
    case PUBKEY_ALGO_ELGAMAL:
      // This Elgamal type never gets a signing bit, and it may encrypt only in RFC 2440 mode.
      return rfc2440_mode() ? USAGE_ENCRYPT : 0;
    default:
      return 0;
  }
}

// ---- Deprecations ---------------------------------------------------------------

void deprecated_warning(const char *configname, unsigned configlineno, const char *option,
                        const char *repl1, const char *repl2) {
  // Options files name options without the leading dashes, so the message drops them there and
  // keeps them for the command line. The final line joins repl1 and repl2 directly, so any
  // separator must be part of one of them.
  if (configname) {
    if (!std::strncmp("--", option, 2)) {
      option += 2;
    }
    if (!std::strncmp("--", repl1, 2)) {
      repl1 += 2;
    }
    k27_log_info(_("%s:%d: deprecated option \"%s\"\n"), configname, static_cast<int>(configlineno),
                 option);
  } else {
    k27_log_info(_("WARNING: \"%s\" is a deprecated option\n"), option);
  }
  k27_log_info(_("please use \"%s%s\" instead\n"), repl1, repl2);
}

void deprecated_command(const char *name) {
  k27_log_info(_("WARNING: \"%s\" is a deprecated command - do not use it\n"), name);
}

// ---- Compression and compliance -------------------------------------------------

const char *compress_algo_to_string(int algo) {
  switch (algo) {
    case COMPRESS_ALGO_NONE:
      return _("Uncompressed");
    case COMPRESS_ALGO_ZIP:
      return "ZIP";
    case COMPRESS_ALGO_ZLIB:
      return "ZLIB";
    case COMPRESS_ALGO_BZIP2:
      return "BZIP2";
    default:
      // Null marks an unknown algorithm; a caller must test for it before printing the name.
      return nullptr;
  }
}

int string_to_compress_algo(const char *string) {
  // The translated words first, then the English ones.
  if (match_multistr(_("uncompressed|none"), string)) {
    return 0;
  }
  // The "z" names carry the algorithm number itself. Matching ignores ASCII case, so "ZIP" and
  // "Z1" both give 1, and an unknown name gives -1 because 0 already means uncompressed.
  static constexpr struct {
    const char *name;
    int algo;
  } names[] = {{"uncompressed", 0}, {"none", 0}, {"zip", 1}, {"zlib", 2}, {"bzip2", 3},
               {"z0", 0},           {"z1", 1},   {"z2", 2},  {"z3", 3}};
  for (const auto &n : names) {
    if (!ascii_strcasecmp(string, n.name)) {
      return n.algo;
    }
  }
  return -1;
}

// Returns 0 for a usable number, not a truth value. The -1 that string_to_compress_algo gives for
// an unknown name is turned into the error here.
int check_compress_algo(int algo) {
  return algo >= 0 && algo <= 3 ? 0 : K27ERR_UNKNOWN_COMPRESS_ALGORITHM;
}

// An explicit choice wins over the first personal preference, and the S2K cipher is the last
// resort. Zero means that no cipher was chosen.
int default_cipher_algo(void) {
  if (opt.def_cipher_algo) {
    return opt.def_cipher_algo;
  }
  if (opt.personal_cipher_prefs) {
    return opt.personal_cipher_prefs[0].value;
  }
  return opt.s2k_cipher_algo;
}

int default_compress_algo(void) {
  // Unset is -1 here, unlike the cipher case, because 0 is a valid request for no compression.
  if (opt.compress_algo != -1) {
    return opt.compress_algo;
  }
  if (opt.personal_compress_prefs) {
    return opt.personal_compress_prefs[0].value;
  }
  return COMPRESS_ALGO_ZIP;
}

namespace {

struct compliance_names {
  const char *option;
  const char *name;
};

// Both strings are set for any mode, so the callers can use them without a null check.
compliance_names names_of(int mode) {
  switch (mode) {
    case CO_ORVIX: return {"--orvix", "Orvix"};
    case CO_RFC4880: return {"--openpgp", "OpenPGP"};
    case CO_RFC2440: return {"--rfc2440", "OpenPGP (older)"};
    case CO_RFC1991: return {"--rfc1991", "old PGP"};
    case CO_PGP2: return {"--pgp2", "PGP 2.x"};
    case CO_PGP6: return {"--pgp6", "PGP 6.x"};
    case CO_PGP7: return {"--pgp7", "PGP 7.x"};
    case CO_PGP8: return {"--pgp8", "PGP 8.x"};
    default: return {"???", "???"};
  }
}

}  // namespace

const char *compliance_option_string(void) { return names_of(opt.compliance).option; }

void compliance_failure(void) {
  // The name must be looked up before the mode is reset, or the message would name the native
  // mode.
  k27_log_info(_("this message may not be usable by %s\n"), names_of(opt.compliance).name);
  opt.compliance = CO_ORVIX;
}

// ---- Strings --------------------------------------------------------------------

char *unescape_percent_string(const unsigned char *s) {
  // Decoding never lengthens the text, so the input length plus the terminator is enough. The
  // caller frees the result.
  char *buffer = static_cast<char *>(xmalloc(std::strlen(reinterpret_cast<const char *>(s)) + 1));
  char *d = buffer;
  while (*s) {
    int c;
    // Testing s[1] and s[2] first keeps hextobyte within the string; a percent sign without two
    // hex digits is copied as it stands. "%00" becomes 0xff, since a zero byte would end the
    // result early. "a%20b+c" gives "a b c".
    if (*s == '%' && s[1] && s[2] && (c = hextobyte(reinterpret_cast<const char *>(s + 1))) != -1) {
      *d++ = c ? static_cast<char>(c) : static_cast<char>(0xff);
      s += 3;
    } else if (*s == '+') {
      *d++ = ' ';
      s++;
    } else {
      *d++ = static_cast<char>(*s++);
    }
  }
  *d = 0;
  return buffer;
}

// Checks characters only: "+" passes before the first "@" but not after it, and the number of "@"
// signs is left to is_valid_mailbox.
int has_invalid_email_chars(const char *s) {
  static constexpr const char *valid =
      "01234567890_-.abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  bool at_seen = false;
  for (; *s; s++) {
    // Bytes with the high bit set, such as those of UTF-8 text, are accepted without further
    // checks.
    if (*s & 0x80) {
      continue;
    }
    if (*s == '@') {
      at_seen = true;
    } else if (!at_seen && !(std::strchr(valid, *s) || *s == '+')) {
      return 1;
    } else if (at_seen && !std::strchr(valid, *s)) {
      return 1;
    }
  }
  return 0;
}

int is_valid_mailbox(const char *name) {
  if (!name || !*name) {
    return 0;
  }
  // The length is at least 1 after the test above, so the look at name[len - 1] stays inside the
  // string. "a@b" passes, while "a@b." and "a..b@c" fail.
  const size_t len = std::strlen(name);
  if (has_invalid_email_chars(name) || string_count_chr(name, '@') != 1 || *name == '@' ||
      name[len - 1] == '@' || name[len - 1] == '.' || std::strstr(name, "..")) {
    return 0;
  }
  return 1;
}

// ---- Directories, paths and start-up --------------------------------------------

const char *default_homedir(void) {
  // An empty variable counts as unset. The result belongs to the environment or is a literal, so
  // it must not be freed, and the tilde is not expanded here.
  const char *dir = std::getenv("ORVIXHOME");
  if (!dir || !*dir) {
    dir = "~/.orvix";
  }
  return dir;
}

const char *get_libexecdir(void) { return ORVIX_LIBEXECDIR; }

// Follows access(): 0 on success, else -1. An absolute name, or any name when PATH is unset, is
// tested directly; others are tried in each PATH directory until one fits.
int path_access(const char *file, int mode) {
  const char *path = std::getenv("PATH");
  if (file[0] == '/' || !path) {
    return ::access(file, mode);
  }
  int rc = -1;
  const size_t flen = std::strlen(file);
  for (const char *p = path;;) {
    const char *colon = std::strchr(p, ':');
    const size_t elen = colon ? static_cast<size_t>(colon - p) : std::strlen(p);
    // The two extra bytes are for the slash and the terminator: "/bin" and "ls" need 4 + 1 + 2 + 1
    // = 8.
    char *buf = static_cast<char *>(xmalloc(elen + 1 + flen + 1));
    std::memcpy(buf, p, elen);
    buf[elen] = '/';
    std::memcpy(buf + elen + 1, file, flen + 1);
    rc = ::access(buf, mode);
    xfree(buf);
    if (!rc || !colon) {
      return rc;
    }
    p = colon + 1;
  }
}

// Returns 0 when core dumps are now off and 1 when the system does not support the limit. Setting
// the hard limit to 0 as well keeps an unprivileged process from raising it again.
int disable_core_dumps(void) {
  struct rlimit limit;
  limit.rlim_cur = 0;
  limit.rlim_max = 0;
  if (!::setrlimit(RLIMIT_CORE, &limit)) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    k27_log_fatal(_("can't disable core dumps: %s\n"), std::strerror(errno));
  }
  return 1;
}

// ---- Secured-file registry: nothing is ever secured ------------------------------

void register_secured_file(const char *) {}
void unregister_secured_file(const char *) {}
int is_secured_file(int) { return 0; }
// open_outfile asks this before it creates a file; a nonzero answer would make it fail with EPERM.
int is_secured_filename(const char *) { return 0; }
