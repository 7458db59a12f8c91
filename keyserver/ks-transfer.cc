// What the HTTP helpers (HKP and plain URLs) share in setting up their
// transfer handle: the proxy option, the checks before the handle is made,
// the common handle options and the handle's release.
#include <cstring>

#include "ksutil.h"
#include "util.h"

// Returns true when the word belongs to this option, even if it changes nothing, as with a bare
// "http-proxy"; false leaves it to the caller's other options.
bool ks_proxy_option(struct ks_proxy *proxy, const char *word, int no) {
  if (ascii_strncasecmp(word, "http-proxy", 10)) {
    return false;
  }
  // The negated form counts as a setting as well: set makes ks_setup_handle pass the empty text on
  // to the handle.
  if (no) {
    proxy->text[0] = 0;
    proxy->set = true;
  } else if (word[10] == '=' && std::strlen(word + 11) < KS_MAX_PROXY) {
    std::strcpy(proxy->text, word + 11);
    proxy->set = true;
  }
  return true;
}

// Expects the handle from ks_open_handle. On KS_ERR_NO_MEMORY the handle stays open, and the
// caller still has to release it with ks_close_handle.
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
  // A failed append returns null but leaves the existing list alone, so the first header must be
  // freed here. On success the head does not change, and headers stays valid.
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

// Makes the checks that need no handle first. When one of them fails *curl is not written, so a
// caller that closes the handle in any case must set it to null beforehand.
int ks_open_handle(const struct ks_run *run, CURL **curl) {
  if (!run->opt->host) {
    std::fprintf(run->console, "ovxkeys: no keyserver host provided\n");
    return KS_ERR_INTERNAL;
  }
  // This only installs the signal handler; the clock starts with arm_timeout. A timeout of 0 needs
  // neither.
  if (run->opt->timeout && register_timeout() == -1) {
    std::fprintf(run->console, "ovxkeys: unable to register timeout handler\n");
    return KS_ERR_INTERNAL;
  }
  *curl = curl_easy_init();
  if (!*curl) {
    std::fprintf(run->console, "ovxkeys: unable to initialize curl\n");
    return KS_ERR_INTERNAL;
  }
  return 0;
}

void ks_close_handle(CURL *curl) {
  if (curl) {
    // The list is reached through the handle, so it has to be freed before the cleanup releases
    // the handle itself.
    curl_slist_free_all(curl->headers);
    curl_easy_cleanup(curl);
  }
}
