// The splitter's framing from outside: any byte stream is cut into packets
// on standard output (sent to /dev/null here) without a crash, an overrun or
// a hang, and the public-part measure of key packets never reads past its
// buffer. Decompression and key conversion are left out: on bad data they
// end the program, as they are meant to.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "split.h"
#include "util.h"

namespace {

bool quiet_setup() {
  if (!std::freopen("/dev/null", "w", stdout)) {
    __builtin_trap();
  }
  const int fd = ::open("/dev/null", O_WRONLY);
  if (fd < 0) {
    __builtin_trap();
  }
  log_set_logfile(nullptr, fd);
  log_set_name("ovxsplit");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  static const bool ready = quiet_setup();
  (void)ready;
  if (!size) {
    return 0;
  }
  split_opt = {0, "", 0, 0, 1};
  FILE *in = fmemopen(const_cast<byte *>(data), size, "rb");
  if (!in) {
    __builtin_trap();
  }
  split_stream(in, "fuzz input");
  std::fclose(in);

  const size_t publen = public_key_length(data, size);
  if (publen > size) {
    __builtin_trap();
  }
  return 0;
}
