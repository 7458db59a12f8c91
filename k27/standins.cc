// Stand-ins for services whose modules do not exist yet. A command ends the
// run with status 2; any other service fails and says so. None of them
// reports success: the module that builds the real service removes its
// stand-in here and its declaration in services.h.
#include <cstdio>
#include <cstring>

#include "main.h"
#include "options.h"
#include "services.h"
#include "util.h"

namespace {

[[noreturn]] void command_not_available() {
  k27_log_error(_("this command is not available yet\n"));
  k27_exit(2);
}

}  // namespace

// ---- Key generation and editing ---------------------------------------------------------------------
void keyedit_menu(const char *, STRLIST, STRLIST, int, int) { command_not_available(); }
