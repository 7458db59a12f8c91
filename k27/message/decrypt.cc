// The decrypt commands: one message to standard output or --output, or a
// list of files, each decrypted to a file named after it; and the input
// handling they share with the verify commands.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filter/filter.h"
#include "runtime/main.h"
#include "mainproc.h"
#include "runtime/options.h"
#include "secret/passphrase.h"
#include "runtime/status.h"
#include "util.h"

int push_input_filters(IOBUF fp, const char *filename, progress_filter_context_t *pfx,
                       armor_filter_context_t **ret_afx) {
  if (ret_afx) {
    *ret_afx = nullptr;
  }
  handle_progress(pfx, fp, filename);
  if (opt.no_armor || !use_armor_filter(fp)) {
    return 0;
  }
  armor_filter_context_t *afx = new_armor_context();
  const int rc = push_armor_filter(afx, fp);
  if (!rc && ret_afx) {
    *ret_afx = afx;
  } else {
    release_armor_context(afx);
  }
  return rc;
}

IOBUF open_message(const char *filename, progress_filter_context_t *pfx, armor_filter_context_t **ret_afx) {
  IOBUF fp = iobuf_open(filename);
  if (!fp) {
    k27_log_error(_("can't open `%s': %s\n"), print_fname_stdin(filename), std::strerror(errno));
    return nullptr;
  }
  if (push_input_filters(fp, filename, pfx, ret_afx)) {
    (void)iobuf_close(fp);  // an input stream: nothing is lost
    return nullptr;
  }
  return fp;
}

const char *next_list_name(int *nfiles, char ***files, bool from_stdin, unsigned *lno, char *line,
                           bool *bad_line) {
  *bad_line = false;
  if (!from_stdin) {
    if (!*nfiles) {
      return nullptr;
    }
    (*nfiles)--;
    return *(*files)++;
  }
  if (!std::fgets(line, static_cast<int>(kFileListLine), stdin)) {
    return nullptr;
  }
  ++*lno;
  const size_t n = std::strlen(line);
  if (!n || line[n - 1] != '\n') {
    k27_log_error(_("input line %u too long or missing LF\n"), *lno);
    *bad_line = true;
    return nullptr;
  }
  line[n - 1] = 0;
  return line;
}

void print_file_status(int status, const char *name, int what) {
  char *p = xasprintf("%d %s", what, name);
  write_status_text(status, p);
  xfree(p);
}

int decrypt_message(const char *filename) {
  progress_filter_context_t pfx{};
  IOBUF fp = open_message(filename, &pfx, nullptr);
  if (!fp) {
    return K27ERR_FILE_OPEN_ERROR;
  }
  const bool no_out = !opt.outfile;
  if (no_out) {
    opt.outfile = "-";
  }
  const int rc = proc_encryption_packets(nullptr, fp);
  if (no_out) {
    opt.outfile = nullptr;
  }
  (void)iobuf_close(fp);  // an input stream: nothing is lost
  return rc;
}

void decrypt_messages(int nfiles, char *files[]) {
  if (opt.outfile) {
    k27_log_error(_("--output doesn't work for this command\n"));
    return;
  }
  const bool from_stdin = !nfiles;
  unsigned lno = 0;
  char *line = static_cast<char *>(xmalloc(kFileListLine));
  bool bad_line;
  while (const char *name = next_list_name(&nfiles, &files, from_stdin, &lno, line, &bad_line)) {
    print_file_status(STATUS_FILE_START, name, 3);
    char *output = make_outfile_name(name);
    if (output) {
      progress_filter_context_t pfx{};
      IOBUF fp = open_message(name, &pfx, nullptr);
      if (fp) {
        iobuf_ioctl(fp, 3, 1, nullptr);  // not kept in the descriptor cache
        const int rc = proc_packets(nullptr, fp);
        (void)iobuf_close(fp);  // an input stream: nothing is lost
        if (rc) {
          k27_log_error("%s: decryption failed: %s\n", print_fname_stdin(name), k27_errstr(rc));
        }
        // One passphrase often serves the whole list: it is offered for the
        // next file.
        char *p = get_last_passphrase();
        set_next_passphrase(p);
        xfree(p);
      }
    }
    write_status(STATUS_FILE_DONE);
    iobuf_ioctl(nullptr, 2, 0, nullptr);
    xfree(output);
    reset_literals_seen();
  }
  set_next_passphrase(nullptr);
  wipememory(line, kFileListLine);
  xfree(line);
}
