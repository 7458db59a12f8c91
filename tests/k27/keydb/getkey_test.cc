// Key lookup: the specifier forms, self-signature merging on fixture keys
// (one rule family each), the choice of a key for a usage, secret-key
// lookups, the cache limits and the user-ID strings.
#include <cstring>

#include "hex-text.h"
#include "keydb/getkey-local.h"
#include "keydb-helpers.h"
#include "runtime/main.h"
#include "keydb/sig-check.h"

namespace {

using namespace kdb_test;

// ---- Specifiers -------------------------------------------------------------------

struct SpecCase {
  // The text a user would type for a key, handed unchanged to classify_user_id().
  const char *spec;
  // The expected search mode, which is also the return value; 0 stands for a specifier that is
  // refused.
  int mode;
  const char *value;  // the pattern, or the key ID or fingerprint in hex
  // 1 when a trailing "!" asks for exactly the named key, as in "DEADBEEF!"; the mark itself is
  // not part of the value.
  int exact;
};

// The digits must come out in upper case, because callers compare the result as text with
// upper-case values and with the fingerprints in keys.txt.
std::string hex_of(const byte *p, size_t n) { return vec_hex(p, n); }

// Feeds each specifier to classify_user_id() and then checks the one member of desc.u that belongs
// to the mode returned. A new row needs its value in the form that the switch below compares.
TEST(ClassifyUserId, SpecifierForms) {
  // Mixed case on purpose: the expected value is the upper-case twin below, so the case of the
  // digits typed must not matter.
  const char *fpr40 = "0123456789ABCDEF0123456789abcdef01234567";
  const std::string fpr40up = "0123456789ABCDEF0123456789ABCDEF01234567";
  // After "0x" a wrong digit count or a stray letter refuses the specifier, while without it the
  // text falls back to a substring search: "0x12345" gives 0, "12345" gives SUBSTR. The colon form
  // needs 32 or 40 digits and a closing colon.
  const SpecCase cases[] = {
      {"", 0, "", 0},
      {"  \t", 0, "", 0},
      {"#12345", 0, "", 0},
      {"  DEADBEEF", KEYDB_SEARCH_MODE_SHORT_KID, "00000000DEADBEEF", 0},
      {"0DEADBEEF", KEYDB_SEARCH_MODE_SHORT_KID, "00000000DEADBEEF", 0},  // one extra leading zero
      {"0xdeadbeef", KEYDB_SEARCH_MODE_SHORT_KID, "00000000DEADBEEF", 0},
      {"0x0deadbeef", 0, "", 0},                                           // "0x" and 9 digits
      {"DEADBEEFz", KEYDB_SEARCH_MODE_SUBSTR, "DEADBEEFz", 0},            // a name after all
      {"0xDEADBEEFz", 0, "", 0},
      {"DEADBEEF!", KEYDB_SEARCH_MODE_SHORT_KID, "00000000DEADBEEF", 1},
      {"DEADBEEF Alice", KEYDB_SEARCH_MODE_SHORT_KID, "00000000DEADBEEF", 0},
      {"0123456789ABCDEF", KEYDB_SEARCH_MODE_LONG_KID, "0123456789ABCDEF", 0},
      {"0123456789ABCDEF!", KEYDB_SEARCH_MODE_LONG_KID, "0123456789ABCDEF", 1},
      {"00123456789ABCDEF0123456789ABCDEF", KEYDB_SEARCH_MODE_FPR16, "0123456789ABCDEF0123456789ABCDEF", 0},
      {fpr40, KEYDB_SEARCH_MODE_FPR20, fpr40up.c_str(), 0},
      {"0x0123456789ABCDEF0123456789abcdef01234567", KEYDB_SEARCH_MODE_FPR20, fpr40up.c_str(), 0},
      {"00123456789ABCDEF0123456789abcdef01234567", KEYDB_SEARCH_MODE_FPR20, fpr40up.c_str(), 0},
      {":0123456789ABCDEF0123456789abcdef01234567:trailing", KEYDB_SEARCH_MODE_FPR, fpr40up.c_str(), 0},
      {":0123456789ABCDEF0123456789ABCDEF:", KEYDB_SEARCH_MODE_FPR, "0123456789ABCDEF0123456789ABCDEF", 0},
      {":0123456789ABCDEF", 0, "", 0},
      {":0123456789ABCDEF0123456789ABCDEF0:", 0, "", 0},
      {"<alice@example.org>", KEYDB_SEARCH_MODE_MAIL, "<alice@example.org>", 0},
      {"@example.org", KEYDB_SEARCH_MODE_MAILSUB, "example.org", 0},
      {"=Alice <alice@example.org>", KEYDB_SEARCH_MODE_EXACT, "Alice <alice@example.org>", 0},
      {"*lice", KEYDB_SEARCH_MODE_SUBSTR, "lice", 0},
      {"*", KEYDB_SEARCH_MODE_SUBSTR, "", 0},
      {"  Alice", KEYDB_SEARCH_MODE_SUBSTR, "Alice", 0},
      {"12345", KEYDB_SEARCH_MODE_SUBSTR, "12345", 0},
      {"0x12345", 0, "", 0},
  };
  for (const SpecCase &c : cases) {
    SCOPED_TRACE(c.spec);
    KEYDB_SEARCH_DESC desc;
    const int mode = classify_user_id(c.spec, &desc);
    // Fatal, because with a wrong mode the checks below would read the wrong member of desc.u.
    ASSERT_EQ(mode, c.mode);
    EXPECT_EQ(desc.mode, c.mode);
    // A refused specifier has no pattern, so nothing beyond the mode is checked for it.
    if (!mode) {
      continue;
    }
    EXPECT_EQ(desc.exact, c.exact);
    switch (mode) {
      case KEYDB_SEARCH_MODE_SHORT_KID:
      case KEYDB_SEARCH_MODE_LONG_KID:
        // Both lengths are compared as 16 digits: a short ID must leave the high word zero, so
        // DEADBEEF reads back as 00000000DEADBEEF.
        EXPECT_EQ(hex_keyid(desc.u.kid), c.value);
        break;
      case KEYDB_SEARCH_MODE_FPR16:
      case KEYDB_SEARCH_MODE_FPR20:
      case KEYDB_SEARCH_MODE_FPR: {
        // Two hex digits make one byte: 32 digits give n = 16 and 40 digits give n = 20. This lets
        // the FPR mode, which takes either length, share the check.
        const size_t n = std::strlen(c.value) / 2;
        EXPECT_EQ(hex_of(desc.u.fpr, n), c.value);
        // The unused tail of the 20-byte field must be zero. For n = 16 that is four bytes, or
        // "00000000"; for n = 20 both sides are empty strings.
        EXPECT_EQ(hex_of(desc.u.fpr + n, 20 - n), std::string(2 * (20 - n), '0'));
        break;
      }
      default:
        // The name modes compare text. The markers "@", "=" and "*" are gone from the pattern, but
        // the angle brackets of a mail address stay in it.
        EXPECT_STREQ(desc.u.name, c.value);
    }
  }
  // The descriptor is optional: a caller may ask for the mode alone.
  EXPECT_EQ(classify_user_id("alice", nullptr), KEYDB_SEARCH_MODE_SUBSTR);
}

// ---- Merging ------------------------------------------------------------------------

// The merged block of a fixture key, from a keyring made of the fixture
// files given.
kb_ptr merged(TempHome &home, std::initializer_list<const char *> files, const std::string &key) {
  // A keyring is a plain run of packets, so joining fixture files end to end gives a valid ring
  // with all their keys.
  std::string ring;
  for (const char *f : files) {
    ring += fixture(f);
  }
  home.add("pubring.kr", ring);
  // The relative name is found in the home that TempHome has set, so home must exist first. The
  // registration outlasts this call, which is why callers run in a child process and call this
  // once there; further keys of the same ring are fetched with get_pubkeyblock().
  EXPECT_EQ(keydb_add_resource("pubring.kr", 0, 0), 0);
  u32 kid[2];
  keyid_of(fixture_key(key), kid);
  // The caller owns the block and must test it before use, since a failed lookup leaves the
  // pointer empty.
  return kb_ptr(get_pubkeyblock(kid));
}

// Finds a key packet of the block by its fixture name. The pointer belongs to the block and dies
// with it.
PKT_public_key *key_of(KBNODE kb, const std::string &name) {
  for (KBNODE n = kb; n; n = n->next) {
    // The packet type is tested first because block_keyid() takes whatever is not a secret key for
    // a public one. It looks at the node it is given, so it serves for subkeys as well.
    if ((n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY) &&
        block_keyid(n) == fixture_key(name)) {
      return n->pkt->pkt.public_key;
    }
  }
  // The failure is recorded, and the primary key is returned so that the caller's expression can
  // still be evaluated.
  ADD_FAILURE() << "no key " << name;
  return kb->pkt->pkt.public_key;
}

// The user ID that begins with the text given.
PKT_user_id *uid_of(KBNODE kb, const std::string &prefix) {
  for (KBNODE n = kb; n; n = n->next) {
    // Position 0 makes this a prefix test, and the first match in block order wins. A prefix must
    // therefore be long enough to tell the user IDs apart.
    if (n->pkt->pkttype == PKT_USER_ID && std::string(n->pkt->pkt.user_id->name).find(prefix) == 0) {
      return n->pkt->pkt.user_id;
    }
  }
  ADD_FAILURE() << "no user ID " << prefix;
  return kb->next->pkt->pkt.user_id;
}

// A 20-byte fingerprint ends in the key ID, so the ID is cut out of it without any lookup; a
// 16-byte one sends the function to the key database.
TEST(KeyidFromFingerprint, TwentyBytesHoldItSixteenAreLookedUp) {
  byte fpr[20];
  for (int i = 0; i < 20; i++) {
    fpr[i] = static_cast<byte>(i);
  }
  u32 kid[2];
  // The bytes are 0x00 to 0x13, so the last eight are 0C 0D 0E 0F 10 11 12 13. The low word is
  // also the return value.
  EXPECT_EQ(keyid_from_fingerprint(fpr, 20, kid), 0x10111213u);
  EXPECT_EQ(kid[0], 0x0C0D0E0Fu);
  // A version-3 fingerprint needs the key; none is stored here.
  kid[0] = kid[1] = 5;
  std::string log = pkt_test::stderr_of([&] { keyid_from_fingerprint(fpr, 16, kid); });
  EXPECT_NE(log.find("Oops: keyid_from_fingerprint: no pubkey"), std::string::npos);
  // The fives stored beforehand show that a failed lookup clears both words instead of leaving
  // them alone.
  EXPECT_EQ(kid[0], 0u);
  EXPECT_EQ(kid[1], 0u);
}

// Joins the values of a user ID's preferences, each followed by a space, as in "7 ". It does not
// look at an item's type beyond the end mark, so it suits fixtures with one kind of preference.
std::string sym_prefs(const PKT_user_id *uid) {
  std::string s;
  // The list ends at an item of type 0, and a user ID without preferences has a null list; both
  // give an empty string.
  for (const prefitem_t *p = uid->prefs; p && p->type; p++) {
    s += std::to_string(p->value) + " ";
  }
  return s;
}

// The base time, in seconds, from which the expected dates of the fixtures are counted.
constexpr u32 kT0 = 1700000000;
constexpr u32 kDay = 86400;

TEST(MergeSelfsigs, NewestSelfSignaturePerUserId) {
  isolated([] {
    TempHome home;
    kb_ptr kb = merged(home, {"selfsig.pgp"}, "selfsig");
    // A failed ASSERT leaves just the lambda; isolated() then turns the recorded failure into the
    // child's exit status.
    ASSERT_TRUE(kb);
    EXPECT_TRUE(kb->pkt->pkt.public_key->is_valid);
    EXPECT_EQ(sym_prefs(uid_of(kb.get(), "Tie")), "7 ");     // equal times: the later one
    EXPECT_EQ(sym_prefs(uid_of(kb.get(), "Newest")), "8 ");  // newest, though first
    const PKT_user_id *revoked = uid_of(kb.get(), "Revoked");
    EXPECT_TRUE(revoked->is_revoked);
    // The revoked user ID has no valid certification left to take a date from, so its date stays
    // 0.
    EXPECT_EQ(revoked->created, 0u);
    const PKT_user_id *back = uid_of(kb.get(), "Back");
    EXPECT_FALSE(back->is_revoked);  // a newer certification undoes it
    EXPECT_EQ(back->created, kT0 + 500);
    EXPECT_EQ(sym_prefs(uid_of(kb.get(), "Bad")), "4 ");  // the bad newest one does not count
    // None is flagged primary: the latest valid one is.
    EXPECT_EQ(back->is_primary, 1);
    EXPECT_EQ(uid_of(kb.get(), "Newest")->is_primary, 0);
    // The primary user ID's preferences go to the key.
    ASSERT_TRUE(kb->pkt->pkt.public_key->prefs);
    EXPECT_EQ(kb->pkt->pkt.public_key->prefs[0].value, 3);
  });
}

TEST(MergeSelfsigs, UsageLimitsAndCertify) {
  isolated([] {
    TempHome home;
    kb_ptr kb = merged(home, {"usage.pgp"}, "usage");
    ASSERT_TRUE(kb);
    // The direct-key signature's "sign only" wins over the user ID's, and a
    // primary key can always certify.
    EXPECT_EQ(kb->pkt->pkt.public_key->pubkey_usage, USAGE_SIGN | USAGE_CERTIFY);
    EXPECT_EQ(key_of(kb.get(), "usage-enc")->pubkey_usage, USAGE_ENCRYPT);
    EXPECT_EQ(key_of(kb.get(), "usage-unknown")->pubkey_usage, USAGE_UNKNOWN);
    EXPECT_EQ(key_of(kb.get(), "usage-rsae")->pubkey_usage, USAGE_ENCRYPT);  // what the algorithm allows
    // The expected value is asked of the algorithm table, so the test needs no change if the
    // usages allowed for RSA do.
    EXPECT_EQ(key_of(kb.get(), "usage-none")->pubkey_usage, openpgp_pk_algo_usage(PUBKEY_ALGO_RSA));
  });
}

TEST(MergeSelfsigs, Expiry) {
  isolated([] {
    TempHome home;
    kb_ptr kb = merged(home, {"expiry.pgp"}, "expiry");
    ASSERT_TRUE(kb);
    EXPECT_EQ(kb->pkt->pkt.public_key->expiredate, kT0 + 3650 * kDay);
    // has_expired is not a flag but a time: 0 while the key is good, otherwise the moment it
    // expired, as the checks below show.
    EXPECT_EQ(kb->pkt->pkt.public_key->has_expired, 0u);
    // The newer binding has expired: the older one counts.
    EXPECT_EQ(key_of(kb.get(), "expiry-sub")->expiredate, kT0 + 1825 * kDay);
    EXPECT_TRUE(key_of(kb.get(), "expiry-sub")->is_valid);
    EXPECT_EQ(key_of(kb.get(), "expiry-gone")->has_expired, kT0 + 30 * kDay);

    u32 kid[2];
    keyid_of(fixture_key("gone"), kid);
    // Taken from the ring already registered, as expiry.pgp holds this key too.
    kb_ptr gone(get_pubkeyblock(kid));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->pkt->pkt.public_key->has_expired, kT0 + 30 * kDay);
    // A subkey without expiry of its own expires with its primary key.
    EXPECT_EQ(key_of(gone.get(), "gone-sub")->has_expired, kT0 + 30 * kDay);
    EXPECT_FALSE(gone->pkt->pkt.public_key->prefs);
  });
}

