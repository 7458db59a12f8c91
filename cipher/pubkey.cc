// The public-key registry: one descriptor per implemented OpenPGP
// identifier, the list of identifiers the user disabled, the usage check and
// the dispatch of every public-key operation by identifier; and the PKCS#1
// frame of a digest that an RSA signature signs.
#include <cstring>
#include <initializer_list>

#include "algorithms.h"
#include "cipher.h"

namespace {

// Maps an OpenPGP public-key identifier to the functions and counts of the module behind it.
// Lookups go through find_row, which fills the static table on the first miss; the pubkey_* entry
// points then call through the row found, or return an error or 0 when there is none. Identifier
// 20 has no row, so it is special-cased where it is supported. Disabled identifiers are kept apart
// from the table and consulted by check_pubkey_algo2, not by the operations themselves.
// pkcs1_encode_md stands alone and uses none of this state.
struct pubkey_table_s {
  const char *name;  // null ends the filled rows
  int algo;
  int npkey;
  int nskey;
  int nenc;
  int nsig;
  int use;
  int (*generate)(int algo, unsigned nbits, MPI *skey, MPI **retfactors);
  int (*check_secret_key)(int algo, MPI *skey);
  int (*encrypt)(int algo, MPI *resarr, MPI data, MPI *pkey);
  int (*decrypt)(int algo, MPI *result, MPI *data, MPI *skey);
  int (*sign)(int algo, MPI *resarr, MPI data, MPI *skey);
  int (*verify)(int algo, MPI hash, MPI *data, MPI *pkey);
  unsigned (*get_nbits)(int algo, MPI *pkey);
};

// Static storage starts zeroed, so before the fill the first name is null and a walk ends at once.
// At least one row must stay unfilled as the terminator.
pubkey_table_s pubkey_table[10];
// Filled from the front; 0 marks a free slot.
int disabled_algos[10];
int table_filled;

// Counts of identifier 20 (ElGamal for signing and encryption), which has
// no row of its own.
constexpr int ELG_NPKEY = 3, ELG_NSKEY = 4, ELG_NENC = 2, ELG_NSIG = 2;

// An operation the algorithm does not have.  Such a request can come from a
// crafted key, so it is refused rather than treated as a program bug.
int dummy_encrypt(int, MPI *, MPI, MPI *) { return K27ERR_UNKNOWN_PUBKEY_ALGORITHM; }
int dummy_decrypt(int, MPI *, MPI *, MPI *) { return K27ERR_UNKNOWN_PUBKEY_ALGORITHM; }
int dummy_sign(int, MPI *, MPI, MPI *) { return K27ERR_UNKNOWN_PUBKEY_ALGORITHM; }
int dummy_verify(int, MPI, MPI *, MPI *) { return K27ERR_UNKNOWN_PUBKEY_ALGORITHM; }

// Linear search that relies on the null name after the last filled row to stop.
const pubkey_table_s *walk(int algo) {
  for (const pubkey_table_s *row = pubkey_table; row->name; row++) {
    if (row->algo == algo) {
      return row;
    }
  }
  return nullptr;
}

// The row of ALGO, filling the table at the first lookup.
const pubkey_table_s *find_row(int algo) {
  const pubkey_table_s *row = walk(algo);
  // Searches again only if this call did the filling. Later misses get 0 from the loader and
  // return null after a single walk.
  if (!row && load_pubkey_modules()) {
    row = walk(algo);
  }
  return row;
}

bool is_disabled(int algo) {
  for (int a : disabled_algos) {
    if (a == algo) {
      return true;
    }
  }
  return false;
}

// One of the four counts of ALGO; identifier 20 has fixed ones.
int row_count(int algo, int pubkey_table_s::*field, int elg_value) {
  if (algo == PUBKEY_ALGO_ELGAMAL) {
    return elg_value;
  }
  const pubkey_table_s *row = find_row(algo);
  // An unknown identifier counts as 0, so loops bounded by the count, such as the debug dumps,
  // touch no array entry.
  return row ? row->*field : 0;
}

// One labelled array of values for the debug dumps.
struct dump_item {
  const char *label;
  MPI *a;
  int n;
};

void dump(std::initializer_list<dump_item> items) {
  for (const dump_item &item : items) {
    for (int i = 0; i < item.n; i++) {
      k27_log_mpidump(item.label, item.a[i]);
    }
  }
}

// With the debug switch: the operation and its input values before it runs.
// The key arrays are dumped as far as their public part goes.
void debug_enter(const char *op, int algo, std::initializer_list<dump_item> items) {
  if (k27c_debug_mode) {
    k27_log_debug("%s: algo=%d\n", op, algo);
    dump(items);
  }
}

// With the debug switch: the result values of an operation that succeeded.
int debug_result(int rc, dump_item result) {
  // After an error the result array may hold unset entries, so it is dumped only on success.
  if (!rc && k27c_debug_mode) {
    dump({result});
  }
  return rc;
}

}  // namespace

