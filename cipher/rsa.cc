// RSA for the OpenPGP identifiers 1 (sign and encrypt), 2 (encrypt only)
// and 3 (sign only): key generation, the secret-key check, the public
// operation and the secret operation by the Chinese remainder theorem.  The
// values are bare integers; padding is the caller's business.
#include "algorithms.h"
#include "cipher.h"
#include "pk-common.h"

namespace {

struct RSA_public_key {
  MPI n;
  MPI e;
};

struct RSA_secret_key {
  MPI n;
  MPI e;
  MPI d;
  MPI p;  // p < q for generated keys
  MPI q;
  MPI u;  // p^-1 mod q
};

bool is_rsa(int algo) {
  return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S;
}

bool can_encrypt(int algo) { return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_E; }
bool can_sign(int algo) { return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_S; }

// output = input^e mod n; output may be input.
void public_op(MPI output, MPI input, const RSA_public_key *pkey) {
  if (output == input) {
    MPI x = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(input) * 2));
    mpi_powm(x, input, pkey->e, pkey->n);
    mpi_set(output, x);
    mpi_free(x);
  } else {
    mpi_powm(output, input, pkey->e, pkey->n);
  }
}

// output = input^d mod n by the Chinese remainder theorem (Garner's form):
// m1 = input^(d mod p-1) mod p, m2 = input^(d mod q-1) mod q,
// output = m1 + p * (u * (m2 - m1) mod q).
void secret_op(MPI output, MPI input, const RSA_secret_key *skey) {
  const unsigned nlimbs = static_cast<unsigned>(mpi_get_nlimbs(skey->n) + 1);
  MPI m1 = mpi_alloc_secure(nlimbs);
  MPI m2 = mpi_alloc_secure(nlimbs);
  MPI h = mpi_alloc_secure(nlimbs);

  mpi_sub_ui(h, skey->p, 1);
  mpi_fdiv_r(h, skey->d, h);
  mpi_powm(m1, input, h, skey->p);
  mpi_sub_ui(h, skey->q, 1);
  mpi_fdiv_r(h, skey->d, h);
  mpi_powm(m2, input, h, skey->q);
  mpi_sub(h, m2, m1);
  if (mpi_is_neg(h)) {
    mpi_add(h, h, skey->q);
  }
  mpi_mulm(h, skey->u, h, skey->q);
  mpi_mul(h, h, skey->p);
  mpi_add(output, m1, h);

  mpi_free(h);
  mpi_free(m1);
  mpi_free(m2);
}

bool check_secret_key(const RSA_secret_key *sk) {
  MPI temp = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(sk->p) * 2));
  mpi_mul(temp, sk->p, sk->q);
  const bool good = !mpi_cmp(temp, sk->n);
  mpi_free(temp);
  return good;
}

// Both directions on a random value 64 bits shorter than the modulus.
void test_keys(const RSA_secret_key *sk, unsigned nbits) {
  const RSA_public_key pk = {sk->n, sk->e};
  const unsigned nlimbs = mpi_nlimb_hint_from_nbits(nbits);
  MPI test = mpi_alloc(nlimbs);
  MPI out1 = mpi_alloc(nlimbs);
  MPI out2 = mpi_alloc(nlimbs);

  pk_set_random(test, nbits, 0, 0);

  public_op(out1, test, &pk);
  secret_op(out2, out1, sk);
  if (mpi_cmp(test, out2)) {
    k27_log_fatal("RSA operation: public, secret failed\n");
  }
  secret_op(out1, test, sk);
  public_op(out2, out1, &pk);
  if (mpi_cmp(test, out2)) {
    k27_log_fatal("RSA operation: secret, public failed\n");
  }
  mpi_free(test);
  mpi_free(out1);
  mpi_free(out2);
}

