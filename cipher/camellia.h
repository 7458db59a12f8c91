// The Camellia algorithm of RFC 3713: key-table generation and one-block
// encryption and decryption for a given key bit length (128, 192 or 256).
#ifndef ORVIX_CIPHER_CAMELLIA_H
#define ORVIX_CIPHER_CAMELLIA_H

#include "types.h"

// Offers Camellia at two levels: the first three functions take bytes and a key length in bits,
// and call the word-level functions declared after them. The table has room for the longest
// schedule, four groups of 16 words plus 4 closing whitening words: 4 * 16 + 4 = 68.
#define CAMELLIA_TABLE_WORD_LEN 68
typedef u32 KEY_TABLE_TYPE[CAMELLIA_TABLE_WORD_LEN];

void Camellia_Ekeygen(int keyBitLength, const unsigned char *rawKey, KEY_TABLE_TYPE keyTable);
void Camellia_EncryptBlock(int keyBitLength, const unsigned char *plaintext, const KEY_TABLE_TYPE keyTable,
                           unsigned char *ciphertext);
void Camellia_DecryptBlock(int keyBitLength, const unsigned char *ciphertext, const KEY_TABLE_TYPE keyTable,
                           unsigned char *plaintext);

void camellia_setup128(const unsigned char *key, u32 *subkey);
void camellia_setup192(const unsigned char *key, u32 *subkey);
void camellia_setup256(const unsigned char *key, u32 *subkey);
// Replaces the four words of io, most significant first, in place; the 256 pair also serves
// subkeys from camellia_setup192.
void camellia_encrypt128(const u32 *subkey, u32 *io);
void camellia_decrypt128(const u32 *subkey, u32 *io);
void camellia_encrypt256(const u32 *subkey, u32 *io);
void camellia_decrypt256(const u32 *subkey, u32 *io);

#endif
