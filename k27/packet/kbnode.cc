// Key blocks as singly linked lists of nodes, one packet per node. Released
// nodes go onto a free list and are handed out again, so that the many
// short-lived lists of a listing or a trust check stay off the allocator.
#include <cstdio>
#include <cstring>

#include <sanitizer/asan_interface.h>

#include "packet.h"
#include "util.h"

namespace {

// Both bits live in private_flag, apart from the flag field that clear_kbnode_flags resets. A
// deleted clone has the value 3.
constexpr int kDeletedBit = 1;
constexpr int kCloneBit = 2;

// Head of the free list, shared by all key blocks. Nodes put here are reused but never given back
// to the allocator.
KBNODE unused_nodes;

// The part of a node after its link; poisoned for AddressSanitizer while
// the node sits on the free list, so a stale pointer into it is caught.
void *node_body(KBNODE n) { return reinterpret_cast<char *>(n) + sizeof(KBNODE); }
// This and node_body rely on next being the first member of the node; a field placed before it
// would break the split between link and body.
constexpr size_t kNodeBodySize = sizeof(kbnode_struct) - sizeof(KBNODE);

KBNODE alloc_node() {
  KBNODE n = unused_nodes;
  if (n) {
    unused_nodes = n->next;
    // Must come before the memset below, which writes to the poisoned body.
    ASAN_UNPOISON_MEMORY_REGION(node_body(n), kNodeBodySize);
  } else {
    n = static_cast<KBNODE>(xmalloc(sizeof *n));
  }
  std::memset(static_cast<void *>(n), 0, sizeof *n);
  return n;
}

void free_node(KBNODE n) {
  if (!n) {
    return;
  }
  // The link lies outside the poisoned region, so alloc_node can still follow the list.
  n->next = unused_nodes;
  unused_nodes = n;
  ASAN_POISON_MEMORY_REGION(node_body(n), kNodeBodySize);
}

// Frees a node; its packet too unless the node is a clone.
void release_node(KBNODE n) {
  // The flag has to be read before free_node, which poisons it. Since clones share the packet,
  // none may be used once the owning node has been released.
  if (!is_cloned_kbnode(n)) {
    free_packet(n->pkt);
    xfree(n->pkt);
  }
  free_node(n);
}

const char *pkttype_name(int type) {
  switch (type) {
    case PKT_NONE:
      return "empty";
    case PKT_PUBKEY_ENC:
      return "public-enc";
    case PKT_SIGNATURE:
      return "signature";
    case PKT_ONEPASS_SIG:
      return "onepass-sig";
    case PKT_SECRET_KEY:
      return "secret-key";
    case PKT_PUBLIC_KEY:
      return "public-key";
    case PKT_SECRET_SUBKEY:
      return "secret-subkey";
    case PKT_COMPRESSED:
      return "compressed";
    case PKT_ENCRYPTED:
      return "encrypted";
    case PKT_PLAINTEXT:
      return "plaintext";
    case PKT_RING_TRUST:
      return "trust";
    case PKT_USER_ID:
      return "user-id";
    case PKT_PUBLIC_SUBKEY:
      return "public-subkey";
    case PKT_COMMENT:
      return "comment";
    case PKT_OVX_CONTROL:
      return "ovx-control";
    default:
      return "unknown";
  }
}

// Primary keys only. find_next_kbnode depends on subkeys being left out.
bool is_key_packet(int type) { return type == PKT_PUBLIC_KEY || type == PKT_SECRET_KEY; }

}  // namespace

// The node takes over the PACKET and its body: releasing it frees both, so pkt must be a heap
// block that nobody else frees.
KBNODE new_kbnode(PACKET *pkt) {
  KBNODE n = alloc_node();
  n->pkt = pkt;
  return n;
}

// The copy is not linked into any list. It inherits the deleted mark, if set, along with the clone
// bit.
KBNODE clone_kbnode(KBNODE node) {
  KBNODE n = alloc_node();
  n->pkt = node->pkt;
  n->private_flag = node->private_flag | kCloneBit;
  return n;
}

