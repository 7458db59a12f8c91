// Photo IDs: image attribute subpackets, new photo IDs from JPEG files and
// their display through an outside viewer.
#ifndef ORVIX_K27_PHOTOID_H
#define ORVIX_K27_PHOTOID_H

#include "packet/packet.h"

// A new photo-ID user ID (ref 1) from a JPEG file: photo_name, or the files
// the user names when asked; null when the user gave up.
PKT_user_id *generate_photo_id(PKT_public_key *pk, const char *photo_name);
// The viewer command of the first known viewer on the search path, or "".
const char *get_default_photo_command(void);
// Shows every valid image of a user ID's attributes with the photo viewer;
// stops at the first image that cannot be shown.
void show_photos(const struct user_attribute *attrs, int count, PKT_public_key *pk, PKT_secret_key *sk,
                 PKT_user_id *uid);

#endif
