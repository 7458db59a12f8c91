// The usage texts of the test programs: what a real program's strusage
// supplies, with its own name and version, handing the rest on.
#include "util.h"

const char *strusage(int level) {
  switch (level) {
    case 11:
      return "orvix-test (Orvix)";
    case 13:
      return "1.4.10";
    default:
      return default_strusage(level);
  }
}