void generate(RSA_secret_key *sk, unsigned nbits) {
  if (nbits & 1) {
    nbits++;
  }
  const unsigned nlimbs = mpi_nlimb_hint_from_nbits(nbits);
  MPI p = nullptr, q = nullptr;
  MPI n = mpi_alloc(nlimbs);
  do {
    mpi_free(p);
    mpi_free(q);
    p = generate_secret_prime(nbits / 2);
    q = generate_secret_prime(nbits / 2);
    if (mpi_cmp(p, q) > 0) {
      mpi_swap(p, q);
    }
    mpi_mul(n, p, q);
  } while (mpi_get_nbits(n) != nbits);

  MPI t1 = mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(p)));
  MPI t2 = mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(p)));
  MPI phi = mpi_alloc_secure(nlimbs);
  MPI g = mpi_alloc_secure(nlimbs);
  MPI f = mpi_alloc_secure(nlimbs);
  mpi_sub_ui(t1, p, 1);
  mpi_sub_ui(t2, q, 1);
  mpi_mul(phi, t1, t2);
  mpi_gcd(g, t1, t2);
  mpi_fdiv_q(f, phi, g);  // lcm(p - 1, q - 1)

  MPI e = mpi_alloc(1);
  mpi_set_ui(e, 65537);
  while (!mpi_gcd(t1, e, phi)) {
    mpi_add_ui(e, e, 2);
  }

  // d and u are as secret as the primes.  The inverse copies the flags of
  // its working value, so the secure kind is set again afterwards.
  MPI d = mpi_alloc_secure(nlimbs);
  mpi_invm(d, e, f);
  mpi_set_secure(d);
  MPI u = mpi_alloc_secure(nlimbs);
  mpi_invm(u, p, q);
  mpi_set_secure(u);

  if (k27c_debug_mode) {
    k27_log_mpidump("  n= ", n);
    k27_log_mpidump("  e= ", e);
  }
  mpi_free(t1);
  mpi_free(t2);
  mpi_free(phi);
  mpi_free(f);
  mpi_free(g);

  *sk = {n, e, d, p, q, u};
  test_keys(sk, nbits - 64);
}

}  // namespace

int rsa_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors) {
  if (!is_rsa(algo)) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  RSA_secret_key sk;
  generate(&sk, nbits);
  skey[0] = sk.n;
  skey[1] = sk.e;
  skey[2] = sk.d;
  skey[3] = sk.p;
  skey[4] = sk.q;
  skey[5] = sk.u;
  if (retfactors) {
    // RSA hands back no factors: an empty, null-terminated list.
    *retfactors = static_cast<MPI *>(xcalloc(1, sizeof **retfactors));
  }
  return 0;
}

int rsa_check_secret_key(int algo, MPI *skey) {
  if (!is_rsa(algo)) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  if (!pk_mpis_present(skey, 6)) {
    return K27ERR_BAD_MPI;
  }
  const RSA_secret_key sk = {skey[0], skey[1], skey[2], skey[3], skey[4], skey[5]};
  return check_secret_key(&sk) ? 0 : K27ERR_BAD_SECRET_KEY;
}

int rsa_encrypt(int algo, MPI *resarr, MPI data, MPI *pkey) {
  if (!can_encrypt(algo)) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  if (!data || !pk_mpis_present(pkey, 2)) {
    return K27ERR_BAD_MPI;
  }
  const RSA_public_key pk = {pkey[0], pkey[1]};
  resarr[0] = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(pk.n)));
  public_op(resarr[0], data, &pk);
  return 0;
}

int rsa_decrypt(int algo, MPI *result, MPI *data, MPI *skey) {
  if (!can_encrypt(algo)) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  if (!data[0] || !pk_mpis_present(skey, 6)) {
    return K27ERR_BAD_MPI;
  }
  const RSA_secret_key sk = {skey[0], skey[1], skey[2], skey[3], skey[4], skey[5]};
  *result = mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(sk.n)));
  secret_op(*result, data[0], &sk);
  return 0;
}

int rsa_sign(int algo, MPI *resarr, MPI data, MPI *skey) {
  if (!can_sign(algo)) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  if (!data || !pk_mpis_present(skey, 6)) {
    return K27ERR_BAD_MPI;
  }
  const RSA_secret_key sk = {skey[0], skey[1], skey[2], skey[3], skey[4], skey[5]};
  resarr[0] = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(sk.n)));
  secret_op(resarr[0], data, &sk);
  return 0;
}

int rsa_verify(int algo, MPI hash, MPI *data, MPI *pkey) {
  if (!can_sign(algo)) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  if (!hash || !data[0] || !pk_mpis_present(pkey, 2)) {
    return K27ERR_BAD_MPI;
  }
  const RSA_public_key pk = {pkey[0], pkey[1]};
  MPI result = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(pk.n) + 1));
  public_op(result, data[0], &pk);
  const int rc = mpi_cmp(result, hash) ? K27ERR_BAD_SIGNATURE : 0;
  mpi_free(result);
  return rc;
}

unsigned rsa_get_nbits(int algo, MPI *pkey) { return is_rsa(algo) ? mpi_get_nbits(pkey[0]) : 0; }

const char *rsa_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *use) {
  const char *name = algo == PUBKEY_ALGO_RSA ? "RSA" : algo == PUBKEY_ALGO_RSA_E ? "RSA-E" : "RSA-S";
  const int usage = (can_sign(algo) ? USAGE_SIGN : 0) | (can_encrypt(algo) ? USAGE_ENCRYPT : 0);
  return pk_describe({2, 6, 1, 1}, is_rsa(algo), name, usage, npkey, nskey, nenc, nsig, use);
}
