// Literal data: where the data of a literal packet goes and how it is
// written and hashed on its way; the data files of detached signatures; and
// the name field of a new literal packet.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "filter.h"
#include "hash-ahead-local.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "util.h"

namespace {

constexpr char kConsoleName[] = "_CONSOLE";
constexpr char kMaxOutputText[] = "exceeded --max-output limit";

// Bytes written to output files by every literal packet of the run.
std::int64_t output_count;

// Counts n bytes about to be written against --max-output; false (after the
// message) when they pass the limit.
bool output_allowed(const char *fname, size_t n) {
  if (!opt.max_output) {
    return true;
  }
  output_count += static_cast<std::int64_t>(n);
  if (output_count > opt.max_output) {
    k27_log_error("Error writing to `%s': %s\n", print_fname_stdout(fname), kMaxOutputText);
    return false;
  }
  return true;
}

int write_error(const char *fname) {
  k27_log_error("Error writing to `%s': %s\n", print_fname_stdout(fname), std::strerror(errno));
  return K27ERR_FILE_WRITE_ERROR;
}

// The embedded name reduced to a name in the current directory: its last
// path component, or null when nothing usable remains (no name, ".", "..",
// or control characters anywhere in it). *reduced tells that directories
// were dropped.
char *embedded_basename(const PKT_plaintext *pt, bool *reduced) {
  *reduced = false;
  for (int i = 0; i < pt->namelen; i++) {
    const byte c = static_cast<byte>(pt->name[i]);
    if (c < 0x20 || c == 0x7f) {
      return nullptr;
    }
  }
  char *native = utf8_to_native(pt->name, static_cast<size_t>(pt->namelen), 0);
  const char *slash = std::strrchr(native, '/');
  const char *base = slash ? slash + 1 : native;
  char *result = nullptr;
  if (*base && std::strcmp(base, ".") && std::strcmp(base, "..")) {
    result = xstrdup(base);
    *reduced = slash != nullptr;
  }
  xfree(native);
  return result;
}

// The name offered when the user is asked for one: only a safe form of the
// sender's name.
char *ask_name_for(const PKT_plaintext *pt) {
  bool reduced;
  char *offer = embedded_basename(pt, &reduced);
  char *name = ask_outfile_name(offer, offer ? std::strlen(offer) : 0);
  xfree(offer);
  return name;
}

// The embedded file name as the output name (--use-embedded-filename); a
// name that could leave the current directory is never used as it stands.
char *name_from_embedded(const PKT_plaintext *pt) {
  bool reduced;
  char *name = embedded_basename(pt, &reduced);
  char *shown = make_printable_string(reinterpret_cast<const byte *>(pt->name), static_cast<size_t>(pt->namelen), 0);
  if (!name) {
    k27_log_info(_("embedded file name `%s' is not safe to use\n"), shown);
    xfree(shown);
    return ask_outfile_name(nullptr, 0);
  }
  if (reduced) {
    k27_log_info(_("embedded file name `%s' reduced to `%s'\n"), shown, name);
  }
  xfree(shown);
  return name;
}

// Decides the output name; null (with *nooutput unchanged) when none could
// be had, "-" for standard output.
char *output_name(const PKT_plaintext *pt, int *nooutput) {
  if (opt.outfile) {
    return xstrdup(opt.outfile);
  }
  if (pt->namelen == 8 && !std::memcmp(pt->name, kConsoleName, 8)) {
    k27_log_info(_("data not saved; use option \"--output\" to save it\n"));
    *nooutput = 1;
    return nullptr;
  }
  if (opt.flags.use_embedded_filename) {
    return name_from_embedded(pt);
  }
  char *fname = make_outfile_name(iobuf_get_real_fname(pt->buf));
  if (!fname) {
    fname = ask_name_for(pt);
  }
  return fname;
}

// Opens the output named fname (after the overwrite question); 0 with *fp
// set (standard output for a pipe name), K27ERR_FILE_EXISTS when the file
// is there and may not be overwritten, or K27ERR_FILE_CREATE_ERROR.
int open_output(char **fname, FILE **fp) {
  if (iobuf_is_pipe_filename(*fname) || !**fname) {
    *fp = stdout;
    return 0;
  }
  while (!overwrite_filep(*fname)) {
    char *tmp = ask_outfile_name(nullptr, 0);
    if (!tmp || !*tmp) {
      xfree(tmp);
      k27_log_error(_("`%s' exists and was not overwritten\n"), *fname);
      return K27ERR_FILE_EXISTS;
    }
    xfree(*fname);
    *fname = tmp;
  }
  if (is_secured_filename(*fname)) {
    errno = EPERM;
  } else {
    *fp = std::fopen(*fname, "wb");
  }
  if (!*fp) {
    k27_log_error(_("error creating `%s': %s\n"), *fname, std::strerror(errno));
    return K27ERR_FILE_CREATE_ERROR;
  }
  // Only a regular file can be taken back; a device or pipe never is.
  struct stat st;
  if (!::fstat(::fileno(*fp), &st) && S_ISREG(st.st_mode)) {
    add_to_strlist(&plaintext_output_files, *fname);
  }
  return 0;
}

void write_plaintext_status(const PKT_plaintext *pt) {
  std::fflush(stdout);
  char text[50];
  std::snprintf(text, sizeof text, "%X %lu ", static_cast<unsigned>(static_cast<byte>(pt->mode)),
                static_cast<unsigned long>(pt->timestamp));
  write_status_text_and_buffer(STATUS_PLAINTEXT, text, pt->name, static_cast<size_t>(pt->namelen), 0);
  if (!pt->is_partial) {
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(pt->len));
    write_status_text(STATUS_PLAINTEXT_LENGTH, text);
  }
}

