// The transfer layer: easy handles whose transfers run through the HTTP
// client.
#include "curl-shim.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

#include "ks-strlist.h"
#include "util.h"

namespace {

// Bytes handed to the writer per call; binary documents need no lines.
constexpr unsigned kBodyBlock = 8192;

// Fixed text for the error buffer. The two codes that share the break get the generic text;
// handle_error words CURLE_HTTP_RETURNED_ERROR and CURLE_FILESIZE_EXCEEDED itself, with their
// numbers, before it would come here.
const char *result_text(CURLcode result) {
  switch (result) {
    case CURLE_OK:
      return "okay";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported protocol";
    case CURLE_COULDNT_CONNECT:
      return "couldn't connect";
    case CURLE_WRITE_ERROR:
      return "write error";
    case CURLE_FILESIZE_EXCEEDED:
      return "maximum file size exceeded";
    case CURLE_HEADER_TOO_LONG:
      return "header too long";
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_FTP_COULDNT_RETR_FILE:
      break;
  }
  return "generic error";
}

// A value handed to curl_easy_setopt, whichever overload took it.
struct option_value {
  // Each curl_easy_setopt overload fills one member and leaves the others zero or null, so
  // set_option can read whichever member an option needs without knowing the overload used.
  long number;
  const void *pointer;
  curl_write_callback writer;
};

CURLcode set_option(CURL *curl, CURLoption option, const option_value &v) {
  // A switch counts as on for a nonzero number or a non-null pointer, so it works through either
  // kind of overload.
  const bool on = v.number || v.pointer;
  switch (option) {
    case CURLOPT_URL:
      // Only the pointer is stored, here and for the other strings, so the caller's text must stay
      // alive and unchanged until the last transfer that uses it.
      curl->url = static_cast<const char *>(v.pointer);
      break;
    case CURLOPT_USERPWD:
      curl->auth = static_cast<const char *>(v.pointer);
      break;
    case CURLOPT_WRITEFUNCTION:
      curl->writer = v.writer;
      break;
    case CURLOPT_FILE:
      curl->file = const_cast<void *>(v.pointer);
      break;
    case CURLOPT_ERRORBUFFER:
      curl->errorbuffer = static_cast<char *>(const_cast<void *>(v.pointer));
      break;
    case CURLOPT_STDERR:
      curl->errors = static_cast<FILE *>(const_cast<void *>(v.pointer));
      break;
    case CURLOPT_VERBOSE:
      curl->flags.verbose = on;
      break;
    case CURLOPT_PROXY:
      curl->proxy = static_cast<const char *>(v.pointer);
      break;
    case CURLOPT_POST:
      curl->flags.post = on;
      break;
    case CURLOPT_POSTFIELDS:
      curl->postfields = static_cast<const char *>(v.pointer);
      break;
    case CURLOPT_FAILONERROR:
      curl->flags.failonerror = on;
      break;
    case CURLOPT_HTTPHEADER:
      curl->headers = static_cast<struct curl_slist *>(const_cast<void *>(v.pointer));
      break;
    case CURLOPT_SRVTAG_OVX_HACK:
      curl->srvtag = static_cast<const char *>(v.pointer);
      break;
    case CURLOPT_MAXFILESIZE:
      // Zero and negative numbers both mean no bound; the test also keeps a negative long from
      // turning into a huge size_t.
      curl->maxfilesize = v.number > 0 ? static_cast<size_t>(v.number) : 0;
      break;
    default:  // redirects, certificate checks, CA file and unknown numbers
      break;
  }
  return handle_error(curl, CURLE_OK, nullptr);
}

// The verbose lines; credentials are never shown, only whether they are set.
void show_request(CURL *curl, const char *proxy) {
  char *url = curl->url ? http_redact_url(curl->url) : nullptr;
  std::fprintf(curl->errors, "* HTTP proxy is %s\n", proxy && *proxy ? "<set>" : "<none>");
  std::fprintf(curl->errors, "* HTTP URL is \"%s\"\n", url ? url : "null");
  std::fprintf(curl->errors, "* HTTP auth is %s\n", curl->auth ? "<set>" : "<none>");
  std::fprintf(curl->errors, "* HTTP method is %s\n", curl->flags.post ? "POST" : "GET");
  xfree(url);
}

// A handle without extra headers gives a null list to http_open.
STRLIST header_list(CURL *curl) { return curl->headers ? curl->headers->list : nullptr; }

// Whether fail-on-error refuses the answer: any status line that is not
// 2xx. A response without a status line (status 0) is taken as it comes.
bool refused_status(const CURL *curl) {
  // With the flag on, 204 passes while 301 and 404 are refused. With it off, even an error page is
  // handed to the writer as a document.
  return curl->flags.failonerror && curl->status && (curl->status < 200 || curl->status >= 300);
}

// Reports on two channels: the return value carries errors of the HTTP client, and *result is set
// only for a status that is refused. Once http_open has succeeded, every path runs through
// http_close.
int do_post(CURL *curl, const char *proxy, CURLcode *result) {
  int rc = http_open(&curl->hd, HTTP_REQ_POST, curl->url, curl->auth, 0, proxy, curl->srvtag, header_list(curl));
  if (rc) {
    return rc;
  }
  const char *body = curl->postfields ? curl->postfields : "";
  char length[48];
  // The length is taken from the same string that is sent below, so the two agree. 48 bytes are
  // enough: 16 for the name, at most 20 digits for a 64-bit size, the line end and the zero.
  std::snprintf(length, sizeof length, "Content-Length: %zu\r\n", std::strlen(body));
  if (iobuf_writestr(curl->hd.fp_write, "Content-Type: application/x-www-form-urlencoded\r\n") ||
      iobuf_writestr(curl->hd.fp_write, length)) {
    rc = K27ERR_NETWORK_ERROR;
  }
  if (!rc) {
    // Ends the header part, so the two header lines must be written before it and the body after
    // it. Each step is skipped once rc is set.
    rc = http_start_data(&curl->hd);
  }
  if (!rc && iobuf_writestr(curl->hd.fp_write, body)) {
    rc = K27ERR_NETWORK_ERROR;
  }
  if (!rc) {
    rc = http_wait_response(&curl->hd, &curl->status);
  }
  if (!rc && refused_status(curl)) {
    *result = CURLE_HTTP_RETURNED_ERROR;
  }
  http_close(&curl->hd);
  return rc;
}

// Has the same two channels as do_post. A refused status leaves the body unread, so the writer
// never sees the error page. With no writer set, the transfer ends as a write error.
int do_get(CURL *curl, const char *proxy, CURLcode *result) {
  int rc = http_open(&curl->hd, HTTP_REQ_GET, curl->url, curl->auth, 0, proxy, curl->srvtag, header_list(curl));
  if (rc) {
    return rc;
  }
  rc = http_wait_response(&curl->hd, &curl->status);
  if (!rc && refused_status(curl)) {
    *result = CURLE_HTTP_RETURNED_ERROR;
  } else if (!rc) {
    *result = curl->writer ? curl_read_document(curl->hd.fp_read, curl->writer, curl->file, curl->maxfilesize)
                           : CURLE_WRITE_ERROR;
  }
  http_close(&curl->hd);
  return rc;
}

// The list ends with a null pointer, which is how a reader of the version data finds its end.
const char *const kProtocols[] = {"http", nullptr};
const curl_version_info_data kVersionInfo = {kProtocols};

}  // namespace

