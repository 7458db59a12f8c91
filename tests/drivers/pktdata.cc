// pktdata: the data path of messages before the packet driver exists.
//
//   pktdata [OPTIONS] unpack [FILE]
//     Reads a message (armored or binary; standard input without FILE),
//     decompresses compressed packets and writes literal data as the driver
//     does (handle_plaintext), clear-signed text included. One line per
//     packet goes to the --info file: "control ESCAPED ALGO...",
//     "compressed ALGO RC", "plaintext MODE RC", "signature VERSION CLASS
//     PKALGO HASHALGO HASHED-HEX DIGEST-START-HEX" or "packet TYPE".
//   pktdata [OPTIONS] compress ALGO [FILE]
//     Writes a compressed packet holding one binary literal packet with the
//     data of FILE (or standard input) to standard output.
//
// OPTIONS: --output F, --use-embedded-filename, --max-output N,
// --status-fd N, --batch, --ignore-crc-error, --level N (the zlib and
// BZIP2 level), --info F, --hashed F (every byte hashed for the literal
// data is appended to F). Exits as ovx does: 2 when an error was logged.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter/filter.h"
#include "hex-text.h"
#include "iobuf.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "runtime/status.h"
#include "util.h"

namespace {

FILE *info;
const char *hashed_file;

struct walk_state {
  bool clearsig = false;
  std::string algos;
};

// Appends the digest debugging copies that md_start_debug left in the
// current directory to the --hashed file.
void collect_hashed() {
  DIR *d = ::opendir(".");
  if (!d) {
    return;
  }
  while (struct dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("dbgmd-", 0) || name.size() < 7 || name.substr(name.size() - 7) != ".hashed") {
      continue;
    }
    if (FILE *src = std::fopen(name.c_str(), "rb")) {
      FILE *dst = std::fopen(hashed_file, "ab");
      int c;
      while (dst && (c = std::getc(src)) != EOF) {
        std::putc(c, dst);
      }
      if (dst) {
        std::fclose(dst);
      }
      std::fclose(src);
    }
    ::unlink(name.c_str());
  }
  ::closedir(d);
}

std::string hex(const byte *p, size_t n) { return vec_hex(p, n, true); }

int walk(IOBUF a, void *opaque);

int handle_literal(PKT_plaintext *pt, walk_state *st) {
  md_filter_context_t mfx{};
  mfx.md = md_open(0, 0);
  if (st->algos.empty()) {
    md_enable(mfx.md, DIGEST_ALGO_SHA256);
  }
  for (char algo : st->algos) {
    md_enable(mfx.md, static_cast<byte>(algo));
  }
  if (hashed_file) {
    md_start_debug(mfx.md, "hashed");
  }
  const int mode = pt->mode;
  const int rc = handle_plaintext(pt, &mfx, 0, st->clearsig);
  md_close(mfx.md);
  if (hashed_file) {
    collect_hashed();
  }
  std::fprintf(info, "plaintext %c %d\n", mode, rc);
  return rc;
}

int walk(IOBUF a, void *opaque) {
  auto *st = static_cast<walk_state *>(opaque);
  PACKET pkt;
  init_packet(&pkt);
  int rc;
  int result = 0;
  while ((rc = parse_packet(a, &pkt)) != -1) {
    if (rc) {
      std::fprintf(info, "error %d\n", rc);
      result = rc;
      free_packet(&pkt);
      init_packet(&pkt);
      break;
    }
    switch (pkt.pkttype) {
      case PKT_OVX_CONTROL: {
        const PKT_ovx_control *c = pkt.pkt.ovx_control;
        if (c->control == CTRLPKT_CLEARSIGN_START && c->datalen >= 1) {
          st->clearsig = true;
          st->algos.assign(c->data + 1, c->datalen - 1);
          std::fprintf(info, "control %d", c->data[0]);
          for (char algo : st->algos) {
            std::fprintf(info, " %d", static_cast<byte>(algo));
          }
          std::fputc('\n', info);
        }
        break;
      }
      case PKT_COMPRESSED: {
        const int algo = pkt.pkt.compressed->algorithm;
        const int r = handle_compressed(pkt.pkt.compressed, walk, st);
        std::fprintf(info, "compressed %d %d\n", algo, r);
        if (r) {
          result = r;
        }
        break;
      }
      case PKT_PLAINTEXT:
        if (const int r = handle_literal(pkt.pkt.plaintext, st)) {
          result = r;
        }
        break;
      case PKT_SIGNATURE: {
        const PKT_signature *sig = pkt.pkt.signature;
        const std::string area = sig->hashed ? hex(sig->hashed->data, sig->hashed->len) : "";
        std::fprintf(info, "signature %d %d %d %d %s %s\n", sig->version, sig->sig_class, sig->pubkey_algo,
                     sig->digest_algo, area.empty() ? "-" : area.c_str(), hex(sig->digest_start, 2).c_str());
        break;
      }
      default:
        std::fprintf(info, "packet %d\n", pkt.pkttype);
        break;
    }
    free_packet(&pkt);
    init_packet(&pkt);
  }
  free_packet(&pkt);
  return result;
}

