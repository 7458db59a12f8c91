// Stand-in for the key lookup by fingerprint until the key database exists:
// it finds nothing and says so. The key database's own lookup replaces it.
#include "packet.h"
#include "util.h"

int get_pubkey_byfprint(PKT_public_key *pk, const byte *fprint, size_t fprint_len) {
  (void)pk;
  (void)fprint;
  (void)fprint_len;
  k27_log_info("get_pubkey_byfprint: key lookup is not available yet\n");
  return K27ERR_NOT_SUPPORTED;
}
