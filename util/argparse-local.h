// Private to the option parser: what its command-line, options-file and
// help sources share.
#ifndef ORVIX_ARGPARSE_LOCAL_H
#define ORVIX_ARGPARSE_LOCAL_H

#include "util.h"

// First-call set-up of a parse record and the report of the previous
// call's error (which may end the process with status 2).
void argparse_initialize(ARGPARSE_ARGS *arg, const char *filename, const unsigned *lineno);
// Converts and stores an argument; 1 when s itself was stored as a string.
int argparse_set_opt_arg(ARGPARSE_ARGS *arg, unsigned flags, char *s);

// Prints the version, the syntax text and the option table, then exits 0.
[[noreturn]] void argparse_show_help(const ARGPARSE_OPTS *opts, unsigned flags);
void argparse_show_version();

#endif
