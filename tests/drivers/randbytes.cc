// Test driver: randbytes [--stats] [--urandom-only] [--lock-never] LEVEL N
// writes N random bytes of quality LEVEL to standard output.  The seed file
// is "random_seed" in $ORVIX_TEST_HOME when that is set, and is written back
// at the end as a program's exit does.  --urandom-only serves level-2 device
// reads from /dev/urandom, so that tests never wait for /dev/random; --stats
// prints the pool's counters at the end; --lock-never takes no record lock
// on the seed file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cipher.h"
#include "rndpool.h"
#include "test-hooks.h"

namespace {

int urandom_gather(random_add_fn add, int requester, size_t length, int level) {
  return rndlinux_gather_random(add, requester, length, level > 1 ? 1 : level);
}

int usage() {
  std::fprintf(stderr, "usage: randbytes [--stats] [--urandom-only] [--lock-never] LEVEL N\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  int show_stats = 0;
  int argi = 1;
  for (; argi < argc && !std::strncmp(argv[argi], "--", 2); argi++) {
    if (!std::strcmp(argv[argi], "--stats")) {
      show_stats = 1;
    } else if (!std::strcmp(argv[argi], "--lock-never")) {
      random_disable_locking();
    } else if (!std::strcmp(argv[argi], "--urandom-only")) {
      random_set_gatherer(urandom_gather);
    } else {
      return usage();
    }
  }
  if (argc - argi != 2) {
    return usage();
  }
  int level = std::atoi(argv[argi]);
  size_t n = std::strtoul(argv[argi + 1], nullptr, 10);

  log_set_name("randbytes");
  secmem_init(32768);
  secure_randoxmalloc();
  if (const char *home = std::getenv("ORVIX_TEST_HOME"); home && *home) {
    set_random_seed_file((std::string(home) + "/random_seed").c_str());
  }

  byte *buf = get_random_bits(n * 8, level, 1);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(1, buf + done, n - done);
    if (w <= 0) {
      std::perror("randbytes: write");
      return 1;
    }
    done += static_cast<size_t>(w);
  }
  xfree(buf);

  update_random_seed_file();
  if (show_stats) {
    random_dump_stats();
  }
  secmem_term();
  return 0;
}
