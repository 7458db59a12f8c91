// Blowfish test seam.
#ifndef ORVIX_CIPHER_BLOWFISH_H
#define ORVIX_CIPHER_BLOWFISH_H

// Makes self-test check n (1 to 4: encryption and decryption of vector 1, then
// of vector 2) fail and returns the module to its untested state, so that the
// next key setup runs the test; 0 restores the normal test.
void blowfish_selftest_fault(int n);

#endif
