// Private to the formatted-print engine: the directive and value tables
// that the format parser, the argument fetcher and the conversions share,
// and the output sink with its byte count.
#ifndef ORVIX_UTIL_VELMORA_LOCAL_H
#define ORVIX_UTIL_VELMORA_LOCAL_H

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "velmora-printf.h"

namespace velmora {

enum lenmod_t {
  LENMOD_NONE,
  LENMOD_CHAR,
  LENMOD_SHORT,
  LENMOD_LONG,
  LENMOD_LONGLONG,
  LENMOD_INTMAX,
  LENMOD_SIZET,
  LENMOD_PTRDIFF,
  LENMOD_LONGDBL
};

enum conspec_t {
  CONSPEC_UNKNOWN,
  CONSPEC_DECIMAL,
  CONSPEC_OCTAL,
  CONSPEC_UNSIGNED,
  CONSPEC_HEX,
  CONSPEC_HEX_UP,
  CONSPEC_FLOAT,
  CONSPEC_FLOAT_UP,
  CONSPEC_EXP,
  CONSPEC_EXP_UP,
  CONSPEC_F_OR_G,
  CONSPEC_F_OR_G_UP,
  CONSPEC_HEX_EXP,
  CONSPEC_HEX_EXP_UP,
  CONSPEC_CHAR,
  CONSPEC_STRING,
  CONSPEC_POINTER,
  CONSPEC_STRERROR,
  CONSPEC_BYTES_SO_FAR
};

enum valtype_t {
  VALTYPE_UNSUPPORTED = 0,
  VALTYPE_CHAR = 1,
  VALTYPE_SCHAR = 2,
  VALTYPE_UCHAR = 3,
  VALTYPE_SHORT = 4,
  VALTYPE_USHORT = 5,
  VALTYPE_INT = 6,
  VALTYPE_UINT = 7,
  VALTYPE_LONG = 8,
  VALTYPE_ULONG = 9,
  VALTYPE_LONGLONG = 10,
  VALTYPE_ULONGLONG = 11,
  VALTYPE_DOUBLE = 12,
  VALTYPE_LONGDOUBLE = 13,
  VALTYPE_STRING = 14,
  VALTYPE_INTMAX = 15,
  VALTYPE_UINTMAX = 16,
  VALTYPE_SIZE = 17,
  VALTYPE_PTRDIFF = 18,
  VALTYPE_POINTER = 19,
  VALTYPE_CHAR_PTR = 20,
  VALTYPE_SCHAR_PTR = 21,
  VALTYPE_SHORT_PTR = 22,
  VALTYPE_INT_PTR = 23,
  VALTYPE_LONG_PTR = 24,
  VALTYPE_LONGLONG_PTR = 25,
  VALTYPE_INTMAX_PTR = 26,
  VALTYPE_SIZE_PTR = 27,
  VALTYPE_PTRDIFF_PTR = 28
};

// Flag characters.
constexpr unsigned FLAG_GROUPING = 1;   // '\''
constexpr unsigned FLAG_LEFT_JUST = 2;  // '-'
constexpr unsigned FLAG_PLUS_SIGN = 4;  // '+'
constexpr unsigned FLAG_SPACE_PLUS = 8; // ' '
constexpr unsigned FLAG_ALT_CONV = 16;  // '#'
constexpr unsigned FLAG_ZERO_PAD = 32;  // '0'

struct argspec_s {
  size_t length;  // from the '%' to the conversion character inclusive
  unsigned flags;
  int width;      // -1 absent, -2 from an argument
  int precision;  // -1 absent, -2 from an argument
  lenmod_t lenmod;
  conspec_t conspec;
  int arg_pos;    // 0 until numbered, -1 for 'm'
  int width_pos;
  int precision_pos;
  valtype_t vt;
};
typedef struct argspec_s *argspec_t;

union value_t {
  char a_char;
  signed char a_schar;
  unsigned char a_uchar;
  short a_short;
  unsigned short a_ushort;
  int a_int;
  unsigned int a_uint;
  long a_long;
  unsigned long a_ulong;
  long long a_longlong;
  unsigned long long a_ulonglong;
  intmax_t a_intmax;
  uintmax_t a_uintmax;
  size_t a_size;
  ptrdiff_t a_ptrdiff;
  double a_double;
  long double a_longdouble;
  const char *a_string;
  void *a_void_ptr;
  char *a_char_ptr;
  signed char *a_schar_ptr;
  short *a_short_ptr;
  int *a_int_ptr;
  long *a_long_ptr;
  long long *a_longlong_ptr;
  intmax_t *a_intmax_ptr;
  size_t *a_size_ptr;
  ptrdiff_t *a_ptrdiff_ptr;
};

struct valueitem_s {
  valtype_t vt;
  value_t value;
};
typedef struct valueitem_s *valueitem_t;

// Directives: a local table of 5, then a calloc'd table growing by 10.
constexpr size_t DEFAULT_MAX_ARGSPECS = 5;
constexpr size_t ARGSPECS_GROWTH = 10;
// Values: a local table of 8, else a calloc'd table of exactly the count.
constexpr size_t DEFAULT_MAX_VALUES = 8;
// Floating-point digits are formatted into this much stack first.
constexpr size_t FLOAT_BUFSIZE = 350;
// Fill characters go out in pieces of this size.
constexpr size_t FILL_PIECE = 32;

// A table that starts in local storage and moves to the heap when it must.
template <typename T, size_t N>
struct small_table {
  T local[N] = {};
  T *items = local;
  size_t capacity = N;
  size_t count = 0;

  small_table() = default;
  small_table(const small_table &) = delete;
  small_table &operator=(const small_table &) = delete;
  ~small_table() {
    if (items != local) {
      std::free(items);
    }
  }

  // Makes room for n entries, new ones zero; false (errno set) on failure.
  bool reserve(size_t n) {
    if (n <= capacity) {
      return true;
    }
    T *p = static_cast<T *>(std::calloc(n, sizeof(T)));
    if (!p) {
      return false;
    }
    std::memcpy(p, items, count * sizeof(T));
    if (items != local) {
      std::free(items);
    }
    items = p;
    capacity = n;
    return true;
  }
};

typedef small_table<argspec_s, DEFAULT_MAX_ARGSPECS> spec_table;
typedef small_table<valueitem_s, DEFAULT_MAX_VALUES> value_table;

inline int einval() {
  errno = EINVAL;
  return -1;
}

// The caller's sink and the number of bytes it has taken.
struct output {
  velmora_printf_out_t fnc;
  void *arg;
  size_t nbytes;

  int put(const char *buf, size_t len) {
    if (!len) {
      return 0;
    }
    const int rc = fnc(arg, buf, len);
    if (!rc) {
      nbytes += len;
    }
    return rc;
  }

  int fill(char c, size_t n) {
    char piece[FILL_PIECE];
    std::memset(piece, c, sizeof piece);
    while (n) {
      const size_t k = n < sizeof piece ? n : sizeof piece;
      if (const int rc = put(piece, k)) {
        return rc;
      }
      n -= k;
    }
    return 0;
  }
};

// Fills the directive table with every directive of the format
// (velmora-parse.cc).
int parse_format(const char *format, spec_table *specs);
// Numbers the arguments and records each one's type in the value table;
// then fetches every value in number order (velmora-args.cc).
int number_arguments(spec_table *specs, const char *format, value_table *values);
int read_values(value_table *values, va_list ap);
// Writes the format with its literal runs and the converted directives
// (velmora-convert.cc).
int do_format(output *out, const char *format, const spec_table &specs, const valueitem_s *values,
              int saved_errno);

}  // namespace velmora

#endif