TEST(MergeSelfsigs, PrimaryUserId) {
  isolated([] {
    TempHome home;
    kb_ptr kb = merged(home, {"primary.pgp"}, "primary");
    ASSERT_TRUE(kb);
    // is_primary tells how the choice was made: 2 for a user ID flagged as primary, 1 for one
    // picked because none is flagged.
    EXPECT_EQ(uid_of(kb.get(), "Alexander")->is_primary, 2);  // equal times: the longer
    // The space and bracket belong to the prefix: "Al" alone would also match "Alexander".
    EXPECT_EQ(uid_of(kb.get(), "Al <")->is_primary, 0);
    EXPECT_EQ(uid_of(kb.get(), "Zed")->is_primary, 0);  // newer, but not flagged
  });
}

TEST(MergeSelfsigs, RevokedPrimaryKey) {
  isolated([] {
    TempHome home;
    kb_ptr kb = merged(home, {"revoked.pgp"}, "revoked");
    ASSERT_TRUE(kb);
    const PKT_public_key *pk = kb->pkt->pkt.public_key;
    const PKT_public_key *sub = key_of(kb.get(), "revoked-sub");
    // 1 means revoked by the key itself, in contrast to the 2 that DesignatedRevokers expects. The
    // subkey takes the state over from its primary key.
    EXPECT_EQ(pk->is_revoked, 1);
    EXPECT_EQ(sub->is_revoked, 1);
    EXPECT_EQ(pk->revoked.date, kT0 + 50);
    // Compares the whole record byte by byte, so everything known about the revocation must reach
    // the subkey, not just its date.
    EXPECT_EQ(std::memcmp(&pk->revoked, &sub->revoked, sizeof pk->revoked), 0);
    EXPECT_FALSE(pk->prefs);
    EXPECT_FALSE(sub->prefs);
  });
}

