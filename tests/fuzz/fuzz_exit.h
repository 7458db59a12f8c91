// ovx's exits (a garbled length, invalid armor, the bad-signature exit of
// batch mode) in a target that runs ovx's code under a jump target: the
// exit returns to the fuzzer by a jump to fuzz_exit_jump, as an expected
// outcome, after handing what the round still holds to the leak checker.
// Included once, by the target's only source file: it defines k27_exit.
#ifndef ORVIX_TESTS_FUZZ_FUZZ_EXIT_H
#define ORVIX_TESTS_FUZZ_FUZZ_EXIT_H

#include <csetjmp>

#include "fuzz_input.h"
#include "runtime/main.h"
#include "types.h"

inline std::jmp_buf fuzz_exit_jump;

void k27_exit(int rc) {
  (void)rc;
  fuzz_round::exited();
  std::longjmp(fuzz_exit_jump, 1);
}

// The largest input of the targets over messages and key blocks.
constexpr size_t kFuzzMaxMessage = 65536;

// One round of a target: body over the input, which one of ovx's exits may
// end; the jump comes back here, and after_exit (when given) then tidies
// what the round left reachable. An input larger than max_size is passed
// over. Always 0.
template <class Body>
int fuzz_exit_round(const byte *data, size_t size, size_t max_size, Body body, void (*after_exit)()) {
  if (size > max_size) {
    return 0;
  }
  const fuzz_round::scope round;
  if (setjmp(fuzz_exit_jump)) {
    if (after_exit) {
      after_exit();
    }
    return 0;
  }
  body(data, size);
  return 0;
}

#endif