// Moves ownership of the packet to a new, unlinked node. The old node stays in its list as a
// clone, so its list can be released while the packet lives on, but it must not be used after the
// new owner is gone.
KBNODE take_kbnode(KBNODE node) {
  KBNODE n = alloc_node();
  n->pkt = node->pkt;
  // A clone has nothing to hand over: the new node is one too.
  n->private_flag = node->private_flag;
  node->private_flag |= kCloneBit;
  return n;
}

// The link is saved first because free_node overwrites next with the free list's head.
void release_kbnode(KBNODE n) {
  while (n) {
    KBNODE next = n->next;
    release_node(n);
    n = next;
  }
}

// Only marks the node: it stays linked, and its packet stays valid, until commit_kbnode runs. This
// lets a caller delete while walking the list.
void delete_kbnode(KBNODE node) { node->private_flag |= kDeletedBit; }

KBNODE last_kbnode(KBNODE root) {
  while (root && root->next) {
    root = root->next;
  }
  return root;
}

// root must not be null. The next of node is kept, so a whole list can be appended at once.
void add_kbnode(KBNODE root, KBNODE node) { last_kbnode(root)->next = node; }

// With pkttype 0 the node goes right after root. Otherwise it goes behind the run of that type
// following root: in key, sig, sig, uid, a new signature lands between the second sig and the uid.
void insert_kbnode(KBNODE root, KBNODE node, int pkttype) {
  if (!pkttype) {
    node->next = root->next;
    root->next = node;
    return;
  }
  KBNODE n1 = root;
  for (; n1->next; n1 = n1->next) {
    if (n1->next->pkt->pkttype != pkttype) {
      node->next = n1->next;
      n1->next = node;
      return;
    }
  }
  node->next = nullptr;
  n1->next = node;
}

// Returns the nearest match before node, which may be root itself. If node is not in the list, the
// result is the last match in the whole list.
KBNODE find_prev_kbnode(KBNODE root, KBNODE node, int pkttype) {
  KBNODE found = nullptr;
  for (; root && root != node; root = root->next) {
    if (!pkttype || root->pkt->pkttype == pkttype) {
      found = root;
    }
  }
  return found;
}

// The search starts after node, so node itself is never returned. With pkttype 0 it is simply the
// next node, whatever its type.
KBNODE find_next_kbnode(KBNODE node, int pkttype) {
  for (node = node->next; node; node = node->next) {
    const int type = node->pkt->pkttype;
    if (!pkttype) {
      return node;
    }
    // A user ID belongs to the key before it, a signature to the user ID or
    // key before it; subkeys carry their own signatures and do not stop.
    if (pkttype == PKT_USER_ID && is_key_packet(type)) {
      return nullptr;
    }
    if (pkttype == PKT_SIGNATURE && (type == PKT_USER_ID || is_key_packet(type))) {
      return nullptr;
    }
    if (type == pkttype) {
      return node;
    }
  }
  return nullptr;
}

KBNODE find_kbnode(KBNODE node, int pkttype) {
  for (; node; node = node->next) {
    if (node->pkt->pkttype == pkttype) {
      return node;
    }
  }
  return nullptr;
}

// *context must be null for the first call and holds the current node afterwards. At the end it
// becomes null again, so one more call starts over at root. Unless all is set, nodes marked
// deleted are skipped.
KBNODE walk_kbnode(KBNODE root, KBNODE *context, int all) {
  KBNODE n;
  do {
    if (!*context) {
      *context = root;
      n = root;
    } else {
      n = (*context)->next;
      *context = n;
    }
  } while (!all && n && is_deleted_kbnode(n));
  return n;
}

// Leaves private_flag alone, so deletion marks and clone ownership survive.
void clear_kbnode_flags(KBNODE n) {
  for (; n; n = n->next) {
    n->flag = 0;
  }
}

