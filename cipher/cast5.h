// CAST-128 test seam.
#ifndef ORVIX_CIPHER_CAST5_H
#define ORVIX_CIPHER_CAST5_H

// Makes self-test check n (1 encryption, 2 decryption) fail and returns the
// module to its untested state, so that the next key setup runs the test;
// 0 restores the normal test.
void cast5_selftest_fault(int n);

#endif