void setup_pubkey_table(void) {
  typedef const char *get_info_fn(int, int *, int *, int *, int *, int *);
  struct module_row {
    int algo;
    get_info_fn *get_info;
    bool enc;
    bool sig;
  };
  // Table order is also search order: a lookup by name returns the first row that matches. The
  // three RSA identifiers share one module and differ in the two flags.
  static constexpr module_row rows[] = {
      {PUBKEY_ALGO_ELGAMAL_E, elg_get_info, true, false}, {PUBKEY_ALGO_DSA, dsa_get_info, false, true},
      {PUBKEY_ALGO_RSA, rsa_get_info, true, true},        {PUBKEY_ALGO_RSA_E, rsa_get_info, true, false},
      {PUBKEY_ALGO_RSA_S, rsa_get_info, false, true},
  };
  size_t i = 0;
  for (const module_row &m : rows) {
    pubkey_table_s &t = pubkey_table[i++];
    t.algo = m.algo;
    t.name = m.get_info(m.algo, &t.npkey, &t.nskey, &t.nenc, &t.nsig, &t.use);
    // A null name would act as the terminator and hide every row after it.
    if (!t.name) {
      BUG();
    }
    switch (m.algo) {
      case PUBKEY_ALGO_ELGAMAL_E:
        t.generate = elg_generate;
        t.check_secret_key = elg_check_secret_key;
        t.encrypt = elg_encrypt;
        t.decrypt = elg_decrypt;
        t.get_nbits = elg_get_nbits;
        break;
      case PUBKEY_ALGO_DSA:
        t.generate = dsa_generate;
        t.check_secret_key = dsa_check_secret_key;
        t.sign = dsa_sign;
        t.verify = dsa_verify;
        t.get_nbits = dsa_get_nbits;
        break;
      // Covers the three RSA identifiers, all given the full set of operations; the flags below
      // take back what an identifier may not do.
      default:
        t.generate = rsa_generate;
        t.check_secret_key = rsa_check_secret_key;
        t.encrypt = rsa_encrypt;
        t.decrypt = rsa_decrypt;
        t.sign = rsa_sign;
        t.verify = rsa_verify;
        t.get_nbits = rsa_get_nbits;
        break;
    }
    // Must come after the switch. For PUBKEY_ALGO_RSA_S it replaces the rsa_encrypt and
    // rsa_decrypt just stored; for DSA it fills pointers the switch left null, so no row ends up
    // with a null operation.
    if (!m.enc) {
      t.encrypt = dummy_encrypt;
      t.decrypt = dummy_decrypt;
    }
    if (!m.sig) {
      t.sign = dummy_sign;
      t.verify = dummy_verify;
    }
  }
  // Continues from the last filled row: with five modules, slots 5 to 9 become terminators.
  for (; i < DIM(pubkey_table); i++) {
    pubkey_table[i].name = nullptr;
  }
}

// Returns 1 only for the call that filled the table, which tells callers that a repeated search is
// worthwhile.
int load_pubkey_modules(void) {
  if (table_filled) {
    return 0;
  }
  table_filled = 1;
  setup_pubkey_table();
  return 1;
}

int string_to_pubkey_algo(const char *string) {
  // The first pass may meet an empty table; the second runs only if the loader has just filled it.
  // No match gives 0.
  for (int pass = 0; pass < 2; pass++) {
    for (const pubkey_table_s *row = pubkey_table; row->name; row++) {
      if (!ascii_strcasecmp(row->name, string)) {
        return row->algo;
      }
    }
    if (!load_pubkey_modules()) {
      break;
    }
  }
  return 0;
}

const char *pubkey_algo_to_string(int algo) {
  if (algo == PUBKEY_ALGO_ELGAMAL) {
    return "ELG";
  }
  const pubkey_table_s *row = find_row(algo);
  return row ? row->name : nullptr;
}

void disable_pubkey_algo(int algo) {
  for (int &a : disabled_algos) {
    // Stops at the identifier itself or the first free slot, so disabling one twice uses a single
    // slot. Only an eleventh distinct identifier reaches the fatal error.
    if (!a || a == algo) {
      a = algo;
      return;
    }
  }
  k27_log_fatal("can't disable pubkey algo %d: table full\n", algo);
}

// With no usage bits the usage test passes for any row, leaving the known and not-disabled checks.
int check_pubkey_algo(int algo) { return check_pubkey_algo2(algo, 0); }

int check_pubkey_algo2(int algo, unsigned use) {
  // Compares for equality, not by bit: identifier 20 is accepted for encryption alone. Any other
  // use keeps 20, finds no row and is reported as unknown.
  if (algo == PUBKEY_ALGO_ELGAMAL && use == USAGE_ENCRYPT) {
    algo = PUBKEY_ALGO_ELGAMAL_E;
  }
  const pubkey_table_s *row = find_row(algo);
  if (!row) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  // Runs before the disabled check, so an identifier that is both unsuitable and disabled is
  // reported as unusable.
  if (((use & USAGE_SIGN) && !(row->use & USAGE_SIGN)) ||
      ((use & USAGE_ENCRYPT) && !(row->use & USAGE_ENCRYPT))) {
    return K27ERR_UNUSABLE_PUBKEY_ALGORITHM;
  }
  if (is_disabled(algo)) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  return 0;
}

