// A PC/SC library without SCardSetTimeout, as current ones are.
#include "pcsc_stub.h"
