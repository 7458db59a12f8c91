// The formatted-print engine. A format is parsed into a table of conversion
// directives, the arguments are numbered and fetched into a value table,
// and only then is anything written, through the caller's output function.
#include "velmora-printf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "util.h"

namespace {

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

int einval() {
  errno = EINVAL;
  return -1;
}

// Reads decimal digits at *s into *r; false when the number overflows int.
bool read_number(const char **s, int *r) {
  int n = 0;
  for (; **s >= '0' && **s <= '9'; ++*s) {
    const int d = **s - '0';
    if (n > (INT_MAX - d) / 10) {
      return false;
    }
    n = n * 10 + d;
  }
  *r = n;
  return true;
}

// A '*' width or precision; in a numbered directive it may be followed
// by its own argument number and a '$'.
bool read_star(const char **s, bool numbered, int *r_pos) {
  if (numbered && **s >= '1' && **s <= '9') {
    if (!read_number(s, r_pos) || **s != '$') {
      return false;
    }
    ++*s;
  }
  return true;
}

void read_lenmod(const char **s, argspec_t spec) {
  const char *p = *s;
  switch (*p) {
    case 'h':
      spec->lenmod = LENMOD_SHORT;
      if (p[1] == 'h') {
        spec->lenmod = LENMOD_CHAR;
        ++p;
      }
      break;
    case 'l':
      spec->lenmod = LENMOD_LONG;
      if (p[1] == 'l') {
        spec->lenmod = LENMOD_LONGLONG;
        ++p;
      }
      break;
    case 'j':
      spec->lenmod = LENMOD_INTMAX;
      break;
    case 'z':
      spec->lenmod = LENMOD_SIZET;
      break;
    case 't':
      spec->lenmod = LENMOD_PTRDIFF;
      break;
    case 'L':
      spec->lenmod = LENMOD_LONGDBL;
      break;
    default:
      spec->lenmod = LENMOD_NONE;
      return;
  }
  *s = p + 1;
}

conspec_t read_conspec(char c, argspec_t spec) {
  switch (c) {
    case 'd':
    case 'i':
      return CONSPEC_DECIMAL;
    case 'o':
      return CONSPEC_OCTAL;
    case 'u':
      return CONSPEC_UNSIGNED;
    case 'x':
      return CONSPEC_HEX;
    case 'X':
      return CONSPEC_HEX_UP;
    case 'f':
      return CONSPEC_FLOAT;
    case 'F':
      return CONSPEC_FLOAT_UP;
    case 'e':
      return CONSPEC_EXP;
    case 'E':
      return CONSPEC_EXP_UP;
    case 'g':
      return CONSPEC_F_OR_G;
    case 'G':
      return CONSPEC_F_OR_G_UP;
    case 'a':
      return CONSPEC_HEX_EXP;
    case 'A':
      return CONSPEC_HEX_EXP_UP;
    case 'C':
      spec->lenmod = LENMOD_LONG;
      return CONSPEC_CHAR;
    case 'c':
      return CONSPEC_CHAR;
    case 'S':
      spec->lenmod = LENMOD_LONG;
      return CONSPEC_STRING;
    case 's':
      return CONSPEC_STRING;
    case 'p':
      return CONSPEC_POINTER;
    case 'm':
      return CONSPEC_STRERROR;
    case 'n':
      return CONSPEC_BYTES_SO_FAR;
    default:
      return CONSPEC_UNKNOWN;
  }
}

// The value type for a conversion and its length modifier, indexed by
// lenmod_t (LENMOD_LONGDBL counts as no modifier for integers).
constexpr valtype_t signed_types[] = {VALTYPE_INT,      VALTYPE_SCHAR,  VALTYPE_SHORT,
                                      VALTYPE_LONG,     VALTYPE_LONGLONG, VALTYPE_INTMAX,
                                      VALTYPE_SIZE,     VALTYPE_PTRDIFF, VALTYPE_INT};
constexpr valtype_t unsigned_types[] = {VALTYPE_UINT,      VALTYPE_UCHAR,   VALTYPE_USHORT,
                                        VALTYPE_ULONG,     VALTYPE_ULONGLONG, VALTYPE_UINTMAX,
                                        VALTYPE_SIZE,      VALTYPE_PTRDIFF, VALTYPE_UINT};
constexpr valtype_t pointer_types[] = {VALTYPE_INT_PTR,      VALTYPE_SCHAR_PTR,  VALTYPE_SHORT_PTR,
                                       VALTYPE_LONG_PTR,     VALTYPE_LONGLONG_PTR, VALTYPE_INTMAX_PTR,
                                       VALTYPE_SIZE_PTR,     VALTYPE_PTRDIFF_PTR, VALTYPE_INT_PTR};

valtype_t value_type(const argspec_s &spec) {
  switch (spec.conspec) {
    case CONSPEC_DECIMAL:
      return signed_types[spec.lenmod];
    case CONSPEC_OCTAL:
    case CONSPEC_UNSIGNED:
    case CONSPEC_HEX:
    case CONSPEC_HEX_UP:
      return unsigned_types[spec.lenmod];
    case CONSPEC_FLOAT:
    case CONSPEC_FLOAT_UP:
    case CONSPEC_EXP:
    case CONSPEC_EXP_UP:
    case CONSPEC_F_OR_G:
    case CONSPEC_F_OR_G_UP:
    case CONSPEC_HEX_EXP:
    case CONSPEC_HEX_EXP_UP:
      return spec.lenmod == LENMOD_LONGDBL ? VALTYPE_LONGDOUBLE : VALTYPE_DOUBLE;
    case CONSPEC_CHAR:
      return VALTYPE_INT;
    case CONSPEC_STRING:
    case CONSPEC_STRERROR:
      return VALTYPE_STRING;
    case CONSPEC_POINTER:
      return VALTYPE_POINTER;
    case CONSPEC_BYTES_SO_FAR:
      return pointer_types[spec.lenmod];
    case CONSPEC_UNKNOWN:
      break;
  }
  return VALTYPE_UNSUPPORTED;
}

// Parses one directive at s (just after the '%'); returns the position
// after it or NULL for a rejected directive.
const char *parse_spec(const char *s, argspec_t spec) {
  *spec = argspec_s{};
  spec->width = -1;
  spec->precision = -1;

  if (*s >= '1' && *s <= '9') {
    const char *p = s;
    int num;
    if (!read_number(&p, &num)) {
      return nullptr;
    }
    if (*p == '$') {
      spec->arg_pos = num;
      s = p + 1;
    }
  }
  const bool numbered = spec->arg_pos > 0;

  for (;; ++s) {
    unsigned f;
    switch (*s) {
      case '\'':
        f = FLAG_GROUPING;
        break;
      case '-':
        f = FLAG_LEFT_JUST;
        break;
      case '+':
        f = FLAG_PLUS_SIGN;
        break;
      case ' ':
        f = FLAG_SPACE_PLUS;
        break;
      case '#':
        f = FLAG_ALT_CONV;
        break;
      case '0':
        f = FLAG_ZERO_PAD;
        break;
      default:
        f = 0;
        break;
    }
    if (!f) {
      break;
    }
    spec->flags |= f;
  }

  if (*s == '*') {
    spec->width = -2;
    ++s;
    if (!read_star(&s, numbered, &spec->width_pos)) {
      return nullptr;
    }
  } else if (*s >= '1' && *s <= '9' && !read_number(&s, &spec->width)) {
    return nullptr;
  }

  if (*s == '.') {
    ++s;
    if (*s == '*') {
      spec->precision = -2;
      ++s;
      if (!read_star(&s, numbered, &spec->precision_pos)) {
        return nullptr;
      }
    } else if (*s == '-') {
      spec->precision = -1;  // the '-' is read as the conversion and fails
    } else if (!read_number(&s, &spec->precision)) {
      return nullptr;
    }
  }

  read_lenmod(&s, spec);
  if (!*s) {
    return nullptr;
  }
  spec->conspec = read_conspec(*s, spec);
  if (spec->conspec == CONSPEC_UNKNOWN) {
    return nullptr;
  }
  if (spec->conspec == CONSPEC_STRERROR) {
    spec->arg_pos = -1;
  }
  spec->vt = value_type(*spec);
  return s + 1;
}

// Fills the table with every directive of the format.
int parse_format(const char *format, spec_table *specs) {
  if (!format) {
    return einval();
  }
  for (const char *s = std::strchr(format, '%'); s; s = std::strchr(s, '%')) {
    if (s[1] == '%') {
      s += 2;
      continue;
    }
    if (specs->count == specs->capacity && !specs->reserve(specs->count + ARGSPECS_GROWTH)) {
      return -1;
    }
    argspec_t spec = &specs->items[specs->count];
    const char *end = parse_spec(s + 1, spec);
    if (!end) {
      return einval();
    }
    spec->length = static_cast<size_t>(end - s);
    specs->count++;
    s = end;
  }
  return 0;
}

// Numbers the arguments and records each one's type in the value table.
int number_arguments(spec_table *specs, const char *format, value_table *values) {
  int max_pos = 0;
  for (size_t i = 0; i < specs->count; i++) {
    const argspec_s &a = specs->items[i];
    max_pos = std::max({max_pos, a.arg_pos, a.width_pos, a.precision_pos});
  }
  if (!max_pos) {
    for (size_t i = 0; i < specs->count; i++) {
      argspec_s &a = specs->items[i];
      if (a.width == -2) {
        a.width_pos = ++max_pos;
      }
      if (a.precision == -2) {
        a.precision_pos = ++max_pos;
      }
      if (a.conspec != CONSPEC_STRERROR) {
        a.arg_pos = ++max_pos;
      }
    }
  } else {
    for (size_t i = 0; i < specs->count; i++) {
      const argspec_s &a = specs->items[i];
      if (!a.arg_pos || (a.width == -2 && !a.width_pos) || (a.precision == -2 && !a.precision_pos)) {
        return einval();  // numbered and unnumbered mixed
      }
    }
  }
  if (static_cast<size_t>(max_pos) >= std::strlen(format)) {
    return einval();
  }
  if (!values->reserve(static_cast<size_t>(max_pos))) {
    return -1;
  }
  values->count = static_cast<size_t>(max_pos);
  auto claim = [values](int pos, valtype_t vt) {
    valueitem_s &v = values->items[pos - 1];
    if (v.vt != VALTYPE_UNSUPPORTED) {
      return false;  // referenced twice
    }
    v.vt = vt;
    return true;
  };
  for (size_t i = 0; i < specs->count; i++) {
    const argspec_s &a = specs->items[i];
    if ((a.width_pos && !claim(a.width_pos, VALTYPE_INT)) ||
        (a.precision_pos && !claim(a.precision_pos, VALTYPE_INT)) ||
        (a.arg_pos > 0 && !claim(a.arg_pos, a.vt))) {
      return einval();
    }
  }
  return 0;
}

// Fetches every value in number order; an unreferenced number is rejected.
int read_values(value_table *values, va_list ap) {
  for (size_t i = 0; i < values->count; i++) {
    value_t &v = values->items[i].value;
    switch (values->items[i].vt) {
      case VALTYPE_CHAR:
        v.a_char = static_cast<char>(va_arg(ap, int));
        break;
      case VALTYPE_SCHAR:
        v.a_schar = static_cast<signed char>(va_arg(ap, int));
        break;
      case VALTYPE_UCHAR:
        v.a_uchar = static_cast<unsigned char>(va_arg(ap, int));
        break;
      case VALTYPE_SHORT:
        v.a_short = static_cast<short>(va_arg(ap, int));
        break;
      case VALTYPE_USHORT:
        v.a_ushort = static_cast<unsigned short>(va_arg(ap, int));
        break;
      case VALTYPE_INT:
        v.a_int = va_arg(ap, int);
        break;
      case VALTYPE_UINT:
        v.a_uint = va_arg(ap, unsigned int);
        break;
      case VALTYPE_LONG:
        v.a_long = va_arg(ap, long);
        break;
      case VALTYPE_ULONG:
        v.a_ulong = va_arg(ap, unsigned long);
        break;
      case VALTYPE_LONGLONG:
        v.a_longlong = va_arg(ap, long long);
        break;
      case VALTYPE_ULONGLONG:
        v.a_ulonglong = va_arg(ap, unsigned long long);
        break;
      case VALTYPE_DOUBLE:
        v.a_double = va_arg(ap, double);
        break;
      case VALTYPE_LONGDOUBLE:
        v.a_longdouble = va_arg(ap, long double);
        break;
      case VALTYPE_STRING:
        v.a_string = va_arg(ap, const char *);
        break;
      case VALTYPE_INTMAX:
        v.a_intmax = va_arg(ap, intmax_t);
        break;
      case VALTYPE_UINTMAX:
        v.a_uintmax = va_arg(ap, uintmax_t);
        break;
      case VALTYPE_SIZE:
        v.a_size = va_arg(ap, size_t);
        break;
      case VALTYPE_PTRDIFF:
        v.a_ptrdiff = va_arg(ap, ptrdiff_t);
        break;
      case VALTYPE_POINTER:
        v.a_void_ptr = va_arg(ap, void *);
        break;
      case VALTYPE_CHAR_PTR:
        v.a_char_ptr = va_arg(ap, char *);
        break;
      case VALTYPE_SCHAR_PTR:
        v.a_schar_ptr = va_arg(ap, signed char *);
        break;
      case VALTYPE_SHORT_PTR:
        v.a_short_ptr = va_arg(ap, short *);
        break;
      case VALTYPE_INT_PTR:
        v.a_int_ptr = va_arg(ap, int *);
        break;
      case VALTYPE_LONG_PTR:
        v.a_long_ptr = va_arg(ap, long *);
        break;
      case VALTYPE_LONGLONG_PTR:
        v.a_longlong_ptr = va_arg(ap, long long *);
        break;
      case VALTYPE_INTMAX_PTR:
        v.a_intmax_ptr = va_arg(ap, intmax_t *);
        break;
      case VALTYPE_SIZE_PTR:
        v.a_size_ptr = va_arg(ap, size_t *);
        break;
      case VALTYPE_PTRDIFF_PTR:
        v.a_ptrdiff_ptr = va_arg(ap, ptrdiff_t *);
        break;
      case VALTYPE_UNSUPPORTED:
        return einval();
    }
  }
  return 0;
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

// A width or precision after '*' arguments have been applied.
struct field {
  size_t width;  // 0 when absent
  int precision; // -1 when absent
  unsigned flags;
};

// Writes sign, prefix, zeros and text, with blanks filling the width on the
// left, or on the right when left-justified.
int pr_field(output *out, const field &f, std::string_view sign, std::string_view prefix, size_t nzeros,
             std::string_view text) {
  const size_t len = sign.size() + prefix.size() + nzeros + text.size();
  const size_t pad = f.width > len ? f.width - len : 0;
  const bool left = f.flags & FLAG_LEFT_JUST;
  int rc;
  if ((!left && (rc = out->fill(' ', pad))) || (rc = out->put(sign.data(), sign.size())) ||
      (rc = out->put(prefix.data(), prefix.size())) || (rc = out->fill('0', nzeros)) ||
      (rc = out->put(text.data(), text.size())) || (left && (rc = out->fill(' ', pad)))) {
    return rc;
  }
  return 0;
}

// The sign a conversion prints for a value.
std::string_view sign_of(bool negative, unsigned flags) {
  if (negative) {
    return "-";
  }
  if (flags & FLAG_PLUS_SIGN) {
    return "+";
  }
  if (flags & FLAG_SPACE_PLUS) {
    return " ";
  }
  return {};
}

// The integer value as a magnitude; true when it is negative.
bool int_value(const valueitem_s &v, bool is_signed, uintmax_t *mag) {
  intmax_t s = 0;
  uintmax_t u = 0;
  switch (v.vt) {
    case VALTYPE_SCHAR:
      s = v.value.a_schar;
      break;
    case VALTYPE_SHORT:
      s = v.value.a_short;
      break;
    case VALTYPE_INT:
      s = v.value.a_int;
      break;
    case VALTYPE_LONG:
      s = v.value.a_long;
      break;
    case VALTYPE_LONGLONG:
      s = v.value.a_longlong;
      break;
    case VALTYPE_INTMAX:
      s = v.value.a_intmax;
      break;
    case VALTYPE_PTRDIFF:
      s = v.value.a_ptrdiff;
      if (!is_signed) {
        u = static_cast<std::make_unsigned_t<ptrdiff_t>>(v.value.a_ptrdiff);
      }
      break;
    case VALTYPE_UCHAR:
      u = v.value.a_uchar;
      break;
    case VALTYPE_USHORT:
      u = v.value.a_ushort;
      break;
    case VALTYPE_UINT:
      u = v.value.a_uint;
      break;
    case VALTYPE_ULONG:
      u = v.value.a_ulong;
      break;
    case VALTYPE_ULONGLONG:
      u = v.value.a_ulonglong;
      break;
    case VALTYPE_UINTMAX:
      u = v.value.a_uintmax;
      break;
    case VALTYPE_SIZE:
      u = v.value.a_size;
      break;
    default:
      BUG();
  }
  if (is_signed && v.vt != VALTYPE_SIZE) {
    *mag = s < 0 ? -static_cast<uintmax_t>(s) : static_cast<uintmax_t>(s);
    return s < 0;
  }
  *mag = u;
  return false;
}

int pr_integer(output *out, const argspec_s &spec, const field &f, const valueitem_s &v) {
  const bool is_signed = spec.conspec == CONSPEC_DECIMAL;
  uintmax_t mag;
  const bool negative = int_value(v, is_signed, &mag);

  unsigned base = 10;
  const char *digits = "0123456789abcdef";
  if (spec.conspec == CONSPEC_OCTAL) {
    base = 8;
  } else if (spec.conspec == CONSPEC_HEX || spec.conspec == CONSPEC_HEX_UP) {
    base = 16;
    if (spec.conspec == CONSPEC_HEX_UP) {
      digits = "0123456789ABCDEF";
    }
  }
  const bool grouping = (f.flags & FLAG_GROUPING) && base == 10;

  char numbuf[64];  // 22 octal digits, or 20 decimal digits and 6 separators
  char *end = numbuf + sizeof numbuf;
  char *p = end;
  if (mag || f.precision != 0) {
    int n = 0;
    do {
      if (grouping && n && !(n % 3)) {
        *--p = '\'';
      }
      *--p = digits[mag % base];
      mag /= base;
      n++;
    } while (mag);
  }
  const size_t ndigits = static_cast<size_t>(end - p);

  const std::string_view sign = is_signed ? sign_of(negative, f.flags) : std::string_view();
  std::string_view prefix;
  if ((f.flags & FLAG_ALT_CONV) && base == 16) {
    prefix = spec.conspec == CONSPEC_HEX_UP ? "0X" : "0x";
  }

  size_t nzeros = 0;
  if (f.precision > 0 && static_cast<size_t>(f.precision) > ndigits) {
    nzeros = static_cast<size_t>(f.precision) - ndigits;
  }
  if ((f.flags & FLAG_ALT_CONV) && base == 8 && !nzeros && (!ndigits || *p != '0')) {
    nzeros = 1;
  }
  const size_t body = sign.size() + prefix.size() + nzeros + ndigits;
  if ((f.flags & FLAG_ZERO_PAD) && f.precision < 0 && !(f.flags & FLAG_LEFT_JUST) && f.width > body) {
    nzeros += f.width - body;
  }
  return pr_field(out, f, sign, prefix, nzeros, std::string_view(p, ndigits));
}


// The conversion letters from CONSPEC_FLOAT to CONSPEC_HEX_EXP_UP.
constexpr char float_letters[] = "fFeEgGaA";

int pr_float(output *out, const argspec_s &spec, const field &f, const valueitem_s &v) {
  // The system formats the digits; precisions are capped at 100.
  char fmt[16];
  char *q = fmt;
  *q++ = '%';
  if (f.flags & FLAG_ALT_CONV) {
    *q++ = '#';
  }
  if (f.precision >= 0) {
    q += std::snprintf(q, 6, ".%d", f.precision > 100 ? 100 : f.precision);
  }
  const bool is_long = v.vt == VALTYPE_LONGDOUBLE;
  if (is_long) {
    *q++ = 'L';
  }
  *q++ = float_letters[spec.conspec - CONSPEC_FLOAT];
  *q = 0;

  char local[FLOAT_BUFSIZE];
  char *buf = local;
  auto format_into = [&](char *dst, size_t size) {
    return is_long ? std::snprintf(dst, size, fmt, v.value.a_longdouble)
                   : std::snprintf(dst, size, fmt, v.value.a_double);
  };
  const int n = format_into(local, sizeof local);
  if (n < 0) {
    return -1;
  }
  // Huge values in %f form do not fit the stack buffer; take the heap.
  if (static_cast<size_t>(n) >= sizeof local) {
    buf = static_cast<char *>(xtrymalloc(static_cast<size_t>(n) + 1));
    if (!buf) {
      return -1;
    }
    format_into(buf, static_cast<size_t>(n) + 1);
  }

  // The '0' flag has no effect here: the width is filled with blanks.
  std::string_view text(buf, static_cast<size_t>(n));
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) {
    text.remove_prefix(1);
  }
  const int rc = pr_field(out, f, sign_of(negative, f.flags), {}, 0, text);
  if (buf != local) {
    xfree(buf);
  }
  return rc;
}

int pr_string(output *out, const field &f, const char *s) {
  if (!s) {
    s = "(null)";
  }
  const size_t len = f.precision >= 0 ? ::strnlen(s, static_cast<size_t>(f.precision)) : std::strlen(s);
  return pr_field(out, f, {}, {}, 0, std::string_view(s, len));
}

int pr_pointer(output *out, const void *ptr) {
  char buf[2 + 16];
  uintmax_t n = reinterpret_cast<uintptr_t>(ptr);
  buf[0] = '0';
  buf[1] = 'x';
  for (int i = 17; i >= 2; i--) {
    buf[i] = "0123456789abcdef"[n & 15];
    n >>= 4;
  }
  return out->put(buf, sizeof buf);
}

void pr_bytes_so_far(const valueitem_s &v, size_t nbytes) {
  switch (v.vt) {
    case VALTYPE_SCHAR_PTR:
      *v.value.a_schar_ptr = static_cast<signed char>(nbytes);
      break;
    case VALTYPE_SHORT_PTR:
      *v.value.a_short_ptr = static_cast<short>(nbytes);
      break;
    case VALTYPE_INT_PTR:
      *v.value.a_int_ptr = static_cast<int>(nbytes);
      break;
    case VALTYPE_LONG_PTR:
      *v.value.a_long_ptr = static_cast<long>(nbytes);
      break;
    case VALTYPE_LONGLONG_PTR:
      *v.value.a_longlong_ptr = static_cast<long long>(nbytes);
      break;
    case VALTYPE_INTMAX_PTR:
      *v.value.a_intmax_ptr = static_cast<intmax_t>(nbytes);
      break;
    case VALTYPE_SIZE_PTR:
      *v.value.a_size_ptr = nbytes;
      break;
    case VALTYPE_PTRDIFF_PTR:
      *v.value.a_ptrdiff_ptr = static_cast<ptrdiff_t>(nbytes);
      break;
    default:
      BUG();
  }
}

int pr_spec(output *out, const argspec_s &spec, const valueitem_s *values, int saved_errno) {
  field f{0, spec.precision, spec.flags};
  if (spec.width == -2) {
    const int w = values[spec.width_pos - 1].value.a_int;
    if (w < 0) {
      f.flags |= FLAG_LEFT_JUST;
      f.width = static_cast<size_t>(-static_cast<long long>(w));
    } else {
      f.width = static_cast<size_t>(w);
    }
  } else if (spec.width > 0) {
    f.width = static_cast<size_t>(spec.width);
  }
  if (spec.precision == -2) {
    f.precision = values[spec.precision_pos - 1].value.a_int;
    if (f.precision < 0) {
      f.precision = -1;
    }
  }
  if (spec.conspec == CONSPEC_STRERROR) {
    return pr_string(out, f, std::strerror(saved_errno));
  }
  const valueitem_s &v = values[spec.arg_pos - 1];
  switch (spec.conspec) {
    case CONSPEC_DECIMAL:
    case CONSPEC_OCTAL:
    case CONSPEC_UNSIGNED:
    case CONSPEC_HEX:
    case CONSPEC_HEX_UP:
      return pr_integer(out, spec, f, v);
    case CONSPEC_FLOAT:
    case CONSPEC_FLOAT_UP:
    case CONSPEC_EXP:
    case CONSPEC_EXP_UP:
    case CONSPEC_F_OR_G:
    case CONSPEC_F_OR_G_UP:
    case CONSPEC_HEX_EXP:
    case CONSPEC_HEX_EXP_UP:
      return pr_float(out, spec, f, v);
    case CONSPEC_CHAR: {
      const char c = static_cast<char>(v.value.a_int);
      return out->put(&c, 1);
    }
    case CONSPEC_STRING:
      return pr_string(out, f, v.value.a_string);
    case CONSPEC_POINTER:
      return pr_pointer(out, v.value.a_void_ptr);
    case CONSPEC_BYTES_SO_FAR:
      pr_bytes_so_far(v, out->nbytes);
      return 0;
    default:
      BUG();
  }
}

// Writes the format with its literal runs and the parsed directives.
int do_format(output *out, const char *format, const spec_table &specs, const valueitem_s *values,
              int saved_errno) {
  size_t next = 0;
  const char *s = format;
  while (*s) {
    const char *pct = std::strchr(s, '%');
    if (!pct) {
      return out->put(s, std::strlen(s));
    }
    if (pct[1] == '%') {
      // The run goes out with the first '%'; the second is skipped.
      if (const int rc = out->put(s, static_cast<size_t>(pct - s) + 1)) {
        return rc;
      }
      s = pct + 2;
      continue;
    }
    if (const int rc = out->put(s, static_cast<size_t>(pct - s))) {
      return rc;
    }
    const argspec_s &spec = specs.items[next++];
    if (const int rc = pr_spec(out, spec, values, saved_errno)) {
      return rc;
    }
    s = pct + spec.length;
  }
  return 0;
}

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
