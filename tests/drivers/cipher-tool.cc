// Test driver: runs standard input through a cipher handle and writes the
// result to standard output.
//   cipher-tool -a ALGO -m ecb|cbc|cfb -k HEXKEY [-i HEXIV] [-d]
// ALGO is any name or identifier the registry accepts. ECB and CBC take
// whole blocks only. Exit status 0 on success, 1 on a failure, 2 on usage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cipher.h"

namespace {

[[noreturn]] void usage() {
  std::fputs("usage: cipher-tool -a ALGO -m ecb|cbc|cfb -k HEXKEY [-i HEXIV] [-d]\n", stderr);
  std::exit(2);
}

// Converts an even number of hex digits into half as many bytes. The length test comes before the
// hex2bin call, so an odd count such as "0a1" fails without any conversion. out has been resized
// even when the result is false, so callers must not use it then.
bool parse_hex(const char *s, std::vector<byte> &out) {
  const size_t n = std::strlen(s);
  out.resize(n / 2);
  return n % 2 == 0 && hex2bin(s, out.data(), out.size()) >= 0;
}

// Tries the registry's names first and falls back to a decimal identifier from 1 to 255 that
// check_cipher_algo accepts with 0. The whole string has to be digits for strtol, so "9x" is
// refused. 0 stands for an unknown cipher.
int parse_algo(const char *s) {
  int algo = string_to_cipher_algo(s);
  if (!algo) {
    char *end;
    const long v = std::strtol(s, &end, 10);
    if (*s && !*end && v > 0 && v < 256 && !check_cipher_algo(static_cast<int>(v))) {
      algo = static_cast<int>(v);
    }
  }
  return algo;
}

// write may take fewer bytes than asked, so the loop advances by what was taken until nothing is
// left. On false, errno is still that of write, which main reports through perror.
bool write_all(const byte *p, size_t n) {
  while (n) {
    const ssize_t w = ::write(1, p, n);
    if (w < 0) {
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const char *algo_name = nullptr, *mode_name = nullptr, *key_hex = nullptr, *iv_hex = nullptr;
  bool decrypt = false;
  int opt;
  while ((opt = ::getopt(argc, argv, "a:m:k:i:d")) != -1) {
    switch (opt) {
      case 'a':
        algo_name = optarg;
        break;
      case 'm':
        mode_name = optarg;
        break;
      case 'k':
        key_hex = optarg;
        break;
      case 'i':
        iv_hex = optarg;
        break;
      case 'd':
        decrypt = true;
        break;
      default:
        usage();
    }
  }
  if (!algo_name || !mode_name || !key_hex || optind != argc) {
    usage();
  }
  int mode;
  if (!std::strcmp(mode_name, "ecb")) {
    mode = CIPHER_MODE_ECB;
  } else if (!std::strcmp(mode_name, "cbc")) {
    mode = CIPHER_MODE_CBC;
  } else if (!std::strcmp(mode_name, "cfb")) {
    mode = CIPHER_MODE_CFB;
  } else {
    usage();
  }
  std::vector<byte> key, iv;
  if (!parse_hex(key_hex, key) || (iv_hex && !parse_hex(iv_hex, iv))) {
    std::fputs("cipher-tool: bad hex value\n", stderr);
    return 2;
  }
  const int algo = parse_algo(algo_name);
  if (!algo) {
    std::fprintf(stderr, "cipher-tool: unknown cipher '%s'\n", algo_name);
    return 1;
  }

  secmem_init(32768);
  CIPHER_HANDLE h = cipher_open(algo, mode, 1);
  const int rc = cipher_setkey(h, key.data(), static_cast<unsigned>(key.size()));
  // A weak key is reported by cipher_setkey but does not stop the run; any other nonzero code
  // does.
  if (rc && rc != K27ERR_WEAK_KEY) {
    std::fprintf(stderr, "cipher-tool: key setup failed: %s\n", k27_errstr(rc));
    cipher_close(h);
    return 1;
  }
  cipher_setiv(h, iv_hex ? iv.data() : nullptr, static_cast<unsigned>(iv.size()));

  // ECB and CBC carry a partial block over to the next read.
  const size_t bs = cipher_get_blocksize(algo);
  const bool whole_blocks = mode != CIPHER_MODE_CFB;
  std::vector<byte> buf(1 << 16);
  size_t have = 0;
  int status = 0;
  for (;;) {
    // New input lands behind the bytes carried over. The carry is shorter than one block, and
    // empty for CFB, so there is room left in the buffer and a return of 0 really means end of
    // input.
    const ssize_t r = ::read(0, buf.data() + have, buf.size() - have);
    if (r < 0) {
      std::perror("cipher-tool: read");
      status = 1;
      break;
    }
    have += static_cast<size_t>(r);
    // With 16-byte blocks and 100 bytes held, n is 96 and 4 bytes wait for the next read.
    const size_t n = whole_blocks ? have - have % bs : have;
    if (decrypt) {
      cipher_decrypt(h, buf.data(), buf.data(), static_cast<unsigned>(n));
    } else {
      cipher_encrypt(h, buf.data(), buf.data(), static_cast<unsigned>(n));
    }
    if (!write_all(buf.data(), n)) {
      std::perror("cipher-tool: write");
      status = 1;
      break;
    }
    // When less than a block is held, n is 0 and source and destination are the same, which
    // memmove allows and memcpy does not.
    std::memmove(buf.data(), buf.data() + n, have - n);
    have -= n;
    // Whole blocks were written in earlier passes, so bytes still held here are a partial block
    // that can't be completed.
    if (r == 0) {
      if (have) {
        std::fputs("cipher-tool: input is not a whole number of blocks\n", stderr);
        status = 1;
      }
      break;
    }
  }
  cipher_close(h);
  return status;
}
