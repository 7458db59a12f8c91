// Key listings and exports over a hostile keyring: the input is both the
// public and the secret keyring, listed in the human form and in both colon
// forms with every list option, subpacket records, fingerprints and key
// data, public keys with and without signature checks, then exported with every export
// option, as secret keys and as secret subkeys.
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exchange/export.h"
#include "fuzz_exit.h"
#include "fuzz_input.h"
#include "fuzz_keyrings.h"
#include "iobuf.h"
#include "keydb/keydb.h"
#include "exchange/keylist.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

std::string pubring;
std::string secring;

struct listing_mode {
  int with_colons;
  int fixed_list_mode;
  int check_sigs;
};

constexpr listing_mode kModes[] = {{0, 0, 0}, {':', 0, 0}, {':', 1, 0}, {0, 0, 1}, {':', 1, 1}};

}  // namespace

// ovx's way out (k27_exit in fuzz_exit.h): a garbled length, a secret key
// where a public one must be; here it returns to the fuzzer, as an expected
// outcome.

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!fuzz_quiet_start(1 << 20, true)) {
    return 1;
  }
  // The statistics of --check-sigs go to the terminal: there is none.
  tty_no_terminal(1);
  if (!fuzz_keyring_home(&pubring, &secring)) {
    return 1;
  }
  getkey_disable_caches();
  // Every list option and every subpacket type, descending.
  opt.list_options = ~0u & ~static_cast<unsigned>(LIST_SHOW_PHOTOS);
  opt.show_subpackets = static_cast<byte *>(xmalloc_clear(128));
  for (int i = 0; i < 127; i++) {
    opt.show_subpackets[i] = static_cast<byte>(127 - i);
  }
  opt.fingerprint = 2;
  opt.with_key_data = 1;
  opt.list_sigs = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  if (size > 65536) {
    return 0;
  }
  const fuzz_round::scope round;
  fuzz_put_file(pubring, data, size);
  fuzz_put_file(secring, data, size);
  for (const listing_mode &m : kModes) {
    if (setjmp(fuzz_exit_jump)) {
      continue;
    }
    opt.with_colons = m.with_colons;
    opt.fixed_list_mode = m.fixed_list_mode;
    opt.check_sigs = m.check_sigs;
    public_key_list(nullptr);
    // Signatures are checked in public listings only (--check-sigs is a
    // command of its own).
    opt.check_sigs = 0;
    secret_key_list(nullptr);
  }
  opt.with_colons = 0;
  opt.check_sigs = 0;
  if (!setjmp(fuzz_exit_jump)) {
    IOBUF out = iobuf_temp();
    (void)export_pubkeys_stream(out, nullptr, nullptr, ~0u);
    (void)iobuf_close(out);
    (void)export_seckeys(nullptr);
    (void)export_secsubkeys(nullptr);
  }
  std::fflush(stdout);
  return 0;
}
