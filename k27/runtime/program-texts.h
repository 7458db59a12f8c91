// Texts of the usage output that the programs of the suite share: the
// operating system they are built for (the bug-report line is the support
// library's default for every program).
#ifndef ORVIX_K27_PROGRAM_TEXTS_H
#define ORVIX_K27_PROGRAM_TEXTS_H

#include "util.h"

inline const char *build_os_name() {
#ifdef __linux__
  return "GNU/Linux";
#else
  return "unknown";
#endif
}

#endif
