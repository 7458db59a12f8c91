// pktwrite: writes OpenPGP packets with the packet writer, and reads them
// back with the parser, for the tests that hand our output to other
// implementations.
//   pktwrite rewrite IN OUT
//       parses every packet of IN and writes it again to OUT (the data of
//       encrypted and compressed packets are copied behind their headers)
//   pktwrite literal new|old given|partial NAME DATA OUT
//       a literal packet of DATA's bytes (mode 'b', time 0x5f000000),
//       its length given in the header or left open (partial-length chunks
//       for a new header, indeterminate for an old one)
//   pktwrite compressed new|old ALGO BODY OUT
//       a compressed packet's header and algorithm byte, then BODY as it is
//   pktwrite readback IN [DATA]
//       lists every packet it reads, one line each; the data of literal
//       packets are appended to DATA; the packets inside an uncompressed
//       (algorithm 0) compressed packet are read and listed too
// Exit status: 0, 1 when a packet could not be written or read, 2 on usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "../support/packet_rewrite.h"
#include "iobuf.h"
#include "packet/packet.h"
#include "util.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: pktwrite rewrite IN OUT\n"
               "       pktwrite literal new|old given|partial NAME DATA OUT\n"
               "       pktwrite compressed new|old ALGO BODY OUT\n"
               "       pktwrite readback IN [DATA]\n");
  return 2;
}

IOBUF open_in(const char *name) {
  IOBUF in = iobuf_open(name);
  if (!in) {
    std::fprintf(stderr, "pktwrite: can't open `%s'\n", name);
  }
  return in;
}

IOBUF create_out(const char *name) {
  IOBUF out = iobuf_create(name);
  if (!out) {
    std::fprintf(stderr, "pktwrite: can't create `%s'\n", name);
  }
  return out;
}

int finish(IOBUF out, int rc) {
  if (rc) {
    std::fprintf(stderr, "pktwrite: failed: %s\n", k27_errstr(rc));
    iobuf_cancel(out);
    return 1;
  }
  if (iobuf_close(out)) {
    std::fprintf(stderr, "pktwrite: close failed\n");
    return 1;
  }
  return 0;
}

int rewrite(const char *inname, const char *outname) {
  iobuf_ptr in(open_in(inname));
  if (!in) {
    return 1;
  }
  IOBUF out = create_out(outname);
  if (!out) {
    return 1;
  }
  int count = 0;
  int rc = packet_rewrite::rewrite_all(in.get(), out, &count);
  if (!rc) {
    std::printf("%d packets\n", count);
  }
  return finish(out, rc);
}

int literal(bool new_ctb, bool given, const char *name, const char *dataname, const char *outname) {
  iobuf_ptr data(open_in(dataname));
  if (!data) {
    return 1;
  }
  int overflow = 0;
  const std::int64_t size = iobuf_get_filelength(data.get(), &overflow);
  IOBUF out = create_out(outname);
  if (!out) {
    return 1;
  }
  const size_t namelen = std::strlen(name);
  auto *pt = static_cast<PKT_plaintext *>(xmalloc_clear(sizeof(PKT_plaintext) + namelen));
  pt->new_ctb = new_ctb;
  pt->len = given ? static_cast<u32>(size) : 0;
  pt->mode = 'b';
  pt->timestamp = 0x5f000000;
  pt->namelen = static_cast<int>(namelen);
  std::memcpy(pt->name, name, namelen);
  pt->buf = data.get();
  PACKET pkt;
  pkt.pkttype = PKT_PLAINTEXT;
  pkt.pkt.plaintext = pt;
  int rc = build_packet(out, &pkt);
  pt->buf = nullptr;
  free_packet(&pkt);
  return finish(out, rc);
}

int compressed(bool new_ctb, int algo, const char *bodyname, const char *outname) {
  iobuf_ptr body(open_in(bodyname));
  if (!body) {
    return 1;
  }
  IOBUF out = create_out(outname);
  if (!out) {
    return 1;
  }
  auto *cd = static_cast<PKT_compressed *>(xmalloc_clear(sizeof(PKT_compressed)));
  cd->new_ctb = new_ctb;
  cd->algorithm = static_cast<byte>(algo);
  PACKET pkt;
  pkt.pkttype = PKT_COMPRESSED;
  pkt.pkt.compressed = cd;
  int rc = build_packet(out, &pkt);
  free_packet(&pkt);
  byte buf[4096];
  int n;
  while (!rc && (n = iobuf_read(body.get(), buf, sizeof buf)) > 0) {
    if (iobuf_write(out, buf, static_cast<size_t>(n))) {
      rc = K27ERR_FILE_WRITE_ERROR;
    }
  }
  return finish(out, rc);
}

