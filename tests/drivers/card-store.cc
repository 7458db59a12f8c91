// card-store HOMEDIR CTAPI-DRIVER READER-PORT KEYNO USAGE: stores key KEYNO
// (0 the primary key, 1 its first subkey, ...) of the first block of the
// home's secret keyring on the card, as the key editor's key transfer does:
// the questions are answered on the command descriptor (standard input),
// the status lines go to standard error. USAGE is the usage bits handed
// over ("SEA" letters, or "-" for none). When the key was stored the block
// with its card stub goes back to the keyring. Prints "stored=N" and, for a
// stored key, "mode=M serial=HEX"; exits 0, or 2 when the keyring could not
// be read.
#include <cstdio>
#include <cstring>
#include <string>

#include "secret/card.h"
#include "cardedit/cardedit.h"
#include "cipher.h"
#include "keydb/keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "util.h"

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: card-store HOMEDIR CTAPI-DRIVER READER-PORT KEYNO USAGE\n");
    return 2;
  }
  secmem_init(32768);
  opt.homedir = argv[1];
  opt.ctapi_driver = argv[2];
  card_set_reader_port(argv[3]);
  opt.command_fd = 0;
  set_status_fd(2);
  tty_no_terminal(1);
  const int keyno = std::atoi(argv[4]);
  int use = 0;
  for (const char *p = argv[5]; *p; p++) {
    use |= *p == 'S' ? USAGE_SIGN : *p == 'E' ? USAGE_ENCRYPT : *p == 'A' ? USAGE_AUTH : 0;
  }
  keydb_add_resource("secring.ovx", 4, 1);
  keydb_add_resource("pubring.ovx", 4, 0);

  KEYDB_HANDLE hd = keydb_new(1);
  KBNODE kb = nullptr;
  int rc = keydb_search_first(hd);
  if (!rc) {
    rc = keydb_get_keyblock(hd, &kb);
  }
  if (rc) {
    std::fprintf(stderr, "card-store: no secret key block: %s\n", k27_errstr(rc));
    keydb_release(hd);
    return 2;
  }
  KBNODE node = kb;
  for (int i = -1; node; node = node->next) {
    const int t = node->pkt->pkttype;
    if ((t == PKT_SECRET_KEY || t == PKT_SECRET_SUBKEY) && ++i == keyno) {
      break;
    }
  }
  if (!node) {
    std::fprintf(stderr, "card-store: no key %d in the block\n", keyno);
    release_kbnode(kb);
    keydb_release(hd);
    return 2;
  }
  const int stored = card_store_subkey(node, use);
  std::printf("stored=%d\n", stored);
  if (stored) {
    const PKT_secret_key *sk = node->pkt->pkt.secret_key;
    char serial[33];
    bin2hex(sk->protect.iv, sk->protect.ivlen, serial);
    std::printf("mode=%d serial=%s\n", sk->protect.s2k.mode, serial);
    if ((rc = keydb_update_keyblock(hd, kb))) {
      std::fprintf(stderr, "card-store: keyring not updated: %s\n", k27_errstr(rc));
    }
  }
  release_kbnode(kb);
  keydb_release(hd);
  card_close();
  return rc ? 2 : 0;
}
