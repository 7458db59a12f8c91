// Delivering fetched keys: a document's key block is collected in memory
// and checked (public keys only, and the key that was asked for) before it
// is written to the reply.
#include <cstdlib>
#include <cstring>

#include "ksutil.h"

const struct ks_keyspec *ks_item_keyspec(const char *item, struct ks_keyspec *spec) {
  if (ks_parse_keyspec(item, spec)) {
    return nullptr;
  }
  for (size_t i = 0; i < spec->len; i++) {
    if (spec->id[i]) {
      return spec;
    }
  }
  return nullptr;
}

int ks_capture_open(struct ks_capture *cap) {
  std::memset(cap, 0, sizeof *cap);
  cap->mem = open_memstream(&cap->buf, &cap->len);
  if (!cap->mem) {
    return KS_ERR_NO_MEMORY;
  }
  cap->ctx.stream = cap->mem;
  return 0;
}

int ks_capture_close(struct ks_capture *cap, bool finalize) {
  if (finalize) {
    curl_writer_finalize(&cap->ctx);
  }
  const bool failed = std::fclose(cap->mem) != 0;
  cap->mem = nullptr;
  cap->ctx.stream = nullptr;
  return failed ? KS_ERR_NO_MEMORY : 0;
}

void ks_capture_free(struct ks_capture *cap) {
  if (cap->mem) {
    std::fclose(cap->mem);
    cap->mem = nullptr;
  }
  std::free(cap->buf);
  cap->buf = nullptr;
  cap->len = 0;
}

int ks_deliver_block(FILE *out, FILE *console, const char *block, size_t len, const struct ks_keyspec *spec,
                     const char *label) {
  if (ks_write_matching_keys(out, block, len, spec) <= 0) {
    std::fprintf(console, "ovxkeys: the keyserver's answer for %s holds no %s\n", label,
                 spec ? "such key" : "public key");
    return KS_ERR_KEY_NOT_FOUND;
  }
  return 0;
}
