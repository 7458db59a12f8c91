// The packet-processing driver behind decryption, verification and the
// default operation, and the decrypt commands built on it.
#ifndef ORVIX_K27_MAINPROC_H
#define ORVIX_K27_MAINPROC_H

#include <cstdint>

#include "filter/filter.h"
#include "iobuf.h"
#include "packet/packet.h"
#include "secret/passphrase.h"
#include "types.h"

// One public-key session-key packet met in the input.
struct kidlist_item {
  struct kidlist_item *next;
  u32 kid[2];  // the recipient as written, zero for an anonymous one
  int pubkey_algo;
  int reason;  // 0 when this packet gave the session key, else why not
               // (negative: not tried, as the session key was found)
};

// The state of one run of the driver over one stream.
struct mainproc_context {
  struct mainproc_context *anchor;  // the enclosing stream's run, or null
  md_filter_context_t mfx;          // digests fed with the literal data
  int sigs_only;
  int encrypt_only;
  STRLIST signed_data;      // detached data files (not owned)
  const char *sigfilename;  // the signature file (not owned)
  DEK *dek;                 // session key for the next encrypted packet
  int last_was_session_key;  // 1 public-key, 2 symmetric
  KBNODE list;               // the packets of the current message
  int have_data;             // the last data packet was literal data
  IOBUF iobuf;
  int trustletter;
  unsigned long symkeys;
  struct kidlist_item *pkenc_list;  // newest first
  struct {
    int op;
    int stop_now;
  } pipemode;
  int any_sig_seen;
  int depth;   // streams around this one: 0 at the top
  int failed;  // the first error that left data of this stream unprocessed
               // or written wrong (0: none); handed to the enclosing run
  int decrypting;    // an encrypted packet of this stream is being read
  int exit_pending;  // batch mode: a bad signature inside that packet ends
                     // the run once the packet is judged
  // Where things stand in iobuf, for reading them again: the position when
  // this run began, and the start and type of the packet being handled
  // (the enclosing runs wait in the handler of the packet that holds this
  // stream); data_seen: a literal, compressed or encrypted packet was
  // handled before it.
  std::int64_t start_pos;
  std::int64_t pkt_pos;
  int pkt_type;
  int data_seen;
  // A top-level run over a regular file: a second reading of it, never read
  // itself (owned), and whether the first reading goes through armor.
  IOBUF source;
  int source_armored;
  // The three digests of the last literal packet, put off until a
  // signature needs them (owned; see mainproc-replay.cc).
  struct literal_replay *replay;
};

// Encrypted and compressed packets may hold each other this deep and no
// deeper: a packet that decompresses to itself must not recurse for ever.
constexpr int kMaxNestingDepth = 32;
typedef struct mainproc_context *CTX;

// Literal packets met since the last reset; shared by nested streams.
extern int literals_seen;
void reset_literals_seen(void);

// The entry points take the enclosing run's context (a CTX) or null. 0
// after a run, -1 for an input without any packet, K27ERR_UNEXPECTED_DATA
// when the mode refused a packet; signatures only: K27ERR_NO_DATA when no
// signature was met in the whole input (reported by the outermost run).
int proc_packets(void *anchor, IOBUF a);
int proc_signature_packets(void *anchor, IOBUF a, STRLIST signedfiles, const char *sigfilename);
int proc_encryption_packets(void *anchor, IOBUF a);
// The --pipemode command: runs the packet driver over standard input once
// per stream (framed by the pipe-mode filter) until the input ends.
void run_in_pipemode(void);

// The verify commands. verify_signatures: the first name is the signature
// (or signed message), the others the detached data; verify_files: each
// name a signed message of its own (names on standard input when none).
int verify_signatures(int nfiles, char **files);
int verify_files(int nfiles, char **files);
int verify_one_file(const char *name);

// The decrypt commands.
int decrypt_message(const char *filename);
void decrypt_messages(int nfiles, char *files[]);
// The status line no with "WHAT NAME".
void print_file_status(int status, const char *name, int what);
// Stacks the progress filter on an input and, when it looks armored, the
// armor filter; afx, when given, receives the armor context (the caller
// releases it). 0 or the error of the armor filter.
int push_input_filters(IOBUF fp, const char *filename, progress_filter_context_t *pfx,
                       armor_filter_context_t **afx);
// Opens an input with push_input_filters; null after the error message.
IOBUF open_message(const char *filename, progress_filter_context_t *pfx, armor_filter_context_t **afx);
// The next name of a file list: from the arguments, else a line of standard
// input read into line (kFileListLine bytes); null at the end, and after
// the error message for a line too long or without its line feed (which
// sets bad_line).
constexpr size_t kFileListLine = 2048;
const char *next_list_name(int *nfiles, char ***files, bool from_stdin, unsigned *lno, char *line,
                           bool *bad_line);

// PKA: the key location published in DNS for the mail address a signature
// names in its PKA notation (looked up once per signature), and the record
// holding that address.
const char *pka_uri_from_sig(PKT_signature *sig);
pka_info_t *get_pka_address(PKT_signature *sig);

#endif
