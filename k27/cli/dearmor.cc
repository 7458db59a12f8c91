// The commands --dearmor and --enarmor: remove the armor from a file, or
// armor a file as a PGP ARMORED FILE block.
#include <cerrno>
#include <cstring>

#include "filter/filter.h"
#include "ovx-run.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "util.h"

namespace {

// Copies everything from inp to out; 0, a write error, or the error that
// ended the input (a bad armor checksum) so that no damaged output stays.
int copy_stream(IOBUF inp, IOBUF out) {
  static constexpr unsigned kBlock = 65536;
  byte *buf = static_cast<byte *>(xmalloc(kBlock));
  int rc = 0;
  int n;
  while ((n = iobuf_read(inp, buf, kBlock)) != -1) {
    if (iobuf_write(out, buf, static_cast<size_t>(n))) {
      rc = K27ERR_FILE_WRITE_ERROR;
      break;
    }
  }
  if (!rc && inp->error > 0) {
    rc = inp->error;
  }
  xfree(buf);
  return rc;
}

// Both commands: the armor filter goes on the input (dearmoring) or on the
// output (armoring); a failed run leaves no output file.
int convert_file(const char *fname, bool armoring) {
  armor_filter_context_t afx{};
  IOBUF inp = open_data_file(fname);
  if (!inp) {
    k27_log_error(_("can't open `%s': %s\n"), fname ? fname : "[stdin]", std::strerror(errno));
    return K27ERR_FILE_OPEN_ERROR;
  }
  IOBUF out = nullptr;
  int rc = 0;
  if (armoring) {
    afx.what = ARMOR_FILE;
    afx.hdrlines = "Comment: Use \"ovx --dearmor\" for unpacking\n";
    if (!(rc = open_outfile(fname, 1, &out))) {
      rc = push_armor_filter(&afx, out);
    }
  } else if (!(rc = push_armor_filter(&afx, inp))) {
    rc = open_outfile(fname, 0, &out);
  }
  if (!rc) {
    rc = copy_stream(inp, out);
  }
  if (rc) {
    (void)iobuf_cancel(out);  // the output is removed either way
  } else if (iobuf_close(out)) {
    rc = K27ERR_FILE_WRITE_ERROR;
  }
  (void)iobuf_close(inp);  // an input stream: nothing to lose
  return rc;
}

}  // namespace

int dearmor_file(const char *fname) { return convert_file(fname, false); }

int enarmor_file(const char *fname) { return convert_file(fname, true); }
