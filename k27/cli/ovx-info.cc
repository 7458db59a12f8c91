// The small self-contained outputs of ovx: the algorithm lists of the usage
// texts, --list-config and --ovxconf-list, the digests of --print-md and
// --print-mds, and the --gen-random and --gen-prime commands.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cipher.h"
#include "radix64.h"
#include "runtime/main.h"
#include "mpi.h"
#include "runtime/options.h"
#include "ovx-info.h"
#include "ovx-run.h"
#include "util.h"

namespace {

// Prints short results on standard output. The list functions walk the identifiers from 0 to
// kMaxAlgoId and take a checker and a name mapper as function pointers, so the same loops serve
// public-key, cipher, digest and compression algorithms. The two digest commands meet in
// print_mds, which feeds one input through one digest handle, finalizes it and only then passes it
// to print_hex or print_hashline. opt.with_colons selects the colon-separated digest form, and
// list_config prints nothing without it. Bad command arguments go to wrong_args, which does not
// return, so code after such a check can rely on it.
constexpr int kMaxAlgoId = 110;

// The order in which "all digests" are computed and printed.
constexpr int kAllDigests[] = {DIGEST_ALGO_MD5,    DIGEST_ALGO_SHA1,   DIGEST_ALGO_RMD160,
                               DIGEST_ALGO_SHA224, DIGEST_ALGO_SHA256, DIGEST_ALGO_SHA384,
                               DIGEST_ALGO_SHA512};

// A checker returns 0 for a usable algorithm, hence the negation. With 1, 2 and 3 usable the
// output is "1;2;3"; with none usable nothing is printed.
void print_algo_numbers(int (*checker)(int)) {
  bool first = true;
  for (int i = 0; i <= kMaxAlgoId; i++) {
    if (!checker(i)) {
      std::printf(first ? "%d" : ";%d", i);
      first = false;
    }
  }
}

// The mapper is asked only about identifiers that pass the checker. One without a name is skipped
// before the separator is written, so it leaves no empty field.
void print_algo_names(int (*checker)(int), const char *(*mapper)(int)) {
  bool first = true;
  for (int i = 0; i <= kMaxAlgoId; i++) {
    const char *name;
    if (!checker(i) && (name = mapper(i))) {
      if (!first) {
        std::putchar(';');
      }
      std::fputs(name, stdout);
      first = false;
    }
  }
}

// Gives the public-key check the plain int(int) shape that the list functions expect of a checker.
int check_pubkey_algo_for_list(int algo) { return check_pubkey_algo(algo); }

// One "cfg:" line of algorithm identifiers, or of names when a mapper is given.
void algo_line(const char *item, int (*checker)(int), const char *(*mapper)(int)) {
  std::printf("cfg:%s:", item);
  if (mapper) {
    print_algo_names(checker, mapper);
  } else {
    print_algo_numbers(checker);
  }
  std::putchar('\n');
}

// Takes up to two delimiters, so that a separator inside a name or value cannot be taken for a
// field boundary; callers with only one pass 0 as delim2.
void print_escaped(const char *s, int delim, int delim2) {
  print_string2(stdout, reinterpret_cast<const byte *>(s), std::strlen(s), delim, delim2);
}

// The sign of algo controls the label: a positive value prints the algorithm name before the
// digits, a negative one stands for the same algorithm without a label. md must already be
// finalized.
void print_hex(MD_HANDLE md, int algo, const char *fname) {
  int indent = 0;
  if (fname) {
    indent = std::printf("%s: ", fname);
  }
  // A file name prefix wider than 40 columns gets a line of its own, since indent is also the left
  // margin of continuation lines.
  if (indent > 40) {
    std::printf("\n");
    indent = 0;
  }
  if (algo == DIGEST_ALGO_RMD160) {
    // Six characters, the minimum width of the names in the branch below, so the digits of
    // different digests start in the same column.
    indent += std::printf("RMD160 = ");
  } else if (algo > 0) {
    indent += std::printf("%6s = ", digest_algo_to_string(algo));
  } else {
    algo = -algo;
  }

  const byte *p = md_read(md, algo);
  const int n = md_digest_length(algo);
  // Where a blank goes and how much room a group needs before the line
  // is broken.
  const int group = n == 16 ? 1 : n == 20 ? 2 : 4;
  // Two hex digits per byte of a group. With a nine-column label and no file name, a 64-byte
  // digest breaks after eight groups: count is then 9 + 64 digits + 7 blanks = 80, and 80 + 8
  // exceeds 79.
  const int room = n == 16 ? 2 : n == 20 ? 4 : 8;
  const int extra_blank_at = n == 16 ? 8 : n == 20 ? 10 : 0;
  int count = indent;
  // The first byte is printed outside the loop, so that index 0, a multiple of every group size,
  // does not produce a leading blank.
  count += std::printf("%02X", *p++);
  for (int i = 1; i < n; i++, p++) {
    if (!(i % group)) {
      if (count + room > 79) {
        std::printf("\n%*s", indent, " ");
        count = indent;
      } else {
        count += std::printf(" ");
      }
    }
    // Splits 16-byte and 20-byte digests visibly in half. Index 8 or 10 is also a group boundary,
    // so two blanks appear there unless the line was just broken.
    if (extra_blank_at && !(i % extra_blank_at)) {
      count += std::printf(" ");
    }
    count += std::printf("%02X", *p);
  }
  std::printf("\n");
}

// Prints one record of the form name:algo:HEX: and leaves the name field empty when fname is null,
// as for standard input.
void print_hashline(MD_HANDLE md, int algo, const char *fname) {
  if (fname) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(fname); *p; p++) {
      // Percent-escaping keeps the record on one line with its colons unambiguous; "a b:c" becomes
      // "a%20b%3Ac". The percent sign is escaped too, so that the name can be decoded again. The
      // unsigned pointer makes the comparison with 127 work for high bytes.
      if (*p <= 32 || *p > 127 || *p == ':' || *p == '%') {
        std::printf("%%%02X", *p);
      } else {
        std::putchar(*p);
      }
    }
  }
  std::putchar(':');
  std::printf("%d:", algo);
  const byte *p = md_read(md, algo);
  const int n = md_digest_length(algo);
  for (int i = 0; i < n; i++) {
    std::printf("%02X", p[i]);
  }
  std::fputs(":\n", stdout);
}

