// A PC/SC library that lacks SCardReconnect and SCardSetTimeout.
#define PCSC_STUB_NO_RECONNECT
#include "pcsc_stub.h"
