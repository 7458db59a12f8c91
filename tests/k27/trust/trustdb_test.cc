// The trust layer over a database file: trust values and words, ownertrust
// with its minimum and the disabled flag, the auto model and stored
// settings, validity records and queries with their flags and labels, the
// choice of each signer's counting certification, domain restrictions and
// key cleaning.
#include <ctime>
#include <vector>

#include "keydb/keydb.h"
#include "runtime/status.h"
#include "trust-helpers.h"

using namespace trust_test;

namespace {

const u32 kNow = static_cast<u32>(std::time(nullptr));

PKT_user_id *make_uid(const char *name) {
  const size_t n = std::strlen(name);
  auto *uid = static_cast<PKT_user_id *>(xmalloc_clear(sizeof(PKT_user_id) + n));
  uid->ref = 1;
  uid->len = static_cast<int>(n);
  std::memcpy(uid->name, name, n + 1);
  return uid;
}

TEST(TrustValues, LettersWordsAndNames) {
  static const struct {
    unsigned value;
    char letter;
    const char *word;
  } cases[] = {{0, '-', "unknown"}, {1, 'e', "expired"},  {2, 'q', "undefined"}, {3, 'n', "never"},
               {4, 'm', "marginal"}, {5, 'f', "full"},    {6, 'u', "ultimate"},  {7, '?', "err"},
               {15, '?', "err"},     {0x85, 'f', "full"}, {0x126, 'u', "ultimate"}};
  for (const auto &c : cases) {
    EXPECT_EQ(trust_letter(c.value), c.letter) << c.value;
    EXPECT_STREQ(trust_value_to_string(c.value), c.word) << c.value;
  }
  static const struct {
    const char *word;
    int value;
  } words[] = {{"FULL", 5},    {"Undefined", 2}, {"never", 3},    {"marginal", 4},
               {"ultimate", 6}, {"unknown", -1},  {"expired", -1}, {"fully", -1}};
  for (const auto &w : words) {
    EXPECT_EQ(string_to_trust_value(w.word), w.value) << w.word;
  }
}

TEST(Ownertrust, ValuesMinimumAndDisabledFlag) {
  TdbDir d;
  run_ok([&] {
    open_trustdb(d.db);
    PKT_public_key *none = primary(101), *pk = primary(102), *off = primary(103);
    CHILD_CHECK(get_ownertrust(none) == 0 && get_ownertrust_with_min(none) == 0);
    CHILD_CHECK(get_ownertrust_info(none) == '-');
    set_trust_bytes(pk, TRUST_MARGINAL, TRUST_FULLY);
    CHILD_CHECK(get_ownertrust_with_min(pk) == 5 && get_ownertrust_info(pk) == 'f');
    CHILD_CHECK(!std::strcmp(get_ownertrust_string(pk), "full"));
    set_trust_bytes(off, TRUST_FULLY | TRUST_FLAG_DISABLED, 0);
    CHILD_CHECK(get_ownertrust(off) == 133 && get_ownertrust_with_min(off) == 5);
    CHILD_CHECK(cache_disabled_value(off) == 1 && off->is_disabled == 2);
    CHILD_CHECK(cache_disabled_value(pk) == 0 && pk->is_disabled == 1);
    CHILD_CHECK(cache_disabled_value(none) == 0 && none->is_disabled == 0);
    CHILD_CHECK(clear_ownertrusts(pk) == 1 && clear_ownertrusts(pk) == 0 && clear_ownertrusts(none) == 0);
    CHILD_CHECK(get_ownertrust_with_min(pk) == 0);
  });
}

// The first ownertrust of a key makes its trust record (a version 3 key's
// fingerprint padded to 20 bytes); giving the value it has changes nothing
// in the file and schedules nothing.
TEST(Ownertrust, FirstValueMakesARecordTheSameValueNothing) {
  TdbDir d;
  ChildResult r = run_ok([&] {
    open_trustdb(d.db);
    PKT_public_key *v3 = make_pk(0xABCDEF0123);
    v3->version = 3;
    update_ownertrust(v3, TRUST_FULLY);
    TRUSTREC rec;
    CHILD_CHECK(read_trust_record(v3, &rec) == 0);
    std::printf("rec %lu validlist %lu pending %d nextcheck %lu\n", rec.recnum, rec.r.trust.validlist,
                trustdb_pending_check(), tdbio_read_nextcheck());
    CHILD_CHECK(fpr_of(v3).size() == 16 && std::memcmp(rec.r.trust.fingerprint, fpr_of(v3).data(), 16) == 0);
    CHILD_CHECK(!std::memcmp(rec.r.trust.fingerprint + 16, "\0\0\0\0", 4));
    tdbio_write_nextcheck(0);
    do_sync();
  });
  EXPECT_EQ(r.out, "rec 30 validlist 0 pending 1 nextcheck 1\n");
  const std::string before = read_file(d.db);
  r = run_ok([&] {
    open_trustdb(d.db);
    PKT_public_key *v3 = make_pk(0xABCDEF0123);
    v3->version = 3;
    update_ownertrust(v3, TRUST_FULLY);
    std::printf("pending %d\n", trustdb_pending_check());
  });
  EXPECT_EQ(r.out, "pending 0\n");
  EXPECT_EQ(read_file(d.db), before);
}

TEST(TrustModel, AutoTakesTheStoredModel) {
  static const struct {
    int stored;
    int used;
    bool note;
  } cases[] = {{0, TM_CLASSIC, false}, {1, TM_PGP, false}, {2, TM_EXTERNAL, false},
               {4, TM_PGP, true},      {9, TM_PGP, true}};
  for (const auto &c : cases) {
    TdbDir d;
    spit(d.db, db_with(c.stored));
    ChildResult r = run_ok([&] {
      opt.verbose = 1;
      open_trustdb(d.db);
      std::printf("%d %s\n", opt.trust_model, trust_model_string());
    });
    EXPECT_EQ(r.out.substr(0, 2), std::to_string(c.used) + " ") << c.stored;
    const std::string note = "unable to use unknown trust model (" + std::to_string(c.stored) +
                             ") - assuming PGP trust model\n";
    EXPECT_EQ(r.err.find(note) != std::string::npos, c.note) << r.err;
    static const char *const kNames[] = {"classic", "PGP", "external"};
    EXPECT_NE(r.err.find(std::string("using ") + kNames[c.used] + " trust model"), std::string::npos) << r.err;
  }
}

// Stored settings that differ from the options leave a validation due
// under the web-of-trust models only.
TEST(TrustModel, ChangedSettingsLeaveAValidationDue) {
  static const struct {
    int model;
    int marginals;
    int pending;
  } cases[] = {{TM_AUTO, 3, 0}, {TM_AUTO, 2, 1}, {TM_CLASSIC, 3, 1}, {TM_DIRECT, 2, 0}, {TM_ALWAYS, 2, 0}};
  for (const auto &c : cases) {
    TdbDir d;
    spit(d.db, db_with(TM_PGP));
    ChildResult r = run_ok([&] {
      opt.trust_model = c.model;
      opt.marginals_needed = c.marginals;
      open_trustdb(d.db);
      std::printf("%d", trustdb_pending_check());
    });
    EXPECT_EQ(r.out, std::to_string(c.pending)) << c.model << " " << c.marginals;
  }
}

TEST(Validity, RecordsQueriesFlagsAndLabels) {
  TdbDir d;
  spit(d.db, db_with(TM_PGP));
  ChildResult r = run_ok([&] {
    opt.no_auto_check_trustdb = 1;
    open_trustdb(d.db);
    PKT_public_key *pk = primary(201);
    PKT_user_id *one = make_uid("One <one@example.org>"), *two = make_uid("Two <two@example.org>");
    one->help_full_count = 300;  // kept as its low eight bits
    one->help_marginal_count = 2;
    update_validity(pk, one, 1, TRUST_MARGINAL);
    update_validity(pk, two, 2, TRUST_FULLY);
    update_validity(pk, one, 1, TRUST_UNDEFINED);  // the same record again
    tdbio_write_nextcheck(1);
    do_sync();
    PKT_user_id *copy = make_uid("One <one@example.org>");
    get_validity_counts(pk, copy);
    std::printf("counts %d %d\n", copy->help_full_count, copy->help_marginal_count);
    std::printf("best %x one %x two %x none %x\n", get_validity(pk, nullptr), get_validity(pk, one),
                get_validity(pk, two), get_validity(pk, make_uid("x")));
    std::printf("labels %s %s %s\n", uid_trust_string_fixed(pk, one), uid_trust_string_fixed(pk, two),
                uid_trust_string_fixed(nullptr, nullptr));
    set_trust_bytes(pk, TRUST_FULLY | TRUST_FLAG_DISABLED, 0);
    pk->is_revoked = 1;
    std::printf("disabled revoked %x %d %c %s\n", get_validity(pk, nullptr), pk->is_disabled,
                get_validity_info(pk, nullptr), get_validity_string(pk, nullptr));
    pk->is_revoked = 0;
    pk->has_expired = 1;
    std::printf("expired %x\n", get_validity(pk, two));
    two->is_expired = 1;
    std::printf("%s %s %s\n", uid_trust_string_fixed(pk, two), uid_trust_string_fixed(nullptr, one),
                uid_trust_string_fixed(nullptr, two));
    opt.trust_model = TM_DIRECT;
    pk->has_expired = 0;
    std::printf("direct %x\n", get_validity(pk, nullptr));
    TRUSTREC trec;
    read_trust_record(pk, &trec);
    std::printf("depth %d\n", trec.r.trust.depth);
  });
  // The first query finds the validation due (the updates scheduled one):
  // with --no-auto-check-trustdb it says so and the answers carry 0x100.
  EXPECT_EQ(r.out,
            "counts 44 2\n"
            "best 105 one 102 two 105 none 100\n"
            "labels [  undef ] [  full  ] 10 translator see trustdb:uid_trust_string_fixed\n"
            "disabled revoked 1a5 2 r revoked\n"
            "expired 181\n"
            "[ expired] err [ expired]\n"
            "direct 185\n"
            "depth 1\n");
  EXPECT_NE(r.err.find("please do a --check-trustdb\n"), std::string::npos) << r.err;
}

// ---- The counting certification of each signer ------------------------------------

constexpr u32 kS1[2] = {0x11111111, 1}, kS2[2] = {0x22222222, 2}, kS3[2] = {0x33333333, 3};

struct sig_spec {
  const u32 *issuer;  // null: the key itself
  byte sig_class;
  long when;          // seconds before now
  bool revocable = true;
  long expires = 0;   // signature lifetime in seconds, 0 none
  int cached = 1;     // 1 good, 0 bad, -1 not checked yet
};

PACKET *new_packet(pkttype_t type, void *body) {
  auto *p = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
  p->pkttype = type;
  p->pkt.generic = body;
  return p;
}

PKT_signature *make_sig(const u32 *issuer, const sig_spec &s) {
  auto *sig = static_cast<PKT_signature *>(xmalloc_clear(sizeof(PKT_signature)));
  sig->version = 4;
  sig->sig_class = s.sig_class;
  sig->pubkey_algo = PUBKEY_ALGO_RSA;
  sig->digest_algo = DIGEST_ALGO_SHA256;
  sig->keyid[0] = issuer[0];
  sig->keyid[1] = issuer[1];
  sig->timestamp = static_cast<u32>(kNow - s.when);
  sig->flags.revocable = s.revocable;
  sig->flags.checked = s.cached >= 0;
  sig->flags.valid = s.cached > 0;
  if (s.expires) {
    const u32 v = static_cast<u32>(s.expires);
    const byte buf[4] = {static_cast<byte>(v >> 24), static_cast<byte>(v >> 16), static_cast<byte>(v >> 8),
                         static_cast<byte>(v)};
    build_sig_subpkt(sig, SIGSUBPKT_SIG_EXPIRE, buf, 4);
    sig->expiredate = sig->timestamp + v;
  }
  return sig;
}

// A primary key, the user ID under test with the given signatures, and a
// second user ID whose signature starts with stale bits that must go.
struct block {
  KBNODE kb;
  KBNODE uidnode;
  std::vector<KBNODE> sigs;
  u32 kid[2];
  explicit block(const std::vector<sig_spec> &specs) {
    PKT_public_key *pk = primary(301);
    keyid_from_pk(pk, kid);
    kb = new_kbnode(new_packet(PKT_PUBLIC_KEY, pk));
    uidnode = new_kbnode(new_packet(PKT_USER_ID, make_uid("Test <test@example.org>")));
    add_kbnode(kb, uidnode);
    for (const sig_spec &s : specs) {
      sigs.push_back(new_kbnode(new_packet(PKT_SIGNATURE, make_sig(s.issuer ? s.issuer : kid, s))));
      add_kbnode(kb, sigs.back());
    }
    add_kbnode(kb, new_kbnode(new_packet(PKT_USER_ID, make_uid("Other"))));
    KBNODE stale = new_kbnode(new_packet(PKT_SIGNATURE, make_sig(kS1, {kS1, 0x10, 10})));
    stale->flag = 0x1F00;
    add_kbnode(kb, stale);
  }
  ~block() { release_kbnode(kb); }
  // Per signature: "c" counts, "r" revocation, "k" key unavailable, "-".
  std::string marks() const {
    std::string s;
    for (KBNODE n : sigs) {
      s += n->flag & 0x100 ? 'c' : n->flag & 0x800 ? 'r' : n->flag & 0x1000 ? 'k' : '-';
    }
    KBNODE last = kb;
    while (last->next) {
      last = last->next;
    }
    return last->flag & 0x1F00 ? s + "!" : s;
  }
};

TEST(CertificateChoice, OneCountingSignaturePerSigner) {
  constexpr long kDay = 86400;
  static const struct {
    const char *what;
    std::vector<sig_spec> sigs;
    const char *marks;
  } cases[] = {
      {"the later certification counts", {{kS1, 0x10, 200}, {kS1, 0x10, 100}}, "-c"},
      {"equal times: the later packet", {{kS1, 0x12, 100}, {kS1, 0x10, 100}}, "-c"},
      {"signers are judged apart", {{kS1, 0x10, 200}, {kS2, 0x10, 200}, {kS1, 0x10, 100}}, "-cc"},
      {"a later revocation", {{kS1, 0x10, 200}, {kS1, 0x30, 100}}, "-r"},
      {"a certification after the revocation", {{kS1, 0x30, 200}, {kS1, 0x13, 100}}, "-c"},
      {"non-revocable beats a later revocable one", {{kS1, 0x10, 200, false}, {kS1, 0x10, 100}}, "c-"},
      {"non-revocable beats a later revocation", {{kS1, 0x10, 200, false}, {kS1, 0x30, 100}}, "c-"},
      {"an expired binding certification does not bind",
       {{kS1, 0x10, 3 * kDay, false, kDay}, {kS1, 0x10, 2 * kDay}}, "-c"},
      {"level 1 is below the minimum level 2", {{kS1, 0x11, 100}, {kS2, 0x13, 100}}, "-c"},
      {"expired", {{kS1, 0x10, 3 * kDay, true, kDay}}, "-"},
      {"a bad signature", {{kS1, 0x10, 100, true, 0, 0}}, "-"},
      {"the signing key is not available", {{kS3, 0x10, 100, true, 0, -1}}, "k"},
      {"self-signatures are not certifications", {{nullptr, 0x13, 100}}, "-"},
      {"only the signers of the list", {{kS2, 0x10, 100}, {kS3, 0x10, 100}}, "c-"},
  };
  for (const auto &c : cases) {
    ChildResult r = run_ok([&] {
      block b(c.sigs);
      key_item *klist = nullptr;
      if (!std::strcmp(c.what, "only the signers of the list")) {
        klist = new_key_item();
        klist->kid[0] = kS2[0];
        klist->kid[1] = kS2[1];
      }
      u32 next = 0xFFFFFFFF;
      mark_usable_uid_certs(b.kb, b.uidnode, b.kid, klist, kNow, &next);
      std::printf("%s", b.marks().c_str());
    });
    EXPECT_EQ(r.out, c.marks) << c.what;
  }
}

// The next-check time takes the earliest future expiry of a counting
// certification; without a key ID every issuer, the key itself included,
// is judged alike.
TEST(CertificateChoice, NextExpiryAndSelfSignatures) {
  ChildResult r = run_ok([&] {
    block b({{kS1, 0x10, 100, true, 3000}, {kS2, 0x10, 100, true, 2000}, {nullptr, 0x13, 100}});
    u32 next = 0xFFFFFFFF;
    mark_usable_uid_certs(b.kb, b.uidnode, b.kid, nullptr, kNow, &next);
    std::printf("%s %ld\n", b.marks().c_str(), static_cast<long>(next) - static_cast<long>(kNow));
    mark_usable_uid_certs(b.kb, b.uidnode, nullptr, nullptr, 0, nullptr);
    std::printf("%s\n", b.marks().c_str());
  });
  EXPECT_EQ(r.out, "cc- 1900\nccc\n");
}

// ---- Domain restrictions ------------------------------------------------------------------

TEST(CheckRegexp, OnlyTheFrameAndDotsAreOperators) {
  const char *domain = "<[^>]+[@.]example\\.com>$";
  static const struct {
    const char *expr;
    const char *uid;
    int match;
  } cases[] = {
      {domain, "Alice <alice@example.com>", 1},
      {domain, "Alice <alice@mail.example.com>", 1},
      {domain, "ALICE <ALICE@EXAMPLE.COM>", 1},
      {domain, "Alice <alice@example.org>", 0},
      {domain, "Alice <alice@exampleXcom>", 0},
      {domain, "Alice <alice@example.com> trailer", 0},
      // Escaped letters are no classes: "web" is not "\w\e\b".
      {"<[^>]+[@.]web\\.com>$", "<a@xe.com>", 0},
      {"<[^>]+[@.]web\\.com>$", "<a@web.com>", 1},
      {"<[^>]+[@.]sub1\\.dd>$", "<a@sub1.dd>", 1},
      // Any other shape is a literal pattern apart from ".".
      {"a*b", "xa*by", 1},
      {"a*b", "aab", 0},
      {"a|b", "a", 0},
      {"a|b", "xa|b", 1},
      {"(x)", "(x)", 1},
      {"^start", "start", 0},
      {"a.c", "abc", 1},
      {"[ab]", "a", 0},
      {"[ab]", "[ab]", 1},
      {"a\\", "a\\", 0},  // a trailing backslash does not compile
  };
  for (const auto &c : cases) {
    EXPECT_EQ(check_regexp(c.expr, c.uid), c.match) << c.expr << " on " << c.uid;
  }
}

// ---- Key cleaning ----------------------------------------------------------------------------------

TEST(KeyCleaning, SignaturesAndCompaction) {
  ChildResult r = run_ok([&] {
    block b({{nullptr, 0x13, 500},
             {kS1, 0x10, 400},
             {kS1, 0x10, 300},
             {kS1, 0x10, 200},
             {kS2, 0x10, 200, true, 0, 0},
             {kS3, 0x10, 200, true, 0, -1},
             {kS2, 0x11, 100},
             {nullptr, 0x13, 100}});
    PKT_user_id *uid = b.uidnode->pkt->pkt.user_id;
    uid->created = kNow - 100;
    int uids = 0, sigs = 0;
    clean_one_uid(b.kb, b.uidnode, 1, 0, &uids, &sigs);
    std::string kept;
    for (KBNODE n : b.sigs) {
      kept += is_deleted_kbnode(n) ? '-' : 'k';
    }
    std::printf("%d %d %s\n", uids, sigs, kept.c_str());
    clean_one_uid(b.kb, b.uidnode, 1, 0, &uids, &sigs);
    std::printf("again %d %d\n", uids, sigs);
  });
  // Kept: the latest self-signature and S1's latest certification.
  EXPECT_EQ(r.out, "0 6 ---k---k\nagain 0 6\n");
  auto count = [&](const char *reason) {
    size_t n = 0;
    for (size_t at = 0; (at = r.err.find(reason, at)) != std::string::npos; at++) {
      n++;
    }
    return n;
  };
  EXPECT_EQ(count("signature superceded"), 3u) << r.err;  // two of S1's, the older self-signature
  EXPECT_EQ(count("invalid signature"), 2u) << r.err;     // the bad one, level 1
  EXPECT_EQ(count("key unavailable"), 1u) << r.err;
  EXPECT_NE(r.err.find("on user ID \"Test <test@example.org>\": signature superceded\n"), std::string::npos)
      << r.err;
}

TEST(KeyCleaning, SelfOnlyAndUnusableUserIds) {
  ChildResult r = run_ok([&] {
    block b({{nullptr, 0x13, 300}, {kS1, 0x10, 200}, {nullptr, 0x13, 100}});
    b.uidnode->pkt->pkt.user_id->created = kNow - 100;
    std::printf("self-only %d\n", clean_sigs_from_uid(b.kb, b.uidnode, 0, 1));
    // A revoked user ID without a valid self-signature keeps only the
    // chosen self-signature; a second cleaning has nothing to do.
    block c({{nullptr, 0x13, 300}, {kS1, 0x10, 200}, {nullptr, 0x30, 100}});
    PKT_user_id *uid = c.uidnode->pkt->pkt.user_id;
    uid->is_revoked = 1;
    c.sigs[0]->pkt->pkt.signature->flags.chosen_selfsig = 1;
    const int compacted = clean_uid_from_key(c.kb, c.uidnode, 1);
    std::printf("compact %d %d", compacted, uid->flags.compacted);
    std::printf(" %d%d%d", !is_deleted_kbnode(c.sigs[0]), !is_deleted_kbnode(c.sigs[1]),
                !is_deleted_kbnode(c.sigs[2]));
    std::fflush(stdout);
    std::fprintf(stderr, "--\n");
    int uids = 0, sigs = 0;
    clean_one_uid(c.kb, c.uidnode, 1, 0, &uids, &sigs);
    std::printf(" again %d %d\n", uids, sigs);
    // Allowed without a self-signature: left alone.
    block e({{kS1, 0x10, 200}});
    opt.allow_non_selfsigned_uid = 1;
    std::printf("allowed %d\n", clean_uid_from_key(e.kb, e.uidnode, 1));
  });
  EXPECT_EQ(r.out, "self-only 2\ncompact 1 1 100 again 0 0\nallowed 0\n");
  EXPECT_NE(r.err.find("compacting user ID \"Test <test@example.org>\" on key "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": revoked\n--\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.find("--\n")).find("compacting"), std::string::npos) << r.err;
}

// A key block from the validation web, merged and checked for real: R's
// certification by A is superseded by A's later revocation of it.
TEST(KeyCleaning, RealKeyBlock) {
  TdbDir d;
  const std::string ring = d.dir + "/pubring.ovx";
  spit(ring, read_file(ORVIX_TEST_DATA "/trustdb/wot.pgp"));
  std::string keys = read_file(ORVIX_TEST_DATA "/trustdb/wot-keys.txt");
  const size_t at = keys.find("\nR ");
  ASSERT_NE(at, std::string::npos);
  const std::string fpr = keys.substr(at + 3, 40);
  ChildResult r = run_ok([&] {
    CHILD_CHECK(keydb_add_resource(ring.c_str(), 0, 0) == 0);
    open_trustdb(d.db);
    u32 kid[2] = {static_cast<u32>(std::stoul(fpr.substr(24, 8), nullptr, 16)),
                  static_cast<u32>(std::stoul(fpr.substr(32, 8), nullptr, 16))};
    KBNODE kb = get_pubkeyblock(kid);
    CHILD_CHECK(kb);
    int uids = 0, sigs = 0;
    clean_key(kb, 1, 0, &uids, &sigs);
    std::string left;
    for (KBNODE n = kb; n; n = n->next) {
      if (n->pkt->pkttype == PKT_SIGNATURE && !is_deleted_kbnode(n)) {
        left += std::to_string(n->pkt->pkt.signature->sig_class) + " ";
      }
    }
    std::printf("%d %d %s\n", uids, sigs, left.c_str());
    release_kbnode(kb);
  });
  EXPECT_EQ(r.out, "0 1 19 48 \n");  // the self-signature (0x13) and the revocation (0x30)
  EXPECT_NE(r.err.find("on user ID \"Revoked Cert <r@example.org>\": signature superceded"), std::string::npos)
      << r.err;
}

}  // namespace