// One lazily built algorithm list of the usage texts.
char *build_list(const char *text, char letter, const char *(*mapf)(int), int (*chkf)(int)) {
  if (maybe_setuid) {
    secmem_init(0);  // gives up raised privileges
  }
  const size_t prefix = std::strlen(text);
  std::string list;
  size_t line_start = 0;
  for (int i = 0; i <= kMaxAlgoId; i++) {
    const char *s;
    // Skips what the checker rejects as well as usable algorithms that have no name.
    if (chkf(i) || !(s = mapf(i))) {
      continue;
    }
    // The heading is added together with the first entry, so a family without usable algorithms
    // yields an empty string instead of a bare heading.
    if (list.empty()) {
      list = text;
      line_start = list.size();
    } else {
      list += ", ";
    }
    // Tested before the name is added, so a line may run past 60 by one entry. On the first line
    // the heading is not counted; on later lines the padding is, because line_start is taken
    // before it is appended.
    if (list.size() - line_start > 60) {
      list += '\n';
      line_start = list.size();
      list.append(prefix, ' ');
    }
    list += s;
    // In verbose mode the identifier follows the name, for example " (S9)" for cipher 9. A letter
    // of 0 switches this off, as the public-key list does.
    if (opt.verbose && letter) {
      char num[20];
      std::snprintf(num, sizeof num, " (%c%d)", letter, i);
      list += num;
    }
  }
  if (!list.empty()) {
    list += '\n';
  }
  return xstrdup(list.c_str());
}

}  // namespace

// Each list is built on first request and kept in a static pointer, so it reflects opt.verbose at
// that moment. An empty list is still a non-null string and is not built again. The caller must
// not free the result.
const char *algorithm_list(int level) {
  static char *pubkeys, *ciphers, *digests, *zips;
  switch (level) {
    case 34:
      if (!pubkeys) {
        pubkeys = build_list(_("Pubkey: "), 0, pubkey_algo_to_string, check_pubkey_algo_for_list);
      }
      return pubkeys;
    case 35:
      if (!ciphers) {
        ciphers = build_list(_("Cipher: "), 'S', cipher_algo_to_string, check_cipher_algo);
      }
      return ciphers;
    case 36:
      if (!digests) {
        digests = build_list(_("Hash: "), 'H', digest_algo_to_string, check_digest_algo);
      }
      return digests;
    case 37:
      if (!zips) {
        zips = build_list(_("Compression: "), 'Z', compress_algo_to_string, check_compress_algo);
      }
      return zips;
    default:
      return nullptr;
  }
}

