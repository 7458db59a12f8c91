// Test driver for the public-key algorithms, in quick-random mode:
//   pk-tool gen rsa|dsa|elg NBITS [QBITS]   a new key, one "name=HEX" line per
//                                           parameter in the registry's order
//   pk-tool sign dsa NBITS QBITS HASHHEX    a new DSA key as above, then the
//                                           signature of HASHHEX as r= and s=
//   pk-tool prime NBITS                     one random prime in hexadecimal
// Progress characters go to standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algorithms.h"
#include "cipher.h"

namespace {

// The buffer from mpi_get_buffer belongs to this function, which frees it after printing. A zero
// value yields no bytes, so a lone "0" is printed to keep the line from being empty. Each byte
// takes two digits: 0x0A comes out as "0A".
void print_hex(MPI a) {
  unsigned n = 0;
  byte *buf = mpi_get_buffer(a, &n, nullptr);
  if (!n) {
    std::fputs("0", stdout);
  }
  for (unsigned i = 0; i < n; i++) {
    std::printf("%02X", buf[i]);
  }
  xfree(buf);
}

void print_param(const char *name, MPI a) {
  std::printf("%s=", name);
  print_hex(a);
  std::putchar('\n');
}

int usage() {
  std::fprintf(stderr,
               "usage: pk-tool gen rsa|dsa|elg NBITS [QBITS]\n"
               "       pk-tool sign dsa NBITS QBITS HASHHEX\n"
               "       pk-tool prime NBITS\n");
  return 2;
}

// Ties a command-line word to its algorithm number and to the labels for its key parameters.
// names[i] labels skey[i] in main, so the order must match the one key generation fills in;
// nullptr pads the shorter lists.
struct algo_desc {
  const char *word;
  int algo;
  const char *names[6];
};

constexpr algo_desc algos[] = {
    {"rsa", PUBKEY_ALGO_RSA, {"n", "e", "d", "p", "q", "u"}},
    {"dsa", PUBKEY_ALGO_DSA, {"p", "q", "g", "y", "x", nullptr}},
    {"elg", PUBKEY_ALGO_ELGAMAL_E, {"p", "g", "y", "x", nullptr, nullptr}},
};

// Frees a null-terminated list and then the array itself. A null list is accepted, which covers a
// generator that leaves main's pointer unset.
void free_factors(MPI *factors) {
  for (MPI *f = factors; f && *f; f++) {
    mpi_free(*f);
  }
  xfree(factors);
}

}  // namespace

int main(int argc, char **argv) {
  log_set_name("pk-tool");
  secmem_init(32768);
  secure_randoxmalloc();
  quick_random_gen(1);

  // Handled ahead of the algorithm lookup because argv[2] is a bit count here, not an algorithm
  // word.
  if (argc == 3 && !std::strcmp(argv[1], "prime")) {
    MPI p = generate_public_prime(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
    print_hex(p);
    std::putchar('\n');
    mpi_free(p);
    return 0;
  }
  // NBITS and QBITS sit at argv[3] and argv[4] for both sign and gen, so the two commands share
  // the key generation below.
  const bool sign = argc == 6 && !std::strcmp(argv[1], "sign") && !std::strcmp(argv[2], "dsa");
  if (!sign && !(argc >= 4 && argc <= 5 && !std::strcmp(argv[1], "gen"))) {
    return usage();
  }
  const algo_desc *desc = nullptr;
  for (const algo_desc &d : algos) {
    if (!std::strcmp(argv[2], d.word)) {
      desc = &d;
    }
  }
  if (!desc) {
    return usage();
  }
  const unsigned nbits = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  MPI skey[6] = {};
  MPI *factors = nullptr;
  int rc;
  // QBITS counts only for DSA: "gen rsa 1024 160" takes the other branch and ignores the 160.
  // Signing always comes through here, as it requires "dsa" and six arguments.
  if (argc >= 5 && desc->algo == PUBKEY_ALGO_DSA) {
    rc = dsa2_generate(desc->algo, nbits, static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)), skey,
                       &factors);
  } else {
    rc = pubkey_generate(desc->algo, nbits, skey, &factors);
  }
  if (rc) {
    std::fprintf(stderr, "pk-tool: generation failed: %s\n", k27_errstr(rc));
    return 1;
  }
  const int nskey = pubkey_get_nskey(desc->algo);
  for (int i = 0; i < nskey; i++) {
    print_param(desc->names[i], skey[i]);
  }
  if (sign) {
    MPI hash = mpi_alloc(0);
    // The "0x" prefix makes mpi_fromstr read the digits as hexadecimal. The key lines are already
    // printed when a malformed hash is rejected.
    if (mpi_fromstr(hash, (std::string("0x") + argv[5]).c_str())) {
      return usage();
    }
    MPI sig[2] = {};
    rc = pubkey_sign(desc->algo, sig, hash, skey);
    if (rc) {
      std::fprintf(stderr, "pk-tool: signing failed: %s\n", k27_errstr(rc));
      return 1;
    }
    print_param("r", sig[0]);
    print_param("s", sig[1]);
    mpi_free(sig[0]);
    mpi_free(sig[1]);
    mpi_free(hash);
  }
  for (MPI m : skey) {
    mpi_free(m);
  }
  free_factors(factors);
  return 0;
}
