// Fuzz target: a fetched key document through the key-block writer (split
// where the first byte says) and the check of the keys in the block, for a
// key (by its primary key or a bound subkey) and for every public key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ksutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  char *block = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&block, &len);
  struct curl_writer_ctx ctx {};
  ctx.stream = mem;
  const size_t cut = size ? data[0] % (size + 1) : 0;
  curl_writer(data, 1, cut, &ctx);
  curl_writer(data + cut, 1, size - cut, &ctx);
  curl_writer_finalize(&ctx);
  std::fclose(mem);
  struct ks_keyspec spec;
  if (!ks_parse_keyspec("D4521259CFC8683A373336B33DC21A54D0CB0D14", &spec)) {
    FILE *out = std::fopen("/dev/null", "w");
    ks_write_matching_keys(out, block, len, &spec);
    ks_write_matching_keys(out, block, len, nullptr);
    ks_write_matching_keys(out, reinterpret_cast<const char *>(data), size, &spec);
    std::fclose(out);
  }
  std::free(block);
  return 0;
}