TEST(MergeSelfsigs, DesignatedRevokers) {
  struct Row {
    const char *file;
    // revoked is 2 when a designated revoker's signature was confirmed; maybe is 1 when a
    // revocation is there but could not be confirmed.
    int revoked, maybe;
  };
  const Row rows[] = {{"desig.pgp", 2, 0}, {"desig-alone.pgp", 0, 1}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.file);
    isolated([&] {
      TempHome home;
      kb_ptr kb = merged(home, {r.file}, "desig");
      ASSERT_TRUE(kb);
      const PKT_public_key *pk = kb->pkt->pkt.public_key;
      EXPECT_EQ(pk->is_revoked, r.revoked);
      EXPECT_EQ(pk->maybe_revoked, r.maybe);
      // Fatal, because the next line reads the first entry of revkey.
      ASSERT_EQ(pk->numrevkeys, 1);
      EXPECT_EQ(hex_of(pk->revkey[0].fpr, 20), fixture_key("desig-revoker", true));
    });
  }
  // Keys that name each other: the inner check does not recurse.
  isolated([] {
    TempHome home;
    kb_ptr kb = merged(home, {"mutual.pgp"}, "mutual-1");
    ASSERT_TRUE(kb);
    // Getting here at all shows that the check of two keys pointing at each other comes to an end.
    EXPECT_EQ(kb->pkt->pkt.public_key->is_revoked, 2);
  });
}