int unpack(const char *fname) {
  IOBUF inp = iobuf_open(fname);
  if (!inp) {
    k27_log_error("can't open `%s'\n", print_fname_stdin(fname));
    return 2;
  }
  armor_filter_context_t *afx = nullptr;
  if (use_armor_filter(inp)) {
    afx = new_armor_context();
    if (push_armor_filter(afx, inp)) {
      return 2;
    }
  }
  walk_state st;
  const int rc = walk(inp, &st);
  (void)iobuf_close(inp);  // an input stream: nothing to lose
  release_armor_context(afx);
  return rc ? 2 : 0;
}

int compress(int algo, const char *fname) {
  IOBUF inp = iobuf_open(fname);
  IOBUF out = iobuf_create(nullptr);
  if (!inp || !out) {
    k27_log_error("can't open the streams\n");
    return 2;
  }
  compress_filter_context_t zfx{};
  if (push_compress_filter(out, &zfx, algo)) {
    return 2;
  }
  PKT_plaintext *pt = setup_plaintext_name(fname, inp);
  pt->mode = 'b';
  pt->new_ctb = 1;
  pt->buf = inp;
  PACKET pkt;
  init_packet(&pkt);
  pkt.pkttype = PKT_PLAINTEXT;
  pkt.pkt.plaintext = pt;
  int rc = build_packet(out, &pkt);
  pt->buf = nullptr;
  free_packet(&pkt);
  if (iobuf_close(out) && !rc) {
    rc = K27ERR_FILE_WRITE_ERROR;
  }
  (void)iobuf_close(inp);  // an input stream: nothing to lose
  return rc ? 2 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  log_set_name("pktdata");
  secmem_init(32768);
  info = stderr;
  int i = 1;
  for (; i < argc && !std::strncmp(argv[i], "--", 2); i++) {
    const char *o = argv[i];
    const char *arg = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!std::strcmp(o, "--output") && arg) {
      opt.outfile = arg;
      i++;
    } else if (!std::strcmp(o, "--use-embedded-filename")) {
      opt.flags.use_embedded_filename = 1;
    } else if (!std::strcmp(o, "--max-output") && arg) {
      opt.max_output = std::strtoll(arg, nullptr, 10);
      i++;
    } else if (!std::strcmp(o, "--status-fd") && arg) {
      set_status_fd(std::atoi(arg));
      i++;
    } else if (!std::strcmp(o, "--batch")) {
      opt.batch = 1;
      tty_batchmode(1);
    } else if (!std::strcmp(o, "--ignore-crc-error")) {
      opt.ignore_crc_error = 1;
    } else if (!std::strcmp(o, "--level") && arg) {
      opt.compress_level = opt.bz2_compress_level = std::atoi(arg);
      i++;
    } else if (!std::strcmp(o, "--info") && arg) {
      info = std::fopen(arg, "w");
      i++;
    } else if (!std::strcmp(o, "--hashed") && arg) {
      hashed_file = arg;
      i++;
    } else {
      std::fprintf(stderr, "pktdata: unknown option %s\n", o);
      return 2;
    }
  }
  if (!info) {
    return 2;
  }
  int rc;
  if (i < argc && !std::strcmp(argv[i], "unpack")) {
    rc = unpack(i + 1 < argc ? argv[i + 1] : nullptr);
  } else if (i + 1 < argc && !std::strcmp(argv[i], "compress")) {
    rc = compress(std::atoi(argv[i + 1]), i + 2 < argc ? argv[i + 2] : nullptr);
  } else {
    std::fprintf(stderr, "usage: pktdata [OPTIONS] unpack [FILE] | compress ALGO [FILE]\n");
    return 2;
  }
  std::fflush(info);
  k27_exit(rc);
}
