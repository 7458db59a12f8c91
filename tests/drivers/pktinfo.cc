// pktinfo [FILE]: one line per packet of a binary OpenPGP stream, for tests
// that compare what we parse with what other programs compute:
//   key TYPE VERSION ALGO KEYID FINGERPRINT
//   sig VERSION CLASS PKALGO DIGESTALGO DIGEST-START KEYID CREATED HASHED
//   uid NAME-HEX
//   other TYPE
//   error CODE
// KEYID is the long key ID; HASHED is the hashed subpacket area in hex ("-"
// when there is none). Literal data are read and counted: "data N".
#include <cstdio>

#include "iobuf.h"
#include "runtime/main.h"
#include "packet/packet.h"
#include "util.h"

namespace {

void print_hex(const byte *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    std::printf("%02X", p[i]);
  }
}

void print_key(int type, PKT_public_key *pk) {
  u32 kid[2];
  keyid_from_pk(pk, kid);
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t n;
  fingerprint_from_pk(pk, fpr, &n);
  std::printf("key %d %d %d %08lX%08lX ", type, pk->version, pk->pubkey_algo, static_cast<unsigned long>(kid[0]),
              static_cast<unsigned long>(kid[1]));
  print_hex(fpr, n);
  std::putchar('\n');
}

void print_secret_key(int type, PKT_secret_key *sk) {
  u32 kid[2];
  keyid_from_sk(sk, kid);
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t n;
  fingerprint_from_sk(sk, fpr, &n);
  std::printf("key %d %d %d %08lX%08lX ", type, sk->version, sk->pubkey_algo, static_cast<unsigned long>(kid[0]),
              static_cast<unsigned long>(kid[1]));
  print_hex(fpr, n);
  std::putchar('\n');
}

}  // namespace

int main(int argc, char **argv) {
  secmem_init(32768);
  iobuf_ptr inp(iobuf_open(argc > 1 ? argv[1] : nullptr));
  if (!inp) {
    std::fprintf(stderr, "pktinfo: can't open input\n");
    return 2;
  }
  PACKET pkt;
  init_packet(&pkt);
  int rc;
  while ((rc = parse_packet(inp.get(), &pkt)) != -1) {
    if (rc) {
      std::printf("error %d\n", rc);
    } else {
      switch (pkt.pkttype) {
        case PKT_PUBLIC_KEY:
        case PKT_PUBLIC_SUBKEY:
          print_key(pkt.pkttype, pkt.pkt.public_key);
          break;
        case PKT_SECRET_KEY:
        case PKT_SECRET_SUBKEY:
          print_secret_key(pkt.pkttype, pkt.pkt.secret_key);
          break;
        case PKT_SIGNATURE: {
          PKT_signature *sig = pkt.pkt.signature;
          std::printf("sig %d %02X %d %d %02X%02X %08lX%08lX %lu ", sig->version, sig->sig_class, sig->pubkey_algo,
                      sig->digest_algo, sig->digest_start[0], sig->digest_start[1],
                      static_cast<unsigned long>(sig->keyid[0]), static_cast<unsigned long>(sig->keyid[1]),
                      static_cast<unsigned long>(sig->timestamp));
          if (sig->hashed) {
            print_hex(sig->hashed->data, sig->hashed->len);
          } else {
            std::putchar('-');
          }
          std::putchar('\n');
          break;
        }
        case PKT_USER_ID:
          std::printf("uid ");
          print_hex(reinterpret_cast<const byte *>(pkt.pkt.user_id->name),
                    static_cast<size_t>(pkt.pkt.user_id->len));
          std::putchar('\n');
          break;
        case PKT_PLAINTEXT: {
          PKT_plaintext *pt = pkt.pkt.plaintext;
          unsigned long total = 0;
          byte buf[4096];
          int n;
          while ((pt->is_partial || pt->len) &&
                 (n = iobuf_read(pt->buf, buf, pt->is_partial || pt->len > sizeof(buf)
                                                   ? static_cast<unsigned>(sizeof(buf))
                                                   : pt->len)) != -1) {
            total += static_cast<unsigned long>(n);
            if (!pt->is_partial) {
              pt->len -= static_cast<u32>(n);
            }
          }
          // Consumed: nothing is left for the release to drain.
          pt->buf = nullptr;
          std::printf("data %lu\n", total);
          break;
        }
        default:
          std::printf("other %d\n", pkt.pkttype);
          break;
      }
    }
    free_packet(&pkt);
    init_packet(&pkt);
  }
  k27_exit(0);
}
