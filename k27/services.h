// Services of other modules that the ovx front end calls, declared here
// until those modules exist. Each group names where its definitions live:
// most are stand-ins in standins.cc that fail and say so (a command stand-in
// ends the run with status 2); the module that builds the real service
// removes its stand-in and this declaration.
#ifndef ORVIX_K27_SERVICES_H
#define ORVIX_K27_SERVICES_H

#include <cstdio>

#include "iobuf.h"
#include "options.h"
#include "packet.h"
#include "passphrase.h"
#include "types.h"

// ---- Card keys and smartcards: card.h ----------------------------------------------
#include "card.h"

#endif
