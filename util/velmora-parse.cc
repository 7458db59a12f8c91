// The format parser of the formatted-print engine: each '%' directive into
// a row of flags, width, precision, length modifier, conversion and the
// argument numbers it refers to.
#include <climits>

#include "util.h"
#include "velmora-local.h"

namespace velmora {

namespace {

// Reads decimal digits at *s into *r; false when the number overflows int.
bool read_number(const char **s, int *r) {
  // Without any digit the result is 0 and the call succeeds, which is how "%.f" comes to mean
  // precision 0.
  int n = 0;
  for (; **s >= '0' && **s <= '9'; ++*s) {
    const int d = **s - '0';
    // Tested before multiplying, since signed overflow is undefined. With a 32-bit int, 214748364
    // may still take a 7, giving 2147483647, but an 8 is refused.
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
  // In an unnumbered directive digits after '*' are left unread and then fail as a conversion
  // character. In a numbered one a missing number leaves the position 0, which number_arguments
  // rejects.
  if (numbered && **s >= '1' && **s <= '9') {
    if (!read_number(s, r_pos) || **s != '$') {
      return false;
    }
    ++*s;
  }
  return true;
}

// Moves *s past a modifier of one or two letters, or leaves it alone when there is none.
void read_lenmod(const char **s, argspec_t spec) {
  const char *p = *s;
  switch (*p) {
    case 'h':
      spec->lenmod = LENMOD_SHORT;
      // Looks one letter ahead, so "hh" is taken as one modifier and not as 'h' followed by an
      // unknown conversion. Reading p[1] is fine because *p is not the terminator.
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

// 'C' and 'S' overwrite the length modifier, so this has to run after read_lenmod, which sets that
// field itself.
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
// There is no unsigned counterpart of ptrdiff_t among the value types; %tu is fetched as ptrdiff_t
// and int_value makes it unsigned.
constexpr valtype_t unsigned_types[] = {VALTYPE_UINT,      VALTYPE_UCHAR,   VALTYPE_USHORT,
                                        VALTYPE_ULONG,     VALTYPE_ULONGLONG, VALTYPE_UINTMAX,
                                        VALTYPE_SIZE,      VALTYPE_PTRDIFF, VALTYPE_UINT};
// Targets for %n. As in the tables above, an entry's position is its lenmod_t value, so a new or
// moved enumerator needs the same change in all three.
constexpr valtype_t pointer_types[] = {VALTYPE_INT_PTR,      VALTYPE_SCHAR_PTR,  VALTYPE_SHORT_PTR,
                                       VALTYPE_LONG_PTR,     VALTYPE_LONGLONG_PTR, VALTYPE_INTMAX_PTR,
                                       VALTYPE_SIZE_PTR,     VALTYPE_PTRDIFF_PTR, VALTYPE_INT_PTR};

// Needs the final conversion and length modifier. The result decides how read_values fetches the
// argument, so a wrong type here would also misread the arguments after it.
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
      // Only 'L' matters here; %lf takes a double just as %f does.
      return spec.lenmod == LENMOD_LONGDBL ? VALTYPE_LONGDOUBLE : VALTYPE_DOUBLE;
    case CONSPEC_CHAR:
      // A character argument is promoted to int when passed, so it is fetched as one.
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
  // Absent has to differ from 0, because a precision of 0 has a meaning of its own; the zeroed row
  // would not tell them apart.
  spec->width = -1;
  spec->precision = -1;

  // Leading digits may be an argument number or a width, so they are read through a copy of s.
  // "%2$d" sets arg_pos to 2 and moves on; "%12d" has no '$', so s stays put and 12 is read again
  // as the width.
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

  // Flags may come in any order and repeat. A '0' here is a flag, so "%08d" means zero padding and
  // width 8, not width 08.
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
    // -2 sends pr_spec to the argument list for the width; width_pos stays 0 here unless the
    // directive names a number.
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
  // The format ended inside the directive, as in "%5" or "%l".
  if (!*s) {
    return nullptr;
  }
  spec->conspec = read_conspec(*s, spec);
  if (spec->conspec == CONSPEC_UNKNOWN) {
    return nullptr;
  }
  // Overrides any number given, as in "%3$m": the directive takes no argument, and -1 tells
  // number_arguments to claim no slot for it.
  if (spec->conspec == CONSPEC_STRERROR) {
    spec->arg_pos = -1;
  }
  // Comes after read_conspec because both the conversion and the modifier it may have changed
  // select the type.
  spec->vt = value_type(*spec);
  return s + 1;
}

}  // namespace

// Fills the table with every directive of the format.
int parse_format(const char *format, spec_table *specs) {
  if (!format) {
    return einval();
  }
  for (const char *s = std::strchr(format, '%'); s; s = std::strchr(s, '%')) {
    // "%%" gets no row. do_format skips it the same way, and the two must agree or rows would be
    // paired with the wrong directives.
    if (s[1] == '%') {
      s += 2;
      continue;
    }
    // The local 5 rows grow to 15, then 25 and so on. Growing moves the rows, so the pointer to
    // the new row is taken only afterwards.
    if (specs->count == specs->capacity && !specs->reserve(specs->count + ARGSPECS_GROWTH)) {
      return -1;
    }
    argspec_t spec = &specs->items[specs->count];
    const char *end = parse_spec(s + 1, spec);
    if (!end) {
      return einval();
    }
    // Measured from the '%' itself, so "%-5d" has length 4; do_format uses it to step over the
    // directive.
    spec->length = static_cast<size_t>(end - s);
    specs->count++;
    s = end;
  }
  return 0;
}

}  // namespace velmora
