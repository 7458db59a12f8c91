// The packet driver in its normal mode over hostile messages, with keys at
// hand: public-key session-key packets are opened with the unprotected RSA
// key of sq-rsa.tsk (so that hostile frames reach the frame checks),
// signatures are checked against peer and crafted keys and reported with
// their trust, key blocks are listed with their signatures checked, and
// armored and clear-signed input goes through the armor filter. Detached
// data are read from an empty standard input. A bad signature in batch
// mode (or a garbled length) ends ovx: here that exit returns to the fuzzer,
// as an expected outcome. Seeds: the messages of tests/data/messages.
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "filter/filter.h"
#include "fuzz_exit.h"
#include "fuzz_input.h"
#include "iobuf.h"
#include "keydb/keydb.h"
#include "runtime/main.h"
#include "message/mainproc.h"
#include "runtime/options.h"
#include "secret/passphrase.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// Room for the armor filter's blocks.
constexpr size_t kArmorBlock = 8192;

IOBUF g_in;
std::string home;

std::string slurp(const std::string &name) {
  std::ifstream in(std::string(ORVIX_TEST_DATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool put(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

// Closes the round's input and forgets its literal data.
void end_input() {
  (void)iobuf_close(g_in);
  g_in = nullptr;
  reset_literals_seen();
}

// One input through the driver, armored or not.
void verify_input(const byte *data, size_t size) {
  g_in = fuzz_mem_input(data, size, kArmorBlock);
  if (use_armor_filter(g_in)) {
    armor_filter_context_t *afx = new_armor_context();
    const int rc = push_armor_filter(afx, g_in);
    release_armor_context(afx);
    if (rc) {
      (void)iobuf_close(g_in);
      g_in = nullptr;
      return;
    }
  }
  proc_packets(nullptr, g_in);
  end_input();
}

// After one of ovx's exits the driver's state of the round is lost with
// the jump; only the input stream is still reachable. The passphrase
// slots, which live across inputs, are emptied.
void after_exit() {
  end_input();
  set_next_passphrase(nullptr);
  xfree(get_last_passphrase());
}

}  // namespace

// ovx's way out (k27_exit in fuzz_exit.h): the bad-signature exit of batch
// mode or a garbled length.

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Blocks of every size for keys and frames: a pool larger than ovx's.
  if (!fuzz_quiet_start(kFuzzSecurePool, true) || !std::freopen("/dev/null", "r", stdin)) {
    return 1;
  }
  home = fuzz_home_dir();
  opt.homedir = home.c_str();
  const std::string pub = home + "/pubring.ovx";
  const std::string sec = home + "/secring.ovx";
  if (!put(pub, slurp("packets/sq-rsa.cert") + slurp("packets/rnp-dsa.pub") + slurp("messages/frank.pub") +
                    slurp("messages/crafted.pgp")) ||
      !put(sec, slurp("packets/sq-rsa.tsk")) || keydb_add_resource(sec.c_str(), 0, 1) ||
      keydb_add_resource(pub.c_str(), 0, 0)) {
    return 1;
  }
  setup_trustdb(1, nullptr);
  static std::string out = home + "/literal";
  opt.outfile = out.c_str();
  opt.answer_yes = 1;  // the file of the previous input is overwritten
  opt.batch = 1;
  opt.verbose = 1;  // key listings show their signatures,
  opt.check_sigs = 1;  // checked
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  return fuzz_exit_round(data, size, kFuzzMaxMessage, verify_input, after_exit);
}
