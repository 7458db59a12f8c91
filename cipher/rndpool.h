// The random pool's private seams: the shape of an entropy gatherer, the
// device gatherer, and the usage counters behind the statistics line.
#ifndef ORVIX_CIPHER_RNDPOOL_H
#define ORVIX_CIPHER_RNDPOOL_H

#include "types.h"

// Entropy sources, the third argument of the add function.
enum {
  RND_SOURCE_SEED = 0,     // the seed file and what is added with it
  RND_SOURCE_FASTPOLL = 1, // process statistics
  RND_SOURCE_SLOWPOLL = 2, // /dev/urandom to fill the pool
  RND_SOURCE_LEVEL2 = 3,   // /dev/random behind level-2 requests
};

typedef void (*random_add_fn)(const void *buffer, size_t length, int source);
// Reads LENGTH bytes of quality LEVEL and passes them to ADD in chunks, with
// REQUESTER as the source; a negative result means no entropy can be had.
typedef int (*random_gather_fn)(random_add_fn add, int requester, size_t length, int level);

// Reads /dev/random for level 2 and above, /dev/urandom below.
int rndlinux_gather_random(random_add_fn add, int requester, size_t length, int level);

struct random_stats {
  unsigned long mixrnd;
  unsigned long mixkey;
  unsigned long slowpolls;
  unsigned long fastpolls;
  unsigned long getbytes1;
  unsigned long ngetbytes1;
  unsigned long getbytes2;
  unsigned long ngetbytes2;
  unsigned long addbytes;
  unsigned long naddbytes;
};

// Copies the usage counters.
void random_get_stats(struct random_stats *out);

// Replaces the entropy gatherer (the device gatherer by default), so that
// tests can count what the pool asks for without reading the devices.
void random_set_gatherer(random_gather_fn fnc);

#endif