void list_config(char *items) {
  if (!opt.with_colons) {
    return;
  }
  // Must be fixed before the loop: strsep sets items to null when it takes the last name, which
  // would then look like a request for everything.
  const bool show_all = !items;
  const char *name = nullptr;
  // strsep writes terminators into the caller's string. Two blanks in a row give an empty name,
  // which matches no item and is reported as unknown.
  while (show_all || (name = ::strsep(&items, " "))) {
    bool any = false;
    // With show_all the comparison is skipped, which matters because name is null then.
    auto is = [&](const char *item) { return show_all || !ascii_strcasecmp(name, item); };
    if (is("group")) {
      for (const struct groupitem *g = opt.grouplist; g; g = g->next) {
        std::printf("cfg:group:");
        print_escaped(g->name, ':', 0);
        std::putchar(':');
        for (STRLIST sl = g->values; sl; sl = sl->next) {
          // Values are separated by semicolons inside a colon-separated line, so both characters
          // are passed as delimiters.
          print_escaped(sl->d, ':', ';');
          if (sl->next) {
            std::putchar(';');
          }
        }
        std::putchar('\n');
      }
      any = true;
    }
    if (is("version")) {
      std::printf("cfg:version:");
      print_escaped(ORVIX_VERSION, ':', 0);
      std::putchar('\n');
      any = true;
    }
    if (is("pubkey")) {
      algo_line("pubkey", check_pubkey_algo_for_list, nullptr);
      any = true;
    }
    if (is("cipher")) {
      algo_line("cipher", check_cipher_algo, nullptr);
      any = true;
    }
    if (is("ciphername")) {
      algo_line("ciphername", check_cipher_algo, cipher_algo_to_string);
      any = true;
    }
    // Both spellings print the same "digest" line, and a full listing prints it once.
    if (is("digest") || is("hash")) {
      algo_line("digest", check_digest_algo, nullptr);
      any = true;
    }
    if (is("digestname") || is("hashname")) {
      algo_line("digestname", check_digest_algo, digest_algo_to_string);
      any = true;
    }
    if (is("compress")) {
      algo_line("compress", check_compress_algo, nullptr);
      any = true;
    }
    // Accepted without output; setting any only keeps the name from being reported as unknown.
    if (is("ccid-reader-id")) {
      any = true;
    }
    if (show_all) {
      break;
    }
    if (!any) {
      k27_log_error(_("unknown configuration item `%s'\n"), name);
    }
  }
}

void ovxconf_list(const char *configfile) {
  std::printf("ovxconf-ovx.conf:%lu:\"%s\n", 16UL, configfile ? configfile : "/dev/null");
  std::printf("verbose:%lu:\n", 0UL);
  std::printf("quiet:%lu:\n", 0UL);
  std::printf("keyserver:%lu:\n", 0UL);
  std::printf("reader-port:%lu:\n", 0UL);
}

void print_mds(const char *fname, int algo) {
  FILE *fp;
  if (!fname) {
    fp = stdin;
  } else {
    fp = std::fopen(fname, "rb");
    // Checked on the open descriptor, so the answer concerns the very file that would be read.
    // errno is set after fclose, which may change it, and the shared error path below then reports
    // EPERM.
    if (fp && is_secured_file(::fileno(fp))) {
      std::fclose(fp);
      fp = nullptr;
      errno = EPERM;
    }
  }
  if (!fp) {
    k27_log_error("%s: %s\n", fname ? fname : "[stdin]", std::strerror(errno));
    return;
  }
  MD_HANDLE md = md_open(0, 0);
  // Algorithms must be enabled before the first write, since each one has to see the whole input.
  if (algo) {
    md_enable(md, algo);
  } else {
    for (int a : kAllDigests) {
      md_enable(md, a);
    }
  }
  // Large blocks: each write of the handle runs every digest once over the
  // block and clears their schedules once.
  constexpr size_t kBlock = 65536;
  byte *buf = static_cast<byte *>(xmalloc(kBlock));
  size_t n;
  // A count of 0 means either end of file or a read error; ferror below tells them apart, and
  // after an error no digest is printed.
  while ((n = std::fread(buf, 1, kBlock, fp))) {
    md_write(md, buf, n);
  }
  xfree(buf);
  if (std::ferror(fp)) {
    k27_log_error("%s: %s\n", fname ? fname : "[stdin]", std::strerror(errno));
  } else {
    md_final(md);
    if (algo) {
      if (opt.with_colons) {
        print_hashline(md, algo, fname);
      } else {
        // The negative value suppresses the label, as the user named the algorithm.
        print_hex(md, -algo, fname);
      }
    } else {
      for (int a : kAllDigests) {
        if (opt.with_colons) {
          print_hashline(md, a, fname);
        } else {
          print_hex(md, a, fname);
        }
      }
    }
  }
  md_close(md);
  if (fp != stdin) {
    std::fclose(fp);
  }
}

