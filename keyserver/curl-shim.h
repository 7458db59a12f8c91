// The transfer layer of the keyserver helpers: an easy-handle interface
// over the HTTP client (http.h), so "http" is the only protocol offered.
// The names follow the common easy-handle shape so that a helper reads as
// usual, but this is our own code: never build these targets against a
// system transfer library, the names would clash.
//
// Use: curl_easy_init, then curl_easy_setopt for the URL, the write callback
// and its user pointer (and authentication, proxy, POST fields, extra header
// lines as needed), curl_easy_perform for each transfer, curl_easy_cleanup.
// Options that only make sense for other protocols (redirects, certificate
// checks, the CA file) are accepted and ignored. The handle does not own the
// strings and lists it is given.
#ifndef ORVIX_KEYSERVER_CURL_SHIM_H
#define ORVIX_KEYSERVER_CURL_SHIM_H

#include <cstddef>
#include <cstdio>

#include "http.h"
#include "types.h"

// The version name shown by the helpers ("Uses: ..." and the reply header).
#define CURL_SHIM_NAME "Orvix curl-shim"

// Length of the caller's error buffer.
#define CURL_ERROR_SIZE 256

typedef enum {
  CURLE_OK = 0,
  CURLE_UNSUPPORTED_PROTOCOL = 1,
  CURLE_COULDNT_CONNECT = 7,
  CURLE_FTP_COULDNT_RETR_FILE = 19,  // never produced
  CURLE_HTTP_RETURNED_ERROR = 22,
  CURLE_WRITE_ERROR = 23,
  CURLE_FILESIZE_EXCEEDED = 63,
  CURLE_HEADER_TOO_LONG = 100,  // the response header passed the HTTP client's limits
} CURLcode;

typedef enum {
  CURLOPT_URL = 0,
  CURLOPT_USERPWD = 1,
  CURLOPT_WRITEFUNCTION = 2,
  CURLOPT_FILE = 3,
  CURLOPT_ERRORBUFFER = 4,
  CURLOPT_FOLLOWLOCATION = 5,  // ignored
  CURLOPT_MAXREDIRS = 6,       // ignored
  CURLOPT_STDERR = 7,
  CURLOPT_VERBOSE = 8,
  CURLOPT_SSL_VERIFYPEER = 9,  // ignored
  CURLOPT_PROXY = 10,
  CURLOPT_CAINFO = 11,  // ignored
  CURLOPT_POST = 12,
  CURLOPT_POSTFIELDS = 13,
  CURLOPT_FAILONERROR = 14,
  CURLOPT_HTTPHEADER = 15,
  CURLOPT_SRVTAG_OVX_HACK = 16,
  CURLOPT_MAXFILESIZE = 17,  // the most bytes a GET takes of a body; 0: no bound
} CURLoption;

// Gets size * nmemb bytes of the document in order; returns the bytes it
// took. Taking fewer ends the transfer with CURLE_WRITE_ERROR.
typedef size_t (*curl_write_callback)(const void *data, size_t size, size_t nmemb, void *userp);

// Extra header lines; curl_slist_append puts each new line at the front,
// so lines go out in the reverse order of appending.
struct curl_slist {
  STRLIST list;
};

typedef struct {
  const char *const *protocols;  // null-terminated; only "http"
} curl_version_info_data;

typedef struct {
  const char *url;
  const char *auth;          // "user:password" for Basic authentication
  char *errorbuffer;         // CURL_ERROR_SIZE bytes of the caller, or NULL
  const char *proxy;         // NULL: $http_proxy; "": no proxy
  curl_write_callback writer;
  void *file;                // the writer's user pointer
  const char *postfields;    // the body of a POST
  const char *srvtag;        // DNS SRV service tag, or NULL
  unsigned status;           // HTTP status of the last response
  size_t maxfilesize;        // CURLOPT_MAXFILESIZE
  FILE *errors;              // verbose output; stderr after curl_easy_init
  struct curl_slist *headers;
  struct {
    unsigned post : 1;
    unsigned failonerror : 1;  // a status other than 2xx is an error
    unsigned verbose : 1;
  } flags;
  struct http_context hd;
} CURL;

#define CURL_GLOBAL_DEFAULT 3

CURLcode curl_global_init(long flags);
void curl_global_cleanup(void);

// A new handle, or NULL when memory is short; cleanup frees the handle only.
CURL *curl_easy_init(void);
void curl_easy_cleanup(CURL *curl);

// Stores one option; always CURLE_OK ("okay" goes to the error buffer).
// Numbers for the switches, pointers (strings, FILE, curl_slist, the user
// pointer) and the write callback each have their own overload.
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, long value);
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, int value);
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, const void *value);
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, curl_write_callback value);

// One transfer: a GET hands the body to the writer in blocks; a POST sends
// postfields as a form and reads only the status.
CURLcode curl_easy_perform(CURL *curl);

// The one loop that reads a fetched document, a GET's body or any other
// answer a helper reads to its end: every block of in goes to writer in
// order. A document of more than max bytes (0: no bound) ends with
// CURLE_FILESIZE_EXCEEDED before the block that passes the bound is
// handed on; a writer that takes less than it was given ends it with
// CURLE_WRITE_ERROR.
CURLcode curl_read_document(IOBUF in, curl_write_callback writer, void *file, size_t max);

// Letters and digits as they are, every other byte as "%XX"; length 0 takes
// the text's own length. A new string (free with curl_free), NULL when
// memory is short.
char *curl_easy_escape(CURL *curl, const char *text, int length);
void curl_free(void *p);

const curl_version_info_data *curl_version_info(int type);

// The list with a copy of text in front (a new list for NULL), or NULL
// when memory is short.
struct curl_slist *curl_slist_append(struct curl_slist *list, const char *text);
void curl_slist_free_all(struct curl_slist *list);

// Writes the text of result, and ": " extra when it fits, to the error
// buffer; returns result.
CURLcode handle_error(CURL *curl, CURLcode result, const char *extra);

#endif
