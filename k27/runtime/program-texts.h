// Texts of the usage output that the programs of the suite share: the
// operating system they are built for and where to report bugs.
#ifndef ORVIX_K27_PROGRAM_TEXTS_H
#define ORVIX_K27_PROGRAM_TEXTS_H

#include "util.h"

#ifndef ORVIX_BUG_REPORT_ADDRESS
#define ORVIX_BUG_REPORT_ADDRESS "bugs@orvix.org"
#endif

inline const char *build_os_name() {
#ifdef __linux__
  return "GNU/Linux";
#else
  return "unknown";
#endif
}

// The translated bug-report line, made on first use.
inline const char *bug_report_line() {
  static char *text;
  if (!text) {
    text = xstrconcat(_("Please report bugs to <"), ORVIX_BUG_REPORT_ADDRESS, ">.\n", nullptr);
  }
  return text;
}

#endif
