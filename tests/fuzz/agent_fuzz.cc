// The agent's replies from outside: any byte stream read as the agent's
// side of a connection goes through the line reader and the transaction
// loop without crashing or overrunning; every callback gets text that
// fits one protocol line.
#include <cstring>

#include "taqlin-local.h"
#include "util.h"

namespace {

// The agent's bytes, handed out in uneven slices.
const byte *peer_data;
size_t peer_left;
unsigned slice_seed;

ssize_t fuzz_read(taqlin_context_t, void *buffer, size_t size) {
  slice_seed = slice_seed * 1103515245u + 12345u;
  size_t k = 1 + (slice_seed >> 16) % 1500;
  k = k < size ? k : size;
  k = k < peer_left ? k : peer_left;
  std::memcpy(buffer, peer_data, k);
  peer_data += k;
  peer_left -= k;
  return static_cast<ssize_t>(k);
}

// What the client sends is dropped.
ssize_t fuzz_write(taqlin_context_t, const void *, size_t size) { return static_cast<ssize_t>(size); }

constexpr taqlin_io kFuzzIo = {fuzz_read, fuzz_write};

void check_text(const char *line) {
  if (std::strlen(line) >= TAQLIN_LINELENGTH) {
    __builtin_trap();
  }
}

taqlin_error_t on_data(void *, const void *buf, size_t len) {
  if (buf ? len >= TAQLIN_LINELENGTH : len != 0) {
    __builtin_trap();
  }
  return len && static_cast<const byte *>(buf)[0] == '!' ? 1001 : 0;
}
taqlin_error_t on_status(void *, const char *line) {
  check_text(line);
  return line[0] == '!' ? 1002 : 0;
}
taqlin_error_t on_okay(void *, const char *line) {
  check_text(line);
  return 0;
}
taqlin_error_t on_inquire(void *arg, const char *line) {
  check_text(line);
  if (line[0] == '!') {
    return 1003;
  }
  return taqlin_send_data(static_cast<taqlin_context_t>(arg), line, std::strlen(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  if (size < 1 || size > 20000) {
    return 0;
  }
  slice_seed = data[0];
  peer_data = data + 1;
  peer_left = size - 1;
  auto ctx = static_cast<taqlin_context_t>(xmalloc_clear(sizeof(taqlin_context_s)));
  ctx->inbound.fd = ctx->outbound.fd = -1;
  ctx->io = &kFuzzIo;
  for (int i = 0; i < 32 && (peer_left || ctx->inbound.attic.linelen); i++) {
    const taqlin_error_t was_broken = ctx->broken;
    const taqlin_error_t rc = (i % 3) ? taqlin_transact2(ctx, "GETINFO x", on_data, nullptr, on_inquire, ctx,
                                                          on_status, nullptr, on_okay, nullptr)
                                      : taqlin_transact(ctx, "NOP", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr);
    // A connection marked unusable stays so and answers with its error.
    if (was_broken && (rc != was_broken || ctx->broken != was_broken)) {
      __builtin_trap();
    }
  }
  taqlin_disconnect(ctx);
  return 0;
}
