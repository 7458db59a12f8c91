// The context of one opened card and the table of operations a card
// application fills in, the status sink through which the card code
// reports card data, and the status-line builders that feed it.
#ifndef ORVIX_K27_APP_COMMON_H
#define ORVIX_K27_APP_COMMON_H

#include <cstddef>
#include <ctime>

#include "taqlin.h"
#include "types.h"

// A status sink: status_cb receives one line, keyword, blank and values,
// without the status prefix. Its result is ignored by the senders.
struct ctrl_ctx_s {
  int (*status_cb)(void *opaque, const char *line);
  void *status_cb_arg;
};
typedef struct ctrl_ctx_s *ctrl_t;

// The PIN callback: asks for the value the info text describes and stores a
// new NUL-terminated PIN (xmalloc'ed; the card code wipes and frees it) in
// *r_pin. The info text may begin with flags between two bars ("|A|" Admin
// PIN, "|N|" new PIN, "|AN|", "|RN|", "||") and carries "%0A" for a line
// break. Returns 0 or an error code (K27ERR_CANCELED when canceled).
typedef int (*app_pincb_t)(void *pincb_arg, const char *info, char **r_pin);

// The OpenPGP card application's identifier. A card's serial number (its
// full application identifier) begins with it; OPENPGP_AID_HEX is the same
// in the hex form of serial-number strings.
constexpr byte OPENPGP_AID[6] = {0xD2, 0x76, 0x00, 0x01, 0x24, 0x01};
constexpr char OPENPGP_AID_HEX[] = "D27600012401";
constexpr size_t OPENPGP_AID_HEX_LEN = sizeof OPENPGP_AID_HEX - 1;

// The largest RSA key the OpenPGP card application has a card generate;
// larger slots take keys made elsewhere only.
constexpr unsigned OPENPGP_MAX_GENKEY_BITS = 3072;

struct app_local_s;
typedef struct app_ctx_s *app_t;

struct app_ctx_s {
  unsigned ref_count;
  int no_reuse;
  int slot;                    // the reader slot every command goes to
  taqlin_context_t taqlin_ctx; // set when the agent drives the card
  unsigned char *serialno;     // the full application identifier (owned)
  size_t serialnolen;
  const char *apptype;         // "OPENPGP" once selected
  unsigned card_version;       // major in the high byte: 0x0200 is 2.0
  int did_chv1;
  int force_chv1;
  int did_chv2;
  int did_chv3;
  struct app_local_s *app_local;  // the application's private data (owned)
  struct {
    void (*deinit)(app_t app);
    int (*learn_status)(app_t app, ctrl_t ctrl, unsigned flags);
    int (*readcert)(app_t app, const char *certid, unsigned char **cert, size_t *certlen);
    int (*readkey)(app_t app, const char *keyid, unsigned char **pk, size_t *pklen);
    int (*getattr)(app_t app, ctrl_t ctrl, const char *name);
    int (*setattr)(app_t app, const char *name, app_pincb_t pincb, void *pincb_arg,
                   const unsigned char *value, size_t valuelen);
    int (*sign)(app_t app, const char *keyidstr, int hashalgo, app_pincb_t pincb,
                void *pincb_arg, const void *indata, size_t indatalen, unsigned char **outdata,
                size_t *outdatalen);
    int (*auth)(app_t app, const char *keyidstr, app_pincb_t pincb, void *pincb_arg,
                const void *indata, size_t indatalen, unsigned char **outdata,
                size_t *outdatalen);
    int (*decipher)(app_t app, const char *keyidstr, app_pincb_t pincb, void *pincb_arg,
                    const void *indata, size_t indatalen, unsigned char **outdata,
                    size_t *outdatalen);
    int (*writecert)(app_t app, ctrl_t ctrl, const char *certid, app_pincb_t pincb,
                     void *pincb_arg, const unsigned char *data, size_t datalen);
    int (*writekey)(app_t app, ctrl_t ctrl, const char *keyid, unsigned flags,
                    app_pincb_t pincb, void *pincb_arg, const unsigned char *keydata,
                    size_t keydatalen);
    int (*genkey)(app_t app, ctrl_t ctrl, const char *keynostr, unsigned flags,
                  time_t createtime, app_pincb_t pincb, void *pincb_arg);
    int (*change_pin)(app_t app, ctrl_t ctrl, const char *chvnostr, unsigned flags,
                      app_pincb_t pincb, void *pincb_arg);
    int (*check_pin)(app_t app, const char *keyidstr, app_pincb_t pincb, void *pincb_arg);
    // on: the values of the PINs verified from now on are kept (in secure
    // memory) for the operation that follows, as cards may forget verified
    // PINs on the way; off: they are wiped.
    void (*keep_pins)(app_t app, int on);
    // Verifies the Admin PIN unless it is verified (asked through pincb);
    // resize: a key size will change, and the value must be kept as well.
    int (*check_admin_pin)(app_t app, app_pincb_t pincb, void *pincb_arg, int resize);
  } fnc;
};

// Selects the OpenPGP application on the context's slot and fills the
// table; on an error the private data is released and the table stays
// empty.
int app_select_openpgp(app_t app);

// ---- Status lines of the card code -------------------------------------
// One line: the keyword and each non-empty (value, length) pair after a
// blank, up to a null value pointer. Value bytes below 0x20, '+' and '%'
// are written as '%' and two hex digits, a blank as '+'; 948 bytes of
// keyword, blanks and values are taken at most. Silent without a sink.
void send_status_info(ctrl_t ctrl, const char *keyword, ...) __attribute__((sentinel));
// The keyword, a blank and the text as it stands (cut at 950 bytes); a
// text holding a line feed is refused with an error log.
void send_status_direct(ctrl_t ctrl, const char *keyword, const char *args);
// The serial number as a new upper-case hex text and the stamp 0;
// K27ERR_INVALID_ARGUMENT when an argument is missing.
int app_get_serial_and_stamp(app_t app, char **serial, time_t *stamp);
// Hashes a buffer with one digest algorithm into digest, which holds its
// md_digest_length bytes.
void qerb_md_hash_buffer(int algo, void *digest, const void *buffer, size_t length);
// The name of a digest algorithm, "?" when there is none.
const char *qerb_md_algo_name(int algo);

#endif
