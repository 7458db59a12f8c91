// DSA (FIPS 186) for OpenPGP identifier 17: key generation with a chosen
// size of the subgroup order q, the secret-key check, signing and
// verification of a digest already turned into an MPI.
#include "algorithms.h"
#include "cipher.h"
#include "pk-common.h"

namespace {

struct DSA_public_key {
  MPI p;  // prime modulus
  MPI q;  // prime order of the subgroup, a divisor of p - 1
  MPI g;  // generator of the subgroup of order q
  MPI y;  // g^x mod p
};

struct DSA_secret_key {
  MPI p;
  MPI q;
  MPI g;
  MPI y;
  MPI x;  // 0 < x < q - 1
};

pk_progress_slot progress_slot;

// A fresh secret 0 < k < q.  Retries renew only the leading 4 bytes of the
// random buffer, which saves entropy.  The caller makes sure that q > 1.
MPI gen_k(MPI q) {
  MPI k = mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(q)));
  const unsigned nbits = mpi_get_nbits(q);
  const unsigned nbytes = (nbits + 7) / 8;
  byte *rndbuf = nullptr;

  if (k27c_debug_mode) {
    k27_log_debug("choosing a random k ");
  }
  for (;;) {
    progress_slot.debug_put('.');
    pk_redraw_secret(&rndbuf, nbits, 4, 1);
    mpi_set_buffer(k, rndbuf, nbytes, 0);
    mpi_clear_highbit(k, nbits);
    mpi_normalize(k);
    if (mpi_cmp(k, q) >= 0) {
      progress_slot.debug_put('+');
      continue;
    }
    if (mpi_cmp_ui(k, 0) <= 0) {
      progress_slot.debug_put('-');
      continue;
    }
    break;
  }
  xfree(rndbuf);
  progress_slot.debug_put('\n');
  return k;
}

// r = (g^k mod p) mod q, s = k^-1 (x r + hash) mod q.
void sign(MPI r, MPI s, MPI hash, const DSA_secret_key *skey) {
  MPI k = gen_k(skey->q);
  mpi_powm(r, skey->g, k, skey->p);
  mpi_fdiv_r(r, r, skey->q);

  MPI kinv = mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(k)));
  mpi_invm(kinv, k, skey->q);
  MPI tmp = mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(skey->p)));
  mpi_mul(tmp, skey->x, r);
  mpi_add(tmp, tmp, hash);
  mpi_mulm(s, kinv, tmp, skey->q);

  mpi_free(k);
  mpi_free(kinv);
  mpi_free(tmp);
}

bool verify(MPI r, MPI s, MPI hash, const DSA_public_key *pkey) {
  if (!(mpi_cmp_ui(r, 0) > 0 && mpi_cmp(r, pkey->q) < 0)) {
    return false;
  }
  if (!(mpi_cmp_ui(s, 0) > 0 && mpi_cmp(s, pkey->q) < 0)) {
    return false;
  }
  const unsigned nlimbs = static_cast<unsigned>(mpi_get_nlimbs(pkey->p));
  MPI w = mpi_alloc(nlimbs);
  MPI u1 = mpi_alloc(nlimbs);
  MPI u2 = mpi_alloc(nlimbs);
  MPI v = mpi_alloc(nlimbs);

  mpi_invm(w, s, pkey->q);
  mpi_mulm(u1, hash, w, pkey->q);
  mpi_mulm(u2, r, w, pkey->q);
  // v = g^u1 * y^u2 mod p in one simultaneous exponentiation.
  MPI base[3] = {pkey->g, pkey->y, nullptr};
  MPI exp[3] = {u1, u2, nullptr};
  mpi_mulpowm(v, base, exp, pkey->p);
  mpi_fdiv_r(v, v, pkey->q);
  const bool good = !mpi_cmp(v, r);

  mpi_free(w);
  mpi_free(u1);
  mpi_free(u2);
  mpi_free(v);
  return good;
}

bool check_secret_key(const DSA_secret_key *sk) { return pk_power_matches(sk->g, sk->x, sk->p, sk->y); }

// Sign a random value with the new key and verify it with its public part.
void test_keys(const DSA_secret_key *sk, unsigned qbits) {
  const DSA_public_key pk = {sk->p, sk->q, sk->g, sk->y};
  MPI test = mpi_alloc(mpi_nlimb_hint_from_nbits(qbits));
  MPI out1_a = mpi_alloc(mpi_nlimb_hint_from_nbits(qbits));
  MPI out1_b = mpi_alloc(mpi_nlimb_hint_from_nbits(qbits));

  pk_set_random(test, qbits, 0, 0);

  sign(out1_a, out1_b, test, sk);
  if (!verify(out1_a, out1_b, test, &pk)) {
    k27_log_fatal("DSA:: sign, verify failed\n");
  }
  mpi_free(test);
  mpi_free(out1_a);
  mpi_free(out1_b);
}

