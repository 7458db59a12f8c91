// Owners for the records of the packet layer: each releases what it holds
// with the module's own release function, so that every error path gives it
// back (the key database's handle has keydb_ptr beside it in keydb.h).
#ifndef ORVIX_K27_OWNERS_H
#define ORVIX_K27_OWNERS_H

#include <memory>

#include "cipher.h"
#include "packet.h"
#include "util.h"

// md_ptr and cipher_ptr come with cipher.h, mpi_ptr with mpi.h.

struct kb_releaser {
  void operator()(KBNODE kb) const noexcept { release_kbnode(kb); }
};
using kb_ptr = std::unique_ptr<kbnode_struct, kb_releaser>;

struct pk_releaser {
  void operator()(PKT_public_key *pk) const noexcept { free_public_key(pk); }
};
using pk_ptr = std::unique_ptr<PKT_public_key, pk_releaser>;

struct sk_releaser {
  void operator()(PKT_secret_key *sk) const noexcept { free_secret_key(sk); }
};
using sk_ptr = std::unique_ptr<PKT_secret_key, sk_releaser>;

// An empty public-key record.
inline pk_ptr new_pk() { return pk_ptr(static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)))); }

// An empty secret-key record, in secure memory.
inline sk_ptr new_sk() {
  return sk_ptr(static_cast<PKT_secret_key *>(xmalloc_secure_clear(sizeof(PKT_secret_key))));
}

#endif
