// The verify commands: a signature (or signed message) with its detached
// data files, or a list of signed messages each verified on its own. The
// results reach the exit status through the error count and the
// bad-signature flag, not through the return value.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filter/filter.h"
#include "runtime/main.h"
#include "mainproc.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "util.h"

int verify_signatures(int nfiles, char **files) {
  const char *sigfile = nfiles ? files[0] : nullptr;
  progress_filter_context_t pfx{};
  armor_filter_context_t *afx;
  IOBUF fp = open_message(sigfile, &pfx, &afx);
  if (!fp) {
    return K27ERR_FILE_OPEN_ERROR;
  }
  STRLIST datafiles = nullptr;
  for (int i = 1; i < nfiles; i++) {
    append_to_strlist(&datafiles, files[i]);
  }
  int rc = proc_signature_packets(nullptr, fp, datafiles, sigfile);
  free_strlist(datafiles);
  (void)iobuf_close(fp);  // an input stream: nothing is lost
  if ((rc == -1 && afx && afx->no_openpgp_data) || rc == K27ERR_NO_DATA) {
    k27_log_error(_("the signature could not be verified.\n"
                    "Please remember that the signature file (.sig or .asc)\n"
                    "should be the first file given on the command line.\n"));
    rc = 0;
  }
  release_armor_context(afx);
  return rc;
}

int verify_one_file(const char *name) {
  print_file_status(STATUS_FILE_START, name, 1);
  IOBUF fp = iobuf_open(name);
  if (!fp) {
    const int e = errno;
    print_file_status(STATUS_FILE_ERROR, name, 1);
    k27_log_error(_("can't open `%s': %s\n"), print_fname_stdin(name), std::strerror(e));
    return K27ERR_FILE_OPEN_ERROR;
  }
  iobuf_ioctl(fp, 3, 1, nullptr);  // not kept in the descriptor cache
  progress_filter_context_t pfx{};
  int rc = push_input_filters(fp, name, &pfx, nullptr);
  if (!rc) {
    rc = proc_signature_packets(nullptr, fp, nullptr, name);
  }
  (void)iobuf_close(fp);  // an input stream: nothing is lost
  write_status(STATUS_FILE_DONE);
  reset_literals_seen();
  return rc;
}

int verify_files(int nfiles, char **files) {
  const bool from_stdin = !nfiles;
  unsigned lno = 0;
  char line[kFileListLine];
  bool bad_line;
  while (const char *name = next_list_name(&nfiles, &files, from_stdin, &lno, line, &bad_line)) {
    verify_one_file(name);
    iobuf_ioctl(nullptr, 2, 0, nullptr);  // forget every cached descriptor
  }
  return bad_line ? K27ERR_GENERAL_ERROR : 0;
}