TEST(MergeSelfsigs, BackSignatures) {
  isolated([] {
    TempHome home;
    kb_ptr kb = merged(home, {"backsig.pgp"}, "backsig");
    ASSERT_TRUE(kb);
    // backsig takes three values: 0 when there is no cross-certification, 1 when it is bad and 2
    // when it is good.
    EXPECT_EQ(key_of(kb.get(), "backsig-good")->backsig, 2);
    EXPECT_EQ(key_of(kb.get(), "backsig-none")->backsig, 0);
    EXPECT_EQ(key_of(kb.get(), "backsig-two")->backsig, 1);  // only the newer, bad one counts
  });
}

// A subkey's document signature is good only with a cross-certification,
// unless that is not required.
TEST(MergeSelfsigs, BackSignatureRequiredForSubkeySignatures) {
  struct Row {
    const char *sig;
    int require;
    int rc;
  };
  // The last two rows use the same signature, so the change from error to success can come from
  // the option alone.
  const Row rows[] = {{"backsig-good.sig", 1, 0}, {"backsig-none.sig", 1, K27ERR_GENERAL_ERROR},
                      {"backsig-none.sig", 0, 0}};
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.sig) + (r.require ? " required" : ""));
    isolated([&] {
      TempHome home;
      home.add("pubring.kr", fixture("backsig.pgp"));
      ASSERT_EQ(keydb_add_resource("pubring.kr", 0, 0), 0);
      // Set inside the child, so the setting does not carry over to the next row.
      opt.flags.require_cross_cert = r.require;
      IOBUF a = pkt_test::mem_input(fixture(r.sig));
      PACKET pkt;
      init_packet(&pkt);
      ASSERT_EQ(parse_packet(a, &pkt), 0);
      (void)iobuf_close(a);
      // The digest must be the one the fixture signatures were made with, and the data must go in
      // before the check.
      MD_HANDLE md = md_open(DIGEST_ALGO_SHA256, 0);
      const std::string data = fixture("backsig-data.txt");
      md_write(md, reinterpret_cast<const byte *>(data.data()), data.size());
      // No key is passed: signature_check() finds the signer through the registered ring. The
      // digest handle stays with the caller, who closes it.
      EXPECT_EQ(signature_check(pkt.pkt.signature, md), r.rc);
      md_close(md);
      free_packet(&pkt);
    });
  }
}

