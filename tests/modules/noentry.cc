// A stand-in extension module that exports no IDEA entry point.
extern "C" int orvix_test_unrelated(void) { return 42; }
