// What the armor writer, the armor reader and the clear-signed text reader
// share: the block names and the line helpers (the radix-64 tables are
// radix64.h's).
#ifndef ORVIX_K27_ARMOR_LOCAL_H
#define ORVIX_K27_ARMOR_LOCAL_H

#include <cstddef>
#include <cstring>

#include "filter.h"
#include "iobuf.h"
#include "types.h"

namespace armor {

// The texts between the dashes of BEGIN and END lines, by block index.
inline constexpr const char *kHeadLines[] = {
    "BEGIN PGP MESSAGE",        "BEGIN PGP PUBLIC KEY BLOCK", "BEGIN PGP SIGNATURE",
    "BEGIN PGP SIGNED MESSAGE", "BEGIN PGP ARMORED FILE",     "BEGIN PGP PRIVATE KEY BLOCK",
    "BEGIN PGP SECRET KEY BLOCK"};
inline constexpr const char *kTailLines[] = {
    "END PGP MESSAGE",        "END PGP PUBLIC KEY BLOCK", "END PGP SIGNATURE",
    "END dummy",              "END PGP ARMORED FILE",     "END PGP PRIVATE KEY BLOCK",
    "END PGP SECRET KEY BLOCK"};

// The digests of "Hash:" headers: their names, bits and algorithm ids, in
// the order in which names are matched and ids are announced.
inline constexpr struct {
  const char *name;
  int bit;
  byte algo;
} kClearsigDigests[] = {{"RIPEMD160", 1, 3}, {"SHA1", 2, 2},    {"MD5", 4, 1},     {"SHA224", 8, 11},
                        {"SHA256", 16, 8},   {"SHA384", 32, 9}, {"SHA512", 64, 10}};

inline bool is_blank_or_eol(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The byte an armor reader makes of a group that the padding cuts after its
// first character (six bits, the low two taken as zero): -1 when the group
// was not cut there. Armor from old mailers ends so.
inline int radix64_lone_byte(const radix64_decoder &d) { return d.count == 1 ? static_cast<byte>(d.bits << 2) : -1; }

// A line that starts with five dashes: a BEGIN or END line, never data.
inline bool is_dash_line(const byte *line, unsigned len) { return len >= 5 && !std::memcmp(line, "-----", 5); }

// Makes room for n bytes (and a terminating zero) in the line buffer.
void reserve_line(armor_filter_context_t *afx, unsigned n);
// Reads the input into the line buffer up to and including a line feed, or
// max bytes of a longer line (room for two more is left); rewinds the read
// position. The count, 0 at the end of input.
unsigned read_line_part(armor_filter_context_t *afx, IOBUF a, unsigned max);
// Reads the next line of the input into the context's line buffer and
// rewinds its read position; the line's length, 0 at the end of input.
// *cut tells that the line was longer than ARMOR_MAX_LINELEN and cut.
unsigned next_line(armor_filter_context_t *afx, IOBUF a, bool *cut);

// The block index of a BEGIN line, or -1.
int is_armor_header(const byte *line, unsigned len);
// 0 for the empty line that ends the headers, 1 for a header, -1 for an
// invalid one (reported).
int parse_header_line(armor_filter_context_t *afx, byte *line, unsigned len);
// Reads the header lines of an armor block up to the empty line that ends
// them (lines cut at the limit are skipped): 0 after that line, -1 at the
// end of input, 1 after an invalid line, which first ends the run when
// invalid_ends_run is set.
int read_header_lines(armor_filter_context_t *afx, IOBUF a, bool invalid_ends_run);
// A bad or missing checksum: 0 with --ignore-crc-error, else a counted
// error and K27ERR_INVALID_ARMOR.
int invalid_crc(void);
// Writes STATUS_BADARMOR and ends the run with status 2: broken input is an
// error, never the bad signature that status 1 tells scripts.
[[noreturn]] void invalid_armor(void);

// Clear-signed text (clearsig-read.cc): the control packet and the head of
// the literal packet, put into buf (room for at least 64 bytes); then the
// text in partial chunks until the signature block, whose decoding it
// prepares. fake_packet returns 0, or -1 at the end of input.
size_t clearsig_start(armor_filter_context_t *afx, byte *buf);
int fake_packet(armor_filter_context_t *afx, IOBUF a, size_t *retn, byte *buf, size_t size);

// Reads the armor lines of the input (armor-read.cc): the UNDERFLOW of the
// armor filter.
int armor_read(armor_filter_context_t *afx, IOBUF a, byte *buf, size_t *ret_len);

}  // namespace armor

#endif
