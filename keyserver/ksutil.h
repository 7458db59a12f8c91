// The code shared by the keyserver helpers (ovxkeys_hkp, ovxkeys_curl,
// ovxkeys_finger, ovxkeys_ldap): the request and reply protocol with ovx,
// the parsed request header, the request timeout, search-term classes, the
// key-block writer that reduces a fetched document to one armored public
// key block, the check that a fetched block holds the key that was asked
// for, and the program skeleton every helper follows.
//
// A helper's main, in outline (ks_helper_main runs the frame):
//   struct ks_run run;
//   int rc = ks_helper_start(argc, argv, &my_helper, &run);
//   if (rc >= 0) return rc;                     // -V, --help, bad header...
//   ... check run.opt (scheme, host, action) ...
//   ks_read_items(&run, &items);                 // GET, GETNAME, SEARCH
//   ks_write_reply_header(&run, NULL);
//   ... per item: arm_timeout(run.opt), work, reply lines ...
//   return ks_helper_finish(&run, status);
#ifndef ORVIX_KEYSERVER_KSUTIL_H
#define ORVIX_KEYSERVER_KSUTIL_H

#include <cstddef>
#include <cstdio>

#include "curl-shim.h"
#include "ks-protocol.h"
#include "types.h"

// ---- The request and reply protocol with ovx (ks-protocol.h) -----------------
// Request lines are read into KS_MAX_LINE + 1 bytes; longer lines are cut
// and the rest of the line is dropped.
#define KS_MAX_LINE 1031
// The default request timeout in seconds.
#define KS_DEFAULT_TIMEOUT 120
// The most bytes a helper takes of one fetched document (a key block, a
// search index, a finger answer, one LDAP message): far above any real
// key, and a bound on what a hostile server or anyone on the path can make
// a helper hold. The option max-fetch-size=BYTES changes it.
#define KS_MAX_FETCH_SIZE (static_cast<size_t>(4) << 20)
// The result code of a document larger than that, or of an answer whose
// header passes the HTTP client's limits: the helper's run fails.
#define KS_ERR_TOO_LARGE KS_ERR_GENERAL

// The parsed request header; every string is a separate allocation.
struct ks_options {
  enum ks_action action;
  char *host;
  char *port;
  char *scheme;
  char *auth;
  char *path;  // "/" by default
  char *opaque;
  struct {
    unsigned include_disabled : 1;
    unsigned include_revoked : 1;
    unsigned include_subkeys : 1;
    unsigned check_cert : 1;
  } flags;
  unsigned verbose;
  unsigned debug;
  unsigned timeout;  // seconds; 0 for none
  size_t max_fetch;  // the most bytes of one fetched document
  char *ca_cert_file;
};

// A new record with the defaults, or NULL when memory is short.
struct ks_options *init_ks_options(void);
void free_ks_options(struct ks_options *opt);

// One request line, with its line feed: 0 when it was consumed (comments
// and "VERSION 1" included), KS_ERR_VERSION for another version,
// KS_ERR_NO_MEMORY, or -1 for "OPTION" lines (after the options every
// helper knows are applied) and unknown lines, which the helper may read.
int parse_ks_options(const char *line, struct ks_options *opt);

const char *ks_action_to_string(enum ks_action action);

// Writes text without its carriage returns.
void print_nocr(FILE *stream, const char *text);

// ---- Timeout -----------------------------------------------------------------
// Installs the alarm handler that ends the helper with KS_ERR_TIMEOUT; 0 or -1.
int register_timeout(void);
// Arms the alarm for the next item (replacing the last); 0 sets none.
void set_timeout(unsigned seconds);
// Arms the alarm for the next item when the request asks for a timeout:
// what every helper calls before each key, name or search it works on.
void arm_timeout(const struct ks_options *opt);

// ---- Search terms ------------------------------------------------------------
enum ks_search_type {
  KS_SEARCH_SUBSTR = 0,
  KS_SEARCH_EXACT = 1,
  KS_SEARCH_MAIL = 2,
  KS_SEARCH_MAILSUB = 3,
  KS_SEARCH_KEYID_LONG = 4,
  KS_SEARCH_KEYID_SHORT = 5,
};

