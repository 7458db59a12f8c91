// Entry points of a PC/SC service library that has no readers: every call
// fails with "internal error". Each stub module includes this with some
// entry points left out, to test how the reader layer checks a library.
#ifndef ORVIX_TESTS_PCSC_STUB_H
#define ORVIX_TESTS_PCSC_STUB_H

#define PCSC_STUB(name) \
  extern "C" long name() { return 0x80100001; }

PCSC_STUB(SCardEstablishContext)
PCSC_STUB(SCardReleaseContext)
PCSC_STUB(SCardListReaders)
PCSC_STUB(SCardGetStatusChange)
PCSC_STUB(SCardConnect)
#ifndef PCSC_STUB_NO_RECONNECT
PCSC_STUB(SCardReconnect)
#endif
PCSC_STUB(SCardDisconnect)
PCSC_STUB(SCardStatus)
PCSC_STUB(SCardBeginTransaction)
PCSC_STUB(SCardEndTransaction)
PCSC_STUB(SCardTransmit)

#endif