// The second form of text data: every line end made CR LF (a LF not after
// a CR gets one, a byte other than LF after a CR gets a LF first). *last
// carries the previous byte from one block to the next (-1 at the start).
void hash_canonical(MD_HANDLE md2, const byte *p, size_t n, int *last) {
  int lc = *last;
  size_t i = 0;
  while (i < n) {
    // A run without line-end bytes goes in as it is.
    size_t j = i;
    while (j < n && p[j] != '\n' && p[j] != '\r') {
      j++;
    }
    if (j > i) {
      if (lc == '\r') {
        md_putc(md2, '\n');
      }
      md_write(md2, p + i, j - i);
      lc = p[j - 1];
      i = j;
      continue;
    }
    const int c = p[i++];
    if (c == '\n' && lc != '\r') {
      md_putc(md2, '\r');
    } else if (c != '\n' && lc == '\r') {
      md_putc(md2, '\n');
    }
    md_putc(md2, c);
    lc = c;
  }
  *last = lc;
}

// Text mode: CR is dropped on output, every byte is hashed. Reads len bytes,
// or to the end of the data when len is 0.
int copy_text(PKT_plaintext *pt, MD_HANDLE md, MD_HANDLE md2, FILE *fp, const char *fname) {
  int last = -1;
  const bool counted = !pt->is_partial;
  while (!counted || pt->len) {
    const int c = iobuf_get_byte(pt->buf);
    if (c == -1) {
      if (!counted) {
        break;
      }
      k27_log_error("Problem reading source (%u bytes remaining)\n", static_cast<unsigned>(pt->len));
      return K27ERR_FILE_READ_ERROR;
    }
    if (counted) {
      pt->len--;
    }
    if (md) {
      md_putc(md, c);
    }
    if (md2) {
      const byte b = static_cast<byte>(c);
      hash_canonical(md2, &b, 1, &last);
    }
    if (fp && c != '\r') {
      if (!output_allowed(fname, 1)) {
        return K27ERR_FILE_WRITE_ERROR;
      }
      if (std::putc(c, fp) == EOF) {
        return write_error(fname);
      }
    }
  }
  return 0;
}

