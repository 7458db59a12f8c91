// The trust database as text: the record listing of --list-trustdb, and the
// ownertrust values that --export-ownertrust writes and
// --import-ownertrust reads back (the one part of the database that cannot
// be computed again).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "iobuf.h"
#include "runtime/main.h"
#include "trustdb-local.h"
#include "util.h"

namespace {

// fgets' limit: at most 254 bytes of a line, its line end included.
constexpr int kLineBuffer = 255;

// Lines read before they are applied under the database lock: the lock is
// never held while the input is read (it may be a person typing). An
// update is all or nothing, so this many lines (2 MiB of memory) make
// the import of any ordinary export one change; a longer input is applied
// in steps of this many lines.
constexpr size_t kLinesPerUpdate = 65536;

bool is_hex(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One line of ownertrust text: a value for a fingerprint, or the reason
// why the line was refused (reported in its place among the changes).
struct ownertrust_line {
  byte fpr[20];
  byte value;
  const char *error;
};

// The value of a whole line, or its error; false for a value of 0, which
// is skipped.
bool parse_ownertrust_line(const char *line, ownertrust_line *out) {
  out->error = nullptr;
  const char *p = line;
  while (is_hex(*p)) {
    p++;
  }
  if (*p != ':') {
    out->error = N_("colon missing");
    return true;
  }
  const size_t fprlen = static_cast<size_t>(p - line);
  if (fprlen != 32 && fprlen != 40) {
    out->error = N_("invalid fingerprint");
    return true;
  }
  unsigned int otrust;
  if (std::sscanf(p, ":%u:", &otrust) != 1) {
    out->error = N_("ownertrust value missing");
    return true;
  }
  if (!otrust) {
    return false;
  }
  std::memset(out->fpr, 0, sizeof out->fpr);
  for (size_t i = 0; i < fprlen / 2; i++) {
    out->fpr[i] = static_cast<byte>(hextobyte(line + 2 * i));
  }
  out->value = static_cast<byte>(otrust);
  return true;
}

// Applies the lines in one update: each value is looked up, compared and
// written under the lock. *changed tells whether any import of this run
// changed a record before (the database is marked due before the first).
// False when the changes could not be written (and were undone).
bool apply_ownertrust_lines(const char *fname, const std::vector<ownertrust_line> &lines, bool *changed) {
  if (lines.empty()) {
    return true;
  }
  tdbio_begin_update();
  bool written = false;
  for (const ownertrust_line &l : lines) {
    if (l.error) {
      k27_log_error(_("error in `%s': %s\n"), fname, _(l.error));
      continue;
    }
    TRUSTREC rec;
    const int rc = tdbio_search_trust_byfpr(l.fpr, &rec);
    if (rc && rc != -1) {
      k27_log_error(_("error finding trust record in `%s': %s\n"), fname, k27_errstr(rc));
      continue;
    }
    if (!rc && rec.r.trust.ownertrust == l.value) {
      continue;
    }
    // The database is marked due for validation before its first change.
    if (!*changed) {
      revalidation_mark();
      *changed = true;
    }
    if (!rc) {
      if (rec.r.trust.ownertrust) {
        k27_log_info(_("changing ownertrust from %u to %u\n"), rec.r.trust.ownertrust, l.value);
      } else {
        k27_log_info(_("setting ownertrust to %u\n"), l.value);
      }
    } else {
      k27_log_info(_("inserting ownertrust of %u\n"), l.value);
      std::memset(&rec, 0, sizeof rec);
      rec.rectype = TDBREC_TRUST;
      rec.recnum = tdbio_new_recnum();
      std::memcpy(rec.r.trust.fingerprint, l.fpr, 20);
    }
    rec.r.trust.ownertrust = l.value;
    write_record(&rec);
    written = true;
  }
  int rc = 0;
  if (written) {
    rc = tdbio_sync();
    if (rc) {
      k27_log_error(_("trustdb: sync failed: %s\n"), k27_errstr(rc));
    }
  }
  // The step is committed only here; a failed commit undid it, and the
  // lines after it are not applied.
  const int committed = tdbio_end_update();
  return !rc && !committed;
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

  bool changed = false;
  std::vector<ownertrust_line> lines;
  char line[kLineBuffer];
  bool applied = true;
  while (applied && std::fgets(line, sizeof line, fp)) {
    if (!*line || *line == '#') {
      continue;
    }
    if (line[std::strlen(line) - 1] != '\n') {
      lines.push_back({{}, 0, N_("line too long")});
      break;
    }
    ownertrust_line l;
    if (parse_ownertrust_line(line, &l)) {
      lines.push_back(l);
    }
    if (lines.size() == kLinesPerUpdate) {
      applied = apply_ownertrust_lines(fname, lines, &changed);
      lines.clear();
    }
  }
  // After a step that failed nothing more is applied: nothing of that step
  // is in the database, its revalidation mark included.
  if (applied) {
    apply_ownertrust_lines(fname, lines, &changed);
  }
  if (std::ferror(fp)) {
    k27_log_error(_("read error in `%s': %s\n"), fname, std::strerror(errno));
  }
  if (!is_stdin) {
    std::fclose(fp);
  }
}
