// Keyserver URIs ("hkp://keys.example.net:11371", "finger:user@host",
// "ldap://host/path", a bare host name for HKP) with the options that may
// follow them, --keyserver-options, and the comparison that lets a URI
// found elsewhere reuse a configured keyserver and its options.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "export.h"
#include "import.h"
#include "keyserver.h"
#include "runtime/main.h"
#include "util.h"

// Turns keyserver text into keyserver_spec records and option lists, and builds the list of
// automatic key-location mechanisms in opt. parse_keyserver_uri cuts trailing options off first,
// settles the scheme next, and then either has parse_network_part fill host, port and path or
// keeps the rest as opaque text. cmp_keyserver_spec, through keyserver_match, lets a configured
// entry with its options stand in for a parsed one. Specs live on the heap and end in
// free_keyserver_spec, but a result of keyserver_match is borrowed from the configured list or
// from the caller.
unsigned long max_cert_size = 16384;

namespace {

constexpr unsigned long kDefaultMaxCertSize = 16384;

// The value of max-cert-size, collected during one parse.
char *max_cert_size_text;

// Rows with bit 0 add no flag to the options word; use-temp-files gets its bit in
// parse_keyserver_options before this table is consulted. The row with a null name ends the table.
struct parse_options keyserver_opts[] = {
    {"max-cert-size", 0, &max_cert_size_text, nullptr},
    {"include-revoked", 0, nullptr, N_("include revoked keys in search results")},
    {"include-subkeys", 0, nullptr, N_("include subkeys when searching by key ID")},
    {"use-temp-files", 0, nullptr, N_("use temporary files to pass data to keyserver helpers")},
    {"keep-temp-files", KEYSERVER_KEEP_TEMP_FILES, nullptr, N_("do not delete temporary files after using them")},
    {"refresh-add-fake-v3-keyids", KEYSERVER_ADD_FAKE_V3, nullptr, nullptr},
    {"auto-key-retrieve", KEYSERVER_AUTO_KEY_RETRIEVE, nullptr,
     N_("automatically retrieve keys when verifying signatures")},
    {"honor-keyserver-url", KEYSERVER_HONOR_KEYSERVER_URL, nullptr,
     N_("honor the preferred keyserver URL set on the key")},
    {"honor-pka-record", KEYSERVER_HONOR_PKA_RECORD, nullptr,
     N_("honor the PKA record set on a key when retrieving keys")},
    {nullptr, 0, nullptr, nullptr}};

// Lets parse_keyserver_uri return early at any point: the half-filled spec is freed unless
// release() has handed it to the caller.
struct spec_freer {
  void operator()(struct keyserver_spec *ks) const noexcept { free_keyserver_spec(ks); }
};

// A copy of the bytes from start up to end.
char *copy_span(const char *start, const char *end) {
  // end must not lie before start, or the difference wraps to a huge size. An empty span gives "",
  // not null, and the source needs no terminator.
  const size_t n = static_cast<size_t>(end - start);
  char *s = static_cast<char *>(xmalloc(n + 1));
  std::memcpy(s, start, n);
  s[n] = 0;
  return s;
}

// Fixed ASCII ranges keep the answer independent of the locale and well defined for negative char
// values.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The authority and path of a network URI, from uri on; false when they
// are invalid.
bool parse_network_part(const char *uri, struct keyserver_spec *ks) {
  // The user information ends at "@"; without one, the authority has none.
  const size_t n = std::strcspn(uri, "@/");
  if (uri[n] == '@') {
    if (!n) {
      return false;
    }
    ks->auth = copy_span(uri, uri + n);
    uri += n + 1;
  }

  if (*uri == '[') {
    // An IPv6 literal keeps its brackets.
    const char *p = uri + 1;
    // The test of *p must come first: strchr also finds the terminator, and the loop would run
    // past the end of an unclosed literal.
    while (*p && (std::strchr("0123456789abcdefABCDEF:.", *p))) {
      p++;
    }
    if (*p != ']') {
      return false;
    }
    ks->host = copy_span(uri, p + 1);
    uri = p + 1;
  } else {
    const size_t h = std::strcspn(uri, ":/");
    ks->host = copy_span(uri, uri + h);
    uri += h;
  }
  if (!*ks->host) {
    return false;
  }

  if (*uri == ':') {
    uri++;
    // The port stays text up to the next slash or the end. One character that is no digit, as in
    // "host:11x71", fails the whole URI.
    const size_t p = std::strcspn(uri, "/");
    for (size_t i = 0; i < p; i++) {
      if (!is_ascii_digit(uri[i])) {
        return false;
      }
    }
    ks->port = copy_span(uri, uri + p);
    uri += p;
  }

  // path is never null after this, and it has at least one character, so path[1] can be read. "/"
  // alone leaves direct_uri at 0, while "/key.asc" sets it.
  ks->path = xstrdup(*uri ? uri : "/");
  if (ks->path[1]) {
    ks->flags.direct_uri = 1;
  }
  return true;
}

// Frees one entry without following next, so the caller must unlink it first. spec is null for
// types other than AKL_SPEC, which free_keyserver_spec accepts.
void free_akl(struct akl *akl) {
  if (akl) {
    free_keyserver_spec(akl->spec);
    xfree(akl);
  }
}

}  // namespace

