// The trust database file from outside: any records behind a version
// record (whose table and free-list links come from the input too) are
// read, dumped, searched and added to without a crash, an overrun or an
// endless walk along their links. The free list is left empty and the
// version is kept right: a bad one ends the program, as it is meant to.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "trust/tdbio.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

std::string db_path;
FILE *devnull;

bool setup() {
  // Listings of a bad hash table go to standard output.
  const int fd = ::open("/dev/null", O_WRONLY);
  devnull = std::fopen("/dev/null", "w");
  if (fd < 0 || !devnull || !std::freopen("/dev/null", "w", stdout)) {
    __builtin_trap();
  }
  log_set_logfile(nullptr, fd);
  db_path = fuzz_scratch_file("trustdb.ovx");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  static const bool ready = setup();
  (void)ready;
  std::string file(reinterpret_cast<const char *>(data), size);
  if (file.size() < TRUST_RECORD_LEN) {
    file.resize(TRUST_RECORD_LEN);
  }
  std::memcpy(&file[0], "\x01ovx\x03", 5);
  std::memset(&file[28], 0, 4);  // no free list
  FILE *fp = std::fopen(db_path.c_str(), "wb");
  if (!fp || std::fwrite(file.data(), 1, file.size(), fp) != file.size() || std::fclose(fp)) {
    __builtin_trap();
  }

  setup_trustdb(0, db_path.c_str());
  init_trustdb();
  // Every record, then a search for every fingerprint the file holds and
  // for two it does not, then one more trust record of each first byte
  // that the file uses.
  TRUSTREC rec;
  std::string fprs;
  for (unsigned long n = 0; !tdbio_read_record(n, &rec, 0); n++) {
    tdbio_dump_record(&rec, devnull);
    if (rec.rectype == TDBREC_TRUST) {
      fprs.append(reinterpret_cast<const char *>(rec.r.trust.fingerprint), 20);
    }
  }
  fprs += std::string(20, '\0') + std::string(20, '\xff');
  for (size_t i = 0; i + 20 <= fprs.size(); i += 20) {
    tdbio_search_trust_byfpr(reinterpret_cast<const byte *>(fprs.data() + i), &rec);
  }
  for (size_t i = 0; i + 20 <= fprs.size() && i < 20 * 8; i += 20) {
    std::memset(&rec, 0, sizeof rec);
    rec.rectype = TDBREC_TRUST;
    rec.recnum = tdbio_new_recnum();
    std::memcpy(rec.r.trust.fingerprint, fprs.data() + i, 20);
    rec.r.trust.fingerprint[19] ^= 0x5a;
    if (tdbio_write_record(&rec)) {
      break;
    }
  }
  tdbio_sync();
  tdbio_close();
  return 0;
}
