// A minimal HTTP/1.0 client for the keyserver helpers: "http" URLs with
// their percent escapes and query pairs, IPv4 connections (DNS SRV targets
// first when asked), an optional HTTP proxy, Basic authentication, extra
// header lines, and the status line of the response. The body is read from
// fp_read until the server closes the connection; there are no redirects,
// no persistent connections and no chunked transfer coding.
//
// Typical use:
//   struct http_context hd;
//   int rc = http_open(&hd, HTTP_REQ_GET, url, NULL, 0, proxy, NULL, NULL);
//   if (!rc) rc = http_wait_response(&hd, &status);
//   if (!rc) ... iobuf_read(hd.fp_read, ...) until -1 ...
//   http_close(&hd);
//
// Errors are the shared codes: K27ERR_INVALID_ARGUMENT for a method that
// cannot be opened, K27ERR_BAD_URI for a malformed URL, K27ERR_UNSUPPORTED_URI
// for another scheme than "http", K27ERR_NETWORK_ERROR for proxy, connect and
// write failures (the context's resolve_error, or else errno, then tells
// why), K27ERR_GENERAL_ERROR when a socket stream cannot be made,
// HTTP_ERR_HEADER_TOO_LONG for a response header over its limits (a status
// line over HTTP_MAX_LINE bytes, or more than HTTP_MAX_HEADER bytes of
// status and header lines), and -1 for a response that ends within its
// header. Failures are also logged through the support library's logger.
#ifndef ORVIX_HTTP_H
#define ORVIX_HTTP_H

#include <cstddef>

#include "iobuf.h"
#include "types.h"

typedef enum {
  HTTP_REQ_GET = 1,
  HTTP_REQ_HEAD = 2,
  HTTP_REQ_POST = 3,
} HTTP_REQ_TYPE;

// The longest response header line read; a longer status line fails.
#define HTTP_MAX_LINE 20000
// The most bytes of a response's status line and header lines together,
// far above what any keyserver sends.
#define HTTP_MAX_HEADER 65536
// What http_wait_response gives for a response header over either limit.
#define HTTP_ERR_HEADER_TOO_LONG K27ERR_RESOURCE_LIMIT
// The longest DNS SRV name looked up ("_" tag "._tcp." server).
#define HTTP_MAX_SRVNAME 1024

// A name and value of a URL query, both with their escapes removed.
struct uri_tuple {
  struct uri_tuple *next;
  const char *name;
  char *value;      // the empty string when the pair had no "="
  size_t valuelen;  // bytes in value, which may hold a zero byte
};
typedef struct uri_tuple *URI_TUPLE;

// A parsed URL: one allocation holding the record and the private copy of
// the URL (buffer) that the string fields point into.
struct parsed_uri {
  char *scheme;  // "http"
  char *auth;    // user information before "@", still escaped, or NULL
  char *host;    // lower case, unescaped, without IPv6 brackets; may be ""
  unsigned short port;  // 80 unless given
  char *path;    // without its leading "/", unescaped; may be ""
  URI_TUPLE params;  // never filled
  URI_TUPLE query;   // the pairs after "?", in order
  char buffer[1];
};
typedef struct parsed_uri *PARSED_URI;

// One request and its response; the caller owns the record.
struct http_context {
  int initialized;  // 1 while the connection is open
  unsigned status_code;  // from the response line; 0 until read
  int sock;         // the connected socket, -1 when none
  int in_data;      // the empty line ending the request header was sent
  IOBUF fp_read;    // the response
  IOBUF fp_write;   // the rest of the request (header lines, body)
  int is_http_0_9;  // the response had no usable status line
  PARSED_URI uri;
  HTTP_REQ_TYPE req_type;
  byte *buffer;     // line buffer for the response header
  unsigned buffer_size;
  unsigned flags;   // as given to http_open; no meaning yet
  int resolve_error;  // the resolver's error (EAI_*) when no host name of
                      // the last connection resolved, else 0; kept by http_close
};
typedef struct http_context *HTTP_HD;

// Connects, sends the request line, the fixed header lines and the extra
// lines, and opens fp_write. auth ("user:password", may be escaped) wins
// over the URL's user information; proxy is a proxy URL or NULL/""; srvtag
// asks for the SRV targets of "_srvtag._tcp.host" first.
[[nodiscard]] int http_open(HTTP_HD hd, HTTP_REQ_TYPE reqtype, const char *url, const char *auth,
                            unsigned flags, const char *proxy, const char *srvtag, STRLIST headers);
// Flushes fp_write and ends the request header (once): header lines written
// to fp_write before this call follow the fixed and extra lines, a body
// written after it follows the empty line. 0 or K27ERR_NETWORK_ERROR.
[[nodiscard]] int http_start_data(HTTP_HD hd);
// Sends what is pending, then reads the status line and the header.
[[nodiscard]] int http_wait_response(HTTP_HD hd, unsigned *ret_status);
// GET and wait in one call; the connection is closed when waiting fails.
[[nodiscard]] int http_open_document(HTTP_HD hd, const char *document, const char *auth, unsigned flags,
                                     const char *proxy, const char *srvtag, STRLIST headers);
void http_close(HTTP_HD hd);

// ---- URLs ------------------------------------------------------------------
// 0, K27ERR_BAD_URI or K27ERR_UNSUPPORTED_URI; *ret_uri is NULL on failure.
[[nodiscard]] int parse_uri(PARSED_URI *ret_uri, const char *uri);
void release_parsed_uri(PARSED_URI uri);

// Decodes "%XX" in place; the bytes left, or -1 for a "%" without two hex
// digits. The result is terminated.
int remove_escapes(char *string);
// Writes every byte outside the URL character set, and every byte of
// special, as "%XX" to buffer (NULL: only count); the length produced.
size_t insert_escapes(char *buffer, const char *string, const char *special);
// A new string: the path escaped, then the query pairs, no leading "/".
char *build_rel_path(PARSED_URI uri);
// One query pair; NULL for a bad escape in it.
URI_TUPLE parse_tuple(char *string);

// Shows a URL with any user information replaced by "<set>", so that
// passwords never reach a log; a new string.
char *http_redact_url(const char *url);

// ---- Steps of a request, exposed for their tests ---------------------------
// A connected socket to server:port (or an SRV target), or -1.
int connect_server(const char *server, unsigned short port, unsigned flags, const char *srvtag);
// 0 or K27ERR_NETWORK_ERROR.
[[nodiscard]] int write_server(int sock, const char *data, size_t length);

#endif
