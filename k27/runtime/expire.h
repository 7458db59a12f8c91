// Validity periods and creation times as users write them, and the question
// for a validity period.
#ifndef ORVIX_K27_EXPIRE_H
#define ORVIX_K27_EXPIRE_H

#include "types.h"

// Seconds from timestamp, or (u32)-1 when the text is invalid or the result
// would not fit.
u32 parse_expire_string(u32 timestamp, const char *string);
// Seconds since 1970, 0 when empty or invalid.
u32 parse_creation_string(const char *string);
// The days one unit of a period stands for (1 plain or "d", 7 "w", 30 "m",
// 365 "y"), 0 when the text is no period.
int check_valid_days(const char *s);
// Asks how long a new key (object 0, def_expire null) or signature
// (object 1, def_expire its default) made at timestamp stays valid; the
// seconds, 0 for no expiry.
u32 ask_expire_interval(u32 timestamp, int object, const char *def_expire);
// The same for a caller that can give up. In batch mode, where a script
// gives the answers, an invalid one is not asked again (the next answer
// was meant for another question): false after its message.
bool ask_expire_interval_checked(u32 timestamp, int object, const char *def_expire, u32 *interval);

#endif
