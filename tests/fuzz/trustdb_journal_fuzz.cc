// The undo journal of the trust database from outside: a journal found
// beside the database is applied (under the lock, when the database is
// opened; here the layer's recovery is called on the open file alone, as
// a broken version record would end the program afterwards). Whatever the
// journal holds, applying it never crashes, never makes the file longer
// than it was, and leaves no journal behind. The first byte chooses the
// form of the rest: even, the journal as it is; odd, the parts of one (the
// old length, then record numbers and contents) that the target completes
// with the right checks, so that records are really put back and the file
// really cut.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "filter/filter.h"
#include "fuzz_input.h"
#include "trust/tdbio-local.h"
#include "util.h"

namespace {

std::string db_path, journal_path, db_bytes;

std::string be32(unsigned long v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) {
    s[i] = static_cast<char>(v >> (24 - 8 * i));
  }
  return s;
}

std::string with_check(const std::string &s) {
  return s + be32(crc24_update(CRC24_INIT, reinterpret_cast<const byte *>(s.data()), s.size()));
}

void spit(const std::string &path, const std::string &data) {
  FILE *fp = std::fopen(path.c_str(), "wb");
  if (!fp || std::fwrite(data.data(), 1, data.size(), fp) != data.size() || std::fclose(fp)) {
    __builtin_trap();
  }
}

// A database of a version record, an empty hash table and a few records
// of other kinds, made once.
bool setup() {
  fuzz_quiet_start(32768, true);
  db_path = fuzz_scratch_file("trustdb.ovx");
  journal_path = db_path + ".journal";
  std::string rec(TRUST_RECORD_LEN, '\0');
  db_bytes = std::string("\x01ovx\x03\x03\x01\x05\x01", 9) + std::string(27, '\0') + be32(1);
  for (int i = 0; i < HTBL_RECORDS; i++) {
    rec[0] = TDBREC_HTBL;
    db_bytes += rec;
  }
  for (int i = 0; i < 6; i++) {
    rec[0] = static_cast<char>(i % 2 ? TDBREC_TRUST : TDBREC_FREE);
    rec[2] = static_cast<char>(i);
    db_bytes += rec;
  }
  return true;
}

// The odd form: a 4-byte old length (taken modulo a little more than the
// file's length), then entries of a 4-byte record number (modulo twice
// the records of the file) and 40 bytes; a shorter rest is a torn entry.
std::string completed_journal(const std::string &in) {
  if (in.size() < 4) {
    return in;
  }
  const unsigned long len = (static_cast<unsigned long>(static_cast<byte>(in[0])) << 24 |
                             static_cast<byte>(in[1]) << 16 | static_cast<byte>(in[2]) << 8 |
                             static_cast<byte>(in[3])) %
                            (db_bytes.size() + 2 * TRUST_RECORD_LEN);
  std::string j = with_check("OVXTDBJ1" + be32(0) + be32(len));
  size_t at = 4;
  const size_t records = db_bytes.size() / TRUST_RECORD_LEN;
  for (; at + 4 + TRUST_RECORD_LEN <= in.size(); at += 4 + TRUST_RECORD_LEN) {
    const unsigned long recnum = static_cast<byte>(in[at + 3]) % (2 * records);
    j += with_check(be32(recnum) + in.substr(at + 4, TRUST_RECORD_LEN));
  }
  return j + in.substr(at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  static const bool ready = setup();
  (void)ready;
  if (!size) {
    return 0;
  }
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  spit(db_path, db_bytes);
  spit(journal_path, data[0] % 2 ? completed_journal(rest) : rest);

  if (!tdb.db_name) {
    tdb.db_name = xstrdup(db_path.c_str());
  }
  tdb.db_fd = ::open(db_path.c_str(), O_RDWR | O_CLOEXEC);
  if (tdb.db_fd == -1) {
    __builtin_trap();
  }
  tdbio_journal_recover();
  struct stat st;
  if (::fstat(tdb.db_fd, &st) || static_cast<size_t>(st.st_size) > db_bytes.size() ||
      !::access(journal_path.c_str(), F_OK)) {
    __builtin_trap();
  }
  ::close(tdb.db_fd);
  tdb.db_fd = -1;
  return 0;
}