void print_packet(PACKET *pkt) {
  switch (pkt->pkttype) {
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY: {
      PKT_public_key *pk = pkt->pkt.public_key;
      u32 kid[2];
      keyid_from_pk(pk, kid);
      std::printf("%d v%d algo=%d keyid=%08X%08X\n", pkt->pkttype, pk->version, pk->pubkey_algo, kid[0], kid[1]);
      break;
    }
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY: {
      PKT_secret_key *sk = pkt->pkt.secret_key;
      std::printf("%d v%d algo=%d protected=%d s2k=%d\n", pkt->pkttype, sk->version, sk->pubkey_algo,
                  sk->is_protected, sk->is_protected ? sk->protect.s2k.mode : -1);
      break;
    }
    case PKT_USER_ID:
      std::printf("%d len=%d%s\n", pkt->pkttype, pkt->pkt.user_id->len,
                  pkt->pkt.user_id->attrib_data ? " attribute" : "");
      break;
    case PKT_SIGNATURE:
      std::printf("%d v%d class=%02x\n", pkt->pkttype, pkt->pkt.signature->version, pkt->pkt.signature->sig_class);
      break;
    case PKT_PLAINTEXT:
      std::printf("%d mode=%c name=%.*s partial=%d\n", pkt->pkttype, pkt->pkt.plaintext->mode,
                  pkt->pkt.plaintext->namelen, pkt->pkt.plaintext->name, pkt->pkt.plaintext->is_partial);
      break;
    case PKT_COMPRESSED:
      std::printf("%d algo=%d\n", pkt->pkttype, pkt->pkt.compressed->algorithm);
      break;
    default:
      std::printf("%d\n", pkt->pkttype);
      break;
  }
}

int readback(const char *inname, const char *dataname) {
  iobuf_ptr in(open_in(inname));
  if (!in) {
    return 1;
  }
  FILE *data = dataname ? std::fopen(dataname, "ab") : nullptr;
  if (dataname && !data) {
    std::fprintf(stderr, "pktwrite: can't open `%s'\n", dataname);
    return 1;
  }
  PACKET pkt;
  init_packet(&pkt);
  int rc, status = 0;
  while ((rc = parse_packet(in.get(), &pkt)) != -1) {
    if (rc) {
      std::printf("error %s\n", k27_errstr(rc));
      status = 1;
    } else {
      print_packet(&pkt);
    }
    if (!rc && pkt.pkttype == PKT_PLAINTEXT) {
      byte buf[4096];
      int n;
      while ((n = iobuf_read(pkt.pkt.plaintext->buf, buf, sizeof buf)) > 0) {
        if (data && std::fwrite(buf, 1, static_cast<size_t>(n), data) != static_cast<size_t>(n)) {
          status = 1;
        }
      }
    }
    if (!rc && pkt.pkttype == PKT_COMPRESSED && pkt.pkt.compressed->algorithm == 0) {
      // Uncompressed: the inner packets follow in the same stream.
      pkt.pkt.compressed->buf = nullptr;
    }
    free_packet(&pkt);
    init_packet(&pkt);
  }
  if (data && std::fclose(data)) {
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    return usage();
  }
  secmem_init(32768);  // secret keys are read into secure memory
  const std::string cmd = argv[1];
  if (cmd == "rewrite" && argc == 4) {
    return rewrite(argv[2], argv[3]);
  }
  if (cmd == "literal" && argc == 7) {
    return literal(!std::strcmp(argv[2], "new"), !std::strcmp(argv[3], "given"), argv[4], argv[5], argv[6]);
  }
  if (cmd == "compressed" && argc == 6) {
    return compressed(!std::strcmp(argv[2], "new"), std::atoi(argv[3]), argv[4], argv[5]);
  }
  if (cmd == "readback" && (argc == 3 || argc == 4)) {
    return readback(argv[2], argc == 4 ? argv[3] : nullptr);
  }
  return usage();
}
