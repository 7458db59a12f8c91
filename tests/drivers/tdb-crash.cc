// Test driver: runs one trust-database command and dies (as if killed)
// just before its Nth write to the database file, for the script tests
// that show what a killed process leaves behind.
//
//   tdb-crash N DBFILE import          import ownertrust text from stdin
//   tdb-crash N DBFILE check KEYRING   validate over the keys of KEYRING
//
// N 0 never dies; a run that completes prints "writes W" with the number
// of writes it made.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keydb/keydb.h"
#include "runtime/options.h"
#include "trust/tdbio.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

unsigned long die_at, writes;

void count_write(unsigned long) {
  if (++writes == die_at) {
    ::_exit(9);
  }
}

}  // namespace

int main(int argc, char **argv) {
  log_set_name("tdb-crash");
  const bool import = argc == 4 && !std::strcmp(argv[3], "import");
  const bool check = argc == 5 && !std::strcmp(argv[3], "check");
  if (!import && !check) {
    std::fprintf(stderr, "usage: tdb-crash N DBFILE import|check KEYRING\n");
    return 2;
  }
  die_at = std::strtoul(argv[1], nullptr, 10);
  opt.quiet = 1;
  tdbio_set_write_hook(count_write);
  setup_trustdb(1, argv[2]);
  if (import) {
    import_ownertrust(nullptr);
  } else {
    keydb_add_resource(argv[4], 0, 0);
    check_trustdb();
  }
  std::printf("writes %lu\n", writes);
  return log_get_errorcount(0) ? 2 : 0;
}
