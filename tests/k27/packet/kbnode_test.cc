// Key blocks as node lists: insertion, the searches with their stop rules,
// the walk, commit and removal of deleted nodes, moves, clones that share a
// packet (run under AddressSanitizer, a double free or a read of a freed
// packet fails the test), recycled nodes and the debugging dump.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packet/packet.h"
#include "util.h"

namespace {

// A packet with an empty body of its type; the user ID carries its name.
PACKET *make_packet(int type, const char *name = "") {
  auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
  pkt->pkttype = static_cast<pkttype_t>(type);
  switch (type) {
    case PKT_USER_ID: {
      size_t n = std::strlen(name);
      auto *uid = static_cast<PKT_user_id *>(xmalloc_clear(sizeof(PKT_user_id) + n));
      uid->ref = 1;
      uid->len = static_cast<int>(n);
      std::memcpy(uid->name, name, n + 1);
      pkt->pkt.user_id = uid;
      break;
    }
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
      pkt->pkt.public_key = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
      break;
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY:
      pkt->pkt.secret_key = static_cast<PKT_secret_key *>(xmalloc_clear(sizeof(PKT_secret_key)));
      break;
    case PKT_SIGNATURE:
      pkt->pkt.signature = static_cast<PKT_signature *>(xmalloc_clear(sizeof(PKT_signature)));
      break;
    default:
      pkt->pkt.generic = xmalloc_clear(16);
      break;
  }
  return pkt;
}

// A key block built from letters: K public key, S secret key, U user ID,
// G signature, B public subkey. Nodes are named by letter and position.
struct Block {
  KBNODE head = nullptr;
  std::map<std::string, KBNODE> by_name;
  std::map<KBNODE, std::string> names;

  explicit Block(const std::string &shape) {
    for (size_t i = 0; i < shape.size(); i++) {
      static const std::map<char, int> types = {{'K', PKT_PUBLIC_KEY}, {'S', PKT_SECRET_KEY}, {'U', PKT_USER_ID},
                                                {'G', PKT_SIGNATURE},  {'B', PKT_PUBLIC_SUBKEY}};
      KBNODE n = new_kbnode(make_packet(types.at(shape[i])));
      name(n, std::string(1, shape[i]) + std::to_string(i));
      if (!head) {
        head = n;
      } else {
        add_kbnode(head, n);
      }
    }
  }
  ~Block() { release_kbnode(head); }

