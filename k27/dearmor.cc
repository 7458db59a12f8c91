// The commands --dearmor and --enarmor: remove the armor from a file, or
// armor a file as a PGP ARMORED FILE block.
#include <cerrno>
#include <cstring>

#include "filter.h"
#include "main.h"
#include "options.h"
#include "util.h"

namespace {

// Opens the input of either command; null after the message.
IOBUF open_input(const char *fname) {
  IOBUF inp = iobuf_open(fname);
  if (inp && is_secured_file(iobuf_get_fd(inp))) {
    (void)iobuf_close(inp);  // an input stream: nothing to lose
    inp = nullptr;
    errno = EPERM;
  }
  if (!inp) {
    k27_log_error(_("can't open `%s': %s\n"), fname ? fname : "[stdin]", std::strerror(errno));
  }
  return inp;
}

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

// Closes or, after an error, cancels the output; the command's result.
int finish_output(IOBUF out, int rc) {
  if (rc) {
    (void)iobuf_cancel(out);  // the output is removed either way
    return rc;
  }
  if (iobuf_close(out)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  return 0;
}

}  // namespace

int dearmor_file(const char *fname) {
  armor_filter_context_t afx{};
  IOBUF inp = open_input(fname);
  if (!inp) {
    return K27ERR_FILE_OPEN_ERROR;
  }
  int rc = push_armor_filter(&afx, inp);
  IOBUF out = nullptr;
  if (!rc) {
    rc = open_outfile(fname, 0, &out);
  }
  if (!rc) {
    rc = copy_stream(inp, out);
  }
  if (out) {
    rc = finish_output(out, rc);
  }
  (void)iobuf_close(inp);  // an input stream: nothing to lose
  return rc;
}

int enarmor_file(const char *fname) {
  armor_filter_context_t afx{};
  afx.what = ARMOR_FILE;
  afx.hdrlines = "Comment: Use \"ovx --dearmor\" for unpacking\n";
  IOBUF inp = open_input(fname);
  if (!inp) {
    return K27ERR_FILE_OPEN_ERROR;
  }
  IOBUF out = nullptr;
  int rc = open_outfile(fname, 1, &out);
  if (!rc) {
    rc = push_armor_filter(&afx, out);
  }
  if (!rc) {
    rc = copy_stream(inp, out);
  }
  if (out) {
    rc = finish_output(out, rc);
  }
  (void)iobuf_close(inp);  // an input stream: nothing to lose
  return rc;
}
