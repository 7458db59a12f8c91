// Finding the like of a key-block node in another block: comparisons of
// signatures, user IDs and keys as the cmp_* functions judge them, and hash
// indexes over them, so that joining two blocks with many thousands of user
// IDs or signatures costs linear time, not quadratic.
#ifndef ORVIX_K27_KBNODE_INDEX_H
#define ORVIX_K27_KBNODE_INDEX_H

#include <unordered_map>

#include "packet.h"
#include "types.h"

bool is_subkey_type(int type);
// A primary key or a subkey, public or secret.
bool is_key_type(int type);

// One step of the nodes' hashes: v folded into h.
u64 kbnode_hash_mix(u64 h, u64 v);

// Equal as cmp_signatures, cmp_user_ids and cmp_public_keys (or
// cmp_secret_keys) find them; keys of different packet types never are.
bool same_sig(KBNODE a, KBNODE b);
bool same_uid(KBNODE a, KBNODE b);
bool same_key(KBNODE a, KBNODE b);

// Nodes by a hash of their packets, with the exact comparison on a hit.
class node_index {
 public:
  node_index(u64 (*hash)(KBNODE), bool (*same)(KBNODE, KBNODE)) : hash_(hash), same_(same) {}
  void add(KBNODE node);
  // A node added that is the same as node, or null.
  KBNODE find(KBNODE node) const;

 private:
  u64 (*hash_)(KBNODE);
  bool (*same_)(KBNODE, KBNODE);
  std::unordered_multimap<u64, KBNODE> map_;
};

// Empty indexes of signature, user ID and key nodes.
node_index sig_index();
node_index uid_index();
node_index key_index();

#endif