// Unlinks and releases the nodes that delete_kbnode marked, and returns 1 if there were any. *root
// changes when the first node goes, and becomes null when none is left.
int commit_kbnode(KBNODE *root) {
  int changed = 0;
  // Pointing at the link and not at the node lets the first node be removed like any other. After
  // a removal link stays put, since it already leads to the next candidate.
  KBNODE *link = root;
  while (*link) {
    KBNODE n = *link;
    if (is_deleted_kbnode(n)) {
      *link = n->next;
      release_node(n);
      changed = 1;
    } else {
      link = &n->next;
    }
  }
  return changed;
}

// Acts at once, without a deletion mark. A node that is not in the list is left untouched and not
// released.
void remove_kbnode(KBNODE *root, KBNODE node) {
  for (KBNODE *link = root; *link; link = &(*link)->next) {
    if (*link == node) {
      *link = node->next;
      release_node(node);
      return;
    }
  }
}

// Puts node right after where, or at the front if where is null. Nothing is allocated or released.
// A non-null where must be in the same list, or the node would end up in another one.
void move_kbnode(KBNODE *root, KBNODE node, KBNODE where) {
  if (!root || !*root || !node) {
    return;
  }
  KBNODE prev = *root;
  while (prev && prev->next != node) {
    prev = prev->next;
  }
  // Not in the list, or already the first node.
  if (!prev) {
    return;
  }
  // The node is already in place, or would be linked to itself: with where == node, the steps
  // below would make its next point back to it.
  if (where == prev || where == node) {
    return;
  }
  prev->next = node->next;
  if (!where) {
    node->next = *root;
    *root = node;
  } else {
    node->next = where->next;
    where->next = node;
  }
}

void dump_kbnode(KBNODE node) {
  for (; node; node = node->next) {
    const int type = node->pkt->pkttype;
    // Deleted nodes are printed too: the second number is private_flag, so 01 is deleted, 02 a
    // clone and 03 both.
    std::fprintf(stderr, "node %p %02x/%02x type=%s", static_cast<void *>(node), node->flag, node->private_flag,
                 pkttype_name(type));
    if (type == PKT_USER_ID) {
      const PKT_user_id *uid = node->pkt->pkt.user_id;
      std::fputs("  \"", stderr);
      print_string(stderr, reinterpret_cast<const byte *>(uid->name), static_cast<size_t>(uid->len), 0);
      // Each letter stands for a set field and a dot for an unset one: an expired primary user ID
      // that has no creation time and is not revoked shows as e..p.
      std::fprintf(stderr, "\" %c%c%c%c\n", uid->is_expired ? 'e' : '.', uid->is_revoked ? 'r' : '.',
                   uid->created ? 'v' : '.', uid->is_primary ? 'p' : '.');
    } else if (type == PKT_SIGNATURE) {
      const PKT_signature *sig = node->pkt->pkt.signature;
      std::fprintf(stderr, "  class=%02x keyid=%08lX ts=%lu\n", sig->sig_class,
                   static_cast<unsigned long>(sig->keyid[1]), static_cast<unsigned long>(sig->timestamp));
    } else if (type == PKT_OVX_CONTROL) {
      const PKT_ovx_control *ctl = node->pkt->pkt.ovx_control;
      std::fprintf(stderr, " ctrl=%d len=%u\n", ctl->control, static_cast<unsigned>(ctl->datalen));
    } else if (type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY) {
      PKT_public_key *pk = node->pkt->pkt.public_key;
      std::fprintf(stderr, "  keyid=%08lX a=%d u=%d %c%c%c%c\n",
                   static_cast<unsigned long>(keyid_from_pk(pk, nullptr)), pk->pubkey_algo, pk->pubkey_usage,
                   pk->has_expired ? 'e' : '.', pk->is_revoked ? 'r' : '.', pk->is_valid ? 'v' : '.',
                   pk->mdc_feature ? 'm' : '.');
    } else {
      std::fputc('\n', stderr);
    }
  }
}
