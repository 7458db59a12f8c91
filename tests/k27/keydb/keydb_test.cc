// The key resources and keyring files: resource names and the refused
// magic number, searching in packet order with every descriptor kind and
// continuation, cached signature results in ring-trust packets, the key-ID
// table, and changes through a temporary file (bytes kept, backups,
// permissions, failed writes, dry runs); searches by key through the
// index of a file, nested write locks, and changes by other writers
// between a read and a write.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>

#include "keydb-helpers.h"
#include "keydb/keyring.h"
#include "runtime/main.h"

namespace {

using namespace kdb_test;

// ---- Resources ------------------------------------------------------------------

struct ResourceCase {
  const char *name;       // as registered
  const char *file;       // the file it names in the home, or null
  const char *content;    // existing content, or null for a missing file
  size_t content_len;
  int flags;
  int rc;
  bool exists_after;
};

TEST(KeydbResource, NamesPrefixesAndMagic) {
  const ResourceCase cases[] = {
      // Exactly the prefix is 11 characters: a plain file name.
      {"orvix-ring:", "orvix-ring:", nullptr, 0, 0, 0, true},
      {"orvix-ring:pub.kr", "pub.kr", nullptr, 0, 0, 0, true},
      // A short name with a colon is a file; a long one without the prefix
      // is refused.
      {"a:b", "a:b", nullptr, 0, 0, 0, true},
      {"http://exampl.o", nullptr, nullptr, 0, 0, K27ERR_GENERAL_ERROR, false},
      {"magic.kr", "magic.kr", "\x13\x57\x9a\xce rest", 9, 0, K27ERR_GENERAL_ERROR, true},
      {"swapped.kr", "swapped.kr", "\xce\x9a\x57\x13", 4, 0, K27ERR_GENERAL_ERROR, true},
      {"empty.kr", "empty.kr", "", 0, 0, 0, true},
      {"three.kr", "three.kr", "\x13\x57\x9a", 3, 0, 0, true},
      // Read-only never creates; the first of its kind is created.
      {"ro.kr", "ro.kr", nullptr, 0, KEYDB_RESOURCE_FLAG_READONLY, K27ERR_FILE_OPEN_ERROR, false},
  };
  for (const ResourceCase &c : cases) {
    SCOPED_TRACE(c.name);
    isolated([&] {
      TempHome home;
      if (c.content) {
        home.add(c.file, std::string(c.content, c.content_len));
      }
      EXPECT_EQ(keydb_add_resource(c.name, c.flags, 0), c.rc);
      if (c.file) {
        EXPECT_EQ(exists(home.path(c.file)), c.exists_after);
      }
    });
  }
}

TEST(KeydbResource, OnlyTheFirstOfItsKindIsCreated) {
  isolated([] {
    TempHome home;
    EXPECT_EQ(keydb_add_resource("secring.kr", KEYDB_RESOURCE_FLAG_DEFAULT, 1), 0);
    EXPECT_EQ(keydb_add_resource("pubring.kr", KEYDB_RESOURCE_FLAG_DEFAULT, 0), 0);
    EXPECT_EQ(keydb_add_resource("second.kr", 0, 0), K27ERR_FILE_OPEN_ERROR);
    EXPECT_EQ(keydb_add_resource("forced.kr", KEYDB_RESOURCE_FLAG_FORCE, 0), 0);
    EXPECT_TRUE(exists(home.path("secring.kr")) && exists(home.path("pubring.kr")) && exists(home.path("forced.kr")));
    EXPECT_FALSE(exists(home.path("second.kr")));
    struct stat st;
    ASSERT_EQ(::stat(home.path("pubring.kr").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  });
}

TEST(KeydbResource, SameFileTwiceIsOneResourceAndTheLimitIsForty) {
  isolated([] {
    TempHome home;
    home.add("x.kr", key_pkt(PKT_PUBLIC_KEY, 1) + uid_pkt("x"));
    ASSERT_EQ(keydb_add_resource("x.kr", 0, 0), 0);
    ASSERT_EQ(keydb_add_resource((home.dir + "/./x.kr").c_str(), 0, 0), 0);
    KEYDB_HANDLE hd = keydb_new(0);
    EXPECT_EQ(keydb_search_first(hd), 0);
    EXPECT_EQ(keydb_search_next(hd), -1);
    keydb_release(hd);
    for (int i = 1; i < MAX_KEYDB_RESOURCES; i++) {
      const std::string name = "r" + std::to_string(i) + ".kr";
      home.add(name, "");
      ASSERT_EQ(keydb_add_resource(name.c_str(), 0, 0), 0);
    }
    home.add("r41.kr", "");
    EXPECT_EQ(keydb_add_resource("r41.kr", 0, 0), K27ERR_RESOURCE_LIMIT);
  });
}

TEST(KeydbResource, NoResources) {
  isolated([] {
    TempHome home;
    KEYDB_HANDLE hd = keydb_new(0);
    EXPECT_EQ(keydb_search_first(hd), -1);
    EXPECT_STREQ(keydb_get_resource_name(hd), "");
    EXPECT_EQ(keydb_locate_writable(hd, nullptr), -1);
    keydb_release(hd);
    EXPECT_EQ(keydb_search_first(nullptr), K27ERR_INVALID_ARGUMENT);
  });
}

// ---- Searching ---------------------------------------------------------------------

// Blocks A, B, C after packets that belong to no block.
std::string search_ring() {
  return sig_pkt(0x13, 1) + uid_pkt("Orphan <orphan@example.org>") +                      //
         key_pkt(PKT_PUBLIC_KEY, 10) + uid_pkt("Alice <alice@example.org>") +             // A
         uid_pkt("Alice Two <ALICE@example.org>") + key_pkt(PKT_PUBLIC_SUBKEY, 11) +      //
         key_pkt(PKT_PUBLIC_KEY, 20) + uid_pkt("Bob <bob@example.org") +                  // B: no ">"
         uid_pkt("=exact=") +                                                             //
         key_pkt(PKT_PUBLIC_KEY, 30) + uid_pkt("Carol of alice <carol@alice.example>");  // C
}

TEST(KeyringSearch, ModesInPacketOrderWithoutRepeats) {
  isolated([] {
    TempHome home;
    const std::string ring = search_ring();
    home.add("s.kr", ring);
    ASSERT_EQ(keydb_add_resource("s.kr", 0, 0), 0);
    const std::vector<std::string> ids = keyids_in(ring);  // A, A's subkey, B, C
    const std::map<std::string, std::string> block_of = {{ids[0], "A"}, {ids[2], "B"}, {ids[3], "C"}};
    u32 sub_kid[2], b_kid[2];
    keyid_of(ids[1], sub_kid);
    keyid_of(ids[2], b_kid);

    struct Row {
      const char *spec;
      const char *blocks;  // the blocks found one after another
    };
    const Row rows[] = {
        {"alice", "AC"},           // one block with two matching user IDs comes once
        {"orphan", ""},            // packets before the first key are never found
        {"<alice@example.org>", "A"},
        {"<alice@example>", ""},   // the whole address must match
        {"<bob@example.org>", ""}, // no ">" after the "<"
        {"@ALICE", "AC"},
        {"=exact=", ""},           // "=" takes the rest: the pattern is "exact="
        {"==exact=", "B"},
        {"*", ""},                 // the empty pattern matches nothing
    };
    for (const Row &r : rows) {
      SCOPED_TRACE(r.spec);
      KEYDB_SEARCH_DESC desc;
      ASSERT_NE(classify_user_id(r.spec, &desc), 0);
      KEYDB_HANDLE hd = keydb_new(0);
      std::string found;
      int rc;
      while (!(rc = keydb_search(hd, &desc, 1))) {
        KBNODE kb = nullptr;
        ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
        found += block_of.at(block_keyid(kb));
        release_kbnode(kb);
      }
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(found, r.blocks);
      keydb_release(hd);
    }

    // Key IDs find the block of a subkey; with several descriptors the first
    // that matches decides, and its index is reported.
    KEYDB_SEARCH_DESC two[2];
    std::memset(two, 0, sizeof two);
    classify_user_id("bob", &two[0]);
    two[1].mode = KEYDB_SEARCH_MODE_SHORT_KID;
    two[1].u.kid[1] = sub_kid[1];
    KEYDB_HANDLE hd = keydb_new(0);
    size_t index = 9;
    ASSERT_EQ(keydb_search2(hd, two, 2, &index), 0);
    EXPECT_EQ(index, 1u);
    KBNODE kb = nullptr;
    ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
    EXPECT_EQ(block_keyid(kb), ids[0]);
    // The matching subkey is marked for the lookup.
    EXPECT_EQ(kb->next->next->next->flag & 1, 1);
    release_kbnode(kb);
    ASSERT_EQ(keydb_search2(hd, two, 2, &index), 0);
    EXPECT_EQ(index, 0u);
    // A first-block descriptor starts the keyring again.
    EXPECT_EQ(keydb_search_first(hd), 0);
    ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
    EXPECT_EQ(block_keyid(kb), ids[0]);
    release_kbnode(kb);
    EXPECT_EQ(keydb_search_kid(hd, b_kid), 0);
    EXPECT_EQ(keydb_search_next(hd), 0);
    EXPECT_EQ(keydb_search_next(hd), -1);
    keydb_release(hd);
  });
}

TEST(KeyringSearch, SkipFunctionDropsAMatch) {
  isolated([] {
    TempHome home;
    home.add("s.kr", search_ring());
    ASSERT_EQ(keydb_add_resource("s.kr", 0, 0), 0);
    KEYDB_SEARCH_DESC desc;
    classify_user_id("alice", &desc);
    // Drop every match at a user ID of block A (key ID of its primary key).
    static u32 a_kid[2];
    keyid_of(keyids_in(search_ring())[0], a_kid);
    desc.skipfnc = [](void *, u32 *kid, PKT_user_id *uid) {
      return uid && kid[0] == a_kid[0] && kid[1] == a_kid[1] ? 1 : 0;
    };
    KEYDB_HANDLE hd = keydb_new(0);
    ASSERT_EQ(keydb_search(hd, &desc, 1), 0);
    KBNODE kb = nullptr;
    ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
    EXPECT_NE(block_keyid(kb), hex_keyid(a_kid));
    release_kbnode(kb);
    keydb_release(hd);
  });
}

// ---- Ring-trust packets -------------------------------------------------------------

TEST(KeyringRead, RingTrustRules) {
  isolated([] {
    TempHome home;
    struct Row {
      std::string after;  // what follows the signature
      bool checked, valid;
    };
    const Row rows[] = {
        {trust_pkt(std::string("\x00\x03", 2)) + trust_pkt(std::string("\x00\x01", 2)), true, true},  // only the first
        {trust_pkt(""), false, false},                             // empty: ignored
        {trust_pkt(std::string("\x00\x02", 2)), false, false},     // valid without checked
        {trust_pkt(std::string("\x00\x01", 2)), true, false},      // checked and bad
        {trust_pkt(std::string("\x01\x03", 2)), false, false},     // a trust value, no cache byte
        {trust_pkt(std::string("\x00\x83", 2)), false, false},     // bit 7: no cache byte
        {"", false, false},
    };
    std::string ring = key_pkt(PKT_PUBLIC_KEY, 1) + uid_pkt("U") + trust_pkt(std::string("\x00\x03", 2));
    for (const Row &r : rows) {
      ring += sig_pkt(0x10, 2) + r.after;
    }
    ring += key_pkt(PKT_PUBLIC_KEY, 2);
    home.add("t.kr", ring);
    ASSERT_EQ(keydb_add_resource("t.kr", 0, 0), 0);
    KEYDB_HANDLE hd = keydb_new(0);
    ASSERT_EQ(keydb_search_first(hd), 0);
    KBNODE kb = nullptr;
    ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
    size_t i = 0;
    for (KBNODE n = kb; n; n = n->next) {
      ASSERT_NE(n->pkt->pkttype, PKT_RING_TRUST);
      if (n->pkt->pkttype == PKT_SIGNATURE) {
        ASSERT_LT(i, std::size(rows));
        EXPECT_EQ(n->pkt->pkt.signature->flags.checked, rows[i].checked) << "row " << i;
        EXPECT_EQ(n->pkt->pkt.signature->flags.valid, rows[i].valid) << "row " << i;
        i++;
      }
    }
    EXPECT_EQ(i, std::size(rows));
    release_kbnode(kb);
    keydb_release(hd);
  });
}

// ---- The key-ID table ------------------------------------------------------------------

TEST(KeyringSearch, KeyIdTableAnswersForAbsentKeys) {
  isolated([] {
    TempHome home;
    const std::string path = home.add("k.kr", key_pkt(PKT_PUBLIC_KEY, 1) + key_pkt(PKT_PUBLIC_KEY, 2));
    ASSERT_EQ(keydb_add_resource("k.kr", 0, 0), 0);
    const std::string added = key_pkt(PKT_PUBLIC_KEY, 3);
    u32 kid[2];
    keyid_of(keyids_in(added)[0], kid);
    KEYDB_HANDLE hd = keydb_new(0);
    EXPECT_EQ(keydb_search_kid(hd, kid), -1);  // a full scan: the table is complete
    keydb_release(hd);
    // A key another process appends during the run is not found by key ID,
    // but by fingerprint.
    write_file(path, read_file(path) + added);
    hd = keydb_new(0);
    EXPECT_EQ(keydb_search_kid(hd, kid), -1);
    keydb_search_reset(hd);
    IOBUF a = pkt_test::mem_input(added);
    PACKET pkt;
    init_packet(&pkt);
    ASSERT_EQ(parse_packet(a, &pkt), 0);
    (void)iobuf_close(a);
    byte fpr[MAX_FINGERPRINT_LEN];
    size_t n;
    fingerprint_from_pk(pkt.pkt.public_key, fpr, &n);
    EXPECT_EQ(keydb_search_fpr(hd, fpr), 0);
    keydb_release(hd);

    // Our own inserts keep the table current.
    const std::string fourth = key_pkt(PKT_PUBLIC_KEY, 4);
    KBNODE kb = new_kbnode(static_cast<PACKET *>(xmalloc(sizeof(PACKET))));
    IOBUF b = pkt_test::mem_input(fourth);
    init_packet(kb->pkt);
    ASSERT_EQ(parse_packet(b, kb->pkt), 0);
    (void)iobuf_close(b);
    hd = keydb_new(0);
    ASSERT_EQ(keydb_locate_writable(hd, nullptr), 0);
    ASSERT_EQ(keydb_insert_keyblock(hd, kb), 0);
    keydb_release(hd);
    hd = keydb_new(0);
    keyid_from_pk(kb->pkt->pkt.public_key, kid);
    EXPECT_EQ(keydb_search_kid(hd, kid), 0);
    keydb_release(hd);
    release_kbnode(kb);
    free_packet(&pkt);
  });
}

// ---- Changes -------------------------------------------------------------------------------

// Finds the block of a long key ID (hex) and hands the handle over.
KEYDB_HANDLE find(const std::string &kid_hex, int secret = 0) {
  u32 kid[2];
  keyid_of(kid_hex, kid);
  KEYDB_HANDLE hd = keydb_new(secret);
  EXPECT_EQ(keydb_search_kid(hd, kid), 0) << kid_hex;
  return hd;
}

// Our writer puts a ring-trust packet after each signature, so a rewritten
// block grows; the bytes of the other blocks stay as they were.
TEST(KeyringUpdate, FirstAndLastBlockLeaveTheRestAlone) {
  isolated([] {
    TempHome home;
    const std::string first = fixture("primary.pgp"), middle = fixture("revoked.pgp"), last = fixture("usage.pgp");
    const std::string path = home.add("u.kr", first + middle + last);
    ASSERT_EQ(keydb_add_resource("u.kr", 0, 0), 0);

    KEYDB_HANDLE hd = find(fixture_key("primary"));
    KBNODE kb = nullptr;
    ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
    ASSERT_EQ(keydb_update_keyblock(hd, kb), 0);
    // The handle's search stream was closed: no search before a reset.
    EXPECT_EQ(keydb_search_next(hd), K27ERR_GENERAL_ERROR);
    EXPECT_EQ(keydb_search_reset(hd), 0);
    EXPECT_EQ(keydb_search_first(hd), 0);
    keydb_release(hd);
    release_kbnode(kb);
    std::string now = read_file(path);
    ASSERT_GT(now.size(), first.size());
    EXPECT_EQ(now.substr(now.size() - middle.size() - last.size()), middle + last);
    // The backup is the keyring as it was.
    EXPECT_EQ(read_file(path + "~"), first + middle + last);
    EXPECT_FALSE(exists(path + ".tmp"));

    const std::string before = now;
    const size_t prefix = before.size() - last.size();
    hd = find(fixture_key("usage"));
    ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
    ASSERT_EQ(keydb_update_keyblock(hd, kb), 0);
    keydb_release(hd);
    release_kbnode(kb);
    now = read_file(path);
    EXPECT_EQ(now.substr(0, prefix), before.substr(0, prefix));
    EXPECT_EQ(read_file(path + "~"), before);
  });
}

TEST(KeyringUpdate, CachedResultsAndDeletedNodesAsWritten) {
  isolated([] {
    TempHome home;
    const std::string path = home.add("c.kr", key_pkt(PKT_PUBLIC_KEY, 1) + uid_pkt("U") + sig_pkt(0x10, 7) +
                                                    sig_pkt(0x10, 8) + sig_pkt(0x10, 9) + uid_pkt("Gone"));
    ASSERT_EQ(keydb_add_resource("c.kr", 0, 0), 0);
    KEYDB_HANDLE hd = keydb_new(0);
    ASSERT_EQ(keydb_search_first(hd), 0);
    KBNODE kb = nullptr;
    ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
    KBNODE s = kb->next->next;
    s->next->pkt->pkt.signature->flags.checked = 1;  // bad
    s->next->next->pkt->pkt.signature->flags.checked = 1;  // good
    s->next->next->pkt->pkt.signature->flags.valid = 1;
    delete_kbnode(s->next->next->next);
    ASSERT_EQ(keydb_update_keyblock(hd, kb), 0);
    keydb_release(hd);
    release_kbnode(kb);
    const std::string expected = key_pkt(PKT_PUBLIC_KEY, 1) + uid_pkt("U") + sig_pkt(0x10, 7) +
                                 trust_pkt(std::string("\x00\x00", 2)) + sig_pkt(0x10, 8) +
                                 trust_pkt(std::string("\x00\x01", 2)) + sig_pkt(0x10, 9) +
                                 trust_pkt(std::string("\x00\x03", 2));
    EXPECT_EQ(read_file(path), expected);
  });
}

TEST(KeyringUpdate, DeleteRemovesEveryPacketOfTheBlock) {
  isolated([] {
    TempHome home;
    const std::string other = key_pkt(PKT_PUBLIC_KEY, 2) + uid_pkt("Other");
    const std::string compressed = old_pkt(PKT_COMPRESSED, std::string("\x00zz", 3));
    const std::string literal = old_pkt(PKT_PLAINTEXT, std::string("b\x01x\0\0\0\0data", 11));
    const std::string encrypted = new_pkt(PKT_ENCRYPTED_MDC, std::string("\x01secret bytes", 13));
    const std::string path = home.add("d.kr", key_pkt(PKT_PUBLIC_KEY, 1) + uid_pkt("U") + sig_pkt(0x10, 1) +
                                                   trust_pkt(std::string("\x00\x03", 2)) + new_pkt(60, "unknown") +
                                                   compressed + literal + encrypted + old_pkt(PKT_MARKER, "PGP") +
                                                   other);
    ASSERT_EQ(keydb_add_resource("d.kr", 0, 0), 0);
    KEYDB_HANDLE hd = keydb_new(0);
    ASSERT_EQ(keydb_search_first(hd), 0);
    // Only key material is kept: message data would refer to a stream that
    // is closed once the block has been read, a marker has no body to write.
    KBNODE kb = nullptr;
    ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
    std::string types;
    for (KBNODE n = kb; n; n = n->next) {
      types += std::to_string(n->pkt->pkttype) + " ";
    }
    EXPECT_EQ(types, "6 13 2 ");
    release_kbnode(kb);
    ASSERT_EQ(keydb_delete_keyblock(hd), 0);
    EXPECT_EQ(keydb_delete_keyblock(hd), -1);  // nothing found any more
    keydb_release(hd);
    EXPECT_EQ(read_file(path), other);
  });
}

TEST(KeyringUpdate, BackupsAndPermissions) {
  struct Row {
    int secret;
    int preserve;
    mode_t before, after;
    bool backup;
  };
  const Row rows[] = {
      {0, 0, 0644, 0644, true},   // a public keyring keeps its mode and a backup
      {1, 0, 0640, 0600, false},  // a secret keyring: 0600, no backup
      {1, 1, 0640, 0640, false},  // its mode kept on request, without complaint
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.secret * 2 + r.preserve);
    isolated([&] {
      TempHome home;
      opt.preserve_permissions = r.preserve;
      const std::string ring = r.secret ? fixture("stub-sec.pgp") : fixture("primary.pgp");
      const std::string path = home.add("p.kr", ring, r.before);
      ASSERT_EQ(keydb_add_resource("p.kr", 0, r.secret), 0);
      KEYDB_HANDLE hd = find(fixture_key(r.secret ? "stub" : "primary"), r.secret);
      KBNODE kb = nullptr;
      ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
      ASSERT_EQ(keydb_update_keyblock(hd, kb), 0);
      keydb_release(hd);
      release_kbnode(kb);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, r.after);
      EXPECT_EQ(exists(path + "~"), r.backup);
      EXPECT_EQ(log_get_errorcount(0), 0);
    });
  }
}

TEST(KeyringUpdate, FailedWriteLeavesTheOldKeyring) {
  isolated([] {
    TempHome home;
    const std::string ring = fixture("primary.pgp") + fixture("usage.pgp");
    const std::string path = home.add("f.kr", ring);
    ASSERT_EQ(keydb_add_resource("f.kr", 0, 0), 0);
    KEYDB_HANDLE hd = find(fixture_key("usage"));
    KBNODE kb = nullptr;
    ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
    // No file may grow to the keyring's size: the rewritten copy, which is
    // larger by its ring-trust packets, cannot be written.
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit lim = {ring.size(), ring.size()};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    EXPECT_NE(keydb_update_keyblock(hd, kb), 0);
    keydb_release(hd);
    release_kbnode(kb);
    EXPECT_EQ(read_file(path), ring);
    EXPECT_FALSE(exists(path + ".tmp"));
    EXPECT_FALSE(exists(path + "~"));
  });
}

TEST(KeyringUpdate, DryRunTouchesNothing) {
  isolated([] {
    TempHome home;
    const std::string ring = fixture("primary.pgp");
    const std::string path = home.add("n.kr", ring);
    ASSERT_EQ(keydb_add_resource("n.kr", 0, 0), 0);
    opt.dry_run = 1;
    KEYDB_HANDLE hd = find(fixture_key("primary"));
    KBNODE kb = nullptr;
    ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
    EXPECT_EQ(keydb_update_keyblock(hd, kb), 0);
    EXPECT_EQ(keydb_delete_keyblock(hd), 0);
    EXPECT_EQ(keydb_insert_keyblock(hd, kb), 0);
    keydb_release(hd);
    release_kbnode(kb);
    EXPECT_EQ(read_file(path), ring);
    EXPECT_FALSE(exists(path + "~"));
    EXPECT_FALSE(exists(path + ".lock"));
  });
}

TEST(KeyringUpdate, InsertGoesToThePrimaryKeyring) {
  isolated([] {
    TempHome home;
    home.add("one.kr", "");
    const std::string two = home.add("two.kr", "");
    ASSERT_EQ(keydb_add_resource("one.kr", 0, 0), 0);
    ASSERT_EQ(keydb_add_resource("two.kr", KEYDB_RESOURCE_FLAG_PRIMARY, 0), 0);
    KBNODE kb = new_kbnode(static_cast<PACKET *>(xmalloc(sizeof(PACKET))));
    init_packet(kb->pkt);
    IOBUF a = pkt_test::mem_input(key_pkt(PKT_PUBLIC_KEY, 5));
    ASSERT_EQ(parse_packet(a, kb->pkt), 0);
    (void)iobuf_close(a);
    KEYDB_HANDLE hd = keydb_new(0);
    ASSERT_EQ(keydb_locate_writable(hd, nullptr), 0);
    EXPECT_EQ(std::string(keydb_get_resource_name(hd)), two);
    ASSERT_EQ(keydb_insert_keyblock(hd, kb), 0);
    keydb_release(hd);
    release_kbnode(kb);
    EXPECT_EQ(read_file(two), key_pkt(PKT_PUBLIC_KEY, 5));
    EXPECT_EQ(read_file(home.path("one.kr")), "");
  });
}

// A block read, then the keyring replaced before the block is changed: by
// another handle of this process (as a signature-cache rebuild started by
// a validity check does while the key editor holds a block) or from
// outside. The change finds the block again by its primary key instead of
// writing at the old offset.
std::string block(unsigned seed) {
  return key_pkt(PKT_PUBLIC_KEY, seed) + uid_pkt("K" + std::to_string(seed)) + sig_pkt(0x10, seed);
}

// The block as our writer puts it back: its signature unchecked.
std::string written(unsigned seed) { return block(seed) + trust_pkt(std::string("\x00\x00", 2)); }

std::string keyid_of_block(unsigned seed) { return keyids_in(block(seed))[0]; }

// Puts bytes in place of the file at path, as another process does.
void replace_from_outside(const std::string &path, const std::string &bytes) {
  write_file(path + ".new", bytes);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

TEST(KeyringUpdate, ReplacedKeyringIsSearchedAgain) {
  // A subkey packet with the body of key 3 has its fingerprint too.
  const std::string decoy = block(9) + key_pkt(PKT_PUBLIC_SUBKEY, 3) + sig_pkt(0x18, 9);
  struct Row {
    const char *what;
    unsigned target;     // the block read and then changed
    bool erase;          // deleted instead of updated
    int gone_by_handle;  // another handle deletes this block first (0: none)
    std::string outside;  // else the keyring renamed over from outside
    int rc;
    std::string after;
  };
  const Row rows[] = {
      {"update after another handle's change", 3, false, 1, "", 0, block(2) + written(3)},
      {"delete after another handle's change", 2, true, 1, "", 0, block(3)},
      {"update after reordering", 2, false, 0, block(3) + block(1) + block(2), 0, block(3) + block(1) + written(2)},
      {"delete after reordering", 1, true, 0, block(2) + block(3) + block(1), 0, block(2) + block(3)},
      {"a subkey with the fingerprint is passed over", 3, false, 0, decoy + block(1) + block(2) + block(3), 0,
       decoy + block(1) + block(2) + written(3)},
      {"the block is gone", 3, false, 3, "", K27ERR_PUBLIC_KEY_NOT_FOUND, block(1) + block(2)},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    isolated([&] {
      TempHome home;
      const std::string path = home.add("r.kr", block(1) + block(2) + block(3));
      ASSERT_EQ(keydb_add_resource("r.kr", 0, 0), 0);
      KEYDB_HANDLE hd = find(keyid_of_block(r.target));
      KBNODE kb = nullptr;
      ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
      if (r.gone_by_handle) {
        KEYDB_HANDLE other = find(keyid_of_block(r.gone_by_handle));
        ASSERT_EQ(keydb_delete_keyblock(other), 0);
        keydb_release(other);
      } else {
        replace_from_outside(path, r.outside);
      }
      const std::string before = read_file(path);
      EXPECT_EQ(r.erase ? keydb_delete_keyblock(hd) : keydb_update_keyblock(hd, kb), r.rc);
      keydb_release(hd);
      release_kbnode(kb);
      EXPECT_EQ(read_file(path), r.rc ? before : r.after);
      EXPECT_EQ(log_get_errorcount(0), r.rc ? 1 : 0);
    });
  }
}

// ---- Lookups by key, and changes by other writers -------------------------------------------

// The primary key's fingerprint of a block made by block(seed).
std::string fpr_of_block(unsigned seed) {
  IOBUF a = pkt_test::mem_input(block(seed));
  PACKET pkt;
  init_packet(&pkt);
  EXPECT_EQ(parse_packet(a, &pkt), 0);
  (void)iobuf_close(a);
  byte fpr[MAX_FINGERPRINT_LEN] = {0};
  size_t n;
  fingerprint_from_pk(pkt.pkt.public_key, fpr, &n);
  free_packet(&pkt);
  return std::string(reinterpret_cast<char *>(fpr), MAX_FINGERPRINT_LEN);
}

// The blocks (their seeds) that one search after another finds.
std::string found_one_by_one(KEYDB_HANDLE hd, KEYDB_SEARCH_DESC *desc, const std::map<std::string, char> &seeds) {
  std::string found;
  while (!keydb_search(hd, desc, 1)) {
    KBNODE kb = nullptr;
    EXPECT_EQ(keydb_get_keyblock(hd, &kb), 0);
    found += kb ? seeds.at(block_keyid(kb)) : '?';
    release_kbnode(kb);
  }
  return found;
}

// Searches by key ID or fingerprint go through the index of the file: the
// blocks come in file order, each once, a block stored twice twice, and a
// search by name or for the next block reads on after the last block found.
TEST(KeyringIndex, KeySearchesInFileOrder) {
  isolated([] {
    TempHome home;
    home.add("i.kr", block(1) + block(2) + block(1) + block(3));
    ASSERT_EQ(keydb_add_resource("i.kr", 0, 0), 0);
    const std::map<std::string, char> seeds = {
        {keyid_of_block(1), '1'}, {keyid_of_block(2), '2'}, {keyid_of_block(3), '3'}};
    u32 kid[2];
    keyid_of(keyid_of_block(1), kid);
    struct Row {
      const char *what;
      KeydbSearchMode mode;
      const char *found;
    };
    const Row rows[] = {
        {"long key ID", KEYDB_SEARCH_MODE_LONG_KID, "11"},
        {"short key ID", KEYDB_SEARCH_MODE_SHORT_KID, "11"},
        {"fingerprint", KEYDB_SEARCH_MODE_FPR, "11"},
        {"16 bytes of it", KEYDB_SEARCH_MODE_FPR16, "11"},
    };
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      KEYDB_SEARCH_DESC desc;
      std::memset(&desc, 0, sizeof desc);
      desc.mode = r.mode;
      desc.u.kid[0] = kid[0];
      desc.u.kid[1] = kid[1];
      if (r.mode == KEYDB_SEARCH_MODE_FPR || r.mode == KEYDB_SEARCH_MODE_FPR16) {
        std::memcpy(desc.u.fpr, fpr_of_block(1).data(), MAX_FINGERPRINT_LEN);
      }
      KEYDB_HANDLE hd = keydb_new(0);
      EXPECT_EQ(found_one_by_one(hd, &desc, seeds), r.found);
      keydb_release(hd);
    }
    // A skip function drops the first block; the second is found.
    KEYDB_SEARCH_DESC desc;
    std::memset(&desc, 0, sizeof desc);
    desc.mode = KEYDB_SEARCH_MODE_LONG_KID;
    desc.u.kid[0] = kid[0];
    desc.u.kid[1] = kid[1];
    static int calls;
    desc.skipfnc = [](void *, u32 *, PKT_user_id *uid) { return !uid && !calls++ ? 1 : 0; };
    KEYDB_HANDLE hd = keydb_new(0);
    EXPECT_EQ(found_one_by_one(hd, &desc, seeds), "1");
    EXPECT_EQ(calls, 2);
    keydb_release(hd);
    // After the second block by key ID, the next block and then a name.
    hd = keydb_new(0);
    keyid_of(keyid_of_block(2), kid);
    ASSERT_EQ(keydb_search_kid(hd, kid), 0);
    ASSERT_EQ(keydb_search_next(hd), 0);
    KBNODE kb = nullptr;
    ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
    EXPECT_EQ(block_keyid(kb), keyid_of_block(1));
    release_kbnode(kb);
    KEYDB_SEARCH_DESC name;
    classify_user_id("K", &name);
    EXPECT_EQ(found_one_by_one(hd, &name, seeds), "3");
    keydb_release(hd);
  });
}

// A block found by key, then the keyring replaced from outside before the
// block is read: the read takes the block from where it is now.
TEST(KeyringIndex, AReadAfterAnOutsideChangeFindsTheBlockAgain) {
  struct Row {
    const char *what;
    std::string after;
    int rc;
  };
  const Row rows[] = {
      {"unchanged", block(1) + block(2) + block(3), 0},
      {"reordered", block(2) + block(3) + block(1), 0},
      {"a block in front", block(9) + block(1) + block(2) + block(3), 0},
      {"the block deleted", block(1) + block(3), -1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    isolated([&] {
      TempHome home;
      const std::string path = home.add("o.kr", block(1) + block(2) + block(3));
      ASSERT_EQ(keydb_add_resource("o.kr", 0, 0), 0);
      KEYDB_HANDLE hd = find(keyid_of_block(2));
      replace_from_outside(path, r.after);
      KBNODE kb = nullptr;
      EXPECT_EQ(keydb_get_keyblock(hd, &kb), r.rc);
      if (!r.rc) {
        EXPECT_EQ(block_keyid(kb), keyid_of_block(2));
      }
      release_kbnode(kb);
      keydb_release(hd);
      // A search after the change finds what the file holds now.
      u32 kid[2];
      keyid_of(keyid_of_block(9), kid);
      hd = keydb_new(0);
      EXPECT_EQ(keydb_search_kid(hd, kid), r.after.find(block(9)) == std::string::npos ? -1 : 0);
      keydb_release(hd);
    });
  }
}

// The write locks held across a read and a change: a change through
// another handle meanwhile leaves them held.
TEST(KeyringLock, RequestsNest) {
  isolated([] {
    TempHome home;
    const std::string path = home.add("l.kr", block(1) + block(2));
    ASSERT_EQ(keydb_add_resource("l.kr", 0, 0), 0);
    KEYDB_HANDLE locker = keydb_new(0);
    ASSERT_EQ(keydb_lock(locker), 0);
    EXPECT_TRUE(exists(path + ".lock"));
    KEYDB_HANDLE hd = find(keyid_of_block(2));
    ASSERT_EQ(keydb_delete_keyblock(hd), 0);
    keydb_release(hd);
    EXPECT_TRUE(exists(path + ".lock"));
    keydb_unlock(locker);
    EXPECT_FALSE(exists(path + ".lock"));
    ASSERT_EQ(keydb_lock(locker), 0);
    keydb_release(locker);  // a release unlocks
    EXPECT_FALSE(exists(path + ".lock"));
    EXPECT_EQ(read_file(path), block(1));
  });
}

size_t count_nodes(KBNODE kb) {
  size_t n = 0;
  for (; kb; kb = kb->next) {
    n++;
  }
  return n;
}

// A block read, changed by another writer, then written back: the stale
// copy is refused, and the block as stored now is handed to the caller.
// The handle stays on what it read, so that the stale copy is refused
// however often it is offered, until the caller has made its change on the
// stored block and rebases the handle onto it.
TEST(KeyringUpdate, AStaleBlockIsNotWritten) {
  for (const int secret : {0, 1}) {
    SCOPED_TRACE(secret);
    isolated([&] {
      TempHome home;
      const std::string ring = secret ? fixture("stub-sec.pgp") : block(1) + block(2) + block(3);
      const std::string kid = secret ? fixture_key("stub") : keyid_of_block(2);
      const std::string path = home.add("s.kr", ring);
      ASSERT_EQ(keydb_add_resource("s.kr", 0, secret), 0);
      KEYDB_HANDLE hd = find(kid, secret);
      KBNODE mine = nullptr;
      ASSERT_EQ(keydb_get_keyblock(hd, &mine), 0);
      // Unchanged so far.
      KBNODE read = nullptr, stored = nullptr;
      ASSERT_EQ(keydb_lock(hd), 0);
      EXPECT_EQ(keydb_found_changed(hd, &read, &stored), 0);
      keydb_unlock(hd);

      // Another writer adds a user ID.
      KEYDB_HANDLE other = find(kid, secret);
      KBNODE theirs = nullptr;
      ASSERT_EQ(keydb_get_keyblock(other, &theirs), 0);
      add_kbnode(theirs, block_of(uid_pkt("Added")).release());
      ASSERT_EQ(keydb_update_keyblock(other, theirs), 0);
      keydb_release(other);
      const std::string changed = read_file(path);

      add_kbnode(mine, block_of(uid_pkt("Mine")).release());
      EXPECT_EQ(keydb_update_keyblock(hd, mine), K27ERR_GENERAL_ERROR);
      EXPECT_EQ(log_get_errorcount(0), 1);
      EXPECT_EQ(read_file(path), changed);

      ASSERT_EQ(keydb_lock(hd), 0);
      for (int round = 0; round < 2; round++) {
        ASSERT_EQ(keydb_found_changed(hd, &read, &stored), 1);
        release_kbnode(read);
        release_kbnode(stored);
        EXPECT_EQ(keydb_update_keyblock(hd, mine), K27ERR_GENERAL_ERROR);
        EXPECT_EQ(read_file(path), changed);
      }
      ASSERT_EQ(keydb_found_changed(hd, &read, &stored), 1);
      // No copy of a secret block is kept in ordinary memory.
      EXPECT_EQ(read ? count_nodes(read) + 1 : 0, secret ? 0 : count_nodes(stored));
      add_kbnode(stored, block_of(uid_pkt("Mine")).release());
      ASSERT_EQ(keydb_found_rebase(hd), 0);
      EXPECT_EQ(keydb_update_keyblock(hd, stored), 0);
      keydb_unlock(hd);
      keydb_release(hd);
      EXPECT_NE(read_file(path).find("Added"), std::string::npos);
      EXPECT_NE(read_file(path).find("Mine"), std::string::npos);
      release_kbnode(read);
      release_kbnode(stored);
      release_kbnode(mine);
      release_kbnode(theirs);
    });
  }
}

// ---- The cache rebuild ------------------------------------------------------------------------

TEST(KeyringRebuild, ChecksEverySignatureAndDropsForeignBlocks) {
  isolated([] {
    TempHome home;
    // A secret key block has no place in a public keyring.
    const std::string path = home.add("r.kr", fixture("primary.pgp") + fixture("stub-sec.pgp"));
    home.add("empty.kr", "");
    ASSERT_EQ(keydb_add_resource("r.kr", 0, 0), 0);
    ASSERT_EQ(keydb_add_resource("empty.kr", 0, 0), 0);
    keydb_rebuild_caches(1);
    EXPECT_FALSE(exists(home.path("empty.kr.tmp")));
    EXPECT_FALSE(exists(home.path("empty.kr~")));
    KEYDB_HANDLE hd = keydb_new(0);
    ASSERT_EQ(keydb_search_first(hd), 0);
    KBNODE kb = nullptr;
    ASSERT_EQ(keydb_get_keyblock(hd, &kb), 0);
    int sigs = 0;
    for (KBNODE n = kb; n; n = n->next) {
      if (n->pkt->pkttype == PKT_SIGNATURE) {
        EXPECT_TRUE(n->pkt->pkt.signature->flags.checked && n->pkt->pkt.signature->flags.valid);
        sigs++;
      }
    }
    EXPECT_EQ(sigs, 3);
    release_kbnode(kb);
    EXPECT_EQ(keydb_search_next(hd), -1);  // the secret block is gone
    keydb_release(hd);
    EXPECT_EQ(read_file(path + "~"), fixture("primary.pgp") + fixture("stub-sec.pgp"));
  });
}

}  // namespace