// Hashes the blocks read into its buffer: in this thread at first, and
// once the data prove long and there are several digests, on the helper
// threads of hash_ahead, so that the digests run beside each other and the
// reading and writing. One digest stays in this thread. The buffer holds
// the last block until the next is asked for.
class block_hasher {
 public:
  block_hasher(MD_HANDLE md, MD_HANDLE md2) : md_(md), canonical_{md2, -1} {}
  block_hasher(const block_hasher &) = delete;
  block_hasher &operator=(const block_hasher &) = delete;
  ~block_hasher() {
    if (ahead_) {
      hash_ahead_finish(ahead_);
    }
    ::explicit_bzero(own_, kHashAheadBlock);
    xfree(own_);
  }

  byte *buffer() { return ahead_ ? hash_ahead_block(ahead_) : own_; }

  void hash(size_t n) {
    if (ahead_) {
      hash_ahead_submit(ahead_, n);
      return;
    }
    if (md_) {
      md_write(md_, own_, n);
    }
    if (canonical_.md2) {
      hash_canonical(canonical_.md2, own_, n, &canonical_.last);
    }
    inline_bytes_ += n;
    if (inline_bytes_ >= kThreadsAfter && !tried_ && (md_ || canonical_.md2)) {
      tried_ = true;
      const hash_sink extra = {canonical_.md2 ? write_canonical : nullptr, &canonical_};
      ahead_ = hash_ahead_start(md_, extra);
    }
  }

 private:
  // Below this the threads would cost more than they save.
  static constexpr size_t kThreadsAfter = 1 << 20;
  struct canonical_state {
    MD_HANDLE md2;
    int last;
  };
  static void write_canonical(void *arg, const byte *p, size_t n) {
    auto *c = static_cast<canonical_state *>(arg);
    hash_canonical(c->md2, p, n, &c->last);
  }

  MD_HANDLE md_;
  canonical_state canonical_;
  // On a page boundary: the file layer reads a data file straight into it.
  byte *own_ = static_cast<byte *>(xmalloc_aligned(kHashAheadBlock));
  hash_ahead *ahead_ = nullptr;
  size_t inline_bytes_ = 0;
  bool tried_ = false;
};

int copy_binary(PKT_plaintext *pt, MD_HANDLE md, MD_HANDLE md2, FILE *fp, const char *fname) {
  const bool counted = !pt->is_partial;
  block_hasher hasher(md, md2);
  while (!counted || pt->len) {
    const unsigned want = counted && pt->len < kHashAheadBlock ? pt->len : kHashAheadBlock;
    byte *buffer = hasher.buffer();
    const int n = iobuf_read(pt->buf, buffer, want);
    if (n == -1) {
      if (counted) {
        k27_log_error("Problem reading source (%u bytes remaining)\n", static_cast<unsigned>(pt->len));
        return K27ERR_FILE_READ_ERROR;
      }
      break;
    }
    hasher.hash(static_cast<size_t>(n));
    if (fp) {
      if (!output_allowed(fname, static_cast<size_t>(n))) {
        return K27ERR_FILE_WRITE_ERROR;
      }
      if (std::fwrite(buffer, 1, static_cast<size_t>(n), fp) != static_cast<size_t>(n)) {
        return write_error(fname);
      }
    }
    if (counted) {
      pt->len -= static_cast<u32>(n);
    }
  }
  return 0;
}

// Clear-signed text: written as it is; hashed with CR LF line ends and
// without the line end of the last line.
int copy_clearsig(PKT_plaintext *pt, MD_HANDLE md, FILE *fp, const char *fname) {
  int state = 0;  // 0 plain, 1 after CR, 2 after a line end
  int c;
  while ((c = iobuf_get_byte(pt->buf)) != -1) {
    if (fp) {
      if (!output_allowed(fname, 1)) {
        return K27ERR_FILE_WRITE_ERROR;
      }
      if (std::putc(c, fp) == EOF) {
        return write_error(fname);
      }
    }
    if (!md) {
      continue;
    }
    if (state == 2) {
      md_putc(md, '\r');
      md_putc(md, '\n');
      state = 0;
    }
    if (!state) {
      if (c == '\r') {
        state = 1;
      } else if (c == '\n') {
        state = 2;
      } else {
        md_putc(md, c);
      }
    } else if (c == '\n') {
      state = 2;
    } else {
      md_putc(md, '\r');
      if (c != '\r') {
        state = 0;
        md_putc(md, c);
      }
    }
  }
  return 0;
}

}  // namespace