bool keyserver_scheme_is_safe(const char *scheme) {
  // An empty scheme fails here too, because its terminator is no letter.
  if (!scheme || !is_ascii_alpha(*scheme)) {
    return false;
  }
  for (const char *p = scheme; *p; p++) {
    if (!is_ascii_alpha(*p) && !is_ascii_digit(*p) && !std::strchr("+-.", *p)) {
      return false;
    }
  }
  return true;
}

void free_keyserver_spec(struct keyserver_spec *keyserver) {
  if (!keyserver) {
    return;
  }
  xfree(keyserver->uri);
  xfree(keyserver->scheme);
  xfree(keyserver->auth);
  xfree(keyserver->host);
  xfree(keyserver->port);
  xfree(keyserver->path);
  xfree(keyserver->opaque);
  free_strlist(keyserver->options);
  xfree(keyserver);
}

void add_canonical_option(char *option, STRLIST *list) {
  // argsplit cuts the text in place, leaving the name in option and returning the value, or null
  // when there is none. The argument must therefore be writable.
  char *arg = argsplit(option);
  if (arg) {
    char *joined = xstrconcat(option, "=", arg, nullptr);
    append_to_strlist(list, joined);
    xfree(joined);
  } else {
    append_to_strlist(list, option);
  }
}

int parse_keyserver_options(char *options) {
  // Cleared on entry and again on exit, so that a value from one call is never applied by the
  // next.
  max_cert_size_text = nullptr;
  char *cursor = options;
  while (char *tok = optsep(&cursor)) {
    if (!*tok) {
      continue;
    }
    // The old names of the helpers' proxy option.
    if (!ascii_strcasecmp(tok, "honor-http-proxy")) {
      tok = const_cast<char *>("http-proxy");
    } else if (!ascii_strcasecmp(tok, "no-honor-http-proxy")) {
      tok = const_cast<char *>("no-http-proxy");
    }
    if (!ascii_strncasecmp(tok, "use-temp-files", 14)) {
      opt.keyserver_options.options |= KEYSERVER_USE_TEMP_FILES;
    } else if (!ascii_strncasecmp(tok, "no-use-temp-files", 17)) {
      opt.keyserver_options.options &= ~static_cast<unsigned>(KEYSERVER_USE_TEMP_FILES);
    } else if (!parse_options(tok, &opt.keyserver_options.options, keyserver_opts, 0) &&
               !parse_import_options(tok, &opt.keyserver_options.import_options, 0) &&
               !parse_export_options(tok, &opt.keyserver_options.export_options, 0)) {
      // Not ours: the helpers read it. The replaced names are constants and
      // need a copy of their own for the in-place split.
      char *copy = xstrdup(tok);
      // Reached when the keyserver, import and export tables have all declined the token; the
      // chain stops at the first one that accepts it.
      add_canonical_option(copy, &opt.keyserver_options.other);
      xfree(copy);
    }
  }
  if (max_cert_size_text) {
    // Text without leading digits converts to 0, and 0 selects the default: "max-cert-size=0"
    // gives 16384, not the previous value.
    max_cert_size = std::strtoul(max_cert_size_text, nullptr, 10);
    if (!max_cert_size) {
      max_cert_size = kDefaultMaxCertSize;
    }
  }
  max_cert_size_text = nullptr;
  return 1;
}

