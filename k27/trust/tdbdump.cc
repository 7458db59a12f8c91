// The trust database as text: the record listing of --list-trustdb, and the
// ownertrust values that --export-ownertrust writes and
// --import-ownertrust reads back (the one part of the database that cannot
// be computed again).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "iobuf.h"
#include "runtime/main.h"
#include "trustdb-local.h"
#include "util.h"

namespace {

// fgets' limit: at most 254 bytes of a line, its line end included.
constexpr int kLineBuffer = 255;

bool is_hex(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void list_trustdb(const char *) {
  init_trustdb();
  const char *name = tdbio_get_dbname();
  std::printf("TrustDB: %s\n", name);
  for (size_t i = 9 + std::strlen(name); i; i--) {
    std::putchar('-');
  }
  std::putchar('\n');
  TRUSTREC rec;
  for (unsigned long recnum = 0; !tdbio_read_record(recnum, &rec, 0); recnum++) {
    tdbio_dump_record(&rec, stdout);
  }
}

void export_ownertrust(void) {
  init_trustdb();
  std::printf(_("# List of assigned trustvalues, created %s\n"
                "# (Use \"ovx --import-ownertrust\" to restore them)\n"),
              asctimestamp(make_timestamp()));
  TRUSTREC rec;
  for (unsigned long recnum = 0; !tdbio_read_record(recnum, &rec, 0); recnum++) {
    if (rec.rectype == TDBREC_TRUST && rec.r.trust.ownertrust) {
      for (byte b : rec.r.trust.fingerprint) {
        std::printf("%02X", b);
      }
      std::printf(":%u:\n", rec.r.trust.ownertrust);
    }
  }
}

void import_ownertrust(const char *fname) {
  init_trustdb();
  FILE *fp;
  const bool is_stdin = iobuf_is_pipe_filename(fname);
  if (is_stdin) {
    fp = stdin;
    fname = "[stdin]";
  } else {
    fp = std::fopen(fname, "r");
    if (!fp) {
      k27_log_error(_("can't open `%s': %s\n"), fname, std::strerror(errno));
      return;
    }
  }
  if (is_secured_file(fileno(fp))) {
    if (!is_stdin) {
      std::fclose(fp);
    }
    k27_log_error(_("can't open `%s': %s\n"), fname, std::strerror(EPERM));
    return;
  }

  tdbio_begin_update();
  bool changed = false;
  char line[kLineBuffer];
  while (std::fgets(line, sizeof line, fp)) {
    if (!*line || *line == '#') {
      continue;
    }
    const size_t n = std::strlen(line);
    if (line[n - 1] != '\n') {
      k27_log_error(_("error in `%s': %s\n"), fname, _("line too long"));
      break;
    }
    const char *p = line;
    while (is_hex(*p)) {
      p++;
    }
    if (*p != ':') {
      k27_log_error(_("error in `%s': %s\n"), fname, _("colon missing"));
      continue;
    }
    const size_t fprlen = static_cast<size_t>(p - line);
    if (fprlen != 32 && fprlen != 40) {
      k27_log_error(_("error in `%s': %s\n"), fname, _("invalid fingerprint"));
      continue;
    }
    unsigned int otrust;
    if (std::sscanf(p, ":%u:", &otrust) != 1) {
      k27_log_error(_("error in `%s': %s\n"), fname, _("ownertrust value missing"));
      continue;
    }
    if (!otrust) {
      continue;
    }
    byte fpr[20] = {};
    for (size_t i = 0; i < fprlen / 2; i++) {
      fpr[i] = static_cast<byte>(hextobyte(line + 2 * i));
    }
    const byte value = static_cast<byte>(otrust);
    TRUSTREC rec;
    const int rc = tdbio_search_trust_byfpr(fpr, &rec);
    if (rc && rc != -1) {
      k27_log_error(_("error finding trust record in `%s': %s\n"), fname, k27_errstr(rc));
      continue;
    }
    if (!rc && rec.r.trust.ownertrust == value) {
      continue;
    }
    // The database is marked due for validation before its first change.
    if (!changed) {
      revalidation_mark();
      changed = true;
    }
    if (!rc) {
      if (rec.r.trust.ownertrust) {
        k27_log_info(_("changing ownertrust from %u to %u\n"), rec.r.trust.ownertrust, value);
      } else {
        k27_log_info(_("setting ownertrust to %u\n"), value);
      }
    } else {
      k27_log_info(_("inserting ownertrust of %u\n"), value);
      std::memset(&rec, 0, sizeof rec);
      rec.rectype = TDBREC_TRUST;
      rec.recnum = tdbio_new_recnum();
      std::memcpy(rec.r.trust.fingerprint, fpr, 20);
    }
    rec.r.trust.ownertrust = value;
    write_record(&rec);
  }
  if (std::ferror(fp)) {
    k27_log_error(_("read error in `%s': %s\n"), fname, std::strerror(errno));
  }
  if (!is_stdin) {
    std::fclose(fp);
  }
  if (changed) {
    const int rc = tdbio_sync();
    if (rc) {
      k27_log_error(_("trustdb: sync failed: %s\n"), k27_errstr(rc));
    }
  }
  tdbio_end_update();
}
