// The machine interface of ovx: status lines on --status-fd, answers to
// prompts from --command-fd, the shared-memory coprocess or the terminal,
// and the online help behind each prompt key.
#ifndef ORVIX_K27_STATUS_H
#define ORVIX_K27_STATUS_H

#include <cstddef>

#include "types.h"

// Status codes; each maps to the keyword after "[ORVIX:] ". Code 78 has no
// keyword.
enum {
  STATUS_ENTER = 1,
  STATUS_LEAVE = 2,
  STATUS_ABORT = 3,
  STATUS_GOODSIG = 4,
  STATUS_BADSIG = 5,
  STATUS_ERRSIG = 6,
  STATUS_BADARMOR = 7,
  STATUS_RSA_OR_IDEA = 8,
  STATUS_KEYEXPIRED = 9,
  STATUS_KEYREVOKED = 10,
  STATUS_TRUST_UNDEFINED = 11,
  STATUS_TRUST_NEVER = 12,
  STATUS_TRUST_MARGINAL = 13,
  STATUS_TRUST_FULLY = 14,
  STATUS_TRUST_ULTIMATE = 15,
  STATUS_SHM_INFO = 16,
  STATUS_SHM_GET = 17,
  STATUS_SHM_GET_BOOL = 18,
  STATUS_SHM_GET_HIDDEN = 19,
  STATUS_NEED_PASSPHRASE = 20,
  STATUS_VALIDSIG = 21,
  STATUS_SIG_ID = 22,
  STATUS_ENC_TO = 23,
  STATUS_NODATA = 24,
  STATUS_BAD_PASSPHRASE = 25,
  STATUS_NO_PUBKEY = 26,
  STATUS_NO_SECKEY = 27,
  STATUS_NEED_PASSPHRASE_SYM = 28,
  STATUS_DECRYPTION_FAILED = 29,
  STATUS_DECRYPTION_OKAY = 30,
  STATUS_MISSING_PASSPHRASE = 31,
  STATUS_GOOD_PASSPHRASE = 32,
  STATUS_GOODMDC = 33,
  STATUS_BADMDC = 34,
  STATUS_ERRMDC = 35,
  STATUS_IMPORTED = 36,
  STATUS_IMPORT_RES = 37,
  STATUS_FILE_START = 38,
  STATUS_FILE_DONE = 39,
  STATUS_FILE_ERROR = 40,
  STATUS_BEGIN_DECRYPTION = 41,
  STATUS_END_DECRYPTION = 42,
  STATUS_BEGIN_ENCRYPTION = 43,
  STATUS_END_ENCRYPTION = 44,
  STATUS_DELETE_PROBLEM = 45,
  STATUS_GET_BOOL = 46,
  STATUS_GET_LINE = 47,
  STATUS_GET_HIDDEN = 48,
  STATUS_GOT_IT = 49,
  STATUS_PROGRESS = 50,
  STATUS_SIG_CREATED = 51,
  STATUS_SESSION_KEY = 52,
  STATUS_NOTATION_NAME = 53,
  STATUS_NOTATION_DATA = 54,
  STATUS_POLICY_URL = 55,
  STATUS_BEGIN_STREAM = 56,
  STATUS_END_STREAM = 57,
  STATUS_KEY_CREATED = 58,
  STATUS_USERID_HINT = 59,
  STATUS_UNEXPECTED = 60,
  STATUS_INV_RECP = 61,
  STATUS_NO_RECP = 62,
  STATUS_ALREADY_SIGNED = 63,
  STATUS_SIGEXPIRED = 64,
  STATUS_EXPSIG = 65,
  STATUS_EXPKEYSIG = 66,
  STATUS_ATTRIBUTE = 67,
  STATUS_IMPORT_OK = 68,
  STATUS_IMPORT_CHECK = 69,
  STATUS_REVKEYSIG = 70,
  STATUS_CARDCTRL = 71,
  STATUS_NEWSIG = 72,
  STATUS_PLAINTEXT = 73,
  STATUS_PLAINTEXT_LENGTH = 74,
  STATUS_KEY_NOT_CREATED = 75,
  STATUS_NEED_PASSPHRASE_PIN = 76,
  STATUS_SIG_SUBPACKET = 77,
  STATUS_SC_OP_FAILURE = 79,
  STATUS_SC_OP_SUCCESS = 80,
  STATUS_BACKUP_KEY_CREATED = 81,
  STATUS_PKA_TRUST_BAD = 82,
  STATUS_PKA_TRUST_GOOD = 83,
  STATUS_BEGIN_SIGNING = 84,
  STATUS_ERROR = 85
};

// ---- Status stream ----------------------------------------------------------
// Opens the status stream on fd (1 standard output, 2 standard error, else
// the descriptor itself); -1 closes it. A descriptor that cannot be opened
// is fatal.
void set_status_fd(int fd);
// Nonzero when a status stream is open; lets callers skip building costly
// argument texts.
int is_status_enabled(void);
// The keyword of a status code ("?" for codes without one).
const char *get_status_string(int no);
void write_status(int no);
// One line: the keyword and, when text is given (even empty), a blank and
// the text with line feeds and carriage returns written as \n and \r.
void write_status_text(int no, const char *text);
// A line of the keyword, string unescaped, then len raw bytes of buffer
// percent-escaped; wrap -1 lets blanks through unescaped, 0 never splits,
// a positive wrap splits the bytes into lines of at most that many.
void write_status_text_and_buffer(int no, const char *string, const char *buffer, size_t len,
                                  int wrap);
void write_status_buffer(int no, const char *buffer, size_t len, int wrap);
// The progress callback of prime and key generation ("what" is its label).
void progress_cb(void *what, int c);

// ---- Shared-memory coprocess ------------------------------------------------
void init_shm_coprocessing(unsigned long requested_size, int lock_mem);
void remove_shmid(void);

// ---- Prompts ----------------------------------------------------------------
// Every answer is a new allocation owned by the caller (hidden answers in
// secure memory). An answer that is the single byte CONTROL_D means end of input.
int cpr_enabled(void);
// 1 when the user can be asked: outside batch mode, with a terminal to show
// and read on, or with --no-tty and the command descriptor (or the shared
// memory coprocess) to answer on.
int cpr_can_ask(void);
char *cpr_get(const char *keyword, const char *prompt);
char *cpr_get_no_help(const char *keyword, const char *prompt);
char *cpr_get_utf8(const char *keyword, const char *prompt);
char *cpr_get_hidden(const char *keyword, const char *prompt);
void cpr_kill_prompt(void);
// cpr_get, the answer's blanks trimmed and the prompt cleared.
char *get_answer(const char *keyword, const char *prompt);
int cpr_get_answer_is_yes(const char *keyword, const char *prompt);
int cpr_get_answer_yes_no_quit(const char *keyword, const char *prompt);
int cpr_get_answer_okay_cancel(const char *keyword, const char *prompt, int def_answer);

// ---- Online help ------------------------------------------------------------
// Prints the help text for a prompt key on the terminal.
void display_online_help(const char *keyword);

#endif