struct keyserver_spec *parse_keyserver_uri(const char *string, int require_scheme, const char *configname,
                                           unsigned int configlineno) {
  if (!string) {
    BUG();
  }
  // The fields become lines of a helper's request: a line end or another
  // control byte inside would add lines of its own.
  for (const char *p = string; *p; p++) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) {
      return nullptr;
    }
  }
  // The cleared memory makes unset fields null, which freeing a partly filled spec relies on.
  std::unique_ptr<struct keyserver_spec, spec_freer> ks(
      static_cast<struct keyserver_spec *>(xmalloc_clear(sizeof(struct keyserver_spec))));
  char *copy = xstrdup(string);
  std::unique_ptr<char, void (*)(void *)> owner(copy, xfree);

  // Options follow the URI after a blank.
  if (char *blank = std::strchr(copy, ' ')) {
    *blank = 0;
    // The blank has been overwritten by now, so ks->uri, copied further down, holds no options.
    char *cursor = blank + 1;
    while (char *tok = optsep(&cursor)) {
      if (*tok) {
        add_canonical_option(tok, &ks->options);
      }
    }
  }

  const char *uri = copy;
  size_t count = 0;
  for (; uri[count] && uri[count] != ':'; count++) {
    if (uri[count] == '[') {
      // An IPv6 literal may only open the text, and then there is no scheme.
      if (count == 0) {
        // A count of 1 gets "[::1]" past the empty-scheme test below; the check of uri[0] then
        // treats it as a bare host.
        count = 1;
        break;
      }
      return nullptr;
    }
  }
  if (count == 0) {
    return nullptr;
  }

  bool assume_hkp = false;
  if (uri[count] == 0 || uri[0] == '[') {
    if (require_scheme) {
      return nullptr;
    }
    ks->scheme = xstrdup("hkp");
    // Only the stored uri gains the prefix. The local uri still starts at the host, which is why
    // assume_hkp later keeps the "//" from being skipped.
    ks->uri = xstrconcat(ks->scheme, "://", uri, nullptr);
    assume_hkp = true;
  } else {
    ks->uri = xstrdup(uri);
    // The scheme is lowered for later use, while ks->uri keeps the spelling it was given,
    // including an alias such as "x-hkp".
    ks->scheme = copy_span(uri, uri + count);
    for (char *p = ks->scheme; *p; p++) {
      *p = static_cast<char>(ascii_tolower(*p));
    }
    uri += count + 1;
  }

  if (!ascii_strcasecmp(ks->scheme, "x-broken-hkp")) {
    deprecated_warning(configname, configlineno, "x-broken-hkp", "--keyserver-options ", "broken-http-proxy");
    xfree(ks->scheme);
    ks->scheme = xstrdup("hkp");
    // This option goes to the global list, not to the options of this spec.
    append_to_strlist(&opt.keyserver_options.other, "broken-http-proxy");
  } else if (!ascii_strcasecmp(ks->scheme, "x-hkp")) {
    xfree(ks->scheme);
    ks->scheme = xstrdup("hkp");
  }
  // The scheme names the helper program: only a scheme of the URI syntax
  // (RFC 3986, 3.1) can, so that no URI reaches another file.
  if (!keyserver_scheme_is_safe(ks->scheme)) {
    return nullptr;
  }

  if (assume_hkp || (uri[0] == '/' && uri[1] == '/')) {
    if (!assume_hkp) {
      uri += 2;
    }
    if (!parse_network_part(uri, ks.get())) {
      return nullptr;
    }
  } else if (uri[0] != '/') {
    ks->opaque = xstrdup(uri);
  } else {
    return nullptr;
  }
  return ks.release();
}