int pubkey_get_npkey(int algo) { return row_count(algo, &pubkey_table_s::npkey, ELG_NPKEY); }
int pubkey_get_nskey(int algo) { return row_count(algo, &pubkey_table_s::nskey, ELG_NSKEY); }
int pubkey_get_nsig(int algo) { return row_count(algo, &pubkey_table_s::nsig, ELG_NSIG); }
int pubkey_get_nenc(int algo) { return row_count(algo, &pubkey_table_s::nenc, ELG_NENC); }

unsigned pubkey_nbits(int algo, MPI *pkey) {
  if (algo == PUBKEY_ALGO_ELGAMAL) {
    return mpi_get_nbits(pkey[0]);
  }
  const pubkey_table_s *row = find_row(algo);
  return row ? row->get_nbits(algo, pkey) : 0;
}

int pubkey_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors) {
  const pubkey_table_s *row = find_row(algo);
  return row ? row->generate(algo, nbits, skey, retfactors) : K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
}

int pubkey_check_secret_key(int algo, MPI *skey) {
  const pubkey_table_s *row = find_row(algo);
  return row ? row->check_secret_key(algo, skey) : K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
}

int pubkey_encrypt(int algo, MPI *resarr, MPI data, MPI *pkey) {
  // Logged before the mapping below, so the dump shows the identifier the caller passed.
  debug_enter("pubkey_encrypt", algo, {{"  pkey:", pkey, pubkey_get_npkey(algo)}});
  if (algo == PUBKEY_ALGO_ELGAMAL) {
    algo = PUBKEY_ALGO_ELGAMAL_E;
  }
  const pubkey_table_s *row = find_row(algo);
  if (!row) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  return debug_result(row->encrypt(algo, resarr, data, pkey), {"  encr:", resarr, row->nenc});
}

// The result is nulled first, so it is null when no row is found.
int pubkey_decrypt(int algo, MPI *result, MPI *data, MPI *skey) {
  *result = nullptr;
  // The public count is used for the secret key on purpose: for identifier 20 that is 3 of 4
  // values, keeping the last out of the log.
  debug_enter("pubkey_decrypt", algo,
              {{"  skey:", skey, pubkey_get_npkey(algo)}, {"  data:", data, pubkey_get_nenc(algo)}});
  if (algo == PUBKEY_ALGO_ELGAMAL) {
    algo = PUBKEY_ALGO_ELGAMAL_E;
  }
  const pubkey_table_s *row = find_row(algo);
  // Bypasses debug_result, so the decrypted value is not dumped here.
  return row ? row->decrypt(algo, result, data, skey) : K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
}

// Unlike encryption, identifier 20 is not mapped here and ends in the unknown-algorithm error.
int pubkey_sign(int algo, MPI *resarr, MPI data, MPI *skey) {
  const pubkey_table_s *row = find_row(algo);
  debug_enter("pubkey_sign", algo, {{"  skey:", skey, pubkey_get_npkey(algo)}, {"  data:", &data, 1}});
  if (!row) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  return debug_result(row->sign(algo, resarr, data, skey), {"   sig:", resarr, row->nsig});
}

int pubkey_verify(int algo, MPI hash, MPI *data, MPI *pkey) {
  const pubkey_table_s *row = find_row(algo);
  return row ? row->verify(algo, hash, data, pkey) : K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
}

// Builds the padded number as wide as an nbits modulus; null means the modulus is too short. The
// caller owns the returned MPI. len must not exceed the digest length of algo.
MPI pkcs1_encode_md(MD_HANDLE md, int algo, size_t len, unsigned nbits, const byte *asn, size_t asnlen) {
  const size_t nframe = (static_cast<size_t>(nbits) + 7) / 8;
  // 00 01, at least two bytes FF, 00, the prefix, the digest.
  if (nframe < len + asnlen + 5) {
    return nullptr;
  }
  byte *frame = static_cast<byte *>(md->secure ? xmalloc_secure(nframe) : xmalloc(nframe));
  size_t n = 0;
  // The leading zero byte keeps the number below any modulus of exactly nbits bits.
  frame[n++] = 0;
  frame[n++] = 1;
  // Cannot wrap, as the size check above leaves at least 2. Example: 1024 bits give 128 bytes, and
  // with a 16-byte digest and an 18-byte prefix the padding is 128 - 16 - 18 - 3 = 91.
  const size_t pad = nframe - len - asnlen - 3;
  std::memset(frame + n, 0xff, pad);
  n += pad;
  frame[n++] = 0;
  std::memcpy(frame + n, asn, asnlen);
  n += asnlen;
  std::memcpy(frame + n, md_read(md, algo), len);
  const unsigned nlimbs = mpi_nlimb_hint_from_nbytes(static_cast<unsigned>(nframe));
  MPI a = md->secure ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
  mpi_set_buffer(a, frame, static_cast<unsigned>(nframe), 0);
  // Wiped before release because the frame contains the digest, which may come from a secure
  // handle.
  wipememory(frame, nframe);
  xfree(frame);
  return a;
}
