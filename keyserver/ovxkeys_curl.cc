// ovxkeys_curl: the keyserver helper for plain URLs. The keyserver URI
// itself names one document; the helper fetches it and answers a GET with
// the first public key block in it, armoring a binary document. It is also
// what ovx runs for every scheme without a helper of its own.
#include <cstdlib>
#include <cstring>

#include "curl-shim.h"
#include "ksutil.h"
#include "util.h"

namespace {

struct curl_state {
  struct ks_run run;
  CURL *curl = nullptr;
  struct ks_proxy proxy = {};
  long follow_redirects = 5;  // -1: no limit; 0: off
};

curl_state S;

FILE *console() { return S.run.console; }
FILE *output() { return S.run.output; }
const struct ks_options *opt() { return S.run.opt; }

void curl_option(const char *word, int no) {
  if (ks_proxy_option(&S.proxy, word, no) || ascii_strncasecmp(word, "follow-redirects", 16)) {
    return;
  }
  if (no) {
    S.follow_redirects = 0;
  } else if (word[16] == '=') {
    S.follow_redirects = std::atol(word + 17);
  } else if (!word[16]) {
    S.follow_redirects = -1;
  }
}

constexpr struct ks_helper kHelper = {"ovxkeys_curl", CURL_SHIM_NAME, curl_option, nullptr};

bool scheme_offered(const char *scheme) {
  for (const char *const *p = curl_version_info(0)->protocols; *p; p++) {
    if (!ascii_strcasecmp(*p, scheme)) {
      return true;
    }
  }
  return false;
}

// The URL rebuilt from the request header; the key plays no part in it.
char *make_url() {
  const bool port = opt()->port != nullptr;
  return xtryasprintf("%s://%s%s%s%s", opt()->scheme, opt()->host, port ? ":" : "", port ? opt()->port : "",
                      opt()->path ? opt()->path : "/");
}

// Fetches the document and writes its key block; the mapped transfer
// result, 0 after a working transfer even when no key was found.
int get_key(const char *key) {
  if (!std::strncmp(key, "0x", 2)) {
    key += 2;
  }
  std::fprintf(output(), "KEY 0x%s BEGIN\n", key);
  char *url = make_url();
  struct ks_capture cap;
  if (!url || ks_capture_open(&cap)) {
    xfree(url);
    std::fprintf(console(), "ovxkeys: out of memory\n");
    std::fprintf(output(), "\nKEY 0x%s FAILED %d\n", key, KS_ERR_NO_MEMORY);
    return KS_ERR_NO_MEMORY;
  }
  char errorbuffer[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(S.curl, CURLOPT_URL, static_cast<const void *>(url));
  curl_easy_setopt(S.curl, CURLOPT_WRITEFUNCTION, curl_writer);
  curl_easy_setopt(S.curl, CURLOPT_FILE, static_cast<void *>(&cap.ctx));
  curl_easy_setopt(S.curl, CURLOPT_ERRORBUFFER, static_cast<void *>(errorbuffer));
  const CURLcode res = curl_easy_perform(S.curl);
  int found = ks_capture_close(&cap, res == CURLE_OK);
  int rc = 0;
  if (res != CURLE_OK) {
    std::fprintf(console(), "ovxkeys: %s fetch error %d: %s\n", opt()->scheme, res, errorbuffer);
    rc = curl_err_to_ovx_err(res);
    std::fprintf(output(), "\nKEY 0x%s FAILED %d\n", key, rc);
  } else {
    // Only the key that was asked for passes (unless the URI itself names
    // the key): anyone on the path of a plain HTTP connection can answer.
    struct ks_keyspec spec;
    if (found) {
      std::fprintf(console(), "ovxkeys: out of memory\n");
    } else if (!cap.ctx.flags.done) {
      std::fprintf(console(), "ovxkeys: no key data found for %s\n", url);
      found = KS_ERR_KEY_NOT_FOUND;
    } else {
      found = ks_deliver_block(output(), console(), cap.buf, cap.len, ks_item_keyspec(key, &spec), key);
    }
    if (found) {
      std::fprintf(output(), "\nKEY 0x%s FAILED %d\n", key, found);
    } else {
      std::fprintf(output(), "\nKEY 0x%s END\n", key);
    }
  }
  ks_capture_free(&cap);
  xfree(url);
  return rc;
}

// Options of the transfer handle; 0 or the exit status.
int setup_handle() {
  if (S.follow_redirects) {
    curl_easy_setopt(S.curl, CURLOPT_FOLLOWLOCATION, 1L);
    if (S.follow_redirects > 0) {
      curl_easy_setopt(S.curl, CURLOPT_MAXREDIRS, S.follow_redirects);
    }
  }
  return ks_setup_handle(S.curl, &S.run, nullptr, &S.proxy);
}

int run_helper() {
  if (!opt()->scheme) {
    std::fprintf(console(), "ovxkeys: no scheme supplied!\n");
    return KS_ERR_NO_HANDLER;
  }
  if (const int rc = ks_open_handle(&S.run, &S.curl)) {
    return rc;
  }
  if (!scheme_offered(opt()->scheme)) {
    std::fprintf(console(), "ovxkeys: protocol `%s' not supported\n", opt()->scheme);
    return KS_ERR_NO_HANDLER;
  }
  int rc = setup_handle();
  if (rc) {
    return rc;
  }
  if (opt()->action != KS_GET) {
    std::fprintf(console(), "ovxkeys: this keyserver type only supports key retrieval\n");
    return KS_ERR_INTERNAL;
  }
  STRLIST items = nullptr;
  if (ks_read_items(&S.run, &items)) {
    std::fprintf(console(), "ovxkeys: out of memory while building key list\n");
    free_strlist(items);
    return KS_ERR_NO_MEMORY;
  }
  if (!items) {
    std::fprintf(console(), "ovxkeys: invalid keyserver instructions\n");
    return KS_ERR_INTERNAL;
  }
  ks_write_reply_header(&S.run, nullptr);
  if (opt()->verbose) {
    std::fprintf(console(), "Scheme:\t\t%s\n", opt()->scheme);
    std::fprintf(console(), "Host:\t\t%s\n", opt()->host);
    if (opt()->port) {
      std::fprintf(console(), "Port:\t\t%s\n", opt()->port);
    }
    std::fprintf(console(), "Path:\t\t%s\n", opt()->path);
    std::fprintf(console(), "Command:\tGET\n");
  }
  // Only the first key line counts: the URI names one document.
  arm_timeout(opt());
  rc = get_key(items->d);
  free_strlist(items);
  return rc;
}

}  // namespace

const char *strusage(int level) { return ks_helper_strusage(level, "ovxkeys_curl (Orvix)"); }

int main(int argc, char **argv) {
  return ks_helper_main(argc, argv, &kHelper, &S.run, run_helper, [] { ks_close_handle(S.curl); });
}
