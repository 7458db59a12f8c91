// Key operations of the OpenPGP card application: storing and generating
// keys, signing, authenticating and deciphering. Not available yet: each
// operation says so and fails without touching the card.
#include "app-openpgp.h"
#include "util.h"

namespace {

int not_available(const char *what) {
  k27_log_error("card key operation `%s' is not available in this build\n", what);
  return K27ERR_NOT_SUPPORTED;
}

void clear_result(unsigned char **outdata, size_t *outdatalen) {
  if (outdata) {
    *outdata = nullptr;
  }
  if (outdatalen) {
    *outdatalen = 0;
  }
}

}  // namespace

int do_sign(app_t, const char *, int, app_pincb_t, void *, const void *, size_t,
            unsigned char **outdata, size_t *outdatalen) {
  clear_result(outdata, outdatalen);
  return not_available("sign");
}

int do_auth(app_t, const char *, app_pincb_t, void *, const void *, size_t,
            unsigned char **outdata, size_t *outdatalen) {
  clear_result(outdata, outdatalen);
  return not_available("auth");
}

int do_decipher(app_t, const char *, app_pincb_t, void *, const void *, size_t,
                unsigned char **outdata, size_t *outdatalen) {
  clear_result(outdata, outdatalen);
  return not_available("decipher");
}

int do_writekey(app_t, ctrl_t, const char *, unsigned, app_pincb_t, void *,
                const unsigned char *, size_t) {
  return not_available("writekey");
}

int do_genkey(app_t, ctrl_t, const char *, unsigned, time_t, app_pincb_t, void *) {
  return not_available("genkey");
}
