// The cipher registry's descriptor rows, shared by the registry and the
// cipher handle.
#ifndef ORVIX_CIPHER_TABLE_H
#define ORVIX_CIPHER_TABLE_H

#include "cipher.h"

struct cipher_table_s {
  const char *name;  // null marks the end of the filled rows
  int algo;
  size_t blocksize;  // bytes
  size_t keylen;     // bits
  size_t contextsize;
  cipher_setkey_fnc setkey;
  cipher_encrypt_fnc encrypt;
  cipher_decrypt_fnc decrypt;
};

// The row of algo, filling the table first when needed; null when there is
// none. The disabled list is not consulted.
const cipher_table_s *cipher_find_row(int algo);

#endif