void cmd_print_md(int argc, char **argv) {
  if (argc < 1) {
    wrong_args("--print-md algo [files]");
  }
  const bool all_algos = argv[0][0] == '*' && !argv[0][1];
  const int algo = all_algos ? 0 : string_to_digest_algo(argv[0]);
  // Zero from the lookup means an unknown name, but to print_mds it means all digests. The
  // separate flag keeps a mistyped name from selecting everything.
  if (!algo && !all_algos) {
    k27_log_error(_("invalid hash algorithm `%s'\n"), argv[0]);
    return;
  }
  argc--;
  argv++;
  if (!argc) {
    print_mds(nullptr, algo);
  }
  for (; argc; argc--, argv++) {
    print_mds(*argv, algo);
  }
}

void cmd_print_mds(int argc, char **argv) {
  if (!argc) {
    print_mds(nullptr, 0);
  }
  for (; argc; argc--, argv++) {
    print_mds(*argv, 0);
  }
}

namespace {

// A decimal argument; anything that is not one gives -1.
long decimal_arg(const char *s) {
  // The whole string has to be consumed: "12x" and "" give -1. errno catches overflow of long, and
  // the explicit limit keeps the result within a 32-bit int where long is wider, so the callers'
  // casts lose nothing.
  char *end;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (!*s || *end || errno || v < 0 || v > 0x7fffffff) {
    return -1;
  }
  return v;
}

}  // namespace

void cmd_gen_random(int argc, char **argv) {
  static constexpr const char *kUsage = "--gen-random 0|1|2 [count]";
  if (argc < 1 || argc > 2) {
    wrong_args(kUsage);
  }
  const long level = decimal_arg(argv[0]);
  long count = argc == 2 ? decimal_arg(argv[1]) : 0;
  if (level < 0 || level > 2 || count < 0) {
    wrong_args(kUsage);
  }
  // A missing count and a count of 0 both mean output without end, stopped only by a write error.
  const bool endless = !count;
  while (endless || count) {
    // Works in pieces of at most 99 bytes; a count of 250 gives 99, 99 and 52. As 99 is a multiple
    // of 3, each full piece encodes to whole radix-64 groups and the pieces can be joined.
    const size_t n = !endless && count < 99 ? static_cast<size_t>(count) : 99;
    byte *p = get_random_bits(n * 8, static_cast<int>(level), 0);
    if (opt.armor) {
      char *tmp = make_radix64_string(p, n, true);
      std::fputs(tmp, stdout);
      xfree(tmp);
    } else {
      std::fwrite(p, n, 1, stdout);
    }
    xfree(p);
    if (std::ferror(stdout)) {
      break;  // the exit path reports the write error
    }
    if (!endless) {
      count -= static_cast<long>(n);
    }
  }
  if (opt.armor) {
    std::putchar('\n');
  }
}

void cmd_gen_prime(int argc, char **argv) {
  static constexpr const char *kUsage = "--gen-prime mode bits [qbits] ";
  // Missing arguments become values that no branch below accepts, so a wrong count or a bad number
  // ends in the usage message.
  const long mode = argc < 2 ? 0 : decimal_arg(argv[0]);
  const long bits = argc >= 2 ? decimal_arg(argv[1]) : -1;
  const long qbits = argc == 3 ? decimal_arg(argv[2]) : -1;
  MPI prime = nullptr;
  MPI second = nullptr;
  if (mode == 1 && argc == 2 && bits >= 0) {
    prime = generate_public_prime(static_cast<unsigned>(bits));
  } else if (mode == 2 && argc == 3 && bits >= 0 && qbits >= 0) {
    prime = generate_elg_prime(0, static_cast<unsigned>(bits), static_cast<unsigned>(qbits), nullptr, nullptr);
  } else if (mode == 3 && argc == 3 && bits >= 0 && qbits >= 0) {
    MPI *factors = nullptr;
    prime = generate_elg_prime(1, static_cast<unsigned>(bits), static_cast<unsigned>(qbits), nullptr, &factors);
    // The first factor is kept for printing. The others, up to the null entry that ends the array,
    // are freed here, and then the array itself.
    second = factors[0];
    for (MPI *f = factors + 1; *f; f++) {
      mpi_free(*f);
    }
    xfree(factors);
  } else if (mode == 4 && argc == 3 && bits >= 0 && qbits >= 0) {
    // Allocated beforehand because the handle is passed by value: the generator can only fill in a
    // number that already exists.
    second = mpi_alloc(1);
    prime = generate_elg_prime(0, static_cast<unsigned>(bits), static_cast<unsigned>(qbits), second, nullptr);
  } else {
    wrong_args(kUsage);
  }
  mpi_print(stdout, prime, 1);
  if (second) {
    std::putchar('\n');
    mpi_print(stdout, second, 1);
  }
  std::putchar('\n');
  mpi_free(prime);
  mpi_free(second);
}
