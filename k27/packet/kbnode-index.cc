// The comparisons and hash indexes of key-block nodes. A node's hash covers
// only fields that the exact comparison requires to be equal, so that equal
// nodes always meet in one bucket.
#include "kbnode-index.h"

#include <cstddef>

namespace {

// The low limb of a number: equal numbers give equal values.
u64 mpi_low(MPI a) {
  // Opaque and missing values share 0 with the number zero. That costs only an extra comparison,
  // since the exact test decides.
  if (!a || mpi_is_opaque(a) || !a->nlimbs) {
    return 0;
  }
  return a->d[0];
}

// Reads the packet as a signature without checking its type, so only signature nodes may be added
// to or looked up in this index.
u64 sig_hash(KBNODE node) {
  const PKT_signature *sig = node->pkt->pkt.signature;
  u64 h = kbnode_hash_mix(0xcbf29ce484222325ULL, sig->keyid[0]);
  h = kbnode_hash_mix(h, sig->keyid[1]);
  h = kbnode_hash_mix(h, sig->pubkey_algo);
  return kbnode_hash_mix(h, mpi_low(sig->data[0]));
}

u64 uid_hash(KBNODE node) {
  const PKT_user_id *uid = node->pkt->pkt.user_id;
  const byte *p = uid->attrib_data ? uid->attrib_data : reinterpret_cast<const byte *>(uid->name);
  const size_t n = uid->attrib_data ? uid->attrib_len : static_cast<size_t>(uid->len);
  // Different seeds keep an attribute apart from a name with the same bytes, as cmp_user_ids does.
  u64 h = uid->attrib_data ? 1 : 2;
  for (size_t i = 0; i < n; i++) {
    h = kbnode_hash_mix(h, p[i]);
  }
  return h;
}

bool is_public_key_type(int type) { return type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY; }

// Primary keys and subkeys with the same fields share a hash; same_key separates them by packet
// type. The validity period is left out because it counts only before version 4.
u64 key_hash(KBNODE node) {
  if (is_public_key_type(node->pkt->pkttype)) {
    const PKT_public_key *pk = node->pkt->pkt.public_key;
    const u64 h = kbnode_hash_mix(kbnode_hash_mix(1, pk->timestamp), pk->pubkey_algo);
    return kbnode_hash_mix(h, mpi_low(pk->pkey[0]));
  }
  const PKT_secret_key *sk = node->pkt->pkt.secret_key;
  const u64 h = kbnode_hash_mix(kbnode_hash_mix(2, sk->timestamp), sk->pubkey_algo);
  return kbnode_hash_mix(h, mpi_low(sk->skey[0]));
}

}  // namespace

bool is_subkey_type(int type) { return type == PKT_PUBLIC_SUBKEY || type == PKT_SECRET_SUBKEY; }

bool is_key_type(int type) { return type == PKT_PUBLIC_KEY || type == PKT_SECRET_KEY || is_subkey_type(type); }

// The multiplication after the xor makes the order of the values matter, so every hash must fold
// its fields in a fixed order.
u64 kbnode_hash_mix(u64 h, u64 v) { return (h ^ v) * 0x100000001b3ULL; }

bool same_sig(KBNODE a, KBNODE b) { return !cmp_signatures(a->pkt->pkt.signature, b->pkt->pkt.signature); }

bool same_uid(KBNODE a, KBNODE b) { return !cmp_user_ids(a->pkt->pkt.user_id, b->pkt->pkt.user_id); }

bool same_key(KBNODE a, KBNODE b) {
  if (a->pkt->pkttype != b->pkt->pkttype) {
    return false;
  }
  if (is_public_key_type(a->pkt->pkttype)) {
    return !cmp_public_keys(a->pkt->pkt.public_key, b->pkt->pkt.public_key);
  }
  return !cmp_secret_keys(a->pkt->pkt.secret_key, b->pkt->pkt.secret_key);
}

// Stores a bare pointer and does not look for duplicates. The node must outlive the index, and its
// hashed fields must not change meanwhile, or find would search the wrong bucket.
void node_index::add(KBNODE node) { map_.emplace(hash_(node), node); }

KBNODE node_index::find(KBNODE node) const {
  // Different packets can share a hash, so each candidate is checked. Among several equal nodes,
  // which one is returned is unspecified.
  auto [it, end] = map_.equal_range(hash_(node));
  for (; it != end; ++it) {
    if (same_(it->second, node)) {
      return it->second;
    }
  }
  return nullptr;
}

node_index sig_index() { return node_index(sig_hash, same_sig); }
node_index uid_index() { return node_index(uid_hash, same_uid); }
node_index key_index() { return node_index(key_hash, same_key); }
