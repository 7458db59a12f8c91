// Hooks for the tests and benchmarks: fault injectors for the block
// ciphers' self-tests, switches to the portable code paths, a fixed ElGamal
// exponent, the pieces of Lim-Lee prime generation, the random pool's
// entropy source and counters, and a preset digest block count.  The modules
// that define the hooks include this header to keep their signatures in
// step; no other product code does.
#ifndef ORVIX_CIPHER_TEST_HOOKS_H
#define ORVIX_CIPHER_TEST_HOOKS_H

#include "mpi.h"
#include "rndpool.h"
#include "types.h"

// ---- Self-test faults ----------------------------------------------------------
// Each makes self-test check n of its cipher see a wrong value and returns
// the module to its untested state, so that the next key setup runs the
// test again; 0 restores the normal test.
//   AES: 1 to 6 (128-bit encryption and decryption, then 192, then 256).
//   Triple-DES: 1 maintenance test, 2 chain test, 3 + 2(k-1) and 4 + 2(k-1)
//     pattern k's encryption and decryption for k = 1 to 10, 23 weak-key
//     detection; des_get_info runs the test again on its next call.
//   CAST5: 1 encryption, 2 decryption.
//   Blowfish: 1 to 4 (encryption and decryption of vector 1, then vector 2).
void rijndael_selftest_fault(int n);
void des_selftest_fault(int n);
void cast5_selftest_fault(int n);
void blowfish_selftest_fault(int n);
// Twofish and Camellia: this process's self-test sees a wrong ciphertext.
// Call before the first key setup.
void twofish_selftest_inject_fault(void);
void camellia_selftest_inject_fault(void);

// ---- Portable paths ------------------------------------------------------------
// on != 0 forces the portable code, 0 returns to the fastest the processor
// offers.  rijndael_force_portable returns the previous setting,
// md_force_portable the new md_sha_extensions().
int rijndael_force_portable(int on);
int md_force_portable(int on);

// ---- Digests -------------------------------------------------------------------
// Every digest context initialised from now on counts NBLOCKS blocks as
// already compressed (0 is the normal start), so that the length field of a
// message of 2^32 blocks or more can be checked without hashing it.
void md_test_start_blocks(u64 nblocks);
// The keyed check uses these NH keys and this point (16 bytes, little-endian,
// taken modulo 2^127 - 1) instead of a key drawn at random.
void md_keyed_check_test_key(const u32 nh[2][256], const byte point[16]);

// ---- Public-key algorithms ---------------------------------------------------
// The next ElGamal encryption uses a copy of K as its secret exponent
// instead of drawing one (null cancels).
void elg_inject_k(MPI k);
// The Lim-Lee split of generate_elg_prime: the pool-prime count n, their
// size fbits and the first size of the large factor; -1 when no split exists.
int primegen_limlee_sizes(int mode, unsigned pbits, unsigned req_qbits, unsigned *n, unsigned *fbits,
                          unsigned *qbits);
// The subset walker: the next M-element subset of the N places of ARRAY
// (each 0 or 1).
void primegen_m_out_of_n(char *array, int m, int n);

// ---- Random pool ---------------------------------------------------------------
// Replaces the entropy gatherer (the device gatherer by default), so that
// tests can count what the pool asks for without reading the devices.
void random_set_gatherer(random_gather_fn fnc);
// Copies the usage counters.
void random_get_stats(struct random_stats *out);

#endif
