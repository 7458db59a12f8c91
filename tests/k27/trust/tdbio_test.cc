// The trust database file: the bytes of a new database, record reads past
// the end and of unknown types, the write-back cache (unchanged records,
// eviction), allocation and hash-table updates by two processes at once,
// hostile files that must end in the corruption stop, never in a crash or
// an endless walk, the journals a killed change leaves, whole, torn or
// forged, and a commit that fails.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <vector>

#include "filter/filter.h"
#include "trust-helpers.h"
#include "trust/tdbio-local.h"

using namespace trust_test;

namespace {

TEST(Tdbio, NewDatabaseBytesAndFirstTable) {
  TdbDir d;
  const u32 before = static_cast<u32>(std::time(nullptr));
  ChildResult r = run_ok([&] {
    CHILD_CHECK(tdbio_set_dbname(d.db.c_str(), 1) == 0);
    std::printf("file %zu\n", read_file(d.db).size());
    // The first trust-record lookup makes the table; the first record after
    // it is 30.
    byte fpr[20] = {0xFF};
    TRUSTREC rec;
    CHILD_CHECK(tdbio_search_trust_byfpr(fpr, &rec) == -1);
    std::printf("new %lu\n", tdbio_new_recnum());
  });
  const u32 after = static_cast<u32>(std::time(nullptr));
  EXPECT_EQ(r.out, "file 40\nnew 30\n");
  EXPECT_NE(r.err.find("trustdb created"), std::string::npos) << r.err;
  const std::string file = read_file(d.db);
  ASSERT_EQ(file.size(), 31u * TRUST_RECORD_LEN);
  // Auto is stored as PGP; 3 marginals, 1 complete, depth 5.
  const std::string v = record(file, 0);
  EXPECT_EQ(v.substr(0, 12), std::string("\x01ovx\x03\x03\x01\x05\x01\0\0\0", 12));
  const u32 created = static_cast<u32>(static_cast<byte>(v[12])) << 24 | static_cast<byte>(v[13]) << 16 |
                      static_cast<byte>(v[14]) << 8 | static_cast<byte>(v[15]);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  // trusthashtbl is now 1, everything else 0.
  EXPECT_EQ(v.substr(16), std::string(20, '\0') + be32(1));
  for (unsigned long n = 1; n <= 29; n++) {
    EXPECT_EQ(record(file, n), rec_bytes(TDBREC_HTBL)) << n;
  }
  EXPECT_EQ(record(file, 30), std::string(TRUST_RECORD_LEN, '\0'));
  struct stat st;
  ASSERT_EQ(::stat(d.db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(::access((d.db + ".lock").c_str(), F_OK) == 0);
}

TEST(Tdbio, ReadsPastTheEndAndOfUnknownTypes) {
  TdbDir d;
  spit(d.db, version_bytes(0) + rec_bytes(7) + rec_bytes(TDBREC_FREE, be32(0)) + std::string("\x0c\x00\x01", 3));
  ChildResult r = run_ok([&] {
    CHILD_CHECK(tdbio_set_dbname(d.db.c_str(), 0) == 0);
    TRUSTREC rec;
    CHILD_CHECK(tdbio_read_record(2, &rec, TDBREC_FREE) == 0);
    std::fprintf(stderr, "--\n");
    CHILD_CHECK(tdbio_read_record(4, &rec, 0) == -1);
    std::fprintf(stderr, "--\n");
    CHILD_CHECK(tdbio_read_record(1, &rec, 0) == K27ERR_TRUST_DATABASE_ERROR);
    CHILD_CHECK(tdbio_read_record(2, &rec, TDBREC_TRUST) == K27ERR_TRUST_DATABASE_ERROR);
    CHILD_CHECK(tdbio_read_record(3, &rec, 0) == K27ERR_FILE_READ_ERROR);
  });
  // Past the end: nothing said. The others name what is wrong.
  EXPECT_NE(r.err.find("--\n--\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("trustdb.ovx: invalid record type 7 at recnum 1\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2: read expected rec type 12, got 254\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("trustdb: read failed (n=3)"), std::string::npos) << r.err;
}

TEST(Tdbio, FilesThatAreNoDatabase) {
  struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"other magic", std::string("\x01pgp\x03", 5) + std::string(35, '\0')},
      {"version 4", version_bytes(0, 0, 4)},
  };
  for (const auto &c : cases) {
    TdbDir d;
    spit(d.db, c.bytes);
    ChildResult r = run_in_child([&] {
      tdbio_set_dbname(d.db.c_str(), 1);
      byte fpr[20] = {};
      TRUSTREC rec;
      tdbio_search_trust_byfpr(fpr, &rec);
    });
    EXPECT_EQ(r.status, 2) << c.what;
    EXPECT_NE(r.err.find("trustdb.ovx: invalid trustdb\n"), std::string::npos) << c.what << r.err;
    EXPECT_EQ(read_file(d.db), c.bytes) << c.what;
  }
}

// The journal of a change, as the layer writes it: a header with the old
// length and entries of the records' old contents, each with its CRC-24.
std::string journal_header(unsigned long long len) {
  std::string h = "OVXTDBJ1" + be32(static_cast<unsigned long>(len >> 32)) + be32(static_cast<unsigned long>(len));
  return h + be32(crc24_update(CRC24_INIT, reinterpret_cast<const byte *>(h.data()), h.size()));
}
std::string journal_entry(unsigned long recnum, const std::string &old) {
  const std::string e = be32(recnum) + old;
  return e + be32(crc24_update(CRC24_INIT, reinterpret_cast<const byte *>(e.data()), e.size()));
}

// The first access after a process was killed in a change puts the file
// back from its journal, as far as the journal holds whole entries, and
// removes it; a journal that could not come from a change of this file
// (its old length past the end) touches nothing.
TEST(Tdbio, JournalLeftByAKilledChange) {
  const std::string old_file = version_bytes(0) + rec_bytes(TDBREC_FREE, be32(1)) + rec_bytes(TDBREC_FREE, be32(2));
  const std::string junk = rec_bytes(TDBREC_FREE, be32(99));
  // The file as the killed change left it: record 1 overwritten, two
  // records appended.
  std::string changed = old_file;
  changed.replace(TRUST_RECORD_LEN, TRUST_RECORD_LEN, junk);
  changed += junk + junk;
  const std::string whole = journal_header(old_file.size()) + journal_entry(1, record(old_file, 1));
  std::string bad_check = journal_entry(2, junk);
  bad_check.back() ^= 1;
  struct {
    const char *what;
    std::string journal;
    std::string result;
  } cases[] = {
      {"whole", whole, old_file},
      {"torn last entry", whole + journal_entry(2, junk).substr(0, 20), old_file},
      {"entry with a bad check", whole + bad_check, old_file},
      {"entry past the old length", whole + journal_entry(3, junk), old_file},
      {"torn header", journal_header(old_file.size()).substr(0, 10), changed},
      {"old length past the end", journal_header(changed.size() + 400) + journal_entry(1, record(old_file, 1)),
       changed},
  };
  for (const auto &c : cases) {
    TdbDir d;
    spit(d.db, changed);
    spit(d.db + ".journal", c.journal);
    ChildResult r = run_ok([&] {
      CHILD_CHECK(tdbio_set_dbname(d.db.c_str(), 0) == 0);
      TRUSTREC rec;
      CHILD_CHECK(tdbio_read_record(1, &rec, TDBREC_FREE) == 0);
      std::printf("%lu\n", rec.r.free.next);
    });
    EXPECT_EQ(read_file(d.db), c.result) << c.what;
    EXPECT_EQ(r.out, c.result == old_file ? "1\n" : "99\n") << c.what;
    // Only a change really undone is reported as undone.
    EXPECT_EQ(r.err.find("an unfinished change of a process that ended was undone\n") != std::string::npos,
              c.result == old_file)
        << c.what << r.err;
    EXPECT_NE(::access((d.db + ".journal").c_str(), F_OK), 0) << c.what;
    EXPECT_NE(::access((d.db + ".lock").c_str(), F_OK), 0) << c.what;
  }
}

// Armed, the first write finds the database's descriptor turned into
// /dev/null, which takes every write but refuses fsync (EINVAL): the
// commit that ends the change fails.
void fail_the_commit(unsigned long) {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(fd, tdb.db_fd);
  ::close(fd);
  tdbio_set_write_hook(nullptr);
}

// A change whose commit fails is undone, and what made it hears so: an
// ownertrust change stops the program instead of going on as if it stood,
// and an update suspended for a question starts over when it resumes.
TEST(Tdbio, FailedCommitIsHeard) {
  TdbDir d;
  run_ok([&] {
    open_trustdb(d.db);
    update_ownertrust(primary(7), TRUST_MARGINAL);
  });
  ChildResult r = run_in_child([&] {
    open_trustdb(d.db);
    tdbio_set_write_hook(fail_the_commit);
    update_ownertrust(primary(7), TRUST_FULLY);
    std::printf("went on\n");
    std::fflush(stdout);
    ::_exit(0);
  });
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("trustdb: sync failed: file write error\n"), std::string::npos) << r.err;
  r = run_ok([&] {
    CHILD_CHECK(tdbio_set_dbname(d.db.c_str(), 0) == 0);
    tdbio_begin_update();
    tdbio_write_nextcheck(9);
    tdbio_set_write_hook(fail_the_commit);
    CHILD_CHECK(tdbio_sync() == 0);
    tdbio_suspend_update();
    std::printf("start over %d\n", tdbio_resume_update());
    tdbio_end_update();
  });
  EXPECT_EQ(r.out, "start over 1\n") << r.err;
}

// A record rewritten with the bytes it already has costs no write: a change
// made to the file behind the cache's back survives the next sync.
TEST(Tdbio, UnchangedRecordStaysClean) {
  TdbDir d;
  run_ok([&] {
    CHILD_CHECK(tdbio_set_dbname(d.db.c_str(), 1) == 0);
    TRUSTREC rec;
    std::memset(&rec, 0, sizeof rec);
    rec.rectype = TDBREC_FREE;
    rec.recnum = tdbio_new_recnum();
    rec.r.free.next = 7;
    CHILD_CHECK(tdbio_write_record(&rec) == 0 && tdbio_sync() == 0);
    const int fd = ::open(d.db.c_str(), O_WRONLY);
    const std::string other = rec_bytes(TDBREC_FREE, be32(9));
    CHILD_CHECK(::pwrite(fd, other.data(), other.size(), TRUST_RECORD_LEN) == TRUST_RECORD_LEN);
    ::close(fd);
    CHILD_CHECK(tdbio_write_record(&rec) == 0 && tdbio_sync() == 0);
    CHILD_CHECK(record(read_file(d.db), 1) == other);
    rec.r.free.next = 8;
    CHILD_CHECK(tdbio_write_record(&rec) == 0 && tdbio_sync() == 0);
    CHILD_CHECK(record(read_file(d.db), 1) == rec_bytes(TDBREC_FREE, be32(8)));
  });
}

// With 200 dirty records and no clean one, one more record writes a fifth
// of them (the highest record numbers, so that no link on disk leads to an
// unwritten record) and keeps the lock while the rest wait.
TEST(Tdbio, EvictionWritesAFifthUnderTheLock) {
  TdbDir d;
  run_ok([&] {
    CHILD_CHECK(tdbio_set_dbname(d.db.c_str(), 1) == 0);
    std::vector<unsigned long> nums;
    for (int i = 0; i < 201; i++) {
      nums.push_back(tdbio_new_recnum());
    }
    CHILD_CHECK(tdbio_sync() == 0);
    auto put = [](unsigned long n) {
      TRUSTREC rec;
      std::memset(&rec, 0, sizeof rec);
      rec.rectype = TDBREC_FREE;
      rec.recnum = n;
      rec.r.free.next = n;
      return tdbio_write_record(&rec);
    };
    // Reads do not fill the cache: the 200 writes fill it with dirty
    // records (no lock yet), the 201st evicts.
    for (int i = 0; i < 200; i++) {
      CHILD_CHECK(put(nums[i]) == 0);
    }
    CHILD_CHECK(::access((d.db + ".lock").c_str(), F_OK) != 0);
    CHILD_CHECK(put(nums[200]) == 0);
    const std::string file = read_file(d.db);
    std::vector<unsigned long> on_disk;
    for (unsigned long n : nums) {
      if (record(file, n)[0] == static_cast<char>(TDBREC_FREE)) {
        on_disk.push_back(n);
      }
    }
    CHILD_CHECK(on_disk.size() == 40);
    CHILD_CHECK(on_disk.front() == nums[160] && on_disk.back() == nums[199]);
    CHILD_CHECK(::access((d.db + ".lock").c_str(), F_OK) == 0);
    CHILD_CHECK(tdbio_sync() == 0);
    CHILD_CHECK(::access((d.db + ".lock").c_str(), F_OK) != 0);
    const std::string synced = read_file(d.db);
    for (unsigned long n : nums) {
      CHILD_CHECK(record(synced, n) == rec_bytes(TDBREC_FREE, be32(n)));
    }
  });
}

void short_wait(unsigned) { ::usleep(2000); }

int waited_fd = -1;
void wait_and_say(unsigned) {
  if (waited_fd != -1) {
    ::close(waited_fd);  // the holder goes on when this end is closed
    waited_fd = -1;
  }
  ::usleep(2000);
}

// An update and an allocation wait while another process holds the lock,
// and then see what it wrote: here the holder raises the next-check time
// and appends a record while the other side waits.
TEST(Tdbio, UpdatesAndAllocationsWaitForTheLock) {
  for (const bool as_update : {true, false}) {
    TdbDir d;
    ChildResult r = run_ok([&] {
      CHILD_CHECK(tdbio_set_dbname(d.db.c_str(), 1) == 0);
      tdbio_write_nextcheck(5);
      CHILD_CHECK(tdbio_sync() == 0);  // record 0 stays cached, clean
      int locked[2], go[2];
      CHILD_CHECK(::pipe(locked) == 0 && ::pipe(go) == 0);
      const pid_t holder = ::fork();
      if (!holder) {
        ::close(go[1]);
        DOTLOCK h = create_dotlock(d.db.c_str());
        if (!h || make_dotlock(h, 0)) {
          ::_exit(3);
        }
        CHILD_CHECK(::write(locked[1], "L", 1) == 1);
        char c;
        while (::read(go[0], &c, 1) > 0) {
        }
        const int fd = ::open(d.db.c_str(), O_RDWR);
        const std::string nc = be32(77), extra = rec_bytes(TDBREC_FREE, be32(1));
        CHILD_CHECK(::pwrite(fd, nc.data(), 4, 16) == 4);
        CHILD_CHECK(::pwrite(fd, extra.data(), extra.size(), TRUST_RECORD_LEN) == TRUST_RECORD_LEN);
        ::close(fd);
        release_dotlock(h);
        ::_exit(0);
      }
      ::close(go[0]);
      char c;
      CHILD_CHECK(::read(locked[0], &c, 1) == 1);
      waited_fd = go[1];
      dotlock_set_wait_function(wait_and_say);
      if (as_update) {
        tdbio_begin_update();
        std::printf("nextcheck %lu, records %lu, ", tdbio_read_nextcheck(), tdbio_record_count());
      }
      std::printf("new %lu\n", tdbio_new_recnum());
      if (as_update) {
        tdbio_end_update();
      }
      if (waited_fd != -1) {
        ::close(waited_fd);
      }
      int status;
      ::waitpid(holder, &status, 0);
    });
    EXPECT_EQ(r.out, as_update ? "nextcheck 77, records 2, new 2\n" : "new 2\n") << r.err;
  }
}

// Two processes that allocate and fill records at the same time never get
// the same record number, and their trust records all stay reachable.
TEST(Tdbio, TwoProcessesAtOnce) {
  TdbDir d;
  run_ok([&] { CHILD_CHECK(tdbio_set_dbname(d.db.c_str(), 1) == 0); });
  constexpr int kEach = 400;
  auto worker = [&](int id) {
    return [&d, id] {
      dotlock_set_wait_function(short_wait);
      CHILD_CHECK(tdbio_set_dbname(d.db.c_str(), 0) == 0);
      // Plain allocations, each written and synced at once.
      for (int i = 0; i < kEach; i++) {
        TRUSTREC rec;
        std::memset(&rec, 0, sizeof rec);
        rec.rectype = TDBREC_FREE;
        rec.recnum = tdbio_new_recnum();
        rec.r.free.next = static_cast<unsigned long>(id << 16 | i);
        CHILD_CHECK(tdbio_write_record(&rec) == 0 && tdbio_sync() == 0);
      }
      // Trust records, each looked up and inserted as one update.
      for (int i = 0; i < kEach; i++) {
        TRUSTREC rec;
        tdbio_begin_update();
        byte fpr[20] = {static_cast<byte>(i % 3), static_cast<byte>(id), static_cast<byte>(i), static_cast<byte>(i >> 8)};
        CHILD_CHECK(tdbio_search_trust_byfpr(fpr, &rec) == -1);
        std::memset(&rec, 0, sizeof rec);
        rec.rectype = TDBREC_TRUST;
        rec.recnum = tdbio_new_recnum();
        std::memcpy(rec.r.trust.fingerprint, fpr, 20);
        CHILD_CHECK(tdbio_write_record(&rec) == 0 && tdbio_sync() == 0);
        tdbio_end_update();
      }
    };
  };
  // Both start when the parent closes the pipe.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::fflush(nullptr);
  pid_t pids[2];
  for (int id = 0; id < 2; id++) {
    pids[id] = ::fork();
    if (!pids[id]) {
      ::alarm(60);
      ::close(go[1]);
      char c;
      while (::read(go[0], &c, 1) > 0) {
      }
      worker(id + 1)();
      ::_exit(0);
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  run_ok([&] {
    CHILD_CHECK(tdbio_set_dbname(d.db.c_str(), 0) == 0);
    std::set<unsigned long> tags;
    TRUSTREC rec;
    for (unsigned long n = 1; !tdbio_read_record(n, &rec, 0); n++) {
      if (rec.rectype == TDBREC_FREE) {
        CHILD_CHECK(tags.insert(rec.r.free.next).second);
      }
    }
    CHILD_CHECK(tags.size() == 2 * kEach);
    for (int id = 1; id <= 2; id++) {
      for (int i = 0; i < kEach; i++) {
        byte fpr[20] = {static_cast<byte>(i % 3), static_cast<byte>(id), static_cast<byte>(i), static_cast<byte>(i >> 8)};
        CHILD_CHECK(tdbio_search_trust_byfpr(fpr, &rec) == 0);
      }
    }
  });
}

// Hostile files: each ends in the corruption stop (status 2 with the repair
// hint) when a key is looked up or given an ownertrust.
TEST(Tdbio, HostileFilesEndInTheCorruptionStop) {
  PKT_public_key *pk = make_pk(0xC0FFEE);
  const std::string fpr = fpr_of(pk);
  const byte b0 = static_cast<byte>(fpr[0]);
  const unsigned long slot_rec = 1 + b0 / 9;
  const int slot = b0 % 9;
  // The database with its table at 1-29 and the key's slot set to v.
  auto with_slot = [&](unsigned long v, const std::string &extra) {
    std::string t = empty_table();
    t.replace((slot_rec - 1) * TRUST_RECORD_LEN + 2 + 4 * slot, 4, be32(v));
    return version_bytes(1) + t + extra;
  };
  // A table whose every slot names the table itself.
  auto all_slots = [](unsigned long v) {
    std::string items;
    for (int i = 0; i < ITEMS_PER_HTBL_RECORD; i++) {
      items += be32(v);
    }
    std::string t;
    for (int i = 0; i < HTBL_RECORDS; i++) {
      t += rec_bytes(TDBREC_HTBL, items);
    }
    return t;
  };
  const std::string other_trust = rec_bytes(TDBREC_TRUST, std::string(20, 'x'));
  struct {
    const char *what;
    std::string file;
    bool update;  // give the key an ownertrust instead of looking it up
    const char *message;
  } cases[] = {
      {"slot past the end", with_slot(4000, ""), false, "hashtable read failed"},
      {"table past the end", version_bytes(4000), false, "lookup_hashtable failed"},
      {"table of the wrong type", version_bytes(1) + other_trust, false, "lookup_hashtable failed"},
      {"hash list that loops", with_slot(30, rec_bytes(TDBREC_HLST, be32(30))), false,
       "lookup_hashtable: read hlst failed"},
      {"hash-list entry past the end",
       with_slot(30, rec_bytes(TDBREC_HLST, be32(0) + be32(4000))), false,
       "lookup_hashtable: read item failed"},
      {"nested tables without end", version_bytes(1) + all_slots(1), false,
       "hashtable has invalid indirections"},
      {"slot naming a validity record", with_slot(30, rec_bytes(TDBREC_VALID)), true,
       "points to an invalid record 30"},
      {"free list naming a trust record",
       version_bytes(1, 30) + empty_table() + other_trust, true, "error reading free record"},
  };
  for (const auto &c : cases) {
    TdbDir d;
    spit(d.db, c.file);
    ChildResult r = run_in_child([&] {
      ::alarm(20);
      open_trustdb(d.db);
      if (c.update) {
        update_ownertrust(pk, TRUST_FULLY);
      } else {
        get_ownertrust(pk);
      }
    });
    EXPECT_EQ(r.status, 2) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    if (!std::strstr(c.message, "free record")) {
      EXPECT_NE(r.err.find("Error: The trustdb is corrupted.\n"), std::string::npos) << c.what;
      EXPECT_NE(r.err.find("ovx --import-ownertrust < otrust.tmp"), std::string::npos) << c.what;
    }
  }
  free_public_key(pk);
}

// Allocation takes the free list first, blanking each record it hands out,
// and appends once it is empty.
TEST(Tdbio, FreeListThenAppend) {
  TdbDir d;
  spit(d.db, version_bytes(0, 2) + rec_bytes(TDBREC_FREE, be32(0)) + rec_bytes(TDBREC_FREE, be32(1)));
  ChildResult r = run_ok([&] {
    CHILD_CHECK(tdbio_set_dbname(d.db.c_str(), 0) == 0);
    for (int i = 0; i < 3; i++) {
      std::printf("%lu ", tdbio_new_recnum());
    }
    CHILD_CHECK(tdbio_sync() == 0);
  });
  EXPECT_EQ(r.out, "2 1 3 ");
  const std::string file = read_file(d.db);
  EXPECT_EQ(record(file, 0), version_bytes(0, 0));
  for (unsigned long n = 1; n <= 3; n++) {
    EXPECT_EQ(record(file, n), std::string(TRUST_RECORD_LEN, '\0')) << n;
  }
}

// A free list whose record names itself hands that record out once: the
// next allocation finds it blank and stops.
TEST(Tdbio, FreeListLoopStops) {
  TdbDir d;
  spit(d.db, version_bytes(0, 1) + rec_bytes(TDBREC_FREE, be32(1)));
  ChildResult r = run_in_child([&] {
    CHILD_CHECK(tdbio_set_dbname(d.db.c_str(), 0) == 0);
    std::printf("%lu\n", tdbio_new_recnum());
    std::fflush(stdout);
    tdbio_new_recnum();
  });
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("error reading free record"), std::string::npos) << r.err;
}

}  // namespace
