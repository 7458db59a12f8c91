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

inline std::jmp_buf fuzz_exit_jump;

void k27_exit(int rc) {
  (void)rc;
  fuzz_round::exited();
  std::longjmp(fuzz_exit_jump, 1);
}

#endif
