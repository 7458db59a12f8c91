// Owners for the handles and records of the packet layer and the key
// database: each releases what it holds with the module's own release
// function, so that every error path gives it back.
#ifndef ORVIX_K27_OWNERS_H
#define ORVIX_K27_OWNERS_H

#include <memory>
#include <type_traits>

#include "cipher.h"
#include "packet.h"
#include "util.h"

struct md_closer {
  void operator()(MD_HANDLE h) const noexcept { md_close(h); }
};
using md_ptr = std::unique_ptr<std::remove_pointer_t<MD_HANDLE>, md_closer>;

struct cipher_closer {
  void operator()(CIPHER_HANDLE h) const noexcept { cipher_close(h); }
};
using cipher_ptr = std::unique_ptr<std::remove_pointer_t<CIPHER_HANDLE>, cipher_closer>;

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
