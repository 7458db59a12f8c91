// ovxkeys_hkp: the keyserver helper for "hkp" and "hkps". It answers the
// four keyserver actions with requests to a keyserver's /pks/lookup and
// /pks/add, in the keyserver's machine-readable form.
#include <cstdlib>
#include <cstring>

#include "curl-shim.h"
#include "ksutil.h"
#include "util.h"

namespace {

struct hkp_state {
  struct ks_run run;
  CURL *curl = nullptr;
  const char *proto = "http";
  const char *port = "11371";
  char errorbuffer[CURL_ERROR_SIZE] = "";
  struct ks_proxy proxy = {};
  bool try_dns_srv = true;
};

hkp_state S;

void hkp_option(const char *word, int no) {
  if (!ks_proxy_option(&S.proxy, word, no) && !ascii_strcasecmp(word, "try-dns-srv")) {
    S.try_dns_srv = !no;
  }
}

// The status with which a keyserver says that no key matches a lookup.
constexpr unsigned kHttpNotFound = 404;

constexpr struct ks_helper kHelper = {"ovxkeys_hkp", CURL_SHIM_NAME, hkp_option, nullptr};

FILE *console() { return S.run.console; }
FILE *output() { return S.run.output; }
const struct ks_options *opt() { return S.run.opt; }

// The base URL and then text; a trailing "/" of the base goes when text
// starts with one. NULL when memory is short.
char *make_url(const char *text1, const char *text2 = "", const char *text3 = "", const char *text4 = "") {
  char *url = xtryasprintf("%s://%s:%s%s", S.proto, opt()->host, S.port, opt()->path);
  if (!url) {
    return nullptr;
  }
  const size_t len = std::strlen(url);
  if (len && url[len - 1] == '/' && text1[0] == '/') {
    url[len - 1] = 0;
  }
  char *full = xtryasprintf("%s%s%s%s%s", url, text1, text2, text3, text4);
  xfree(url);
  if (full && opt()->verbose > 2) {
    std::fprintf(console(), "ovxkeys: HTTP URL is `%s'\n", full);
  }
  return full;
}

// Runs a GET of url into writer and ctx; the result code, with the
// message for a failed transfer printed. Every answer other than 2xx is a
// failure, its page unread; a 404 is the keyserver's word that nothing
// matches (KS_ERR_KEY_NOT_FOUND, left to the caller to say).
int fetch(const char *url, curl_write_callback writer, void *ctx, const char *what) {
  curl_easy_setopt(S.curl, CURLOPT_URL, static_cast<const void *>(url));
  curl_easy_setopt(S.curl, CURLOPT_WRITEFUNCTION, writer);
  curl_easy_setopt(S.curl, CURLOPT_FILE, ctx);
  const CURLcode res = curl_easy_perform(S.curl);
  if (res == CURLE_HTTP_RETURNED_ERROR && S.curl->status == kHttpNotFound) {
    return KS_ERR_KEY_NOT_FOUND;
  }
  if (res != CURLE_OK) {
    std::fprintf(console(), "ovxkeys: HTTP %s error %d: %s\n", what, res, S.errorbuffer);
    return curl_err_to_ovx_err(res);
  }
  return 0;
}

// Whether text is all hex digits and n characters long.
bool is_hex(const char *text, size_t n) {
  return std::strlen(text) == n && std::strspn(text, "0123456789abcdefABCDEF") == n;
}

// Fetches url's key block into memory and writes its public keys that
// match spec (every one without spec) to the reply; 0 or the result code.
// Only what was asked for passes, since anyone on the path of a plain HTTP
// connection can answer.
int fetch_block(const char *url, const struct ks_keyspec *spec, const char *label) {
  struct ks_capture cap;
  if (ks_capture_open(&cap)) {
    std::fprintf(console(), "ovxkeys: out of memory\n");
    return KS_ERR_NO_MEMORY;
  }
  int rc = fetch(url, curl_writer, &cap.ctx, "fetch");
  if (ks_capture_close(&cap, !rc) && !rc) {
    std::fprintf(console(), "ovxkeys: out of memory\n");
    rc = KS_ERR_NO_MEMORY;
  }
  if (!rc && !cap.ctx.flags.done) {
    rc = KS_ERR_KEY_NOT_FOUND;
  } else if (!rc) {
    rc = ks_deliver_block(output(), console(), cap.buf, cap.len, spec, label);
  }
  ks_capture_free(&cap);
  return rc;
}

// Asks for the key by all that was given, never by a short key ID that
// another key can be made to share; 0 or the result code.
int fetch_key(const char *key) {
  struct ks_keyspec spec;
  if (ks_parse_keyspec(key, &spec)) {
    std::fprintf(console(), "ovxkeys: `%s' is not a key ID or fingerprint\n", key);
    return KS_ERR_KEY_NOT_FOUND;
  }
  char *url = make_url("/pks/lookup?op=get&options=mr&search=0x", key);
  if (!url) {
    std::fprintf(console(), "ovxkeys: out of memory\n");
    return KS_ERR_NO_MEMORY;
  }
  const int rc = fetch_block(url, &spec, key);
  xfree(url);
  return rc;
}

int get_key(const char *key) {
  if (!std::strncmp(key, "0x", 2)) {
    key += 2;
  }
  std::fprintf(output(), "KEY 0x%s BEGIN\n", key);
  if (is_hex(key, 32)) {
    std::fprintf(console(), "ovxkeys: HKP keyservers do not support v3 fingerprints\n");
    std::fprintf(output(), "KEY 0x%s FAILED %d\n", key, KS_ERR_NOT_SUPPORTED);
    return KS_ERR_NOT_SUPPORTED;
  }
  const int rc = fetch_key(key);
  if (!rc) {
    std::fprintf(output(), "\nKEY 0x%s END\n", key);
    return 0;
  }
  if (rc == KS_ERR_KEY_NOT_FOUND) {
    std::fprintf(console(), "ovxkeys: key %s not found on keyserver\n", key);
  }
  std::fprintf(output(), "\nKEY 0x%s FAILED %d\n", key, rc);
  // A key past the size bound fails the run: nothing else would tell the
  // user that the answer was cut off.
  return rc == KS_ERR_TOO_LARGE ? rc : 0;
}

int get_name(const char *name) {
  int rc = 0;
  char *escaped = curl_easy_escape(S.curl, name, 0);
  char *url = escaped ? make_url("/pks/lookup?op=get&options=mr&search=", escaped, "&exact=on") : nullptr;
  if (!url) {
    std::fprintf(console(), "ovxkeys: out of memory\n");
    rc = KS_ERR_NO_MEMORY;
  } else {
    std::fprintf(output(), "NAME %s BEGIN\n", name);
    rc = fetch_block(url, nullptr, name);
    if (!rc) {
      std::fprintf(output(), "\nNAME %s END\n", name);
    } else if (rc == KS_ERR_KEY_NOT_FOUND) {
      std::fprintf(console(), "ovxkeys: key %s not found on keyserver\n", name);
    }
  }
  if (rc) {
    std::fprintf(output(), "\nNAME %s FAILED %d\n", name, rc);
  }
  curl_free(escaped);
  xfree(url);
  return rc;
}

// The search writer: passes the keyserver's index through, unless the
// answer is an HTML page, which is dropped whole.
struct mrindex_ctx {
  bool checked;
  bool swallow;
  FILE *stream;
};

size_t curl_mrindex_writer(const void *data, size_t size, size_t nmemb, void *userp) {
  auto *ctx = static_cast<mrindex_ctx *>(userp);
  const size_t len = size * nmemb;
  if (!ctx->checked) {
    ctx->swallow = len && static_cast<const char *>(data)[0] == '<';
    ctx->checked = true;
  }
  if (ctx->swallow) {
    return len;
  }
  return std::fwrite(data, size, nmemb, ctx->stream) * size;
}

int search_key(const char *searchkey) {
  const char *search = searchkey;
  const enum ks_search_type type = classify_ks_search(&search);
  if (opt()->debug) {
    std::fprintf(console(), "ovxkeys: search type is %d, and key is \"%s\"\n", type, search);
  }
  int rc = 0;
  char *escaped = curl_easy_escape(S.curl, search, 0);
  const bool keyid = type == KS_SEARCH_KEYID_SHORT || type == KS_SEARCH_KEYID_LONG;
  char *url = escaped ? make_url("/pks/lookup?op=index&options=mr&search=", keyid ? "0x" : "", escaped,
                                 type == KS_SEARCH_SUBSTR ? "" : "&exact=on")
                      : nullptr;
  if (!url) {
    std::fprintf(console(), "ovxkeys: out of memory\n");
    rc = KS_ERR_NO_MEMORY;
  } else {
    std::fprintf(output(), "SEARCH %s BEGIN\n", search);
    mrindex_ctx ctx{false, false, output()};
    rc = fetch(url, curl_mrindex_writer, &ctx, "search");
    if (rc == KS_ERR_KEY_NOT_FOUND) {
      rc = 0;  // nothing matches: an empty list
    }
    if (!rc) {
      std::fprintf(output(), "\nSEARCH %s END\n", search);
    }
  }
  if (rc) {
    std::fprintf(output(), "\nSEARCH %s FAILED %d\n", search, rc);
  }
  curl_free(escaped);
  xfree(url);
  return rc;
}

// Matches "KEY", blanks, a key ID of at most 16 characters, blanks and word.
bool key_line(const char *line, const char *word, char *keyid) {
  if (std::strncmp(line, "KEY ", 4)) {
    return false;
  }
  const char *p = line + 3 + std::strspn(line + 3, " ");
  const size_t n = std::strcspn(p, " \t\n\r\f\v");
  if (!n || n > 16 || p[n] != ' ') {
    return false;
  }
  std::memcpy(keyid, p, n);
  keyid[n] = 0;
  p += n + std::strspn(p + n, " ");
  return !std::strncmp(p, word, std::strlen(word));
}

int send_key(bool *eof) {
  char line[KS_MAX_LINE + 1];
  char keyid[17] = "";
  bool begun = false;
  while (ks_read_line(S.run.input, line)) {
    if (key_line(line, "BEGIN", keyid)) {
      begun = true;
      break;
    }
  }
  if (!begun) {
    *eof = true;
    return 0;
  }
  struct ks_keytext key = {};
  int rc = 0;
  bool ended = false;
  size_t len;
  char endid[17];
  while (!rc && (len = ks_read_line(S.run.input, line))) {
    if (key_line(line, "END", endid)) {
      ended = true;
      break;
    }
    rc = ks_keytext_append(&key, console(), line, len);
  }
  if (!rc && !ended) {
    std::fprintf(console(), "ovxkeys: no KEY %s END found\n", keyid);
    *eof = true;
    rc = KS_ERR_KEY_INCOMPLETE;
  }
  char *escaped = nullptr;
  char *body = nullptr;
  char *url = nullptr;
  if (!rc) {
    escaped = curl_easy_escape(S.curl, key.buf ? key.buf : "", 0);
    body = escaped ? xtryasprintf("keytext=%s", escaped) : nullptr;
    url = body ? make_url("/pks/add") : nullptr;
    if (!url) {
      std::fprintf(console(), "ovxkeys: out of memory\n");
      rc = KS_ERR_NO_MEMORY;
    }
  }
  if (!rc) {
    curl_easy_setopt(S.curl, CURLOPT_URL, static_cast<const void *>(url));
    curl_easy_setopt(S.curl, CURLOPT_POST, 1L);
    curl_easy_setopt(S.curl, CURLOPT_POSTFIELDS, static_cast<const void *>(body));
    const CURLcode res = curl_easy_perform(S.curl);
    if (res != CURLE_OK) {
      std::fprintf(console(), "ovxkeys: HTTP post error %d: %s\n", res, S.errorbuffer);
      rc = curl_err_to_ovx_err(res);
    } else {
      std::fprintf(output(), "\nKEY %s SENT\n", keyid);
    }
  }
  if (rc) {
    std::fprintf(output(), "KEY %s FAILED %d\n", keyid, rc);
  }
  curl_free(escaped);
  xfree(body);
  xfree(url);
  ks_keytext_free(&key);
  return rc;
}

void fail_all(STRLIST items, int code) {
  if (opt()->action == KS_SEARCH) {
    std::fputs("SEARCH ", output());
    for (STRLIST sl = items; sl; sl = sl->next) {
      std::fprintf(output(), "%s ", sl->d);
    }
    std::fprintf(output(), "FAILED %d\n", code);
    return;
  }
  for (STRLIST sl = items; sl; sl = sl->next) {
    std::fprintf(output(), "KEY %s FAILED %d\n", sl->d, code);
  }
}

// Every term joined by single blanks; NULL when memory is short.
char *join_terms(STRLIST items) {
  size_t len = 1;
  for (STRLIST sl = items; sl; sl = sl->next) {
    len += std::strlen(sl->d) + 1;
  }
  char *s = static_cast<char *>(xtrymalloc(len));
  if (s) {
    s[0] = 0;
    for (STRLIST sl = items; sl; sl = sl->next) {
      if (sl != items) {
        std::strcat(s, " ");
      }
      std::strcat(s, sl->d);
    }
  }
  return s;
}

// Options of the transfer handle; 0 or the exit status.
int setup_handle() {
  if (opt()->port) {
    S.port = opt()->port;
  } else if (S.try_dns_srv) {
    curl_easy_setopt(S.curl, CURLOPT_SRVTAG_OVX_HACK,
                     static_cast<const void *>(!std::strcmp(S.proto, "https") ? "pgpkey-https" : "pgpkey-http"));
  }
  return ks_setup_handle(S.curl, &S.run, S.errorbuffer, &S.proxy);
}

// The request body's items, then the reply; the exit status.
int work() {
  STRLIST items = nullptr;
  if (opt()->action == KS_SEND) {
    char line[KS_MAX_LINE + 1];
    while (ks_read_line(S.run.input, line) && line[0] != '\n') {
    }
  } else if (opt()->action == KS_GET || opt()->action == KS_GETNAME || opt()->action == KS_SEARCH) {
    if (ks_read_items(&S.run, &items)) {
      std::fprintf(console(), "ovxkeys: out of memory while building key list\n");
      free_strlist(items);
      return KS_ERR_NO_MEMORY;
    }
  } else {
    std::fprintf(console(), "ovxkeys: no keyserver command specified\n");
    return KS_ERR_INTERNAL;
  }
  ks_write_reply_header(&S.run, CURL_SHIM_NAME);
  if (opt()->verbose > 1) {
    std::fprintf(console(), "Host:\t\t%s\n", opt()->host);
    if (opt()->port) {
      std::fprintf(console(), "Port:\t\t%s\n", opt()->port);
    }
    if (std::strcmp(opt()->path, "/")) {
      std::fprintf(console(), "Path:\t\t%s\n", opt()->path);
    }
    std::fprintf(console(), "Command:\t%s\n", ks_action_to_string(opt()->action));
  }
  bool failed = false;
  if (opt()->action == KS_GET) {
    for (STRLIST sl = items; sl; sl = sl->next) {
      arm_timeout(opt());
      failed |= get_key(sl->d) != 0;
    }
  } else if (opt()->action == KS_GETNAME) {
    for (STRLIST sl = items; sl; sl = sl->next) {
      arm_timeout(opt());
      failed |= get_name(sl->d) != 0;
    }
  } else if (opt()->action == KS_SEND) {
    bool eof = false;
    do {
      arm_timeout(opt());
      failed |= send_key(&eof) != 0;
    } while (!eof);
  } else {
    char *searchkey = join_terms(items);
    if (!searchkey) {
      fail_all(items, KS_ERR_NO_MEMORY);
      free_strlist(items);
      return KS_ERR_NO_MEMORY;
    }
    arm_timeout(opt());
    failed = search_key(searchkey) != 0;
    xfree(searchkey);
  }
  free_strlist(items);
  return failed ? KS_ERR_INTERNAL : KS_ERR_NONE;
}

int run_helper() {
  if (!opt()->scheme) {
    std::fprintf(console(), "ovxkeys: no scheme supplied!\n");
    return KS_ERR_NO_HANDLER;
  }
  if (!ascii_strcasecmp(opt()->scheme, "hkps")) {
    S.proto = "https";
    S.port = "443";
  }
  int rc = ks_open_handle(&S.run, &S.curl);
  if (!rc) {
    rc = setup_handle();
  }
  return rc ? rc : work();
}

}  // namespace

const char *strusage(int level) { return ks_helper_strusage(level, "ovxkeys_hkp (Orvix)"); }

int main(int argc, char **argv) {
  return ks_helper_main(argc, argv, &kHelper, &S.run, run_helper, [] { ks_close_handle(S.curl); });
}
