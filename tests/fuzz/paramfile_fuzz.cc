// Key-generation parameter files from outside: any lines are read, checked
// and completed into parameter lists without a crash or an overrun. Every
// input runs under %dry-run, so the checks run in full but no key is made
// and no output file is opened.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cipher.h"
#include "fuzz_input.h"
#include "keygen/keygen.h"
#include "runtime/options.h"
#include "util.h"

namespace {

std::string param_path;

bool setup() {
  const int fd = ::open("/dev/null", O_WRONLY);
  if (fd < 0) {
    __builtin_trap();
  }
  log_set_logfile(nullptr, fd);
  secmem_init(32768);
  secure_randoxmalloc();
  quick_random_gen(1);
  tty_no_terminal(1);
  opt.batch = 1;
  // A passphrase of the file is hashed once per block: keep that cheap.
  opt.s2k_count = 0;
  param_path = fuzz_scratch_file("params");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  static const bool ready = setup();
  (void)ready;
  FILE *fp = std::fopen(param_path.c_str(), "wb");
  if (!fp || std::fputs("%dry-run\n", fp) < 0 || std::fwrite(data, 1, size, fp) != size || std::fclose(fp)) {
    __builtin_trap();
  }
  read_parameter_file(param_path.c_str());
  // A Keyserver line sets the default keyserver URL for the rest of the run.
  opt.def_keyserver_url = nullptr;
  return 0;
}
