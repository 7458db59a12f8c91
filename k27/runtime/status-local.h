// Private to the status and prompt modules.
#ifndef ORVIX_K27_STATUS_LOCAL_H
#define ORVIX_K27_STATUS_LOCAL_H

// Nonzero when the status stream is standard output.
int status_is_stdout(void);

#endif
