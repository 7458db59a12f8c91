// Key import of hostile material: the input is imported into empty
// keyrings, then imported again over what was stored (every block meets its
// stored copy and is merged), each time with another mix of the import
// options; a first half of the input stored before the whole is imported
// makes merges of partly known keys.
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_exit.h"
#include "fuzz_input.h"
#include "fuzz_keyrings.h"
#include "exchange/import.h"
#include "iobuf.h"
#include "keydb/keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

std::string pubring;
std::string secring;

void import_bytes(const byte *data, size_t size, unsigned int options) {
  if (setjmp(fuzz_exit_jump)) {
    return;
  }
  IOBUF inp = fuzz_mem_input(data, size, 8192);
  void *stats = import_new_stats_handle();
  (void)import_keys_stream(inp, stats, nullptr, nullptr, options | IMPORT_FAST);
  import_print_stats(stats);
  import_release_stats_handle(stats);
  (void)iobuf_close(inp);
}

constexpr unsigned kOptionMixes[] = {
    IMPORT_SK2PK,
    IMPORT_CLEAN | IMPORT_MINIMAL | IMPORT_REPAIR_PKS_SUBKEY_BUG,
    IMPORT_LOCAL_SIGS | IMPORT_CLEAN | IMPORT_SK2PK,
};

}  // namespace

// ovx's way out (k27_exit in fuzz_exit.h): a garbled length; here it
// returns to the fuzzer, as an expected outcome.

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!fuzz_quiet_start(kFuzzSecurePool, true)) {
    return 1;
  }
  tty_no_terminal(1);
  opt.batch = 1;
  return fuzz_keyring_home(&pubring, &secring) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  if (size > 65536) {
    return 0;
  }
  const fuzz_round::scope round;
  for (size_t i = 0; i < sizeof kOptionMixes / sizeof kOptionMixes[0]; i++) {
    fuzz_put_file(pubring, nullptr, 0);
    fuzz_put_file(secring, nullptr, 0);
    if (i == 2) {
      import_bytes(data, size / 2, kOptionMixes[i]);
    } else {
      import_bytes(data, size, kOptionMixes[i]);
    }
    import_bytes(data, size, kOptionMixes[i]);
  }
  return 0;
}