// The kind of the term; *search is moved past a leading marker or "0x".
enum ks_search_type classify_ks_search(const char **search);

// The result code for a transfer result.
int curl_err_to_ovx_err(CURLcode error);

// ---- Key-block writer --------------------------------------------------------
// State of one fetch, zeroed by the caller, stream set to the output.
struct curl_writer_ctx {
  struct {
    unsigned initialized : 1;  // the first block was seen
    unsigned begun : 1;        // the begin marker was found (text)
    unsigned done : 1;         // the key block is complete
    unsigned armor : 1;        // the document is binary and is armored
  } flags;
  int armor_remaining;  // bytes waiting in armor_ctx (0 to 2)
  byte armor_ctx[3];
  int markeridx;        // marker characters matched so far
  int linelen;          // characters on the current armor line
  const char *marker;   // the marker being looked for
  FILE *stream;
};

// The write callback (curl_write_callback) for fetching one key block: a
// text document yields its first public key block from the begin through
// the end marker without carriage returns; a binary one (first byte with
// the high bit set) is armored. Takes every byte; 0 for an empty first block.
size_t curl_writer(const void *data, size_t size, size_t nmemb, void *cw_ctx);
// Completes an armored block after a transfer without error.
void curl_writer_finalize(struct curl_writer_ctx *ctx);

struct ks_run;

// ---- Checking what a keyserver sent --------------------------------------------
// The key a GET asked for: a short (4 bytes) or long (8) key ID, or a v3
// (16) or v4 (20) fingerprint.
struct ks_keyspec {
  size_t len;
  byte id[20];
};

// Reads 8, 16, 32 or 40 hex digits (an optional "0x" in front); 0 or -1.
int ks_parse_keyspec(const char *text, struct ks_keyspec *spec);

// Writes to out the public keys of an armored key block (as the writer made
// it) that match spec, every public key without spec. A key matches by its
// primary key, or by a subkey that its primary key bound with a valid
// binding signature. Only the packets of a public key block pass: what
// stands before the first public key and every other kind of packet
// (secret keys above all) is dropped. The block goes out as it is when
// every key in it matches and nothing was dropped, else the keys that pass
// are armored anew. Returns the number of keys written, 0 when none
// matched, -1 when the block cannot be read. A keyserver answers over
// plain HTTP, and anyone on the path may answer for it: never pass on a
// key that was not asked for, nor anything but public keys.
int ks_write_matching_keys(FILE *out, const char *block, size_t len, const struct ks_keyspec *spec);

// Whether sig, a signature packet body, is a valid subkey binding signature
// by the key primary over the key subkey (both key packet bodies): RSA and
// DSA, version 3 and 4 signatures.
bool ks_binding_valid(const byte *primary, size_t plen, const byte *subkey, size_t slen, const byte *sig,
                      size_t siglen);

// The key a GET item asks for, in spec; NULL when the item names no key to
// check against: the all-zero placeholder that stands for "the key the URI
// names", or a label that is no key ID or fingerprint.
const struct ks_keyspec *ks_item_keyspec(const char *item, struct ks_keyspec *spec);

// A fetched document's key block, collected in memory by the key-block
// writer so that it is checked before any of it reaches the reply.
struct ks_capture {
  char *buf;
  size_t len;
  FILE *mem;
  struct curl_writer_ctx ctx;  // the writer state; its stream is mem
};

// 0, or KS_ERR_NO_MEMORY.
int ks_capture_open(struct ks_capture *cap);
// Ends the collection, completing an armored block first when finalize is
// set (a transfer without error); 0, or KS_ERR_NO_MEMORY.
int ks_capture_close(struct ks_capture *cap, bool finalize);
void ks_capture_free(struct ks_capture *cap);

// Writes the public keys of a collected key block to out: every one
// without spec, else only the keys that match spec (ks_write_matching_keys).
// 0, or KS_ERR_KEY_NOT_FOUND when nothing passed (with a message naming
// label on console).
int ks_deliver_block(FILE *out, FILE *console, const char *block, size_t len, const struct ks_keyspec *spec,
                     const char *label);

