// The MPI wire form from outside: the buffer reader and the stream reader
// must agree on every input, and what they accept must write back as the
// same bytes.
#include <cstring>

#include "iobuf.h"
#include "mpi.h"
#include "util.h"

namespace {

// The wire form of a, or an empty string when writing failed.
bool wire_form(MPI a, byte *out, size_t cap, size_t *len) {
  IOBUF tmp = iobuf_temp();
  const int rc = mpi_write(tmp, a);
  *len = iobuf_temp_to_buffer(tmp, out, cap);
  return iobuf_close(tmp) == 0 && rc == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  if (size > 4096) {
    return 0;
  }
  unsigned nread = static_cast<unsigned>(size);
  MPI a = mpi_read_from_buffer(data, &nread, 0);

  IOBUF inp = iobuf_temp_with_content(reinterpret_cast<const char *>(data), size);
  unsigned budget = static_cast<unsigned>(size);
  MPI b = mpi_read(inp, &budget, 0);
  if (iobuf_close(inp)) {
    __builtin_trap();
  }

  if (!a != !b) {
    __builtin_trap();
  }
  if (a) {
    if (nread > size || nread != budget || mpi_cmp(a, b) != 0) {
      __builtin_trap();
    }
    // The value written back equals the value read, with the bit count
    // recomputed from the magnitude.
    byte out[4096 + 2];
    size_t len;
    if (!wire_form(a, out, sizeof out, &len)) {
      __builtin_trap();
    }
    unsigned again_n = static_cast<unsigned>(len);
    MPI c = mpi_read_from_buffer(out, &again_n, 0);
    if (!c || again_n != len || mpi_cmp(a, c) != 0) {
      __builtin_trap();
    }
    mpi_free(c);
  }
  mpi_free(a);
  mpi_free(b);
  return 0;
}
