// The cipher registry: one descriptor row per OpenPGP cipher identifier,
// filled once from the modules' get_info functions in a fixed order, with
// lookups by name and identifier and a list of disabled identifiers.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "algorithms.h"
#include "cipher-table.h"

namespace {

// Turns cipher names and numbers into descriptor rows. Each lookup scans the table up to the first
// null name; a miss calls load_cipher_modules, which fills the table on its first call and asks
// for one more scan, after which a miss is final. Callers therefore need no setup call. Disabled
// identifiers keep their rows and names, and only check_cipher_algo refuses them. The ten required
// ciphers and IDEA take at most eleven of the fourteen rows, so an end marker remains.
constexpr int TABLE_SIZE = 14;

cipher_table_s cipher_table[TABLE_SIZE];
int disabled_algos[TABLE_SIZE];

// A null name from get_info makes the row read as the end of the table, whatever else was written
// to it.
const char *fill_row(cipher_table_s *row, int algo, cipher_get_info_fn *get_info) {
  row->algo = algo;
  row->name =
      get_info(algo, &row->keylen, &row->blocksize, &row->contextsize, &row->setkey, &row->encrypt, &row->decrypt);
  return row->name;
}

int find_by_name(const char *name) {
  do {
    for (int i = 0; i < TABLE_SIZE && cipher_table[i].name; i++) {
      if (!ascii_strcasecmp(cipher_table[i].name, name)) {
        return cipher_table[i].algo;
      }
    }
  } while (load_cipher_modules());
  return 0;
}

// A row's key length or block size; a missing row or a zero value is an
// internal error.
unsigned row_value(int algo, size_t cipher_table_s::*field, const char *zero_fmt) {
  const cipher_table_s *row = cipher_find_row(algo);
  if (!row) {
    k27_log_bug("cipher %d not found\n", algo);
  }
  if (!(row->*field)) {
    k27_log_bug(zero_fmt, algo);
  }
  return static_cast<unsigned>(row->*field);
}

}  // namespace

void setup_cipher_table(void) {
  static const struct {
    int algo;
    cipher_get_info_fn *get_info;
  } builtin[] = {
      {CIPHER_ALGO_AES, rijndael_get_info},         {CIPHER_ALGO_AES192, rijndael_get_info},
      {CIPHER_ALGO_AES256, rijndael_get_info},      {CIPHER_ALGO_TWOFISH, twofish_get_info},
      {CIPHER_ALGO_BLOWFISH, blowfish_get_info},    {CIPHER_ALGO_CAST5, cast5_get_info},
      {CIPHER_ALGO_TRIPLEDES, des_get_info},        {CIPHER_ALGO_CAMELLIA128, camellia_get_info},
      {CIPHER_ALGO_CAMELLIA192, camellia_get_info}, {CIPHER_ALGO_CAMELLIA256, camellia_get_info},
  };
  int i = 0;
  for (const auto &b : builtin) {
    if (!fill_row(&cipher_table[i++], b.algo, b.get_info)) {
      BUG();
    }
  }
  // IDEA may be absent: i then stays at 10 and the loop below clears from that same row; otherwise
  // it clears rows 11 to 13.
  if (fill_row(&cipher_table[i], CIPHER_ALGO_IDEA, idea_get_info)) {
    i++;
  }
  for (; i < TABLE_SIZE; i++) {
    cipher_table[i].name = nullptr;
  }
}

int load_cipher_modules(void) {
  static int initialized = 0;
  if (initialized) {
    return 0;
  }
  // Set before the fill, so a lookup made during the fill gets 0 here instead of starting a second
  // one.
  initialized = 1;
  setup_cipher_table();
  return 1;
}

const cipher_table_s *cipher_find_row(int algo) {
  do {
    for (int i = 0; i < TABLE_SIZE && cipher_table[i].name; i++) {
      if (cipher_table[i].algo == algo) {
        return &cipher_table[i];
      }
    }
  } while (load_cipher_modules());
  return nullptr;
}

int string_to_cipher_algo(const char *string) {
  if (!string) {
    return 0;
  }
  if (*string == 'R' || *string == 'r') {
    static const char *const aliases[][2] = {{"RIJNDAEL", "AES"}, {"RIJNDAEL192", "AES192"}, {"RIJNDAEL256", "AES256"}};
    for (const auto &a : aliases) {
      if (!ascii_strcasecmp(string, a[0])) {
        string = a[1];
        break;
      }
    }
  }
  if (int algo = find_by_name(string)) {
    return algo;
  }
  // Numeric form: "S9" gives 9 if that cipher is registered and not disabled. A lone "S" or
  // trailing text as in "S9x" gives 0.
  if ((*string == 'S' || *string == 's') && string[1]) {
    char *end;
    // strtol reports overflow only through errno and leaves it alone on success, so an old value
    // must be cleared first.
    errno = 0;
    const long val = std::strtol(string + 1, &end, 10);
    if (!*end && !errno && val >= INT_MIN && val <= INT_MAX && !check_cipher_algo(static_cast<int>(val))) {
      return static_cast<int>(val);
    }
  }
  return 0;
}

const char *cipher_algo_to_string(int algo) {
  const cipher_table_s *row = cipher_find_row(algo);
  return row ? row->name : nullptr;
}

void disable_cipher_algo(int algo) {
  for (int &slot : disabled_algos) {
    // Zero marks a free slot, and slots fill from the front. Disabling the same identifier twice
    // finds its old slot and uses no new one.
    if (!slot || slot == algo) {
      slot = algo;
      return;
    }
  }
  k27_log_fatal("can't disable cipher algo %d: table full\n", algo);
}

int check_cipher_algo(int algo) {
  if (!cipher_find_row(algo)) {
    return K27ERR_UNKNOWN_CIPHER_ALGORITHM;
  }
  for (int d : disabled_algos) {
    if (d && d == algo) {
      return K27ERR_UNKNOWN_CIPHER_ALGORITHM;
    }
  }
  return 0;
}

unsigned cipher_get_keylen(int algo) { return row_value(algo, &cipher_table_s::keylen, "cipher %d w/o key length\n"); }

unsigned cipher_get_blocksize(int algo) {
  return row_value(algo, &cipher_table_s::blocksize, "cipher %d w/o blocksize\n");
}
