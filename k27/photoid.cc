// Photo IDs: the header of image attribute subpackets and the names of
// image formats.
#include "photoid.h"

namespace {

// Image format 1 is JPEG; every other is shown as unknown data.
constexpr byte kImageJpeg = 1;

}  // namespace

int parse_image_header(const struct user_attribute *attr, byte *type, u32 *len) {
  if (type) {
    *type = 0;
  }
  if (attr->len < 3) {
    return 0;
  }
  // The header length is little-endian and counts the header itself.
  const u32 headerlen = static_cast<u32>(attr->data[1]) << 8 | attr->data[0];
  if (headerlen > attr->len) {
    return 0;
  }
  if (type && attr->len >= 4) {
    *type = attr->data[2] == 1 ? attr->data[3] : 0;
  }
  *len = attr->len - headerlen;
  return *len ? 1 : 0;
}

const char *image_type_to_string(byte type, int style) {
  switch (style) {
    case 0:
      return type == kImageJpeg ? "jpg" : "bin";
    case 1:
      return type == kImageJpeg ? "jpeg" : "unknown";
    default:
      return type == kImageJpeg ? "image/jpeg" : "image/x-unknown";
  }
}
