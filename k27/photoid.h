// Photo IDs: image attribute subpackets and their display.
#ifndef ORVIX_K27_PHOTOID_H
#define ORVIX_K27_PHOTOID_H

#include "packet.h"

// 1 when the subpacket holds an image with a valid header and at least one
// image byte; the format byte goes to *type when given (0 unless version 1).
int parse_image_header(const struct user_attribute *attr, byte *type, u32 *len);
// The name of an image format: style 0 file extension, 1 short name,
// anything else the MIME type.
const char *image_type_to_string(byte type, int style);

#endif
