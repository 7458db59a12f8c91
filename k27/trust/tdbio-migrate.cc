// Migration of a version 2 trust database. Only the ownertrust values
// survive: each directory record (type 2) names its key record (bytes
// 6-9) and holds the ownertrust (byte 18); each key record (type 3) holds
// the fingerprint (bytes 20-39). The new version 3 database is built in a
// temporary file and renamed over the old one, so a failure on the way
// leaves the old file as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "cursor.h"
#include "tdbio-local.h"
#include "trustdb.h"

namespace {

struct v2_ownertrust {
  u32 keyrec;
  byte ownertrust;
  bool have_fpr;
  byte fpr[20];
};

// Reads the next record of the old file into buf: 1, 0 at the end.
int next_v2_record(int fd, byte *buf, const char *short_read_msg) {
  const ssize_t n = tdbio_read_full(fd, buf, TRUST_RECORD_LEN);
  if (n < 0 || (n && n != TRUST_RECORD_LEN)) {
    k27_log_fatal("%s", short_read_msg);
  }
  return n != 0;
}

void rewind_or_die(int fd) {
  if (::lseek(fd, 0, SEEK_SET) == -1) {
    k27_log_fatal("migrate_from_v2: lseek failed: %s\n", std::strerror(errno));
  }
}

}  // namespace

void migrate_from_v2(void) {
  const int oldfd = tdb.db_fd;
  std::vector<v2_ownertrust> found;
  byte buf[TRUST_RECORD_LEN];

  rewind_or_die(oldfd);
  while (next_v2_record(oldfd, buf, "migrate_vfrom_v2: read error or short read\n")) {
    if (buf[0] != 2) {
      continue;
    }
    byte_cursor c(buf + 6, 4);
    u32 keyrec = 0;
    c.get_u32(&keyrec);
    if (keyrec && buf[18]) {
      found.push_back({keyrec, buf[18], false, {}});
    }
  }
  k27_log_info(_("found %d ownertrust records\n"), static_cast<int>(found.size()));

  // The first directory record that names a key record gets its fingerprint.
  std::unordered_map<u32, size_t> first_of;
  for (size_t i = found.size(); i-- > 0;) {
    first_of[found[i].keyrec] = i;
  }
  rewind_or_die(oldfd);
  for (u32 recnum = 0; next_v2_record(oldfd, buf, "migrate_from_v2: read error or short read\n"); recnum++) {
    if (buf[0] != 3) {
      continue;
    }
    const auto it = first_of.find(recnum);
    if (it != first_of.end()) {
      found[it->second].have_fpr = true;
      std::memcpy(found[it->second].fpr, buf + 20, 20);
    }
  }

  const int fd = tdbio_make_temp_file();
  tdb.db_fd = fd;
  tdb.trusthashtbl = 0;
  create_version_record_or_die(N_("failed to recreate version record of `%s'\n"));
  create_hashtable();

  int migrated = 0;
  for (const v2_ownertrust &e : found) {
    if (!e.have_fpr) {
      continue;
    }
    TRUSTREC rec;
    std::memset(&rec, 0, sizeof rec);
    rec.rectype = TDBREC_TRUST;
    rec.recnum = tdbio_new_recnum();
    std::memcpy(rec.r.trust.fingerprint, e.fpr, 20);
    rec.r.trust.ownertrust = e.ownertrust;
    if (tdbio_write_record(&rec)) {
      k27_log_fatal(_("failed to write trust record of `%s'\n"), tdb.db_name);
    }
    migrated++;
  }
  revalidation_mark();
  if (tdbio_sync() || ::fsync(fd)) {
    k27_log_fatal(_("failed to sync `%s'\n"), tdb.db_name);
  }
  if (::rename(tdb.tmp_name, tdb.db_name)) {
    k27_log_fatal(_("can't rename `%s' to `%s': %s\n"), tdb.tmp_name, tdb.db_name, std::strerror(errno));
  }
  tdbio_forget_temp_file();
  ::close(oldfd);
  k27_log_info(_("migrated %d version 2 ownertrusts\n"), migrated);
}
