// pktlist [-v] [--debug N] [FILE...]: lists the packets of binary OpenPGP
// streams on standard output, as ovx --list-packets does before the packet
// driver exists: list mode on, then parse and release every packet until
// the end of each stream. Reads standard input without a file. Exits as ovx
// does: 2 when an error was logged.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iobuf.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "util.h"

namespace {

void list_stream(IOBUF inp) {
  PACKET pkt;
  init_packet(&pkt);
  int rc;
  while ((rc = parse_packet(inp, &pkt)) != -1) {
    free_packet(&pkt);
    init_packet(&pkt);
    // An invalid packet ends the listing, as in the packet driver.
    if (rc == K27ERR_INVALID_PACKET) {
      break;
    }
  }
  free_packet(&pkt);
}

}  // namespace

int main(int argc, char **argv) {
  log_set_name("ovx");
  secmem_init(32768);
  int i = 1;
  for (; i < argc; i++) {
    if (!std::strcmp(argv[i], "-v")) {
      opt.verbose++;
      k27_opt_verbose = opt.verbose;
    } else if (!std::strcmp(argv[i], "--debug") && i + 1 < argc) {
      opt.debug |= static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    } else {
      break;
    }
  }
  // As --list-packets does: the listing goes to standard output.
  opt.list_packets = 2;
  set_packet_list_mode(1);
  opt.list_packets = 1;
  if (i == argc) {
    iobuf_ptr inp(iobuf_open(nullptr));
    list_stream(inp.get());
  }
  for (; i < argc; i++) {
    iobuf_ptr inp(iobuf_open(argv[i]));
    if (!inp) {
      k27_log_error("can't open `%s'\n", argv[i]);
      continue;
    }
    list_stream(inp.get());
  }
  k27_exit(0);
}
