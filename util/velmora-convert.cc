// The conversions of the formatted-print engine: integers, floating point,
// characters, strings, pointers and the byte count, each padded to its
// field, and the walk over the format that writes them between the literal
// runs.
#include <climits>
#include <cstdio>
#include <string_view>
#include <type_traits>

#include "util.h"
#include "velmora-local.h"

namespace velmora {

namespace {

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
  // Widths only ever add blanks. The comparison comes before the subtraction because size_t would
  // wrap for text longer than the field. With width 5, "-" and "42" make 3, so 2 blanks are added.
  const size_t len = sign.size() + prefix.size() + nzeros + text.size();
  const size_t pad = f.width > len ? f.width - len : 0;
  const bool left = f.flags & FLAG_LEFT_JUST;
  int rc;
  // The chain stops at the first non-zero result and hands it back unchanged. Zeros go after sign
  // and prefix, which is what makes zero padding come out as "-0042" and not "00-42".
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
  // '+' is tested before ' ', so it wins when both flags are given.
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
      // ptrdiff_t is the value type for signed and unsigned conversions alike; for the unsigned
      // ones the value is reinterpreted at its own width.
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
  // The magnitude is negated as uintmax_t, because the most negative intmax_t has no positive
  // counterpart and negating it as signed would overflow.
  if (is_signed && v.vt != VALTYPE_SIZE) {
    *mag = s < 0 ? -static_cast<uintmax_t>(s) : static_cast<uintmax_t>(s);
    return s < 0;
  }
  *mag = u;
  return false;
}

// Writes the digits backwards into a stack buffer, then works out how many zeros go before them.
// Blanks are left to pr_field.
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
  // Zero with an explicit precision of 0 produces no digits at all. Otherwise the do loop runs at
  // least once, so a plain zero still prints "0".
  if (mag || f.precision != 0) {
    int n = 0;
    do {
      // n counts digits already written, and the separator goes in just before the next one, so
      // none can lead the number: 1234567 becomes 1'234'567, while 123 gets no separator.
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
  // The precision is a minimum: 42 with precision 5 needs 3 zeros and becomes "00042".
  if (f.precision > 0 && static_cast<size_t>(f.precision) > ndigits) {
    nzeros = static_cast<size_t>(f.precision) - ndigits;
  }
  // The '#' flag makes octal start with a zero unless it already does: 8 gives "010", while 0
  // stays "0". The ndigits test must come before *p, since with no digits p points past the
  // buffer.
  if ((f.flags & FLAG_ALT_CONV) && base == 8 && !nzeros && (!ndigits || *p != '0')) {
    nzeros = 1;
  }
  const size_t body = sign.size() + prefix.size() + nzeros + ndigits;
  // The '0' flag yields to a precision or to '-'. For -42 in width 6 the body is 3, so 3 zeros
  // give "-00042"; the field is then full and pr_field adds no blanks.
  if ((f.flags & FLAG_ZERO_PAD) && f.precision < 0 && !(f.flags & FLAG_LEFT_JUST) && f.width > body) {
    nzeros += f.width - body;
  }
  return pr_field(out, f, sign, prefix, nzeros, std::string_view(p, ndigits));
}


// The conversion letters from CONSPEC_FLOAT to CONSPEC_HEX_EXP_UP.
constexpr char float_letters[] = "fFeEgGaA";

// Builds a small format for snprintf holding only '#', precision, 'L' and the letter. Sign and
// width are left out because pr_field applies them afterwards.
int pr_float(output *out, const argspec_s &spec, const field &f, const valueitem_s &v) {
  // The system formats the digits; precisions are capped at 100.
  char fmt[16];
  char *q = fmt;
  *q++ = '%';
  if (f.flags & FLAG_ALT_CONV) {
    *q++ = '#';
  }
  if (f.precision >= 0) {
    // The longest result, ".100" with its terminator, takes 5 of the 6 bytes allowed. Without a
    // precision nothing is written and snprintf uses its own default.
    q += std::snprintf(q, 6, ".%d", f.precision > 100 ? 100 : f.precision);
  }
  const bool is_long = v.vt == VALTYPE_LONGDOUBLE;
  // The 'L' has to come before the letter. The letter is looked up by its distance from
  // CONSPEC_FLOAT, so float_letters and conspec_t must keep the same order.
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
  // snprintf returns the full length even when it had to cut the text, so n serves both as the
  // overflow test and as the size for the heap buffer.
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
  // The minus is cut off and passed separately, so that sign_of alone decides between "-", "+", "
  // " and nothing.
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) {
    text.remove_prefix(1);
  }
  // text points into buf, so the buffer is released only after the write; rc is kept so that a
  // failing sink does not leak it.
  const int rc = pr_field(out, f, sign_of(negative, f.flags), {}, 0, text);
  if (buf != local) {
    xfree(buf);
  }
  return rc;
}

// A null pointer prints as "(null)", and a precision cuts that too: "%.3s" gives "(nu".
int pr_string(output *out, const field &f, const char *s) {
  if (!s) {
    s = "(null)";
  }
  // With a precision at most that many bytes are examined, so the string then needs no terminator
  // within them.
  const size_t len = f.precision >= 0 ? ::strnlen(s, static_cast<size_t>(f.precision)) : std::strlen(s);
  return pr_field(out, f, {}, {}, 0, std::string_view(s, len));
}

// Writes a fixed 18 characters, "0x" and 16 digits with leading zeros, filled from the last digit
// back to index 2.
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

// Stores the count through the caller's pointer, narrowed to the type the length modifier chose;
// nothing is printed.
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

// Turns the '*' arguments into a concrete field first, then hands the value to the conversion. The
// positions must already be numbered and the values fetched.
int pr_spec(output *out, const argspec_s &spec, const valueitem_s *values, int saved_errno) {
  field f{0, spec.precision, spec.flags};
  if (spec.width == -2) {
    const int w = values[spec.width_pos - 1].value.a_int;
    // A negative width argument means left-justify: -8 acts as '-' with width 8. It is widened
    // before the negation because -INT_MIN does not fit an int.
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
    // A negative precision argument counts as no precision, so it is folded to the same -1 that
    // the conversions test for.
    if (f.precision < 0) {
      f.precision = -1;
    }
  }
  // This must return before the lookup below: arg_pos is -1 for %m and would index in front of the
  // table.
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
      // The character was passed as an int. It goes out with an explicit length of 1, so a zero
      // character is written as a real byte.
      const char c = static_cast<char>(v.value.a_int);
      return out->put(&c, 1);
    }
    case CONSPEC_STRING:
      return pr_string(out, f, v.value.a_string);
    case CONSPEC_POINTER:
      return pr_pointer(out, v.value.a_void_ptr);
    case CONSPEC_BYTES_SO_FAR:
      // The count covers what the sink has accepted before this directive, padding included.
      pr_bytes_so_far(v, out->nbytes);
      return 0;
    default:
      BUG();
  }
}

}  // namespace

// Writes the format with its literal runs and the parsed directives.
int do_format(output *out, const char *format, const spec_table &specs, const valueitem_s *values,
              int saved_errno) {
  // Row number next belongs to the next directive in the format. This holds because "%%" is
  // skipped here just as in parse_format, so both walks see the same directives.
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
    // When two directives touch, the run is empty and put returns 0 without calling the sink.
    if (const int rc = out->put(s, static_cast<size_t>(pct - s))) {
      return rc;
    }
    const argspec_s &spec = specs.items[next++];
    if (const int rc = pr_spec(out, spec, values, saved_errno)) {
      return rc;
    }
    // length counts from the '%' to the conversion character, so this lands on the first character
    // after the directive.
    s = pct + spec.length;
  }
  return 0;
}

}  // namespace velmora
