// The one way out of ovx: save state, wipe secrets, and turn the error
// count into the exit status.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cipher.h"
#include "main.h"
#include "options.h"
#include "util.h"

void k27_exit(int rc) {
  run_exit_hooks();
  update_random_seed_file();
  if (opt.debug & DBG_MEMSTAT_VALUE) {
    m_print_stats("on exit");
    random_dump_stats();
  }
  if (opt.debug) {
    secmem_dump_stats();
  }
  secmem_term();
  // Output that never reached its file must not end in a success status.
  if (std::fflush(stdout) || std::ferror(stdout)) {
    k27_log_error(_("error writing to standard output: %s\n"), std::strerror(errno));
  }
  if (!rc) {
    rc = log_get_errorcount(0) ? 2 : k27_errors_seen ? 1 : 0;
  }
  std::exit(rc);
}
