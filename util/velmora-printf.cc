// The formatted-print engine. A format is parsed into a table of conversion
// directives, the arguments are numbered and fetched into a value table,
// and only then is anything written, through the caller's output function.
// This file holds the output sinks (a stream, a fixed buffer, a growing
// buffer) and the entry points over them.
#include <climits>
#include <cstdio>

#include "util.h"
#include "velmora-local.h"

using namespace velmora;

namespace {

int plain_stdio_out(void *outfncarg, const char *buf, size_t buflen) {
  if (buflen && std::fwrite(buf, buflen, 1, static_cast<FILE *>(outfncarg)) != 1) {
    return -1;
  }
  return 0;
}

struct fixed_buffer_parm_s {
  size_t size;   // capacity of the caller's buffer
  size_t count;  // bytes the complete output needs
  size_t used;   // bytes stored
  char *buffer;  // NULL when only counting
};

int fixed_buffer_out(void *outfncarg, const char *buf, size_t buflen) {
  auto *parm = static_cast<fixed_buffer_parm_s *>(outfncarg);
  parm->count += buflen;
  if (parm->buffer && parm->used < parm->size) {
    const size_t room = parm->size - parm->used;
    const size_t n = buflen < room ? buflen : room;
    std::memcpy(parm->buffer + parm->used, buf, n);
    parm->used += n;
  }
  return 0;
}

struct dynamic_buffer_parm_s {
  int error_flag;  // errno of a failed resize
  size_t alloced;
  size_t used;
  char *buffer;
};

// The output may hold secrets: a grown buffer is moved by hand so that the
// old copy is wiped before it goes back to the heap (realloc would not).
int dynamic_buffer_out(void *outfncarg, const char *buf, size_t buflen) {
  auto *parm = static_cast<dynamic_buffer_parm_s *>(outfncarg);
  if (parm->error_flag) {
    errno = parm->error_flag;
    return -1;
  }
  if (parm->used + buflen >= parm->alloced) {
    char *p = nullptr;
    const size_t newsize = parm->alloced + buflen + 512;
    if (buflen < SIZE_MAX - 512 - parm->alloced) {
      p = static_cast<char *>(xtrymalloc(newsize));
    } else {
      errno = ENOMEM;
    }
    if (!p) {
      parm->error_flag = errno ? errno : ENOMEM;
      wipememory(parm->buffer, parm->used);
      errno = parm->error_flag;
      return -1;
    }
    std::memcpy(p, parm->buffer, parm->used);
    wipememory(parm->buffer, parm->used);
    xfree(parm->buffer);
    parm->buffer = p;
    parm->alloced = newsize;
  }
  std::memcpy(parm->buffer + parm->used, buf, buflen);
  parm->used += buflen;
  return 0;
}

}  // namespace

int velmora_format(velmora_printf_out_t outfnc, void *outfncarg, const char *format, va_list vaargs) {
  const int saved_errno = errno;
  spec_table specs;
  value_table values;
  if (parse_format(format, &specs) || number_arguments(&specs, format, &values) ||
      read_values(&values, vaargs)) {
    return -1;
  }
  output out{outfnc, outfncarg, 0};
  return do_format(&out, format, specs, values.items, saved_errno);
}

int velmora_vfprintf(FILE *fp, const char *format, va_list arg_ptr) {
  return velmora_format(plain_stdio_out, fp, format, arg_ptr);
}

int velmora_fprintf(FILE *fp, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int rc = velmora_vfprintf(fp, format, ap);
  va_end(ap);
  return rc;
}

int velmora_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int rc = velmora_vfprintf(stderr, format, ap);
  va_end(ap);
  return rc;
}

int velmora_vsnprintf(char *buf, size_t bufsize, const char *format, va_list arg_ptr) {
  fixed_buffer_parm_s parm{bufsize, 0, 0, bufsize ? buf : nullptr};
  if (velmora_format(fixed_buffer_out, &parm, format, arg_ptr)) {
    return -1;
  }
  fixed_buffer_out(&parm, "", 1);
  if (parm.buffer && parm.count > parm.size) {
    buf[bufsize - 1] = 0;  // truncated: terminate in the last byte
  }
  if (parm.count - 1 > INT_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(parm.count - 1);
}

int velmora_snprintf(char *buf, size_t bufsize, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int rc = velmora_vsnprintf(buf, bufsize, format, ap);
  va_end(ap);
  return rc;
}

int velmora_vasprintf(char **bufp, const char *format, va_list arg_ptr) {
  *bufp = nullptr;
  dynamic_buffer_parm_s parm{0, 512, 0, static_cast<char *>(xtrymalloc(512))};
  if (!parm.buffer) {
    return -1;
  }
  int rc = velmora_format(dynamic_buffer_out, &parm, format, arg_ptr);
  if (!rc) {
    rc = dynamic_buffer_out(&parm, "", 1);
  }
  if (!rc && parm.used - 1 > INT_MAX) {
    errno = EOVERFLOW;
    rc = -1;
  }
  if (rc) {
    const int err = errno;
    wipememory(parm.buffer, parm.used);
    xfree(parm.buffer);
    errno = err;
    return -1;
  }
  *bufp = parm.buffer;
  return static_cast<int>(parm.used - 1);
}

int velmora_asprintf(char **bufp, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int rc = velmora_vasprintf(bufp, format, ap);
  va_end(ap);
  return rc;
}
