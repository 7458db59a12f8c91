// What the HTTP helpers (HKP and plain URLs) share in setting up their
// transfer handle: the proxy option and the common handle options.
#include <cstring>

#include "ksutil.h"
#include "util.h"

bool ks_proxy_option(struct ks_proxy *proxy, const char *word, int no) {
  if (ascii_strncasecmp(word, "http-proxy", 10)) {
    return false;
  }
  if (no) {
    proxy->text[0] = 0;
    proxy->set = true;
  } else if (word[10] == '=' && std::strlen(word + 11) < KS_MAX_PROXY) {
    std::strcpy(proxy->text, word + 11);
    proxy->set = true;
  }
  return true;
}

int ks_setup_handle(CURL *curl, const struct ks_run *run, char *errorbuffer, const struct ks_proxy *proxy) {
  const struct ks_options *opt = run->opt;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<void *>(errorbuffer));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE, static_cast<long>(opt->max_fetch));
  // The page of a 404 or a 500 is no key, nor a search result.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  if (opt->auth) {
    curl_easy_setopt(curl, CURLOPT_USERPWD, static_cast<const void *>(opt->auth));
  }
  if (opt->debug) {
    std::fprintf(run->console, "ovxkeys: curl version = %s\n", CURL_SHIM_NAME);
    curl_easy_setopt(curl, CURLOPT_STDERR, static_cast<void *>(run->console));
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, static_cast<long>(opt->flags.check_cert));
  curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<const void *>(opt->ca_cert_file));
  struct curl_slist *headers = curl_slist_append(nullptr, "Pragma: no-cache");
  if (headers && !curl_slist_append(headers, "Cache-Control: no-cache")) {
    curl_slist_free_all(headers);
    headers = nullptr;
  }
  if (!headers) {
    std::fprintf(run->console, "ovxkeys: out of memory when building HTTP headers\n");
    return KS_ERR_NO_MEMORY;
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<void *>(headers));
  if (proxy->set) {
    curl_easy_setopt(curl, CURLOPT_PROXY, static_cast<const void *>(proxy->text));
  }
  return 0;
}
