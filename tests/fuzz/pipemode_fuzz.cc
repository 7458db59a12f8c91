// Pipe-mode input as another program might send it, hostile or broken:
// the escapes go through the pipe-mode filter (its blocks of a size the
// first byte picks) and what comes out is read packet by packet as the
// packet driver reads it, literal data to their end. A garbled packet ends
// ovx with status 2: here that exit returns to the fuzzer.
#include <fcntl.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "filter/filter.h"
#include "fuzz_exit.h"
#include "fuzz_input.h"
#include "iobuf.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "filter/pipemode.h"
#include "util.h"

namespace {

void read_packets(IOBUF a) {
  PACKET pkt;
  init_packet(&pkt);
  int rc;
  int left = 10000;  // a garbled stream gives one error per packet it tries
  while ((rc = parse_packet(a, &pkt)) != -1 && left--) {
    if (!rc && pkt.pkttype == PKT_PLAINTEXT) {
      PKT_plaintext *pt = pkt.pkt.plaintext;
      byte buf[4096];
      if (pt->is_partial) {
        while (iobuf_read(pt->buf, buf, sizeof buf) != -1) {
        }
        pt->buf = nullptr;
      }
    }
    free_packet(&pkt);
    init_packet(&pkt);
  }
  free_packet(&pkt);
}

}  // namespace

// ovx's way out (k27_exit in fuzz_exit.h); a garbled packet takes it.

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start(32768, false);
  quick_random_gen(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  if (!size || size > 100000) {
    return 0;
  }
  const fuzz_round::scope round;
  const byte mode = data[0];
  data++;
  size--;
  opt.no_armor = mode & 1;
  static IOBUF a;
  // The filter needs blocks of more than 1024 bytes.
  a = fuzz_mem_input(data, size, 1025 + (mode >> 1) * 64u);
  static pipemode_context_s ctx;
  ctx = pipemode_context_s{};
  if (setjmp(fuzz_exit_jump)) {
    (void)iobuf_close(a);
    return 0;
  }
  if (!iobuf_push_filter(a, pipemode_filter, &ctx)) {
    // One read of the packets per stream, as the command runs the driver.
    for (int streams = 0; !ctx.stop && streams < 100; streams++) {
      read_packets(a);
    }
  }
  (void)iobuf_close(a);
  return 0;
}
