// The readers of the message-level packet bodies, called by the parser's
// core once it has read a header. Each reads exactly its body (skipping what
// it does not keep) unless its comment says otherwise, and returns 0 or an
// error code.
#ifndef ORVIX_K27_PARSE_PACKET_BODIES_H
#define ORVIX_K27_PARSE_PACKET_BODIES_H

#include "packet.h"

int parse_pubkeyenc(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet);
int parse_symkeyenc(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet);
int parse_onepass_sig(IOBUF inp, int pkttype, unsigned long pktlen, PKT_onepass_sig *ops);
int parse_marker(IOBUF inp, int pkttype, unsigned long pktlen);
int parse_user_id(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet);
int parse_attribute(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet);
int parse_comment(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet);
void parse_trust(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet);
// The data of these three stay in the stream for the consumer.
int parse_plaintext(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet, int new_ctb, int partial);
int parse_compressed(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet, int new_ctb, int partial);
int parse_encrypted(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet, int new_ctb, int partial);
int parse_mdc(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet, int new_ctb);
int parse_ovx_control(IOBUF inp, int pkttype, unsigned long pktlen, PACKET *packet, int partial);

#endif
