// The packet splitter behind ovxsplit: reads OpenPGP packet framing from a
// stream and writes every packet, byte for byte, to a file of its own, or
// decompresses or converts it on the way.
#ifndef ORVIX_TOOLS_SPLIT_H
#define ORVIX_TOOLS_SPLIT_H

#include <cstddef>
#include <cstdio>

#include "types.h"

// The command-line switches of the splitter.
struct split_options {
  int verbose;            // log every output file name
  const char *prefix;     // put in front of every output file name
  int uncompress;         // decompress old-format indeterminate compressed packets
  int secret_to_public;   // write secret-key packets as public-key packets
  int no_split;           // every packet goes to standard output
};
extern split_options split_opt;

// Results of one step over one packet.
enum {
  SPLIT_CONTINUE = 0,     // a packet was written, go on
  SPLIT_END = -1,         // the input ended cleanly between packets
  SPLIT_READ_FAILURE = 1, // the input failed or ended inside a packet
  SPLIT_STOP = 2,         // an error was logged; skip the rest of this input
  SPLIT_ARMORED = 3,      // the input is ASCII armor, not packets; skip it
};

// Splits one input file ("-" or null: standard input) and reports a failed read.
void split_packets(const char *fname);
// The same for an open stream; fname names it in messages.
void split_stream(FILE *fp, const char *fname);
// Reads and writes one packet; one of the SPLIT_* results.
int do_split(FILE *fp);

// The byte length of the public part (fixed fields and public values) of a
// secret-key packet body, or 0 when the body is not a known key.
size_t public_key_length(const byte *buf, size_t len);
// Packet headers for a body of the given length; 0 or -1 on a failed write.
int write_new_header(FILE *out, int pkttype, u32 len);
int write_old_header(FILE *out, int pkttype, u32 len);

// Results of the decompressors besides 0 for success: 1 when a write failed,
// SPLIT_DECOMP_READ_FAILURE when the input failed, ended before the end of
// the compressed stream or holds bytes after it.
enum { SPLIT_DECOMP_READ_FAILURE = -1 };
// Decompresses the rest of in to out: algorithm 1 (raw deflate) or 2 (zlib).
int handle_zlib(int algo, FILE *in, FILE *out);
// Decompresses the rest of in to out: algorithm 3 (bzip2).
int handle_bzip2(int algo, FILE *in, FILE *out);

#endif