  void name(KBNODE n, const std::string &s) {
    by_name[s] = n;
    names[n] = s;
  }
  KBNODE operator[](const std::string &s) const { return by_name.at(s); }
  std::string label(KBNODE n) const { return n ? names.at(n) : "null"; }
  std::string order() const {
    std::string s;
    for (KBNODE n = head; n; n = n->next) {
      s += (s.empty() ? "" : " ") + label(n);
    }
    return s;
  }
};

TEST(Kbnode, InsertPlacesTheNodeAfterItsRun) {
  struct Case {
    const char *shape;
    int type;
    const char *want;
  } cases[] = {
      {"KUG", PKT_USER_ID, "K0 U1 new G2"},     // after the user IDs, before the signature
      {"KUUG", PKT_USER_ID, "K0 U1 U2 new G3"},
      {"KGU", PKT_USER_ID, "K0 new G1 U2"},     // the run after the head is empty
      {"KUG", 0, "K0 new U1 G2"},               // type 0: right after the head
      {"KGG", PKT_SIGNATURE, "K0 G1 G2 new"},   // all of the type: at the end
      {"K", PKT_SIGNATURE, "K0 new"},
  };
  for (const auto &c : cases) {
    Block b(c.shape);
    KBNODE n = new_kbnode(make_packet(c.type ? c.type : PKT_USER_ID));
    n->next = b["K0"];  // must be overwritten, never followed
    b.name(n, "new");
    insert_kbnode(b.head, n, c.type);
    EXPECT_EQ(b.order(), c.want) << c.shape << " type " << c.type;
  }
}

TEST(Kbnode, SearchesAndTheirStopRules) {
  // K0 U1 G2 G3 U4 G5 B6 G7 K8 U9
  Block b("KUGGUGBGKU");
  struct Case {
    const char *op;
    const char *from;
    int type;
    const char *want;
  } cases[] = {
      {"next", "G2", PKT_SIGNATURE, "G3"},
      {"next", "G3", PKT_SIGNATURE, "null"},  // the next user ID ends the signatures
      {"next", "G5", PKT_SIGNATURE, "G7"},    // a subkey does not stop the search
      {"next", "G7", PKT_SIGNATURE, "null"},  // nor does it stop at a key: it ends there
      {"next", "U1", PKT_USER_ID, "U4"},
      {"next", "U4", PKT_USER_ID, "null"},    // the next primary key ends the user IDs
      {"next", "K0", PKT_PUBLIC_SUBKEY, "B6"},
      {"next", "G3", 0, "U4"},
      {"next", "U9", 0, "null"},
      {"prev", "G5", PKT_USER_ID, "U4"},
      {"prev", "G3", PKT_USER_ID, "U1"},
      {"prev", "G5", 0, "U4"},
      {"prev", "K0", 0, "null"},
      {"prev", "U1", PKT_SIGNATURE, "null"},
      {"find", "G2", PKT_SIGNATURE, "G2"},  // the start node itself counts
      {"find", "K0", PKT_PUBLIC_SUBKEY, "B6"},
      {"find", "G7", PKT_USER_ID, "U9"},
      {"find", "U9", PKT_PUBLIC_SUBKEY, "null"},
  };
  for (const auto &c : cases) {
    KBNODE got;
    std::string op = c.op;
    if (op == "next") {
      got = find_next_kbnode(b[c.from], c.type);
    } else if (op == "prev") {
      got = find_prev_kbnode(b.head, b[c.from], c.type);
    } else {
      got = find_kbnode(b[c.from], c.type);
    }
    EXPECT_EQ(b.label(got), c.want) << c.op << " from " << c.from << " type " << c.type;
  }

  // A node that is not in the list: the last match of the whole list.
  Block other("KU");
  EXPECT_EQ(b.label(find_prev_kbnode(b.head, other["U1"], PKT_USER_ID)), "U9");
  EXPECT_EQ(find_prev_kbnode(nullptr, other["U1"], 0), nullptr);
  EXPECT_EQ(find_kbnode(nullptr, PKT_USER_ID), nullptr);
}

TEST(Kbnode, WalkSkipsDeletedNodesAndRestarts) {
  Block b("KUGGB");
  delete_kbnode(b["K0"]);
  delete_kbnode(b["G2"]);
  delete_kbnode(b["B4"]);
  for (int all : {0, 1}) {
    KBNODE ctx = nullptr;
    for (int round = 0; round < 2; round++) {
      std::string seen;
      while (KBNODE n = walk_kbnode(b.head, &ctx, all)) {
        seen += b.label(n) + " ";
      }
      EXPECT_EQ(ctx, nullptr);
      EXPECT_EQ(seen, all ? "K0 U1 G2 G3 B4 " : "U1 G3 ") << "all=" << all << " round " << round;
    }
  }
}

TEST(Kbnode, CommitRemovesDeletedNodes) {
  struct Case {
    const char *shape;
    std::vector<std::string> deleted;
    int changed;
    const char *want;
  } cases[] = {
      {"KUG", {"K0", "U1"}, 1, "G2"},  // the new first node is looked at too
      {"K", {"K0"}, 1, ""},
      {"KUG", {"K0", "U1", "G2"}, 1, ""},
      {"KUGG", {"U1", "G3"}, 1, "K0 G2"},
      {"KUG", {}, 0, "K0 U1 G2"},
  };
  for (const auto &c : cases) {
    Block b(c.shape);
    for (const auto &d : c.deleted) {
      delete_kbnode(b[d]);
    }
    EXPECT_EQ(commit_kbnode(&b.head), c.changed) << c.shape;
    EXPECT_EQ(b.order(), c.want) << c.shape;
    if (!*c.want) {
      EXPECT_EQ(b.head, nullptr);
    }
  }
  KBNODE empty = nullptr;
  EXPECT_EQ(commit_kbnode(&empty), 0);
}

TEST(Kbnode, RemoveUnlinksOneNode) {
  struct Case {
    const char *shape;
    const char *node;
    const char *want;
  } cases[] = {
      {"K", "K0", ""},
      {"KUG", "K0", "U1 G2"},
      {"KUG", "U1", "K0 G2"},
      {"KUG", "G2", "K0 U1"},
  };
  for (const auto &c : cases) {
    Block b(c.shape);
    remove_kbnode(&b.head, b[c.node]);
    EXPECT_EQ(b.order(), c.want) << c.shape << " - " << c.node;
  }
  Block b("KU");
  Block other("K");
  remove_kbnode(&b.head, other["K0"]);  // not in the list: nothing happens
  EXPECT_EQ(b.order(), "K0 U1");
  KBNODE empty = nullptr;
  remove_kbnode(&empty, other["K0"]);
  EXPECT_EQ(other.order(), "K0");
}

TEST(Kbnode, MoveNodes) {
  struct Case {
    const char *node;
    const char *where;  // "" for the head of the list
    const char *want;
  } cases[] = {
      {"G3", "", "G3 K0 U1 G2 B4"},
      {"B4", "K0", "K0 B4 U1 G2 G3"},
      {"U1", "G3", "K0 G2 G3 U1 B4"},
      {"K0", "G2", "K0 U1 G2 G3 B4"},  // the first node stays
      {"G3", "G2", "K0 U1 G2 G3 B4"},  // already after where
      {"G3", "G3", "K0 U1 G2 G3 B4"},
  };
  for (const auto &c : cases) {
    Block b("KUGGB");
    move_kbnode(&b.head, b[c.node], *c.where ? b[c.where] : nullptr);
    EXPECT_EQ(b.order(), c.want) << c.node << " after " << c.where;
  }
  Block b("KU");
  Block other("KG");
  move_kbnode(&b.head, other["G1"], nullptr);
  move_kbnode(&b.head, nullptr, nullptr);
  move_kbnode(nullptr, b["U1"], nullptr);
  EXPECT_EQ(b.order(), "K0 U1");
}

TEST(Kbnode, ClonesShareAndNeverFreeThePacket) {
  // Releasing a list that holds the original and its clone frees the packet
  // once; committing a deleted clone leaves the packet to its owner.
  {
    Block b("KU");
    b["U1"]->flag = 7;
    delete_kbnode(b["U1"]);
    KBNODE c = clone_kbnode(b["U1"]);
    EXPECT_EQ(c->pkt, b["U1"]->pkt);
    EXPECT_EQ(c->private_flag, 3);
    EXPECT_EQ(c->flag, 0);
    EXPECT_TRUE(is_cloned_kbnode(c));
    add_kbnode(b.head, c);
    b.name(c, "C");
  }
  {
    Block b("KU");
    KBNODE c = clone_kbnode(b["U1"]);
    b.name(c, "C");
    add_kbnode(b.head, c);
    delete_kbnode(c);
    EXPECT_TRUE(commit_kbnode(&b.head));
    EXPECT_STREQ(b["U1"]->pkt->pkt.user_id->name, "");
    EXPECT_EQ(b["U1"]->pkt->pkt.user_id->ref, 1);
  }
  {
    // The clone is released first, as a list of its own.
    Block b("KU");
    KBNODE c = clone_kbnode(b["K0"]);
    release_kbnode(c);
    EXPECT_EQ(b["K0"]->pkt->pkttype, PKT_PUBLIC_KEY);
  }
  {
    // A node that takes a packet over outlives the block it came from; a
    // clone passes on only a share.
    KBNODE taken, shared;
    {
      Block b("KU");
      taken = take_kbnode(b["U1"]);
      EXPECT_TRUE(is_cloned_kbnode(b["U1"]));
      EXPECT_FALSE(is_cloned_kbnode(taken));
      KBNODE c = clone_kbnode(b["K0"]);
      shared = take_kbnode(c);
      EXPECT_TRUE(is_cloned_kbnode(shared));
      release_kbnode(c);
      release_kbnode(shared);
    }
    EXPECT_EQ(taken->pkt->pkttype, PKT_USER_ID);
    release_kbnode(taken);
  }
}

TEST(Kbnode, RecycledNodesComeBackZeroed) {
  std::vector<KBNODE> nodes;
  for (int i = 0; i < 4; i++) {
    KBNODE n = new_kbnode(make_packet(PKT_SIGNATURE));
    n->flag = 0x55;
    n->private_flag = 3 & ~2;
    n->recno = 1234;
    nodes.push_back(n);
  }
  for (KBNODE n : nodes) {
    n->next = nullptr;
    release_kbnode(n);
  }
  for (int i = 0; i < 4; i++) {
    KBNODE n = new_kbnode(nullptr);
    EXPECT_EQ(n->next, nullptr);
    EXPECT_EQ(n->pkt, nullptr);
    EXPECT_EQ(n->flag, 0);
    EXPECT_EQ(n->private_flag, 0);
    EXPECT_EQ(n->recno, 0u);
    n->pkt = make_packet(PKT_SIGNATURE);
    release_kbnode(n);
  }
  Block b("KUG");
  b["U1"]->flag = 9;
  b["G2"]->flag = 3;
  clear_kbnode_flags(b["U1"]);
  EXPECT_EQ(b["U1"]->flag, 0);
  EXPECT_EQ(b["G2"]->flag, 0);
  release_kbnode(nullptr);
  clear_kbnode_flags(nullptr);
}

TEST(Kbnode, DumpLines) {
  KBNODE head = new_kbnode(make_packet(PKT_PUBLIC_KEY));
  PKT_public_key *pk = head->pkt->pkt.public_key;
  pk->keyid[0] = 0x01234567;  // a cached key ID is used as it is
  pk->keyid[1] = 0x89ABCDEF;
  pk->pubkey_algo = PUBKEY_ALGO_DSA;
  pk->pubkey_usage = 3;
  pk->is_revoked = 1;
  pk->mdc_feature = 1;
  head->flag = 0x1f;

  KBNODE uid = new_kbnode(make_packet(PKT_USER_ID, "Al\nice"));
  uid->pkt->pkt.user_id->is_primary = 1;
  uid->pkt->pkt.user_id->created = 100;
  add_kbnode(head, uid);

  KBNODE sig = new_kbnode(make_packet(PKT_SIGNATURE));
  sig->pkt->pkt.signature->sig_class = 0x13;
  sig->pkt->pkt.signature->keyid[0] = 0xdeadbeef;
  sig->pkt->pkt.signature->keyid[1] = 0x0000abcd;
  sig->pkt->pkt.signature->timestamp = 1234567890;
  delete_kbnode(sig);
  add_kbnode(head, sig);

  static const byte marker[] = {1, 2, 3};
  KBNODE ctl = new_kbnode(create_ovx_control(CTRLPKT_PIPEMODE, marker, sizeof marker));
  add_kbnode(head, ctl);
  add_kbnode(head, new_kbnode(make_packet(PKT_MARKER)));

  testing::internal::CaptureStderr();
  dump_kbnode(head);
  std::string out = testing::internal::GetCapturedStderr();
  // The node addresses vary: each line's "%p" becomes "P".
  std::string masked;
  for (size_t pos = 0; pos < out.size();) {
    size_t eol = out.find('\n', pos);
    std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol + 1 - pos);
    pos = eol == std::string::npos ? out.size() : eol + 1;
    size_t sp = line.find(' ', 5);
    if (line.compare(0, 5, "node ") == 0 && sp != std::string::npos) {
      line = "node P" + line.substr(sp);
    }
    masked += line;
  }
  out = masked;
  EXPECT_EQ(out,
            "node P 1f/00 type=public-key  keyid=89ABCDEF a=17 u=3 .r.m\n"
            "node P 00/00 type=user-id  \"Al\\nice\" ..vp\n"
            "node P 00/01 type=signature  class=13 keyid=0000ABCD ts=1234567890\n"
            "node P 00/00 type=ovx-control ctrl=2 len=3\n"
            "node P 00/00 type=unknown\n");
  release_kbnode(head);
}

}  // namespace