int cmp_keyserver_spec(struct keyserver_spec *one, struct keyserver_spec *two) {
  if (ascii_strcasecmp(one->scheme, two->scheme)) {
    return 1;
  }
  if (one->host && two->host && !ascii_strcasecmp(one->host, two->host)) {
    if ((one->port && two->port && !ascii_strcasecmp(one->port, two->port)) || (!one->port && !two->port)) {
      return 0;
    }
    return 1;
  }
  if (one->opaque && two->opaque && !ascii_strcasecmp(one->opaque, two->opaque)) {
    return 0;
  }
  return 1;
}

std::string keyserver_uri_for_display(const char *uri) {
  std::string shown(uri);
  const size_t authority = shown.find("//");
  if (authority != std::string::npos) {
    const size_t start = authority + 2;
    const size_t end = shown.find_first_of("/", start);
    const size_t at = shown.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
      const size_t colon = shown.find(':', start);
      if (colon != std::string::npos && colon < at) {
        shown.replace(colon + 1, at - colon - 1, "****");
      }
    }
  }
  return shown;
}

// The first match in list order wins. The result may belong to opt.keyserver, so callers free
// their own spec, not this pointer.
struct keyserver_spec *keyserver_match(struct keyserver_spec *spec) {
  for (struct keyserver_spec *ks = opt.keyserver; ks; ks = ks->next) {
    if (!cmp_keyserver_spec(spec, ks)) {
      return ks;
    }
  }
  return spec;
}

struct keyserver_spec *parse_preferred_keyserver(PKT_signature *sig) {
  size_t plen;
  const byte *p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_PREF_KS, &plen);
  if (!p || !plen) {
    return nullptr;
  }
  // Subpacket data is a length and bytes without a terminator, so the parser needs this copy.
  char *text = copy_span(reinterpret_cast<const char *>(p), reinterpret_cast<const char *>(p) + plen);
  struct keyserver_spec *spec = parse_keyserver_uri(text, 1, nullptr, 0);
  xfree(text);
  return spec;
}

int parse_auto_key_locate(char *options) {
  char *tok;
  while ((tok = optsep(&options))) {
    if (!*tok || !ascii_strcasecmp(tok, "nodefault") || !ascii_strcasecmp(tok, "local")) {
      continue;
    }
    struct akl *akl = static_cast<struct akl *>(xmalloc_clear(sizeof(*akl)));
    if (!ascii_strcasecmp(tok, "ldap")) {
      akl->type = AKL_LDAP;
    } else if (!ascii_strcasecmp(tok, "keyserver")) {
      akl->type = AKL_KEYSERVER;
    } else if (!ascii_strcasecmp(tok, "cert")) {
      akl->type = AKL_CERT;
    } else if (!ascii_strcasecmp(tok, "pka")) {
      akl->type = AKL_PKA;
    } else if ((akl->spec = parse_keyserver_uri(tok, 1, nullptr, 0))) {
      akl->type = AKL_SPEC;
    } else {
      // Entries added from earlier items stay in opt.auto_key_locate when a later item fails.
      free_akl(akl);
      return 0;
    }
    // Kept in the order given; a mechanism given twice counts once.
    struct akl *last = nullptr;
    bool dupe = false;
    // The URIs are compared only when both types are AKL_SPEC, since spec is null otherwise.
    // Without a duplicate, last ends on the tail: "cert,pka,cert" leaves cert and then pka.
    for (struct akl *check = opt.auto_key_locate; check && !dupe; last = check, check = check->next) {
      dupe = check->type == akl->type &&
             (akl->type != AKL_SPEC || !std::strcmp(check->spec->uri, akl->spec->uri));
    }
    if (dupe) {
      free_akl(akl);
    } else if (last) {
      last->next = akl;
    } else {
      opt.auto_key_locate = akl;
    }
  }
  return 1;
}

void release_akl(void) {
  while (opt.auto_key_locate) {
    struct akl *akl = opt.auto_key_locate;
    // The head moves on before its entry is freed, as next cannot be read afterwards.
    opt.auto_key_locate = akl->next;
    free_akl(akl);
  }
}
