// Log helpers of the card code: text on the log stream without the log
// prefix, and hex dumps of card bytes.
#ifndef ORVIX_K27_CARD_LOG_H
#define ORVIX_K27_CARD_LOG_H

#include <cstddef>

#include "util.h"

void log_printf(const char *fmt, ...) K27_PRINTF(1, 2);
// With a non-empty text, a debug line "TEXT " starts the dump; the bytes
// follow as "%02X" separated by blanks; any text, even an empty one, ends
// the line.
void log_printhex(const char *text, const void *buf, size_t len);

#endif