int do_hash(MD_HANDLE md, MD_HANDLE md2, IOBUF fp, int textmode) {
  if (textmode) {
    auto *tfx = static_cast<text_filter_context_t *>(xmalloc_clear(sizeof(text_filter_context_t)));
    if (const int rc = iobuf_push_filter2(fp, text_filter, tfx, 1)) {
      return rc;  // nothing hashed: a signature cannot verify
    }
  }
  block_hasher hasher(md, md2);
  int n;
  while ((n = iobuf_read(fp, hasher.buffer(), kHashAheadBlock)) != -1) {
    hasher.hash(static_cast<size_t>(n));
  }
  return 0;
}

STRLIST plaintext_output_files;

int handle_plaintext(PKT_plaintext *pt, md_filter_context_t *mfx, int nooutput, int clearsig) {
  const bool convert = pt->mode == 't' || pt->mode == 'u';
  MD_HANDLE md = mfx ? mfx->md : nullptr;
  // A text signature covers the data in the second form of text, whatever
  // line ends the packet holds: md2 receives that form.
  MD_HANDLE md2 = mfx ? mfx->md2 : nullptr;
  char *fname = nullptr;
  FILE *fp = nullptr;
  int rc = 0;

  if (!nooutput && is_status_enabled()) {
    write_plaintext_status(pt);
  }
  if (!nooutput) {
    fname = output_name(pt, &nooutput);
    if (!nooutput) {
      if (!fname) {
        rc = K27ERR_FILE_CREATE_ERROR;
      } else {
        rc = open_output(&fname, &fp);
      }
    }
  }

  if (!rc) {
    if (!pt->is_partial) {
      if (clearsig) {
        k27_log_error("clearsig encountered while not expected\n");
        rc = K27ERR_UNEXPECTED_DATA;
      } else if (convert) {
        rc = copy_text(pt, md, md2, fp, fname);
      } else {
        rc = copy_binary(pt, md, md2, fp, fname);
      }
    } else {
      rc = clearsig ? copy_clearsig(pt, md, fp, fname)
                    : convert ? copy_text(pt, md, md2, fp, fname) : copy_binary(pt, md, md2, fp, fname);
      pt->buf = nullptr;
    }
  }

  if (fp && fp != stdout) {
    if (std::fclose(fp) && !rc) {
      k27_log_error("Error closing `%s': %s\n", fname, std::strerror(errno));
      rc = K27ERR_FILE_WRITE_ERROR;
    }
  }
  std::fflush(stdout);
  xfree(fname);
  return rc;
}

IOBUF open_sigfile(const char *iname, struct progress_filter_context *pfx) {
  if (iobuf_is_pipe_filename(iname)) {
    return nullptr;
  }
  const size_t len = std::strlen(iname);
  auto has_suffix = [&](const char *suffix) {
    const size_t n = std::strlen(suffix);
    return len > n && !std::strcmp(iname + len - n, suffix);
  };
  if (!has_suffix(".sig") && !has_suffix(".asc") && !has_suffix(".sign")) {
    return nullptr;
  }
  char *buf = xstrdup(iname);
  buf[len - (buf[len - 1] == 'n' ? 5 : 4)] = 0;
  IOBUF a = iobuf_open(buf);
  if (a && opt.verbose) {
    k27_log_info(_("assuming signed data in `%s'\n"), buf);
  }
  if (a && pfx) {
    handle_progress(pfx, a, buf);
  }
  xfree(buf);
  return a;
}

