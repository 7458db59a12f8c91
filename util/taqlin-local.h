// Private to the agent protocol client: the connection record and the line
// layer that the transaction code is built on.
#ifndef ORVIX_TAQLIN_LOCAL_H
#define ORVIX_TAQLIN_LOCAL_H

#include <cstdio>

#include "taqlin.h"

// The transport: read returns the count, 0 at end of file, negative on error.
struct taqlin_io {
  ssize_t (*readfnc)(taqlin_context_t ctx, void *buffer, size_t size);
  ssize_t (*writefnc)(taqlin_context_t ctx, const void *buffer, size_t size);
};

struct taqlin_context_s {
  struct {
    int fd;
    int eof;                 // end of file seen
    char line[TAQLIN_LINELENGTH];   // the current response line, NUL-terminated
    int linelen;
    struct {
      char line[TAQLIN_LINELENGTH]; // bytes read past the end of the current line
      int linelen;
    } attic;
  } inbound;
  struct {
    int fd;
    struct {
      char line[TAQLIN_LINELENGTH]; // the "D " line being built
      int linelen;
      taqlin_error_t error;  // sticky write error of data lines
    } data;
  } outbound;
  const taqlin_io *io;
  // Nonzero once a transaction could not be brought to its end (the agent
  // went away or broke off mid-reply): the error every later transaction
  // returns, since the next reply would belong to an earlier command.
  taqlin_error_t broken;
};

// Reads the next line into inbound.line; -1 at end of file.
taqlin_error_t taqlin_read_line(taqlin_context_t ctx);
// Sends one line with its line feed, cut at 999 bytes when over 1000.
taqlin_error_t taqlin_write_line_raw(taqlin_context_t ctx, const char *line);
// Appends bytes to the outgoing data lines, sending each full one.
void taqlin_write_data(taqlin_context_t ctx, const unsigned char *buffer, size_t length);
// Sends the pending data line; returns the sticky data error.
taqlin_error_t taqlin_flush_data(taqlin_context_t ctx);
// Prints a line with control characters escaped, for the log.
void taqlin_log_sanitized(FILE *fp, const char *string);

#endif