TEST(MergeSelfsigs, TimeConflictAndUnknownCritical) {
  isolated([] {
    TempHome home;
    kb_ptr late = merged(home, {"checks.pgp"}, "late");
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->pkt->pkt.public_key->is_valid);
    u32 kid[2];
    keyid_of(fixture_key("critical"), kid);
    kb_ptr crit(get_pubkeyblock(kid));
    ASSERT_TRUE(crit);
    EXPECT_FALSE(crit->pkt->pkt.public_key->is_valid);
  });
  // The conflict is forgiven on request.
  const ChildResult r = run_in_child([] {
    // Uses run_in_child() directly, because the warning on the child's stderr is examined
    // afterwards.
    TempHome home;
    // Must be set before merged(), since the time check takes place while the block is being
    // looked up.
    opt.ignore_time_conflict = 1;
    kb_ptr late = merged(home, {"checks.pgp"}, "late");
    ::_exit(late && late->pkt->pkt.public_key->is_valid ? 0 : 1);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("is 1 second newer than the signature"), std::string::npos) << r.err;
}

TEST(MergeSelfsigs, CachedCertificationNeedsNoKey) {
  isolated([] {
    TempHome home;
    kb_ptr kb = merged(home, {"primary.pgp"}, "primary");
    ASSERT_TRUE(kb);
    // A certification by a key nobody has, with a cached good result.
    PACKET *pkt = static_cast<PACKET *>(xmalloc(sizeof(PACKET)));
    init_packet(pkt);
    IOBUF a = pkt_test::mem_input(sig_pkt(0x10, 0x55555555));
    ASSERT_EQ(parse_packet(a, pkt), 0);
    (void)iobuf_close(a);
    // checked says that a result is cached, valid that it was a good one; both are needed for the
    // signature to pass without its key.
    pkt->pkt.signature->flags.checked = pkt->pkt.signature->flags.valid = 1;
    KBNODE node = new_kbnode(pkt);
    // Links the signature in behind the second packet. From here on the block owns the node and
    // its packet, and kb_ptr releases them.
    node->next = kb->next->next;
    kb->next->next = node;
    // Neither 0 nor 1, so the check below proves that the function wrote its answer.
    int selfsig = -1;
    EXPECT_EQ(check_key_signature(kb.get(), node, &selfsig), 0);
    EXPECT_EQ(selfsig, 0);
    // With the cached result gone, the same signature needs its issuer's key, which is in no ring.
    pkt->pkt.signature->flags.checked = 0;
    EXPECT_EQ(check_key_signature(kb.get(), node, nullptr), K27ERR_PUBLIC_KEY_NOT_FOUND);
  });
}

