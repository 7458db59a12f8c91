// What the parser's modules share: the listing state and small readers.
#ifndef ORVIX_K27_PARSE_PACKET_LOCAL_H
#define ORVIX_K27_PARSE_PACKET_LOCAL_H

#include <cstdio>

#include "packet.h"

// The listing stream; only valid while list mode is on.
FILE *packet_listfp();
// Nonzero while packets are listed.
int packet_list_mode();
// How public MPIs are listed: 0 as "[%u bits]", else in hex.
int packet_mpi_print_mode();

// Reads len bytes of the body into a new buffer (bytes past the end of the
// stream read as 0xFF); null for a partial body, which cannot be stored.
byte *read_rest(IOBUF inp, unsigned long len, int partial);

// An MPI of a body of which *left bytes remain (reduced by what it took);
// null after an error message when it is too large or cut short, so that a
// damaged packet never passes unreported.
MPI read_body_mpi(IOBUF inp, unsigned long *left, int secure, int pkttype);

// Reads n bytes of a body into p; bytes past the end of the stream read as
// 0xFF.
void read_body_bytes(IOBUF inp, byte *p, unsigned long n);

// One byte of the hexadecimal dump format; *i counts the bytes so far and c
// is -1 for the end of the stream.
void dump_hex_byte(FILE *fp, int c, int *i);

// Prints bytes as the listings quote names: 32..122 as they are, others as
// "\x%02x".
void list_quoted_bytes(FILE *fp, const byte *p, size_t n);

#endif
