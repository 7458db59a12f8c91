// The packet driver and the decryption filters over hostile bytes: every
// input is processed as a message whose encrypted packets decrypt with one
// fixed AES-128 session key (the seeds in corpus/decrypt use it, see
// make-decrypt-seeds.py), so that the plaintext side - the MDC hold-back,
// compressed and literal packets inside - is reached too. Literal data go
// to a file in a directory of the target's own, which a bad decryption may
// remove. A garbled length ends ovx with status 2: here that exit returns
// to the fuzzer instead, as an expected outcome.
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_exit.h"
#include "fuzz_input.h"
#include "iobuf.h"
#include "runtime/main.h"
#include "message/mainproc.h"
#include "runtime/options.h"
#include "util.h"

namespace {

IOBUF g_in;

// Closes the round's input and forgets its literal data. After one of
// ovx's exits the driver's state of the round is lost with the jump; only
// the input stream is still reachable.
void end_input() {
  (void)iobuf_close(g_in);
  g_in = nullptr;
  reset_literals_seen();
}

// The session key of every seed: AES-128 with the key bytes 00 01 ... 0f.
constexpr char kSessionKey[] = "7:000102030405060708090A0B0C0D0E0F";

}  // namespace

// ovx's way out (k27_exit in fuzz_exit.h); only the garbled length takes it during a run.

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!fuzz_quiet_start(kFuzzSecurePool, true)) {
    return 1;
  }
  opt.batch = 1;
  static const std::string out = fuzz_scratch_file("literal");
  opt.outfile = out.c_str();
  opt.answer_yes = 1;  // the file of the previous input is overwritten
  opt.override_session_key = kSessionKey;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  return fuzz_exit_round(
      data, size, kFuzzMaxMessage,
      [](const byte *d, size_t n) {
        g_in = fuzz_mem_input(d, n);
        proc_packets(nullptr, g_in);
        end_input();
      },
      end_input);
}