// ---- Choosing a key ----------------------------------------------------------------------

TEST(FinishLookup, KeyForUsage) {
  // One lookup: the specifier, the settings that steer the choice, and the key that should come
  // out of it.
  struct Row {
    const char *spec;  // a fixture key name (its key ID), "name!" or a user ID
    int usage;
    int ignore_valid_from;
    int compliance;
    const char *chosen;  // fixture key name, or null when none is usable
  };
  const Row rows[] = {
      {"<choose@example.org>", USAGE_ENCRYPT, 0, CO_ORVIX, "choose-e2"},      // newest; first of equals
      {"<choose@example.org>", USAGE_ENCRYPT, 1, CO_ORVIX, "choose-future"},  // when the future is allowed
      {"<choose@example.org>", USAGE_SIGN, 0, CO_ORVIX, "choose"},
      {"<choose@example.org>", USAGE_CERTIFY, 0, CO_ORVIX, "choose"},
      {"<choose@example.org>", 0, 0, CO_ORVIX, "choose"},
      {"choose-e1", USAGE_ENCRYPT, 0, CO_ORVIX, "choose-e2"},  // every subkey competes
      {"choose-e1!", USAGE_ENCRYPT, 0, CO_ORVIX, "choose-e1"},
      {"choose-expired!", USAGE_ENCRYPT, 0, CO_ORVIX, nullptr},  // no fallback to the primary
      {"choose-e1!", 0, 0, CO_ORVIX, "choose-e1"},
      {"stub-sign", USAGE_SIGN, 0, CO_ORVIX, "stub-sign"},
      {"stub-sign", USAGE_SIGN, 0, CO_PGP7, "stub"},  // PGP 7 signs with the primary key
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.spec);
    isolated([&] {
      TempHome home;
      home.add("pubring.kr", fixture("choose.pgp") + fixture("stub-pub.pgp"));
      ASSERT_EQ(keydb_add_resource("pubring.kr", 0, 0), 0);
      opt.ignore_valid_from = r.ignore_valid_from;
      opt.compliance = r.compliance;
      std::string spec = r.spec;
      // A user ID goes in as it is; a fixture name becomes a key ID, with the "!" taken off for
      // the search in keys.txt and put back after it.
      if (spec[0] != '<') {
        const bool bang = spec.back() == '!';
        spec = fixture_key(bang ? spec.substr(0, spec.size() - 1) : spec) + (bang ? "!" : "");
      }
      // Cleared, because the lookup reads req_usage from the same struct that it fills with the
      // key found.
      PKT_public_key *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
      pk->req_usage = static_cast<byte>(r.usage);
      const int rc = get_pubkey_byname(pk, spec.c_str(), nullptr, nullptr, 0);
      if (r.chosen) {
        ASSERT_EQ(rc, 0);
        u32 kid[2];
        keyid_from_pk(pk, kid);
        EXPECT_EQ(hex_keyid(kid), fixture_key(r.chosen));
      } else {
        // The key was found but does not suit the usage, which is reported differently from a key
        // that is missing.
        EXPECT_EQ(rc, K27ERR_UNUSABLE_PUBLIC_KEY);
      }
      free_public_key(pk);
    });
  }
}

TEST(FinishLookup, UnusableUserIdsAndKeys) {
  isolated([] {
    TempHome home;
    home.add("pubring.kr", fixture("selfsig.pgp") + fixture("revoked.pgp"));
    ASSERT_EQ(keydb_add_resource("pubring.kr", 0, 0), 0);
    // A revoked user ID is not found by name, a revoked key by its key ID.
    EXPECT_EQ(get_pubkey_byname(nullptr, "<revoked@example.org>", nullptr, nullptr, 0), K27ERR_PUBLIC_KEY_NOT_FOUND);
    // The last argument admits unusable user IDs, and with it the same name is found.
    EXPECT_EQ(get_pubkey_byname(nullptr, "<revoked@example.org>", nullptr, nullptr, 1), 0);
    // Without a usage to satisfy, a revoked key is still found by its ID; asking for encryption
    // below makes it unusable.
    EXPECT_EQ(get_pubkey_byname(nullptr, fixture_key("revoked").c_str(), nullptr, nullptr, 0), 0);
    PKT_public_key *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
    pk->req_usage = USAGE_ENCRYPT;
    EXPECT_EQ(get_pubkey_byname(pk, fixture_key("revoked").c_str(), nullptr, nullptr, 0), K27ERR_UNUSABLE_PUBLIC_KEY);
    free_public_key(pk);
    // The "#" form is one that classify_user_id() refuses, so the lookup ends before any search.
    EXPECT_EQ(get_pubkey_byname(nullptr, "#1", nullptr, nullptr, 0), K27ERR_MALFORMED_USER_ID);
    byte fpr[20] = {};
    // A wrong length is an error of its own, distinct from a well-formed fingerprint that matches
    // no key.
    EXPECT_EQ(get_pubkey_byfprint(nullptr, fpr, 19), K27ERR_GENERAL_ERROR);
    EXPECT_EQ(get_pubkey_byfprint(nullptr, fpr, 20), K27ERR_PUBLIC_KEY_NOT_FOUND);
  });
}

