// The printers of the key listings that other commands use on their own:
// the fingerprint lines of a subkey and its primary key in the log, key
// summaries, policy URLs, notations and preferred keyservers for the log
// and status lines, the reordering of user IDs, the attribute stream; and
// the export into a stream that the keyserver client uses.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exchange/export.h"
#include "keydb-helpers.h"
#include "exchange/keylist.h"
#include "runtime/status.h"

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

std::string listing_fixture(const std::string &name) {
  return read_file(std::string(ORVIX_TEST_DATA) + "/keylist/" + name);
}

std::string listing_key(const std::string &name) { return data_key("keylist", name); }

// The self-signature of nora's primary user ID: notations, a critical
// policy URL and a preferred keyserver.
PKT_signature *nora_selfsig(KBNODE kb) {
  for (KBNODE n = kb; n; n = n->next) {
    if (n->pkt->pkttype == PKT_SIGNATURE && n->pkt->pkt.signature->flags.notation) {
      return n->pkt->pkt.signature;
    }
  }
  ADD_FAILURE() << "no signature with notations";
  return nullptr;
}

TEST(PrintFingerprint, SubkeyAfterItsPrimaryKeyInTheLog) {
  const ChildResult r = run_in_child([] {
    TrustedHome home;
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

TEST(KeySummaries, PublicKeyLineAndCardKeys) {
  const ChildResult r = run_in_child([] {
    TrustedHome home;
    home.add("pubring.kr", listing_fixture("listing.pgp") + listing_fixture("card-pub.pgp"));
    if (keydb_add_resource("pubring.kr", 0, 0)) {
      ::_exit(3);
    }
    // The user ID from the key database; the key's own when it has one.
    kb_ptr nora = block_of(listing_fixture("listing.pgp"));
    PKT_public_key *pk = nora->pkt->pkt.public_key;
    print_pubkey_info(stdout, pk);
    pk->user_id = scopy_user_id(nora->next->pkt->pkt.user_id);
    std::strcpy(pk->user_id->name, "Other");
    pk->user_id->len = 5;
    print_pubkey_info(stdout, pk);
    kb_ptr card = block_of(listing_fixture("card-sec.pgp"));
    print_card_key_info(stdout, card.get());
    std::fflush(stdout);
    ::_exit(0);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "pub  1024R/A0704C4E 2023-11-14 Nora Notes <nora@example.org>\n"
            "pub  1024R/A0704C4E 2023-11-14 Other\n"
            "sec>  1024R/65441814  created: 2023-11-14  expires: never     \n"
            "                      card-no: 0005 00001234\n"
            "ssb>  1024R/D54760A0  created: 2023-11-14  expires: never     \n"
            "                      card-no: 0102030405060708\n"
            "ssb#  1024R/2AB2AC96  created: 2023-11-14  expires: never     \n");
}

TEST(SignatureSubpackets, LogAndStatusLines) {
  const ChildResult r = run_in_child([] {
    kb_ptr kb = block_of(listing_fixture("listing.pgp"));
    PKT_signature *sig = nora_selfsig(kb.get());
    set_status_fd(1);
    // Mode 1: the log and status lines; mode 2: status lines only, every
    // notation whatever the selection (the data wrapped, blanks escaped);
    // mode 0 selects user notations.
    show_policy_url(sig, 0, 1);
    show_keyserver_url(sig, 0, 1);
    show_notation(sig, 0, 2, 0x01);
    show_notation(sig, 2, 0, 0x02);
    std::fflush(stdout);
    ::_exit(0);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "?: Critical signature policy: https://example.org/policy\n"
            "?: Preferred keyserver: hkp://keys.example.org\n");
  EXPECT_EQ(r.out,
            "[ORVIX:] POLICY_URL https://example.org/policy\n"
            "[ORVIX:] SIG_SUBPACKET 24 1 22 hkp://keys.example.org\n"
            "[ORVIX:] NOTATION_NAME bin@example.org\n"
            "[ORVIX:] NOTATION_DATA [%20not%20human%20readable%20]\n"
            "[ORVIX:] NOTATION_NAME ref@example.org\n"
            "[ORVIX:] NOTATION_DATA a:b\n"
            "[ORVIX:] NOTATION_NAME version\n"
            "[ORVIX:] NOTATION_DATA 1\n"
            "  Signature notation: bin@example.org=[ not human readable ]\n"
            "  Signature notation: ref@example.org=a:b\n");
}

TEST(ExportStream, FirstKeyBlockHandedOver) {
  isolated([] {
    TrustedHome home;
    home.add("pubring.kr", listing_fixture("listing.pgp"));
    ASSERT_EQ(keydb_add_resource("pubring.kr", 0, 0), 0);
    IOBUF out = iobuf_temp();
    STRLIST names = nullptr;
    add_to_strlist(&names, "carl");
    add_to_strlist(&names, "nora");
    KBNODE kb = nullptr;
    // Both names match, the first key block in the keyring is taken.
    EXPECT_EQ(export_pubkeys_stream(out, names, &kb, 0), 0);
    ASSERT_TRUE(kb);
    EXPECT_EQ(block_keyid(kb), listing_key("nora"));
    EXPECT_EQ(keyids_in(std::string(reinterpret_cast<const char *>(out->d.buf), out->d.len)),
              (std::vector<std::string>{listing_key("nora"), listing_key("nora-sub")}));
    release_kbnode(kb);
    (void)iobuf_close(out);
    free_strlist(names);
    // Nothing written: -1.
    out = iobuf_temp();
    names = nullptr;
    add_to_strlist(&names, "nobody");
    EXPECT_EQ(export_pubkeys_stream(out, names, nullptr, 0), -1);
    EXPECT_EQ(out->d.len, 0u);
    (void)iobuf_close(out);
    free_strlist(names);
  });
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
    const std::string first = read_fd(p1[0]);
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
