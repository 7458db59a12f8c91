// ovxsplit: cuts OpenPGP packet streams from files or standard input into
// one file per packet, named after its running number and type.
#include <cstdlib>

#include "split.h"
#include "util.h"

#ifndef ORVIX_OS_NAME
#define ORVIX_OS_NAME "unknown"
#endif

namespace {

// Values below 256 are characters and double as short options: the help prints such a value as a
// letter, so -v and -p exist. The larger ones can only be given by their long names.
enum {
  oVerbose = 'v',
  oPrefix = 'p',
  oUncompress = 500,
  oSecretToPublic,
  oNoSplit,
  oHeading = 301,
};

// The entry with a zero code ends the table; the help loops stop there. Text between bars names
// the argument, so the prefix row reads "-p, --prefix STRING", and a leading @ makes a heading.
const ARGPARSE_OPTS opts[] = {
    {oHeading, nullptr, 0, "@Options:"},
    {oVerbose, "verbose", ARGPARSE_TYPE_NONE, "verbose"},
    {oPrefix, "prefix", ARGPARSE_TYPE_STRING, "|STRING|Prepend filenames with STRING"},
    {oUncompress, "uncompress", ARGPARSE_TYPE_NONE, "uncompress a packet"},
    {oSecretToPublic, "secret-to-public", ARGPARSE_TYPE_NONE, "convert secret keys to public keys"},
    {oNoSplit, "no-split", ARGPARSE_TYPE_NONE, "write to stdout and don't actually split"},
    {0, nullptr, 0, nullptr},
};

// split_packets returns nothing, so the log's error count is what carries a logged failure into
// the exit status: 0 becomes 2, while a nonzero rc is kept.
[[noreturn]] void split_exit(int rc) {
  if (!rc && log_get_errorcount(0)) {
    rc = 2;
  }
  ::exit(rc);
}

}  // namespace

const char *strusage(int level) {
  switch (level) {
    case 11:
      return "ovxsplit (Orvix)";
    case 13:
      return ORVIX_VERSION;
    case 17:
      return ORVIX_OS_NAME;
    case 1:
    case 40:
      return "Usage: ovxsplit [options] [files] (-h for help)";
    case 41:
      return "Syntax: ovxsplit [options] [files]\nSplit an OpenPGP message into packets\n";
    default:
      return default_strusage(level);
  }
}

int main(int argc, char **argv) {
  log_set_name("ovxsplit");

  ARGPARSE_ARGS pargs{};
  pargs.argc = &argc;
  pargs.argv = &argv;
  pargs.flags = ARGPARSE_FLAG_KEEP;
  while (arg_parse(&pargs, opts)) {
    switch (pargs.r_opt) {
      case oVerbose:
        split_opt.verbose = 1;
        break;
      case oPrefix:
        // The last --prefix given wins.
        split_opt.prefix = pargs.r.ret_str;
        break;
      case oUncompress:
        split_opt.uncompress = 1;
        break;
      case oSecretToPublic:
        split_opt.secret_to_public = 1;
        break;
      case oNoSplit:
        split_opt.no_split = 1;
        break;
      default:
        pargs.err = 1;  // reported on the next call, which goes on
        break;
    }
  }
  // A bad option ends the run here, before any input is read or any part file is created.
  if (log_get_errorcount(0)) {
    split_exit(2);
  }

  if (!argc) {
    split_packets(nullptr);
  } else {
    // An input that can't be opened is logged and the loop goes on to the next. Part numbers are
    // not reset: after an input of three packets, the next one starts at 000004.
    for (; argc; argc--, argv++) {
      split_packets(*argv);
    }
  }
  split_exit(0);
}
