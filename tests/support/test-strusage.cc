// The usage texts of the test programs: what a real program's strusage
// supplies, with its own name and version, handing the rest on.
#include "util.h"

const char *strusage(int level) {
  switch (level) {
    case 11:
      return "orvix-test (Orvix)";
    case 13:
      return "1.4.10";
    case 19:
      return "Please report bugs to <bugs@orvix.test>.\n";
    case 40:
      return "Usage: orvix-test [options] [files] (-h for help)\n";
    case 41:
      return "Syntax: orvix-test [options] [files]\nTest driver of the Orvix suite\n";
    default:
      return default_strusage(level);
  }
}