// ---- Secret keys ---------------------------------------------------------------------------

// The stub key's rings in home, registered: the secret one first.
void add_stub_rings(TempHome &home) {
  home.add("pubring.kr", fixture("stub-pub.pgp"));
  home.add("secring.kr", fixture("stub-sec.pgp"));
  // The last argument marks the ring as a secret one.
  ASSERT_EQ(keydb_add_resource("secring.kr", 0, 1), 0);
  ASSERT_EQ(keydb_add_resource("pubring.kr", 0, 0), 0);
}

TEST(SecretLookup, StubSubkeyCannotSign) {
  isolated([] {
    TempHome home;
    // An ASSERT inside the helper returns from the helper alone; this wrapper stops the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(add_stub_rings(home));
    struct Row {
      int usage;
      const char *chosen;
    };
    // Signing has to fall back to the primary key, since the signing subkey is a stub without
    // usable secret material; encryption has a subkey of its own.
    for (const Row &r : {Row{USAGE_SIGN, "stub"}, Row{USAGE_ENCRYPT, "stub-enc"}}) {
      PKT_secret_key *sk = static_cast<PKT_secret_key *>(xmalloc_secure_clear(sizeof(PKT_secret_key)));
      sk->req_usage = static_cast<byte>(r.usage);
      KBNODE kb = nullptr;
      ASSERT_EQ(get_seckey_byname2(nullptr, sk, "stub@example.org", &kb), 0);
      u32 kid[2];
      keyid_from_sk(sk, kid);
      EXPECT_EQ(hex_keyid(kid), fixture_key(r.chosen));
      // The secret block carries the merged public properties.
      EXPECT_EQ(kb->pkt->pkttype, PKT_SECRET_KEY);
      EXPECT_TRUE(kb->pkt->pkt.secret_key->is_valid);
      release_kbnode(kb);
      free_secret_key(sk);
    }

    // Every secret key; the stub only when asked for.
    for (int with_stubs : {0, 1}) {
      // The enumeration keeps its place in ctx, which must start out null.
      void *ctx = nullptr;
      PKT_secret_key *sk = static_cast<PKT_secret_key *>(xmalloc_secure_clear(sizeof(PKT_secret_key)));
      int n = 0;
      while (!enum_secret_keys(&ctx, sk, 1, with_stubs)) {
        n++;
      }
      // The ring holds three secret keys, one of them the stub.
      EXPECT_EQ(n, with_stubs ? 3 : 2);
      // A null key ends the enumeration and releases its state, which resets ctx.
      EXPECT_EQ(enum_secret_keys(&ctx, nullptr, 0, 0), 0);
      EXPECT_EQ(ctx, nullptr);
      free_secret_key(sk);
    }

    u32 kid[2];
    keyid_of(fixture_key("stub-enc"), kid);
    EXPECT_EQ(seckey_available(kid), 0);
    // One flipped bit gives an ID that is in no ring.
    kid[1] ^= 1;
    EXPECT_EQ(seckey_available(kid), K27ERR_SECRET_KEY_NOT_AVAILABLE);
    byte fpr[20];
    const std::string hex = fixture_key("stub", true);
    for (size_t i = 0; i < 20; i++) {
      fpr[i] = static_cast<byte>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    // The two accepted lengths with a wrong one on either side. At 16, just the first 16 bytes of
    // the 20-byte fingerprint are given, and the key is still found.
    for (size_t len : {15, 16, 20, 21}) {
      KBNODE kb = nullptr;
      const int rc = get_seckeyblock_byfprint(&kb, fpr, len);
      EXPECT_EQ(rc, len == 16 || len == 20 ? 0 : K27ERR_GENERAL_ERROR) << len;
      if (!rc) {
        release_kbnode(kb);
      }
    }
  });
}

TEST(SecretLookup, ContinuedLookupKeepsItsNames) {
  isolated([] {
    TempHome home;
    ASSERT_NO_FATAL_FAILURE(add_stub_rings(home));
    GETKEY_CTX ctx = nullptr;
    PKT_secret_key *sk = static_cast<PKT_secret_key *>(xmalloc_secure_clear(sizeof(PKT_secret_key)));
    ASSERT_EQ(get_seckey_byname2(&ctx, sk, "Stub", nullptr), 0);
    KBNODE kb = nullptr;
    // The search goes on from ctx without being given the name again. As "Stub" matches a single
    // key, the second step finds nothing more.
    EXPECT_EQ(get_seckey_next(ctx, sk, &kb), K27ERR_SECRET_KEY_NOT_AVAILABLE);
    get_seckey_end(ctx);
    free_secret_key(sk);
  });
}

// ---- Caches --------------------------------------------------------------------------------

// A public key whose key ID is given rather than computed.
PKT_public_key *synthetic_key(u32 n) {
  // The modulus is merely n, so the key is of no cryptographic use; it serves to fill the caches
  // with distinct entries. The caller frees it.
  PKT_public_key *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
  pk->pubkey_algo = PUBKEY_ALGO_RSA;
  pk->keyid[0] = 0x5eed;
  pk->keyid[1] = n;
  pk->pkey[0] = mpi_alloc_set_ui(n);
  pk->pkey[1] = mpi_alloc_set_ui(3);
  return pk;
}

TEST(GetkeyCache, PublicKeyCacheLimit) {
  isolated([] {
    TempHome home;  // no keyrings: only the cache can answer
    // One more than the 4096 keys the cache takes.
    for (u32 n = 1; n <= 4097; n++) {
      PKT_public_key *pk = synthetic_key(n);
      cache_public_key(pk);
      // Freed straight after caching, so the hits below must come from data that the cache holds
      // itself.
      free_public_key(pk);
    }
    PKT_public_key *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
    u32 kid[2] = {0x5eed, 1};
    EXPECT_EQ(get_pubkey(pk, kid), 0);  // still cached
    // Frees what the lookup filled in but keeps the struct, which the next call uses again.
    release_public_key_parts(pk);
    kid[1] = 4096;
    EXPECT_EQ(get_pubkey(pk, kid), 0);
    release_public_key_parts(pk);
    kid[1] = 4097;
    EXPECT_EQ(get_pubkey(pk, kid), K27ERR_PUBLIC_KEY_NOT_FOUND);  // the attempt disabled the cache
    // Drops the entries already stored, too: key 1, found above, is gone afterwards.
    getkey_disable_caches();
    kid[1] = 1;
    EXPECT_EQ(get_pubkey(pk, kid), K27ERR_PUBLIC_KEY_NOT_FOUND);
    free_public_key(pk);
  });
}

TEST(GetkeyCache, UserIdCacheLimitAndStrings) {
  isolated([] {
    TempHome home;
    // Builds the smallest block cache_user_id() can use here: a key packet followed by one user
    // ID.
    auto block = [](u32 n, const std::string &name) {
      KBNODE kb = new_kbnode(static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET))));
      kb->pkt->pkttype = PKT_PUBLIC_KEY;
      kb->pkt->pkt.public_key = synthetic_key(n);
      PACKET *p = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
      p->pkttype = PKT_USER_ID;
      // The name runs on past the end of the struct, so its length is added to the allocation; the
      // copy below includes the closing NUL.
      PKT_user_id *uid = static_cast<PKT_user_id *>(xmalloc_clear(sizeof(PKT_user_id) + name.size()));
      // The block holds the one reference, which release_kbnode() gives up.
      uid->ref = 1;
      uid->len = static_cast<int>(name.size());
      std::memcpy(uid->name, name.c_str(), name.size() + 1);
      uid->is_primary = 1;
      p->pkt.user_id = uid;
      add_kbnode(kb, new_kbnode(p));
      return kb;
    };
    for (u32 n = 1; n <= 4097; n++) {
      KBNODE kb = block(n, "User " + std::to_string(n));
      cache_user_id(kb);
      release_kbnode(kb);
    }
    auto name_of = [](u32 n) {
      u32 kid[2] = {0x5eed, n};
      size_t len;
      // The string is built from the returned length rather than from a closing NUL, and the
      // buffer is the caller's to free.
      char *p = get_user_id(kid, &len);
      std::string s(p, len);
      xfree(p);
      return s;
    };
    EXPECT_EQ(name_of(1), "User 1");
    EXPECT_EQ(name_of(4095), "User 4095");
    // Unlike the public-key cache, which turns the newcomer away, this one drops its latest entry
    // to take it: 1 to 4095 stay, 4096 goes and 4097 comes in.
    EXPECT_EQ(name_of(4096), "[User ID not found]");  // the newest made room
    EXPECT_EQ(name_of(4097), "User 4097");
    u32 kid[2] = {0x5eed, 7};
    char *s = get_long_user_id_string(kid);
    EXPECT_STREQ(s, "00005EED00000007 User 7");
    xfree(s);
    // An ID that was not cached, with no keyring to ask either, which brings out the placeholder.
    kid[1] = 99999;
    s = get_user_id_string(kid);
    EXPECT_STREQ(s, (std::string(keystr(kid)) + " [?]").c_str());
    xfree(s);
  });
}

}  // namespace