void generate(DSA_secret_key *sk, unsigned nbits, unsigned qbits, MPI **ret_factors) {
  k27_assert(nbits >= 512);
  k27_assert(qbits >= 160 && qbits % 8 == 0);

  MPI p = generate_elg_prime(1, nbits, qbits, nullptr, ret_factors);
  MPI q = mpi_copy((*ret_factors)[0]);
  if (mpi_get_nbits(q) != qbits) {
    BUG();
  }

  MPI e = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(p)));
  MPI t = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(p)));
  mpi_sub_ui(t, p, 1);
  mpi_fdiv_q(e, t, q);
  MPI g = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(p)));
  MPI h = mpi_alloc_set_ui(1);
  do {
    mpi_add_ui(h, h, 1);
    mpi_powm(g, h, e, p);
  } while (!mpi_cmp_ui(g, 1));

  if (k27c_debug_mode) {
    k27_log_debug("choosing a random x ");
  }
  mpi_sub_ui(t, q, 1);
  MPI x = mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(q)));
  byte *rndbuf = nullptr;
  do {
    progress_slot.debug_put('.');
    pk_redraw_secret(&rndbuf, qbits, 2, 2);
    mpi_set_buffer(x, rndbuf, (qbits + 7) / 8, 0);
    mpi_clear_highbit(x, qbits + 1);
    mpi_normalize(x);
  } while (!(mpi_cmp_ui(x, 0) > 0 && mpi_cmp(x, t) < 0));
  xfree(rndbuf);
  mpi_free(e);
  mpi_free(t);
  mpi_free(h);

  MPI y = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(p)));
  mpi_powm(y, g, x, p);

  if (k27c_debug_mode) {
    progress_slot.put('\n');
    k27_log_mpidump("dsa  p= ", p);
    k27_log_mpidump("dsa  q= ", q);
    k27_log_mpidump("dsa  g= ", g);
    k27_log_mpidump("dsa  y= ", y);
  }
  *sk = {p, q, g, y, x};
  test_keys(sk, qbits);
}

}  // namespace

void register_pk_dsa_progress(pk_progress_fn cb, void *cb_data) {
  progress_slot = {cb, cb_data};
}

int dsa2_generate(int algo, unsigned nbits, unsigned qbits, MPI *skey, MPI **retfactors) {
  if (algo != PUBKEY_ALGO_DSA) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  // q comes from the factor list, so one is always made; without a caller
  // to take it, it is released here.
  MPI *own_factors = nullptr;
  MPI **factors = retfactors ? retfactors : &own_factors;
  DSA_secret_key sk;
  generate(&sk, nbits, qbits, factors);
  skey[0] = sk.p;
  skey[1] = sk.q;
  skey[2] = sk.g;
  skey[3] = sk.y;
  skey[4] = sk.x;
  if (own_factors) {
    for (MPI *f = own_factors; *f; f++) {
      mpi_free(*f);
    }
    xfree(own_factors);
  }
  return 0;
}

int dsa_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors) {
  return dsa2_generate(algo, nbits, 160, skey, retfactors);
}

int dsa_check_secret_key(int algo, MPI *skey) {
  if (algo != PUBKEY_ALGO_DSA) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  if (!pk_mpis_present(skey, 5)) {
    return K27ERR_BAD_MPI;
  }
  const DSA_secret_key sk = {skey[0], skey[1], skey[2], skey[3], skey[4]};
  return check_secret_key(&sk) ? 0 : K27ERR_BAD_SECRET_KEY;
}

int dsa_sign(int algo, MPI *resarr, MPI data, MPI *skey) {
  if (algo != PUBKEY_ALGO_DSA) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  if (!data || !pk_mpis_present(skey, 5)) {
    return K27ERR_BAD_MPI;
  }
  const DSA_secret_key sk = {skey[0], skey[1], skey[2], skey[3], skey[4]};
  // No k lies strictly between 0 and a q below 2: the search for one would
  // never end.
  if (mpi_cmp_ui(sk.q, 1) <= 0) {
    return K27ERR_BAD_SECRET_KEY;
  }
  resarr[0] = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(sk.p)));
  resarr[1] = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(sk.p)));
  sign(resarr[0], resarr[1], data, &sk);
  return 0;
}

int dsa_verify(int algo, MPI hash, MPI *data, MPI *pkey) {
  if (algo != PUBKEY_ALGO_DSA) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  if (!hash || !pk_mpis_present(data, 2) || !pk_mpis_present(pkey, 4)) {
    return K27ERR_BAD_MPI;
  }
  const DSA_public_key pk = {pkey[0], pkey[1], pkey[2], pkey[3]};
  return verify(data[0], data[1], hash, &pk) ? 0 : K27ERR_BAD_SIGNATURE;
}

unsigned dsa_get_nbits(int algo, MPI *pkey) { return algo == PUBKEY_ALGO_DSA ? mpi_get_nbits(pkey[0]) : 0; }

const char *dsa_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *use) {
  return pk_describe({4, 5, 0, 2}, algo == PUBKEY_ALGO_DSA, "DSA", USAGE_SIGN, npkey, nskey, nenc, nsig, use);
}
