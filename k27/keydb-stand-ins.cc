// Stand-ins for the services of later modules that the key lookup calls.
// Each answers the way "not available" must be answered to the lookup and
// never reports success: the module that builds the real service removes
// its stand-in here.
#include "keydb.h"
#include "util.h"

// ---- Key retrieval ------------------------------------------------------------
// Nothing can be fetched yet: every mechanism finds nothing, so the lookup
// reports the key as not found.
namespace {

int nothing_fetched(const char *mechanism, unsigned char **fpr, size_t *fpr_len) {
  k27_log_info(_("%s: this feature is not available yet\n"), mechanism);
  *fpr = nullptr;
  *fpr_len = 0;
  return K27ERR_PUBLIC_KEY_NOT_FOUND;
}

}  // namespace

int keyserver_import_cert(const char *, unsigned char **fpr, size_t *fpr_len) {
  return nothing_fetched("DNS CERT key retrieval", fpr, fpr_len);
}

int keyserver_import_pka(const char *, unsigned char **fpr, size_t *fpr_len) {
  return nothing_fetched("PKA key retrieval", fpr, fpr_len);
}

int keyserver_import_ldap(const char *, unsigned char **fpr, size_t *fpr_len) {
  return nothing_fetched("LDAP key retrieval", fpr, fpr_len);
}

int keyserver_import_name(const char *, unsigned char **fpr, size_t *fpr_len, struct keyserver_spec *) {
  return nothing_fetched("keyserver key retrieval", fpr, fpr_len);
}

struct keyserver_spec *keyserver_match(struct keyserver_spec *spec) { return spec; }
