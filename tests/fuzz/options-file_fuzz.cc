// Options files from outside: any text goes through the options-file parser
// line by line, errors reported and reading going on, without crashing;
// numbers never come back out of their type's range.
#include <cstdio>

#include "util.h"

namespace {

const ARGPARSE_OPTS opts[] = {
    {'a', "armor", 0, "@"},
    {'o', "output", ARGPARSE_TYPE_STRING, "@"},
    {'z', "compress-level", ARGPARSE_TYPE_INT, "@"},
    {300, "max-cert-size", ARGPARSE_TYPE_ULONG | ARGPARSE_OPT_PREFIX, "@"},
    {301, "min-cert-level", ARGPARSE_TYPE_LONG, "@"},
    {302, "debug-level", ARGPARSE_TYPE_STRING | ARGPARSE_OPT_OPTIONAL, "@"},
    {303, "verify", ARGPARSE_OPT_COMMAND, "@"},
    {304, "count", ARGPARSE_TYPE_INT | ARGPARSE_OPT_OPTIONAL | ARGPARSE_OPT_PREFIX, "@"},
    {0, nullptr, 0, nullptr}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  FILE *fp = fmemopen(const_cast<byte *>(data), size, "r");
  if (!fp) {
    return 0;
  }
  ARGPARSE_ARGS arg{};
  int argc = 0;
  char **argv = nullptr;
  arg.argc = &argc;
  arg.argv = &argv;
  arg.flags = ARGPARSE_FLAG_KEEP | ARGPARSE_FLAG_NOVERSION;
  unsigned lineno = 0;
  for (int rounds = 0; rounds < 10000; rounds++) {
    const int rc = optfile_parse(fp, "fuzz.conf", &lineno, &arg, opts);
    if (!rc) {
      break;
    }
    if (rc > 0 && arg.r_type == ARGPARSE_TYPE_STRING) {
      xfree(arg.r.ret_str);
    }
    arg.err = rc < 0 ? 1 : 0;  // report and go on
  }
  std::fclose(fp);
  return 0;
}
