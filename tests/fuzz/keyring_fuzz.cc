// The key database over a hostile keyring file: every block is read and
// merged, names, key IDs and fingerprints are looked up (which checks
// self-signatures and chooses keys), every key found is searched again by
// key ID and fingerprint through the file's index, also with the file
// replaced between the search and the read, and the first block is
// rewritten and deleted through the update path. The file is registered
// once and its content replaced for each input.
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_exit.h"
#include "fuzz_input.h"
#include "iobuf.h"
#include "keydb/keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

std::string home, ring;

// The fingerprints (zero-padded) of the key packets the walk met.
std::vector<std::string> fprs;

void note_keys(KBNODE kb) {
  for (KBNODE n = kb; n && fprs.size() < 64; n = n->next) {
    if (n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      byte fpr[MAX_FINGERPRINT_LEN] = {0};
      size_t len;
      fingerprint_from_pk(n->pkt->pkt.public_key, fpr, &len);
      fprs.emplace_back(reinterpret_cast<char *>(fpr), MAX_FINGERPRINT_LEN);
    }
  }
}

// Every block in turn, merged as the lookup does; whether all of them
// begin with a public key.
bool walk(void) {
  fprs.clear();
  bool all_public = true;
  KEYDB_HANDLE hd = keydb_new(0);
  size_t rounds = 0;
  for (int rc = keydb_search_first(hd); !rc; rc = keydb_search_next(hd)) {
    if (++rounds > 100000) {
      __builtin_trap();  // each round moves to a later block
    }
    KBNODE kb = nullptr;
    if (!keydb_get_keyblock(hd, &kb)) {
      note_keys(kb);
      if (kb->pkt->pkttype == PKT_PUBLIC_KEY) {
        merge_keys_and_selfsig(kb);
      } else {
        all_public = false;
      }
      release_kbnode(kb);
    }
  }
  keydb_release(hd);
  return all_public;
}

// A lookup that meets a secret key in a public keyring ends the program,
// which would leave the lookup's memory behind here: such keyrings are
// only walked and rewritten.
void lookups(void) {
  static const char *const names[] = {"a", "<a@b>", "@example", "=x", "0123456789ABCDEF", "01234567!"};
  for (const char *name : names) {
    for (int usage : {0, USAGE_SIGN, USAGE_ENCRYPT, USAGE_CERTIFY}) {
      PKT_public_key *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
      pk->req_usage = static_cast<byte>(usage);
      get_pubkey_byname(pk, name, nullptr, nullptr, 0);
      free_public_key(pk);
    }
  }
}

// Each key the walk met, searched by fingerprint and by key ID and read;
// the last search is read after the file was replaced by its second half
// (as another process may replace it in between).
void key_searches(const byte *data, size_t size) {
  KEYDB_HANDLE hd = keydb_new(0);
  for (const std::string &f : fprs) {
    const byte *fpr = reinterpret_cast<const byte *>(f.data());
    for (int by_kid = 0; by_kid < 2; by_kid++) {
      keydb_search_reset(hd);
      u32 kid[2];
      keyid_from_fingerprint(fpr, MAX_FINGERPRINT_LEN, kid);
      if (!(by_kid ? keydb_search_kid(hd, kid) : keydb_search_fpr(hd, fpr))) {
        KBNODE kb = nullptr;
        (void)keydb_get_keyblock(hd, &kb);
        release_kbnode(kb);
      }
    }
  }
  if (!fprs.empty()) {
    keydb_search_reset(hd);
    if (!keydb_search_fpr(hd, reinterpret_cast<const byte *>(fprs.back().data()))) {
      const std::string path = ring + ".new";
      fuzz_put_file(path, data + size / 2, size - size / 2);
      if (std::rename(path.c_str(), ring.c_str())) {
        std::abort();
      }
      KBNODE kb = nullptr;
      (void)keydb_get_keyblock(hd, &kb);
      release_kbnode(kb);
      fuzz_put_file(ring, data, size);
    }
  }
  keydb_release(hd);
}

// The first block written back and then removed.
void rewrite(void) {
  KEYDB_HANDLE hd = keydb_new(0);
  KBNODE kb = nullptr;
  if (!keydb_search_first(hd) && !keydb_get_keyblock(hd, &kb)) {
    (void)keydb_update_keyblock(hd, kb);
    keydb_search_reset(hd);
    if (!keydb_search_first(hd)) {
      (void)keydb_delete_keyblock(hd);
    }
  }
  release_kbnode(kb);
  keydb_release(hd);
}

}  // namespace

// ovx's way out (k27_exit in fuzz_exit.h): a garbled length, a secret key
// where a public one must be; here it returns to the fuzzer, as an expected
// outcome.

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The secure pool reuses whole blocks only: over many inputs with keys
  // of every size, ovx's 32 KiB would fill up with blocks of the wrong size.
  fuzz_quiet_start(1 << 20, false);
  home = fuzz_home_dir();
  opt.homedir = home.c_str();
  ring = home + "/pubring.ovx";
  fuzz_put_file(ring, nullptr, 0);
  if (keydb_add_resource(ring.c_str(), 0, 0)) {
    return 1;
  }
  // The lookup asks the trust database about ownertrust and disabled keys:
  // one is made in the home on first use, as ovx's start-up arranges.
  setup_trustdb(1, nullptr);
  // Keys must not be answered from what earlier inputs held.
  getkey_disable_caches();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  return fuzz_exit_round(
      data, size, kFuzzMaxMessage,
      [](const byte *d, size_t n) {
        fuzz_put_file(ring, d, n);
        if (walk()) {
          lookups();
        }
        key_searches(d, n);
        rewrite();
      },
      nullptr);
}