CURLcode curl_global_init(long) { return CURLE_OK; }

void curl_global_cleanup(void) {}

CURL *curl_easy_init(void) {
  auto *curl = static_cast<CURL *>(xtrymalloc(sizeof(CURL)));
  if (curl) {
    // Clearing gives the defaults: a GET, no size bound, no error buffer, and a null proxy that
    // lets the environment decide.
    std::memset(curl, 0, sizeof *curl);
    // 0 would be a valid descriptor, so an unused socket is marked with -1.
    curl->hd.sock = -1;
    curl->errors = stderr;
  }
  return curl;
}

void curl_easy_cleanup(CURL *curl) { xfree(curl); }

CURLcode curl_easy_setopt(CURL *curl, CURLoption option, long value) {
  return set_option(curl, option, {value, nullptr, nullptr});
}

// Takes plain int arguments exactly. Without it a literal 0 would be ambiguous, since it converts
// equally well to long and to a null pointer.
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, int value) {
  return set_option(curl, option, {value, nullptr, nullptr});
}

CURLcode curl_easy_setopt(CURL *curl, CURLoption option, const void *value) {
  return set_option(curl, option, {0, value, nullptr});
}

// A function pointer does not convert to const void * implicitly, so the write callback needs an
// overload of its own.
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, curl_write_callback value) {
  return set_option(curl, option, {0, nullptr, value});
}

CURLcode curl_easy_perform(CURL *curl) {
  // The environment is read at each transfer and not stored in the handle. An empty string set
  // through CURLOPT_PROXY is not null, so it overrides http_proxy.
  const char *proxy = curl->proxy ? curl->proxy : std::getenv("http_proxy");
  if (curl->flags.verbose) {
    show_request(curl, proxy);
  }
  CURLcode result = CURLE_OK;
  const int rc = curl->flags.post ? do_post(curl, proxy, &result) : do_get(curl, proxy, &result);
  const char *extra = nullptr;
  // Translates client errors into result codes. When rc is 0 none of the branches applies, and the
  // result set by do_post or do_get stands, such as a refused status or a stopped writer.
  if (rc == K27ERR_UNSUPPORTED_URI) {
    result = CURLE_UNSUPPORTED_PROTOCOL;
  } else if (rc == K27ERR_NETWORK_ERROR) {
    // A name that did not resolve left errno alone: the resolver says why.
    result = CURLE_COULDNT_CONNECT;
    extra = curl->hd.resolve_error ? ::gai_strerror(curl->hd.resolve_error) : std::strerror(errno);
  } else if (rc == HTTP_ERR_HEADER_TOO_LONG) {
    result = CURLE_HEADER_TOO_LONG;
  } else if (rc) {
    result = CURLE_COULDNT_CONNECT;
    extra = k27_errstr(rc);
  }
  return handle_error(curl, result, extra);
}

