// mdsum ALGO [FILE]: prints the digest of FILE (standard input when absent)
// as lower-case hex and a newline. ALGO is a name the digest registry knows
// ("SHA256", "h8") or a decimal identifier. With ORVIX_PORTABLE_DIGESTS set
// to 1 the portable compression functions are used; ORVIX_DIGEST_START_BLOCKS
// sets the block count the digest starts from, as though that many blocks
// had gone before (for checks of the length field of huge inputs).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algorithms.h"
#include "cipher.h"
#include "test-hooks.h"

namespace {

int parse_algo(const char *arg) {
  char *end;
  const long id = std::strtol(arg, &end, 10);
  if (*arg && !*end) {
    return id > 0 && id < 1000 && !check_digest_algo(static_cast<int>(id)) ? static_cast<int>(id)
                                                                            : 0;
  }
  return string_to_digest_algo(arg);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: mdsum ALGO [FILE]\n");
    return 2;
  }
  secmem_init(32768);
  const char *portable = std::getenv("ORVIX_PORTABLE_DIGESTS");
  if (portable && !std::strcmp(portable, "1")) {
    md_force_portable(1);
  }
  if (const char *start = std::getenv("ORVIX_DIGEST_START_BLOCKS")) {
    md_test_start_blocks(std::strtoull(start, nullptr, 0));
  }
  const int algo = parse_algo(argv[1]);
  if (!algo) {
    std::fprintf(stderr, "mdsum: unknown digest algorithm '%s'\n", argv[1]);
    return 2;
  }
  const int fd = argc == 3 ? ::open(argv[2], O_RDONLY | O_CLOEXEC) : 0;
  if (fd == -1) {
    std::fprintf(stderr, "mdsum: can't open '%s': %s\n", argv[2], std::strerror(errno));
    return 2;
  }
  MD_HANDLE h = md_open(algo, 0);
  static byte buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::fprintf(stderr, "mdsum: read error: %s\n", std::strerror(errno));
      return 2;
    }
    md_write(h, buf, static_cast<size_t>(n));
  }
  md_final(h);
  const byte *digest = md_read(h, algo);
  for (int i = 0; i < md_digest_length(algo); i++) {
    std::printf("%02x", digest[i]);
  }
  std::printf("\n");
  md_close(h);
  return std::fflush(stdout) ? 2 : 0;
}
