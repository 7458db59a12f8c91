// Private to the filters: hashing blocks of data on helper threads while
// the caller reads (and writes) the next ones.
#ifndef ORVIX_K27_HASH_AHEAD_LOCAL_H
#define ORVIX_K27_HASH_AHEAD_LOCAL_H

#include <cstddef>

#include "cipher.h"
#include "types.h"

// The bytes of a block.
constexpr size_t kHashAheadBlock = 131072;

// Something that absorbs the blocks in order, on a thread of its own.
struct hash_sink {
  void (*write)(void *arg, const byte *p, size_t n);
  void *arg;
};

struct hash_ahead;

// Starts a thread for every digest of md (fed as md_write would feed them)
// and one for extra (when its write is set), after the bytes md holds are
// hashed. Null, and nothing started, when md copies what it hashes to a
// debug file, there are fewer than two digests to run side by side, or no
// thread could be made: the caller then hashes itself.
// Until hash_ahead_finish, md is the threads' alone.
hash_ahead *hash_ahead_start(MD_HANDLE md, hash_sink extra);
// A block of kHashAheadBlock bytes to fill, once every thread is done with
// what it held before; it stays readable while the threads hash it.
byte *hash_ahead_block(hash_ahead *ha);
// Hands the first n bytes of the block just taken to every thread.
void hash_ahead_submit(hash_ahead *ha, size_t n);
// Waits until everything submitted is hashed, ends the threads and frees ha.
void hash_ahead_finish(hash_ahead *ha);

#endif
