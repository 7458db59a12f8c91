// String-list nodes for the helpers, which report exhausted memory as a
// result code instead of ending the program.
#ifndef ORVIX_KEYSERVER_KS_STRLIST_H
#define ORVIX_KEYSERVER_KS_STRLIST_H

#include "types.h"

// A new unlinked node holding a copy of text, or NULL when memory is short.
STRLIST ks_try_strlist_node(const char *text);

#endif
