// The program skeleton of the helpers: command line, request and reply
// files, the request header, the body items and the reply header.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ks-strlist.h"
#include "ksutil.h"
#include "util.h"

namespace {

// The prefix of every message of a helper.
constexpr char kLogName[] = "ovxkeys";

void print_help(FILE *fp) {
  std::fputs("-h, --help\thelp\n", fp);
  std::fputs("-V\t\tmachine readable version\n", fp);
  std::fputs("--version\thuman readable version\n", fp);
  std::fputs("-o\t\toutput to this file\n", fp);
  std::fprintf(fp, "\n%s", strusage(19));
}

// The helper's own look at an OPTION line: its first word, or its whole
// text, "no-" split off. A positive result ends the run.
int helper_option(const struct ks_helper *helper, const char *line) {
  // Room for the 256 characters kept from an option plus the terminator; a longer text is cut at
  // that length.
  char text[257];
  const char *p = line + 6;
  p += std::strspn(p, " \t\n\r\f\v");
  size_t n = std::strcspn(p, helper->option_text ? "\n" : " \t\n\r\f\v");
  // An OPTION line without text, or a helper with neither callback, is passed over and the header
  // goes on.
  if (!n || (!helper->option && !helper->option_text)) {
    return 0;
  }
  if (n > 256) {
    n = 256;
  }
  std::memcpy(text, p, n);
  text[n] = 0;
  // "OPTION no-http-proxy" reaches the callback as "http-proxy" with no set to true; the three
  // characters of "no-" are skipped by the pointer, not removed from text.
  const bool no = !ascii_strncasecmp(text, "no-", 3);
  if (helper->option_text) {
    return helper->option_text(no ? text + 3 : text, no);
  }
  // Unlike option_text, this callback cannot end the run: 0 is returned whatever it does.
  helper->option(no ? text + 3 : text, no);
  return 0;
}

// Reads up to the blank line or the end of input and returns -1 when the request may be worked on,
// or the positive result code that ends the run. What follows the blank line stays unread for
// ks_read_items.
int read_header(struct ks_run *run) {
  char line[KS_MAX_LINE + 1];
  while (ks_read_line(run->input, line)) {
    if (line[0] == '\n') {
      break;
    }
    const int rc = parse_ks_options(line, run->opt);
    if (rc > 0) {
      return rc;
    }
    // parse_ks_options answers -1 for an OPTION line even after applying it, so the helper sees
    // the shared options too. Other unknown lines are ignored.
    if (rc < 0 && !std::strncmp(line, "OPTION", 6)) {
      const int status = helper_option(run->helper, line);
      if (status > 0) {
        return status;
      }
    }
  }
  return -1;
}

}  // namespace

// Needs a buffer of KS_MAX_LINE + 1 bytes. The newline is kept and counted, so a blank line has
// length 1, while the end of input or a read error gives 0 and an empty string.
size_t ks_read_line(FILE *fp, char *line) {
  if (!std::fgets(line, KS_MAX_LINE + 1, fp)) {
    line[0] = 0;
    return 0;
  }
  const size_t len = std::strlen(line);
  // A newline in the last place means that the line just fitted; reading on then would swallow the
  // line after it.
  if (len == KS_MAX_LINE && line[len - 1] != '\n') {
    // Too long: the rest is dropped, never read as a line of its own.
    int c;
    while ((c = std::fgetc(fp)) != EOF && c != '\n') {
    }
  }
  return len;
}

// Returns -1 when the caller should go on with its work. A value of 0 or more is the exit status
// of a run that is already over, with its files and options released.
int ks_helper_start(int argc, char **argv, const struct ks_helper *helper, struct ks_run *run) {
  // The null opt set here lets ks_helper_finish be called from the early error exits below, before
  // the options exist.
  std::memset(run, 0, sizeof *run);
  run->helper = helper;
  run->console = stderr;
  run->input = stdin;
  run->output = stdout;
  // A server that closes early must give a write error, not a killed helper.
  std::signal(SIGPIPE, SIG_IGN);
  // What the support library logs (the HTTP client's connection failures)
  // starts like every other message of a helper.
  log_set_name(kLogName);
  // The two long options are compared by hand, and only as the first argument, because getopt
  // below knows just the short ones.
  if (argc > 1 && !std::strcmp(argv[1], "--version")) {
    std::printf("%s (Orvix) %s\n", helper->name, KS_PROGRAM_VERSION);
    if (helper->uses) {
      std::printf("Uses: %s\n", helper->uses);
    }
    return 0;
  }
  if (argc > 1 && !std::strcmp(argv[1], "--help")) {
    print_help(stdout);
    return 0;
  }
  const char *outname = nullptr;
  int arg;
  // Keeps getopt from printing messages of its own; the default case prints the help instead.
  opterr = 0;
  while ((arg = ::getopt(argc, argv, "hVo:")) != -1) {
    switch (arg) {
      case 'V':
        std::printf("%d\n%s\n", KS_PROTOCOL_VERSION, KS_PROGRAM_VERSION);
        return 0;
      case 'o':
        outname = optarg;
        break;
      default:
        print_help(stderr);
        return 0;
    }
  }
  if (optind < argc) {
    run->input_name = argv[optind];
    run->input = std::fopen(argv[optind], "r");
    if (!run->input) {
      std::fprintf(run->console, "ovxkeys: Cannot open input file `%s': %s\n", argv[optind], std::strerror(errno));
      // Nothing has been opened or allocated yet, so a plain return is enough here; the later
      // failures go through ks_helper_finish to close the input.
      return KS_ERR_INTERNAL;
    }
  }
  if (outname) {
    run->output = std::fopen(outname, "w");
    if (!run->output) {
      std::fprintf(run->console, "ovxkeys: Cannot open output file `%s': %s\n", outname, std::strerror(errno));
      return ks_helper_finish(run, KS_ERR_INTERNAL);
    }
  }
  run->opt = init_ks_options();
  if (!run->opt) {
    return ks_helper_finish(run, KS_ERR_NO_MEMORY);
  }
  const int rc = read_header(run);
  return rc > 0 ? ks_helper_finish(run, rc) : -1;
}

