// Parsers for what the card application exchanges with the card and its
// callers: a search for one tag in BER-TLV data, one BER header, and the
// tokens of a canonical S-expression. None of them keeps state, allocates
// or copies: every result points into the caller's buffer.
#ifndef ORVIX_K27_TLV_H
#define ORVIX_K27_TLV_H

#include <cstddef>

// The value of the first object with `tag` (one- or two-byte tags, values
// such as 0x004F or 0x7F49); constructed objects are searched before their
// own tag is compared, so an inner match wins. Null when there is none or
// when the value found runs past the end of the buffer.
const unsigned char *find_tlv(const unsigned char *buffer, size_t length, int tag,
                              size_t *nbytes);
// The same search, but a value that runs past the end is returned with its
// declared length; the caller must check it against what it holds.
const unsigned char *find_tlv_unchecked(const unsigned char *buffer, size_t length, int tag,
                                        size_t *nbytes);
// The recursive search behind both; nestlevel starts at 0.
const unsigned char *do_find_tlv(const unsigned char *buffer, size_t length, int tag,
                                 size_t *nbytes, int nestlevel);

// Reads one BER header and advances *buffer and *size past it: 0,
// K27ERR_EOF when the data ends inside the header, K27ERR_GENERAL_ERROR
// for an unsupported length form. On an error *buffer and *size stay put.
int parse_ber_header(const unsigned char **buffer, size_t *size, int *r_class,
                     unsigned long *r_tag, int *r_constructed, int *r_ndef, size_t *r_length,
                     size_t *r_nhdr);

// Reads one token of a canonical S-expression: "(" (tok null, toklen 0,
// depth + 1), ")" (tok null, toklen 1, depth - 1) or a string (tok and
// toklen). At the end of the data at depth 0 it returns 0 with tok null and
// toklen 0 and consumes nothing. Malformed input gives
// K27ERR_INVALID_ARGUMENT and leaves buf, buflen and depth as they were.
int parse_sexp(const unsigned char **buf, size_t *buflen, int *depth, const unsigned char **tok,
               size_t *toklen);

#endif
