// The printers of the key listings that other commands use on their own:
// the fingerprint lines of a subkey and its primary key in the log, the
// reordering of user IDs, and the attribute stream.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "keydb-helpers.h"
#include "keylist.h"

namespace {

using namespace kdb_test;

// "XXXX XXXX ... XXXX  XXXX ..." as the printers group a 20-byte fingerprint.
std::string grouped(const std::string &hex) {
  std::string s;
  for (size_t i = 0; i < hex.size(); i += 4) {
    s += i == 20 ? "  " : " ";
    s += hex.substr(i, 4);
  }
  return s;
}

// A key block read from packets, without any merging.
kb_ptr block_of(const std::string &bytes) {
  IOBUF a = pkt_test::mem_input(bytes);
  KBNODE root = nullptr;
  for (;;) {
    auto *pkt = static_cast<PACKET *>(xmalloc(sizeof(PACKET)));
    init_packet(pkt);
    if (parse_packet(a, pkt)) {
      xfree(pkt);
      break;
    }
    if (!root) {
      root = new_kbnode(pkt);
    } else {
      add_kbnode(root, new_kbnode(pkt));
    }
  }
  (void)iobuf_close(a);
  return kb_ptr(root);
}

std::vector<std::string> names_of(KBNODE kb) {
  std::vector<std::string> names;
  for (KBNODE n = kb; n; n = n->next) {
    const int t = n->pkt->pkttype;
    if (t == PKT_USER_ID) {
      names.push_back(n->pkt->pkt.user_id->attrib_data ? "attr" : n->pkt->pkt.user_id->name);
    } else if (t == PKT_SIGNATURE) {
      names.push_back("sig");
    } else {
      names.push_back(t == PKT_PUBLIC_KEY ? "key" : "subkey");
    }
  }
  return names;
}

TEST(PrintFingerprint, SubkeyAfterItsPrimaryKeyInTheLog) {
  const ChildResult r = run_in_child([] {
    TempHome home;
    home.add("pubring.kr", fixture("usage.pgp"));
    if (keydb_add_resource("pubring.kr", 0, 0)) {
      ::_exit(3);
    }
    u32 kid[2];
    keyid_of(fixture_key("usage-enc"), kid);
    PKT_public_key sub{};
    if (get_pubkey(&sub, kid)) {
      ::_exit(4);
    }
    print_fingerprint(&sub, nullptr, 1);
    // Its primary key asked for as a primary key, and a subkey whose
    // primary key is nowhere: only its own line.
    print_fingerprint(&sub, nullptr, 0x81);
    sub.main_keyid[1] ^= 1;
    print_fingerprint(&sub, nullptr, 1);
    release_public_key_parts(&sub);
    ::_exit(0);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string primary = "Primary key fingerprint:" + grouped(fixture_key("usage", true)) + "\n";
  const std::string subkey = "     Subkey fingerprint:" + grouped(fixture_key("usage-enc", true)) + "\n";
  EXPECT_EQ(r.err, primary + subkey + "?: primary key is not really primary!\n" + subkey);
}

TEST(ReorderKeyblock, PrimaryUserIdThenPrimaryAttributeFirst) {
  const std::string attr = new_pkt(17, std::string("\x05\x01", 2) + "abcd");
  kb_ptr kb = block_of(key_pkt(PKT_PUBLIC_KEY, 1) + uid_pkt("A") + sig_pkt(0x13, 1) + attr + sig_pkt(0x13, 1) +
                       uid_pkt("C") + sig_pkt(0x13, 1) + sig_pkt(0x10, 2) + key_pkt(PKT_PUBLIC_SUBKEY, 2) +
                       sig_pkt(0x18, 1));
  ASSERT_EQ(names_of(kb.get()).size(), 10u);
  for (KBNODE n = kb.get(); n; n = n->next) {
    if (n->pkt->pkttype == PKT_USER_ID) {
      PKT_user_id *uid = n->pkt->pkt.user_id;
      uid->is_primary = uid->attrib_data || !std::strcmp(uid->name, "C");
    }
  }
  reorder_keyblock(kb.get());
  EXPECT_EQ(names_of(kb.get()), (std::vector<std::string>{"key", "C", "sig", "sig", "attr", "sig", "A", "sig",
                                                          "subkey", "sig"}));
  // Already in front: nothing moves.
  reorder_keyblock(kb.get());
  EXPECT_EQ(names_of(kb.get())[1], "C");
}

std::string drain(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

TEST(AttributeStream, SelectingAndSwitching) {
  const ChildResult r = run_in_child([] {
    // A user ID with two attribute subpackets.
    kb_ptr kb = block_of(key_pkt(PKT_PUBLIC_KEY, 1) + new_pkt(17, std::string("\x04\x01", 2) + "one" +
                                                                      std::string("\x04\x02", 2) + "two"));
    const PKT_user_id *uid = kb->next->pkt->pkt.user_id;
    PKT_public_key *pk = kb->pkt->pkt.public_key;
    int p1[2], p2[2];
    if (::pipe(p1) || ::pipe(p2)) {
      ::_exit(3);
    }
    set_attrib_fd(p1[1]);
    dump_attribs(uid, pk, nullptr);
    set_attrib_fd(p1[1]);  // the same descriptor again: the same stream
    dump_attribs(uid, pk, nullptr);
    set_attrib_fd(p2[1]);  // closes the first stream, and its descriptor
    ::close(p2[0]);
    const std::string first = drain(p1[0]);
    std::printf("pipe:%s\n", first.c_str());
    set_attrib_fd(1);
    dump_attribs(uid, pk, nullptr);
    set_attrib_fd(2);  // standard output stays open
    std::printf("\nstdout still open\n");
    dump_attribs(uid, pk, nullptr);
    set_attrib_fd(-1);
    dump_attribs(uid, pk, nullptr);  // no stream: nothing
    set_attrib_fd(2);  // selected again after none
    dump_attribs(uid, pk, nullptr);
    std::fflush(stdout);
    ::_exit(0);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pipe:onetwoonetwo\nonetwo\nstdout still open\n");
  EXPECT_EQ(r.err, "onetwoonetwo");
}

}  // namespace
