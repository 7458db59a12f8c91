// The argument fetcher of the formatted-print engine: numbers the arguments
// of the parsed directives and takes each from the argument list, in number
// order, with the type its directive gives it.
#include <algorithm>

#include "util.h"
#include "velmora-local.h"

namespace velmora {

// Numbers the arguments and records each one's type in the value table.
int number_arguments(spec_table *specs, const char *format, value_table *values) {
  // Stays 0 when no directive carries an explicit number; the -1 that %m stores in arg_pos cannot
  // raise it.
  int max_pos = 0;
  for (size_t i = 0; i < specs->count; i++) {
    const argspec_s &a = specs->items[i];
    max_pos = std::max({max_pos, a.arg_pos, a.width_pos, a.precision_pos});
  }
  // Unnumbered format: numbers are dealt out in the order the caller passes the arguments, width
  // first, then precision, then the value itself. "%*.*f" gets 1, 2 and 3.
  if (!max_pos) {
    for (size_t i = 0; i < specs->count; i++) {
      argspec_s &a = specs->items[i];
      if (a.width == -2) {
        a.width_pos = ++max_pos;
      }
      if (a.precision == -2) {
        a.precision_pos = ++max_pos;
      }
      // %m prints the saved errno and takes no argument, so its arg_pos stays -1 and uses up no
      // number.
      if (a.conspec != CONSPEC_STRERROR) {
        a.arg_pos = ++max_pos;
      }
    }
  } else {
    // Once one number is explicit, all of them must be. %m passes the first test because -1 is not
    // zero, but a '*' without its own number is rejected here.
    for (size_t i = 0; i < specs->count; i++) {
      const argspec_s &a = specs->items[i];
      if (!a.arg_pos || (a.width == -2 && !a.width_pos) || (a.precision == -2 && !a.precision_pos)) {
        return einval();  // numbered and unnumbered mixed
      }
    }
  }
  // Bounds the value table by the length of the format: "%9$d" has 4 characters, so number 9 is
  // refused before anything is allocated for it.
  if (static_cast<size_t>(max_pos) >= std::strlen(format)) {
    return einval();
  }
  // Slots start out zeroed, both locally and on the heap, and zero is VALTYPE_UNSUPPORTED; claim
  // relies on this to recognise a free slot.
  if (!values->reserve(static_cast<size_t>(max_pos))) {
    return -1;
  }
  values->count = static_cast<size_t>(max_pos);
  // Numbers count from 1 and slots from 0. A slot can be taken once, so "%1$d %1$d" fails even
  // though both types agree.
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
    // A '*' argument is always an int. Position 0 means there is no such argument, and the > 0
    // test also keeps the -1 of %m from indexing the table.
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
  // A va_list can only be stepped forward, with the right type at each step, so the slots are read
  // by number and not by place in the format. "%2$s %1$d" fetches the int first.
  for (size_t i = 0; i < values->count; i++) {
    value_t &v = values->items[i].value;
    switch (values->items[i].vt) {
      case VALTYPE_CHAR:
        // Types narrower than int arrive promoted to int, so they must be fetched as int and
        // narrowed afterwards.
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
        // "%1$d %3$d" leaves slot 2 without a type, and without one there is no way to step over
        // that argument to reach the third.
        return einval();
    }
  }
  return 0;
}

}  // namespace velmora