// ---- Transfer handles of the HTTP helpers --------------------------------------
// The longest proxy text an OPTION line may set.
#define KS_MAX_PROXY 128

struct ks_proxy {
  char text[KS_MAX_PROXY];
  bool set;  // text overrides $http_proxy (the empty text: no proxy)
};

// The "http-proxy" option: true when word is one (whether or not it
// changed anything), false for other words.
bool ks_proxy_option(struct ks_proxy *proxy, const char *word, int no);

// The handle options every HTTP helper sets: the error buffer
// (CURL_ERROR_SIZE bytes), the bound on a fetched document, fail-on-error
// (an answer other than 2xx is a failure with its status, whatever its
// page holds), AUTH, debug output, certificate checking, the no-cache
// header lines and the proxy. 0, or KS_ERR_NO_MEMORY after its message;
// the header list is the caller's to free (curl->headers).
int ks_setup_handle(CURL *curl, const struct ks_run *run, char *errorbuffer, const struct ks_proxy *proxy);

// What an HTTP helper checks and makes before its handle's options: a host
// in the request, the timeout handler when the request asks for a timeout,
// and the transfer handle in *curl. 0, or the exit status after its message.
int ks_open_handle(const struct ks_run *run, CURL **curl);
// Frees the handle (none: nothing) with the header list that
// ks_setup_handle gave it.
void ks_close_handle(CURL *curl);

// ---- Program skeleton --------------------------------------------------------
struct ks_helper {
  const char *name;  // "ovxkeys_hkp"
  const char *uses;  // a "Uses: %s" line of --version, or NULL
  // Each OPTION line's first word, a leading "no-" removed and told in no.
  void (*option)(const char *word, int no);
  // Or the whole text of each OPTION line (up to 256 characters, without
  // its line feed), "no-" removed and told in no; a positive result ends
  // the run with that exit status.
  int (*option_text)(const char *text, int no);
};

struct ks_run {
  FILE *input;    // the request
  FILE *output;   // the reply
  FILE *console;  // messages, standard error
  const char *input_name;  // the request file, NULL for standard input
  struct ks_options *opt;
  const struct ks_helper *helper;
};

// The command line ("--version", "--help", "-h", "-V", "-o FILE", a request
// file), the header record and the request header; the logger's messages
// are named "ovxkeys", as the helpers' own are. Returns -1 when the helper
// goes on with run filled in, else the exit status to end with.
int ks_helper_start(int argc, char **argv, const struct ks_helper *helper, struct ks_run *run);

// Reads one line of at most KS_MAX_LINE characters into line (KS_MAX_LINE
// + 1 bytes), dropping the rest of a longer one; its length, 0 at the end.
size_t ks_read_line(FILE *fp, char *line);

// A growing buffer for the armored text of a key that a SEND carries.
struct ks_keytext {
  char *buf;  // NULL until the first line; then always terminated
  size_t len;
  size_t size;
};

// Appends n bytes; 0, or KS_ERR_NO_MEMORY after its message on console.
int ks_keytext_append(struct ks_keytext *key, FILE *console, const char *text, size_t n);
void ks_keytext_free(struct ks_keytext *key);

// The body items up to an empty line or the end of input, each without its
// line feed, in order; 0 or KS_ERR_NO_MEMORY.
int ks_read_items(struct ks_run *run, STRLIST *items);

// "VERSION 1", "PROGRAM 1.4.10" (and " " suffix when given), empty line.
void ks_write_reply_header(struct ks_run *run, const char *suffix);

// Closes the request and reply files, frees the record; the exit status,
// which becomes KS_ERR_INTERNAL when the reply could not be written.
int ks_helper_finish(struct ks_run *run, int status);

// A helper's whole run: ks_helper_start, then (unless that ended the run)
// work, release when given, and ks_helper_finish with work's status. The
// exit status.
int ks_helper_main(int argc, char **argv, const struct ks_helper *helper, struct ks_run *run, int (*work)(void),
                   void (*release)(void));

// A helper's answers to strusage: at level 11 its name (program, as in
// "ovxkeys_hkp (Orvix)"), at 13 the version, else util's defaults.
const char *ks_helper_strusage(int level, const char *program);

#endif
