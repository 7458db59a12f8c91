// Test driver: takes the lock on the file named by argv[1] in a process of
// its own, says "locked", holds it until its standard input ends, then
// releases it and says "released".
#include <cstdio>
#include <unistd.h>

#include "util.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dotlock-holder FILE\n");
    return 2;
  }
  DOTLOCK h = create_dotlock(argv[1]);
  if (!h || make_dotlock(h, 0)) {
    return 1;
  }
  std::printf("locked %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  const int rc = release_dotlock(h);
  std::printf("released\n");
  std::fflush(stdout);
  return rc ? 1 : 0;
}
