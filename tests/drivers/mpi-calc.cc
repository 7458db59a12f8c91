// mpi-calc OP A [B [C]]: big-integer arithmetic on hexadecimal arguments (a
// leading "-" for negative), one upper-case hexadecimal result per line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mpi.h"
#include "util.h"

namespace {

// Puts the "0x" prefix between sign and digits, so "-1F" is handed on as "-0x1F". A bad number
// ends the program with status 2; otherwise the caller owns the result and frees it.
MPI parse(const char *arg) {
  const bool negative = *arg == '-';
  if (negative) {
    arg++;
  }
  const std::string text = std::string(negative ? "-0x" : "0x") + arg;
  MPI a = mpi_alloc(0);
  if (mpi_fromstr(a, text.c_str())) {
    std::fprintf(stderr, "mpi-calc: bad number `%s'\n", arg);
    ::exit(2);
  }
  mpi_normalize(a);
  return a;
}

// Limbs are stored lowest first, 32 bits each. The top one prints without padding and the rest
// with 8 digits, so limbs {5, 1} give "100000005". Normalizing first means the top limb is nonzero
// and zero has no limbs.
void print(MPI a) {
  mpi_normalize(a);
  if (!a->nlimbs) {
    std::puts("0");
    return;
  }
  if (a->sign) {
    std::putchar('-');
  }
  std::printf("%X", a->d[a->nlimbs - 1]);
  for (int i = a->nlimbs - 2; i >= 0; i--) {
    std::printf("%08X", a->d[i]);
  }
  std::putchar('\n');
}

[[noreturn]] void usage() {
  std::fputs("usage: mpi-calc add|sub|mul|tdiv|fdiv|gcd|invm|powm|mulpowm A [B [C]]\n", stderr);
  ::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    usage();
  }
  secmem_init(32768);
  const char *op = argv[1];
  std::vector<MPI> args;
  for (int i = 2; i < argc; i++) {
    args.push_back(parse(argv[i]));
  }
  const size_t n = args.size();
  MPI r = mpi_alloc(0);
  MPI r2 = mpi_alloc(0);
  const bool two = n == 2;
  if (!std::strcmp(op, "add") && two) {
    mpi_add(r, args[0], args[1]);
  } else if (!std::strcmp(op, "sub") && two) {
    mpi_sub(r, args[0], args[1]);
  } else if (!std::strcmp(op, "mul") && two) {
    mpi_mul(r, args[0], args[1]);
  } else if ((!std::strcmp(op, "tdiv") || !std::strcmp(op, "fdiv")) && two) {
    if (op[0] == 't') {
      mpi_tdiv_qr(r, r2, args[0], args[1]);
    } else {
      mpi_fdiv_qr(r, r2, args[0], args[1]);
    }
    // The quotient is printed here and the remainder swapped into r for the shared print below.
    // For -7 by 2, tdiv gives -3 and -1, fdiv gives -4 and 1.
    print(r);
    mpi_swap(r, r2);
  } else if (!std::strcmp(op, "gcd") && two) {
    mpi_gcd(r, args[0], args[1]);
  } else if (!std::strcmp(op, "invm") && two) {
    mpi_invm(r, args[0], args[1]);
  } else if (!std::strcmp(op, "powm") && n == 3) {
    mpi_powm(r, args[0], args[1], args[2]);
  } else if (!std::strcmp(op, "mulpowm") && n >= 3 && n % 2 == 1 && n <= 19) {
    std::vector<MPI> bases, exps;
    // Arguments are base and exponent pairs followed by the modulus, hence the odd count. With
    // five, i takes 0 and 2, and args[4] is the modulus.
    for (size_t i = 0; i + 1 < n; i += 2) {
      bases.push_back(args[i]);
      exps.push_back(args[i + 1]);
    }
    // A null entry ends each array, as no count is passed.
    bases.push_back(nullptr);
    exps.push_back(nullptr);
    mpi_mulpowm(r, bases.data(), exps.data(), args[n - 1]);
  } else {
    usage();
  }
  print(r);
  // bases and exps only borrowed these pointers, so each number is freed once, through args.
  for (MPI a : args) {
    mpi_free(a);
  }
  mpi_free(r);
  mpi_free(r2);
  return 0;
}
