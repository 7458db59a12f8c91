// The process-wide records of ovx: the option record, the run-time control
// record and the few globals that start-up shares with the other modules.
#include "main.h"
#include "options.h"

struct ovx_options opt;
struct glo_ctrl_s glo_ctrl;

const char *k27_opt_homedir;
int k27_opt_verbose;

int k27_errors_seen;

int memory_stat_debug_mode;
int mpi_debug_mode;