int ask_for_detached_datafile(MD_HANDLE md, MD_HANDLE md2, const char *inname, int textmode) {
  progress_filter_context_t pfx{};
  IOBUF fp = open_sigfile(inname, &pfx);
  int rc = 0;
  if (!fp && !opt.batch) {
    bool any = false;
    tty_printf(_("Detached signature.\n"));
    for (;;) {
      char *answer = cpr_get("detached_signature.filename", _("Please enter name of data file: "));
      cpr_kill_prompt();
      // End of input on the answer channel is no file name: give up.
      const bool ended = answer[0] == CONTROL_D && !answer[1];
      if (ended || (any && !*answer)) {
        xfree(answer);
        rc = K27ERR_FILE_READ_ERROR;
        break;
      }
      char *name = make_filename(answer, nullptr);
      xfree(answer);
      fp = open_data_file(name);
      if (!fp && errno == ENOENT) {
        tty_printf("No such file, try again or hit enter to quit.\n");
        any = true;
        xfree(name);
        continue;
      }
      if (!fp) {
        k27_log_error(_("can't open `%s': %s\n"), name, std::strerror(errno));
        rc = K27ERR_FILE_READ_ERROR;
      }
      xfree(name);
      break;
    }
    if (rc) {
      return rc;
    }
  }
  if (!fp) {
    if (opt.verbose) {
      k27_log_info(_("reading stdin ...\n"));
    }
    fp = iobuf_open(nullptr);
    if (!fp) {
      k27_log_error(_("can't open `%s': %s\n"), "[stdin]", std::strerror(errno));
      return K27ERR_FILE_READ_ERROR;
    }
  }
  do_hash(md, md2, fp, textmode);
  (void)iobuf_close(fp);  // an input stream: nothing to lose
  return 0;
}

int hash_datafiles(MD_HANDLE md, MD_HANDLE md2, STRLIST files, const char *sigfilename, int textmode) {
  if (!files) {
    progress_filter_context_t pfx{};
    IOBUF fp = open_sigfile(sigfilename, &pfx);
    if (!fp) {
      k27_log_error(_("no signed data\n"));
      return K27ERR_FILE_OPEN_ERROR;
    }
    do_hash(md, md2, fp, textmode);
    (void)iobuf_close(fp);  // an input stream: nothing to lose
    return 0;
  }
  for (STRLIST sl = files; sl; sl = sl->next) {
    progress_filter_context_t pfx{};
    IOBUF fp = open_data_file(sl->d);
    if (!fp) {
      k27_log_error(_("can't open signed data `%s': %s\n"), print_fname_stdin(sl->d), std::strerror(errno));
      return K27ERR_FILE_OPEN_ERROR;
    }
    handle_progress(&pfx, fp, sl->d);
    do_hash(md, md2, fp, textmode);
    (void)iobuf_close(fp);  // an input stream: nothing to lose
  }
  return 0;
}

IOBUF open_data_file(const char *fname) {
  IOBUF fp = iobuf_open(fname);
  if (fp && is_secured_file(iobuf_get_fd(fp))) {
    (void)iobuf_close(fp);  // an input stream: nothing to lose
    fp = nullptr;
    errno = EPERM;
  }
  return fp;
}

PKT_plaintext *setup_plaintext_name(const char *filename, IOBUF iobuf) {
  char *name = nullptr;
  if (opt.set_filename) {
    name = make_basename(opt.set_filename, iobuf_get_real_fname(iobuf));
  } else if (filename) {
    if (opt.flags.utf8_filename) {
      name = make_basename(filename, iobuf_get_real_fname(iobuf));
    } else {
      char *utf8 = native_to_utf8(filename);
      name = make_basename(utf8, iobuf_get_real_fname(iobuf));
      xfree(utf8);
    }
  }
  const size_t namelen = name ? std::strlen(name) : 0;
  auto *pt = static_cast<PKT_plaintext *>(xmalloc_clear(sizeof(PKT_plaintext) + namelen));
  pt->namelen = static_cast<int>(namelen);
  if (namelen) {
    std::memcpy(pt->name, name, namelen);
  }
  xfree(name);
  return pt;
}
