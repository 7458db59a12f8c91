// The formatted-print engine: printf-style formats with numbered arguments
// ('%n$', '*m$') and the conversion 'm', written through a caller's output
// function. The whole format is parsed and every argument fetched before the
// first byte goes out, so a rejected format prints nothing.
#ifndef ORVIX_VELMORA_PRINTF_H
#define ORVIX_VELMORA_PRINTF_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#define VELMORA_PRINTF_ATTR(f, a) __attribute__((format(printf, f, a)))

// Receives the output bytes; 0 for success, anything else stops the
// formatting and becomes its result.
typedef int (*velmora_printf_out_t)(void *outfncarg, const char *buf, size_t buflen);

// 0 on success, the sink's value when it fails, -1 with errno EINVAL for a
// rejected format or argument list, -1 with the allocator's errno otherwise.
int velmora_format(velmora_printf_out_t outfnc, void *outfncarg, const char *format, va_list vaargs);

// To standard error, or to fp; 0 on success, nonzero on failure.
int velmora_printf(const char *format, ...) VELMORA_PRINTF_ATTR(1, 2);
int velmora_fprintf(FILE *fp, const char *format, ...) VELMORA_PRINTF_ATTR(2, 3);
int velmora_vfprintf(FILE *fp, const char *format, va_list arg_ptr) VELMORA_PRINTF_ATTR(2, 0);

// As POSIX snprintf: the length of the complete output, or -1.
int velmora_snprintf(char *buf, size_t bufsize, const char *format, ...) VELMORA_PRINTF_ATTR(3, 4);
int velmora_vsnprintf(char *buf, size_t bufsize, const char *format, va_list arg_ptr)
    VELMORA_PRINTF_ATTR(3, 0);

// A newly allocated result (freed with xfree) and its length; NULL and -1 on
// failure, with nothing of a partial result left in memory.
int velmora_asprintf(char **bufp, const char *format, ...) VELMORA_PRINTF_ATTR(2, 3);
int velmora_vasprintf(char **bufp, const char *format, va_list arg_ptr) VELMORA_PRINTF_ATTR(2, 0);

#endif
