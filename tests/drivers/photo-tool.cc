// photo-tool [OPTIONS] KEYFILE [JPEG]: makes a photo ID for the first
// public key of KEYFILE as the key editor's "addphoto" does, for the script
// tests of photo IDs. Prints "uid NAME" and "attr HEX" (the attribute
// packet's body) for an accepted photo, or "none".
//
// Options: --homedir DIR (a fresh home: the trust database is made there),
// --command-fd N, --status-fd N, --tty (ask on the terminal; without it the
// terminal is never used), --photo-viewer CMD, --temp-directory DIR.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iobuf.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "exchange/photoid.h"
#include "runtime/status.h"
#include "trust/trustdb.h"
#include "util.h"

int main(int argc, char **argv) {
  log_set_name("photo-tool");
  secmem_init(32768);
  init_signals();
  bool use_tty = false;
  int i = 1;
  for (; i + 1 < argc && !std::strncmp(argv[i], "--", 2); i++) {
    const char *a = argv[i];
    if (!std::strcmp(a, "--tty")) {
      use_tty = true;
      continue;
    }
    const char *v = argv[++i];
    if (!std::strcmp(a, "--homedir")) {
      opt.homedir = v;
    } else if (!std::strcmp(a, "--command-fd")) {
      opt.command_fd = std::atoi(v);
    } else if (!std::strcmp(a, "--status-fd")) {
      set_status_fd(std::atoi(v));
    } else if (!std::strcmp(a, "--photo-viewer")) {
      opt.photo_viewer = v;
    } else if (!std::strcmp(a, "--temp-directory")) {
      opt.temp_dir = v;
    } else {
      std::fprintf(stderr, "photo-tool: unknown option %s\n", a);
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: photo-tool [OPTIONS] KEYFILE [JPEG]\n");
    return 2;
  }
  if (!use_tty) {
    tty_no_terminal(1);
  }
  // As the key editor runs: the trust database made when missing.
  opt.trust_model = TM_ALWAYS;
  if (setup_trustdb(1, nullptr)) {
    return 2;
  }

  IOBUF in = iobuf_open(argv[i]);
  if (!in) {
    std::fprintf(stderr, "photo-tool: can't open %s\n", argv[i]);
    return 2;
  }
  PACKET pkt;
  init_packet(&pkt);
  int rc;
  while ((rc = parse_packet(in, &pkt)) != -1 && (rc || pkt.pkttype != PKT_PUBLIC_KEY)) {
    free_packet(&pkt);
  }
  static_cast<void>(iobuf_close(in));
  if (rc) {
    std::fprintf(stderr, "photo-tool: no public key in %s\n", argv[i]);
    return 2;
  }

  // A primary key as the key database hands it over: its own main key.
  PKT_public_key *pk = pkt.pkt.public_key;
  keyid_from_pk(pk, pk->main_keyid);
  pk->is_primary = 1;
  PKT_user_id *uid = generate_photo_id(pk, i + 1 < argc ? argv[i + 1] : nullptr);
  if (!uid) {
    std::printf("none\n");
  } else {
    std::printf("uid %.*s\nattr ", uid->len, uid->name);
    for (unsigned long n = 0; n < uid->attrib_len; n++) {
      std::printf("%02X", uid->attrib_data[n]);
    }
    std::printf("\n");
    free_user_id(uid);
  }
  free_packet(&pkt);
  k27_exit(0);
}
