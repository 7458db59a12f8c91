// The leak checker of the libFuzzer programs sees what a fuzz round leaks:
// a block lost in a round that ended normally is reported, and one lost in
// a round that one of ovx's exits ended is known and reported no more.
// The blocks are kept only as inverted addresses, which the checker does
// not take for references, and freed after each check.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"

#ifdef FUZZ_ROUND_NOTES
namespace {

// Allocates a block in a round and keeps no reference to it.
__attribute__((noinline)) uintptr_t lose_block(bool exit_round) {
  fuzz_round::begin();
  auto *volatile p = static_cast<char *>(std::malloc(48));
  p[0] = 1;
  const uintptr_t kept = ~reinterpret_cast<uintptr_t>(p);
  p = nullptr;
  if (exit_round) {
    fuzz_round::exited();
  }
  fuzz_round::end();
  return kept;
}

void release(uintptr_t kept) { std::free(reinterpret_cast<void *>(~kept)); }

}  // namespace

int main() {
  int failures = 0;
  uintptr_t kept = lose_block(false);
  if (!__lsan_do_recoverable_leak_check()) {
    std::fprintf(stderr, "a block leaked in a round was not reported\n");
    failures++;
  }
  release(kept);
  kept = lose_block(true);
  if (__lsan_do_recoverable_leak_check()) {
    std::fprintf(stderr, "a block held when an exit ended the round was reported\n");
    failures++;
  }
  release(kept);
  return failures ? 1 : 0;
}
#else
int main() {
  std::fprintf(stderr, "no leak checker in this build\n");
  return 77;
}
#endif