CURLcode curl_read_document(IOBUF in, curl_write_callback writer, void *file, size_t max) {
  byte *block = static_cast<byte *>(xmalloc(kBodyBlock));
  CURLcode result = CURLE_OK;
  size_t total = 0;
  int n;
  while ((n = iobuf_read(in, block, kBodyBlock)) > 0) {
    const size_t len = static_cast<size_t>(n);
    // total never exceeds max, so the subtraction cannot wrap, whereas total + len could. With max
    // 10000 and full blocks, the first 8192 bytes pass; the next 8192 exceed the remaining 1808
    // and stop the loop, so the writer has received 8192 bytes. A document of exactly max bytes
    // passes.
    if (max && len > max - total) {
      result = CURLE_FILESIZE_EXCEEDED;
      break;
    }
    total += len;
    // The item size is 1, so the writer's return value is a byte count that compares directly with
    // len.
    if (writer(block, 1, len, file) < len) {
      result = CURLE_WRITE_ERROR;
      break;
    }
  }
  xfree(block);
  return result;
}

CURLcode handle_error(CURL *curl, CURLcode result, const char *extra) {
  // The error buffer is optional; without one the result passes straight through. This lets
  // callers end with a return of handle_error on success and failure alike.
  if (!curl->errorbuffer) {
    return result;
  }
  char text[CURL_ERROR_SIZE];
  if (result == CURLE_HTTP_RETURNED_ERROR) {
    std::snprintf(text, sizeof text, "url returned error %u", curl->status);
  } else if (result == CURLE_FILESIZE_EXCEEDED) {
    std::snprintf(text, sizeof text, "document too large (more than %zu bytes)", curl->maxfilesize);
  } else {
    std::snprintf(text, sizeof text, "%s", result_text(result));
  }
  const size_t tlen = std::strlen(text);
  std::memcpy(curl->errorbuffer, text, tlen + 1);
  // The 3 covers the colon, the blank and the final zero. "couldn't connect" has 16 characters, so
  // an extra text of up to 237 fits (16 + 237 + 3 = 256); a longer one is left out whole, not cut.
  if (extra && tlen + std::strlen(extra) + 3 <= CURL_ERROR_SIZE) {
    std::memcpy(curl->errorbuffer + tlen, ": ", 2);
    std::memcpy(curl->errorbuffer + tlen + 2, extra, std::strlen(extra) + 1);
  }
  return result;
}

char *curl_easy_escape(CURL *, const char *text, int length) {
  const size_t len = length > 0 ? static_cast<size_t>(length) : std::strlen(text);
  // Keeps len * 3 + 1 from overflowing; the worst case is three output characters for each input
  // byte plus the final zero.
  if (len > (SIZE_MAX - 1) / 3) {
    return nullptr;
  }
  char *out = static_cast<char *>(xtrymalloc(len * 3 + 1));
  if (!out) {
    return nullptr;
  }
  char *p = out;
  for (size_t i = 0; i < len; i++) {
    // The unsigned value matters for bytes above 127: 0xE9 becomes "%E9", where a negative char
    // would be widened and print more digits than fit.
    const byte c = static_cast<byte>(text[i]);
    if (!c) {
      break;  // a zero byte ends the string
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      *p++ = static_cast<char>(c);
    } else {
      // Writes three characters and a zero. The next character overwrites that zero, and the extra
      // byte in the allocation holds it after the last one. "a b" becomes "a%20b".
      std::snprintf(p, 4, "%%%02X", c);
      p += 3;
    }
  }
  *p = 0;
  return out;
}

void curl_free(void *p) { xfree(p); }

const curl_version_info_data *curl_version_info(int) { return &kVersionInfo; }

struct curl_slist *curl_slist_append(struct curl_slist *list, const char *text) {
  // The node is made before the list is touched, so a failure leaves an existing list as it was.
  // The caller still owns that list when NULL comes back and should keep its old pointer until the
  // result is checked.
  STRLIST node = ks_try_strlist_node(text);
  if (!node) {
    return nullptr;
  }
  if (!list) {
    list = static_cast<struct curl_slist *>(xtrymalloc(sizeof(struct curl_slist)));
    if (!list) {
      xfree(node);
      return nullptr;
    }
    list->list = nullptr;
  }
  node->next = list->list;
  list->list = node;
  return list;
}

// Frees the lines and then the list head; a null list is accepted. The handle keeps only a pointer
// to the list, so free it after the last transfer that uses it.
void curl_slist_free_all(struct curl_slist *list) {
  if (list) {
    free_strlist(list->list);
    xfree(list);
  }
}
