// Pieces shared by the commands that write messages (encryption, signing):
// opening the input, the length of its literal packet, the literal packet
// itself, copying without one, and the end of the output.
#ifndef ORVIX_K27_ENCODE_LOCAL_H
#define ORVIX_K27_ENCODE_LOCAL_H

#include "iobuf.h"
#include "packet/packet.h"
#include "secret/passphrase.h"
#include "types.h"

// Opens the message input (null: standard input) outside the descriptor
// cache; a secured file is refused. Null after "can't open".
IOBUF open_message_input(const char *filename);
// The length a literal packet of the input announces, 0 when the data get
// partial lengths (standard input, text mode, huge files).
u32 literal_size(const char *filename, IOBUF inp, int textmode);
// A literal packet reading from inp, with the name of the input.
PKT_plaintext *new_literal(const char *filename, IOBUF inp, u32 size, u32 timestamp, int textmode);
// A version 4 symmetric-key packet for cipher_algo and s2k, carrying
// seskeylen bytes of encrypted session key (none when 0).
int write_symkey_packet(IOBUF out, int cipher_algo, const STRING2KEY *s2k, const byte *seskey, size_t seskeylen);
// --no-literal: the input copied as it is.
int copy_input(IOBUF inp, IOBUF out);
// Closes a finished output; a failed close removes what was written.
int finish_output(IOBUF out);
// Wipes and frees a data-encryption key (the packet driver's own).
void release_dek(DEK *dek);

#endif