// Collects the lines up to a blank line or the end of input, in their order and without newlines.
// On KS_ERR_NO_MEMORY the nodes read so far stay linked in *items, and remain the caller's to
// free.
int ks_read_items(struct ks_run *run, STRLIST *items) {
  *items = nullptr;
  STRLIST *tail = items;
  char line[KS_MAX_LINE + 1];
  size_t len;
  while ((len = ks_read_line(run->input, line)) && line[0] != '\n') {
    // The last line of the input may lack its newline and is then kept whole. The loop condition
    // has ruled out a length of 0, so len - 1 is a valid index.
    if (line[len - 1] == '\n') {
      line[len - 1] = 0;
    }
    STRLIST node = ks_try_strlist_node(line);
    if (!node) {
      return KS_ERR_NO_MEMORY;
    }
    *tail = node;
    tail = &node->next;
  }
  return 0;
}

// Expects a key that was zeroed or freed before its first use. After a success buf is terminated,
// and len leaves the terminator out.
int ks_keytext_append(struct ks_keytext *key, FILE *console, const char *text, size_t n) {
  if (key->len + n + 1 > key->size) {
    // Doubling keeps reallocations rare: 100 bytes added to an empty key need 101 and get 202, so
    // another 100 (201 needed) fit without a new call.
    const size_t newsize = (key->len + n + 1) * 2;
    // The result goes to a local first: when realloc fails the old buffer is still valid, and key
    // keeps it for ks_keytext_free.
    char *p = static_cast<char *>(std::realloc(key->buf, newsize));
    if (!p) {
      std::fprintf(console, key->buf ? "ovxkeys: unable to reallocate for key\n"
                                     : "ovxkeys: unable to allocate memory for key\n");
      return KS_ERR_NO_MEMORY;
    }
    key->buf = p;
    key->size = newsize;
  }
  std::memcpy(key->buf + key->len, text, n);
  key->len += n;
  key->buf[key->len] = 0;
  return 0;
}

void ks_keytext_free(struct ks_keytext *key) {
  std::free(key->buf);
  key->buf = nullptr;
  key->len = key->size = 0;
}

void ks_write_reply_header(struct ks_run *run, const char *suffix) {
  std::fprintf(run->output, "VERSION %d\nPROGRAM %s%s%s\n\n", KS_PROTOCOL_VERSION, KS_PROGRAM_VERSION,
               suffix ? " " : "", suffix ? suffix : "");
}

// Releases what ks_helper_start set up and returns the final exit status. The pointers are cleared
// on the way, so a second call finds nothing left to release.
int ks_helper_finish(struct ks_run *run, int status) {
  if (run->input && run->input != stdin) {
    std::fclose(run->input);
  }
  run->input = nullptr;
  if (run->output) {
    // A reply that did not reach its file must not pass for a success.
    const bool failed = run->output == stdout ? std::fflush(run->output) || std::ferror(run->output)
                                              : std::ferror(run->output) | std::fclose(run->output);
    // Only a success is turned into an error; an earlier failure keeps its own code.
    if (failed && !status) {
      std::fprintf(run->console, "ovxkeys: error writing the reply: %s\n", std::strerror(errno));
      status = KS_ERR_INTERNAL;
    }
  }
  run->output = nullptr;
  free_ks_options(run->opt);
  run->opt = nullptr;
  return status;
}

// work and release take no arguments, so they reach the run through state of their own. release is
// called after a failed work too, but not when ks_helper_start has already ended the run.
int ks_helper_main(int argc, char **argv, const struct ks_helper *helper, struct ks_run *run, int (*work)(void),
                   void (*release)(void)) {
  const int rc = ks_helper_start(argc, argv, helper, run);
  if (rc >= 0) {
    return rc;
  }
  const int status = work();
  if (release) {
    // Comes before ks_helper_finish, so that release can still use the options and the open reply
    // file.
    release();
  }
  return ks_helper_finish(run, status);
}

const char *ks_helper_strusage(int level, const char *program) {
  switch (level) {
    case 11:
      return program;
    case 13:
      return KS_PROGRAM_VERSION;
    default:
      return default_strusage(level);
  }
}
