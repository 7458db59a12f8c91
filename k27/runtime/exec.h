// The runner of outside programs (keyserver helpers, the photo viewer): a
// program run directly or a command line run by the shell, fed through a
// pipe or through files in a private temporary directory.
#ifndef ORVIX_K27_EXEC_H
#define ORVIX_K27_EXEC_H

#include <cstdio>
#include <sys/types.h>

#include "iobuf.h"

// One run of an outside program, made by exec_write, freed by exec_finish.
struct exec_info {
  int progreturn;  // exit status of a temporary-file run, 127 after a failure
  struct {
    unsigned binary : 1;           // streams "wb", files named .bin
    unsigned writeonly : 1;        // no output pipe or output file
    unsigned madedir : 1;          // the temporary directory exists
    unsigned use_temp_files : 1;   // the command line names a temporary file
    unsigned keep_temp_files : 1;  // "%I" or "%O": the files stay after the run
  } flags;
  pid_t child;      // pipe mode only
  FILE *tochild;    // the program's input
  IOBUF fromchild;  // the program's output (not for write-only runs)
  char *command;    // the command line after expansion
  char *name;       // the input file name wanted, or null
  char *tempdir;
  char *tempfile_in;
  char *tempfile_out;  // null for write-only runs
};

// Puts "PATH=" and the text into the environment; 0, or 1 when it failed.
int set_exec_path(const char *path);

// Starts a run: program is run by name through the search path, args_in by
// the shell after expanding "%i", "%o" (temporary files) and "%%". name is
// the input file's name inside the temporary directory (a plain file name).
// 0 with (*info)->tochild ready, or an error code; *info may be set either
// way and is then ended with exec_finish.
int exec_write(struct exec_info **info, const char *program, const char *args_in, const char *name,
               int writeonly, int binary);
// Ends the input; a temporary-file run runs its command now and opens the
// output. 0 or an error code.
int exec_read(struct exec_info *info);
// Closes the streams, waits for the child, removes the temporary files
// unless kept and frees the record; the exit status (0 to 255) or 127.
int exec_finish(struct exec_info *info);

#endif
