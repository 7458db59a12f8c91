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
mpi_ptr gen_k(MPI q) {
  mpi_ptr k(mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(q))));
  const unsigned nbits = mpi_get_nbits(q);
  const unsigned nbytes = (nbits + 7) / 8;
  xmalloc_ptr<byte> rndbuf;

  if (k27c_debug_mode) {
    k27_log_debug("choosing a random k ");
  }
  for (;;) {
    progress_slot.debug_put('.');
    pk_redraw_secret(rndbuf, nbits, 4, 1);
    mpi_set_buffer(k.get(), rndbuf.get(), nbytes, 0);
    mpi_clear_highbit(k.get(), nbits);
    mpi_normalize(k.get());
    if (mpi_cmp(k.get(), q) >= 0) {
      progress_slot.debug_put('+');
      continue;
    }
    if (mpi_cmp_ui(k.get(), 0) <= 0) {
      progress_slot.debug_put('-');
      continue;
    }
    break;
  }
  progress_slot.debug_put('\n');
  return k;
}

// r = (g^k mod p) mod q, s = k^-1 (x r + hash) mod q.
void sign(MPI r, MPI s, MPI hash, const DSA_secret_key *skey) {
  const mpi_ptr k = gen_k(skey->q);
  mpi_powm(r, skey->g, k.get(), skey->p);
  mpi_fdiv_r(r, r, skey->q);

  const mpi_ptr kinv(mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(k.get()))));
  mpi_invm(kinv.get(), k.get(), skey->q);
  const mpi_ptr tmp(mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(skey->p))));
  mpi_mul(tmp.get(), skey->x, r);
  mpi_add(tmp.get(), tmp.get(), hash);
  mpi_mulm(s, kinv.get(), tmp.get(), skey->q);
}

bool verify(MPI r, MPI s, MPI hash, const DSA_public_key *pkey) {
  if (!(mpi_cmp_ui(r, 0) > 0 && mpi_cmp(r, pkey->q) < 0)) {
    return false;
  }
  if (!(mpi_cmp_ui(s, 0) > 0 && mpi_cmp(s, pkey->q) < 0)) {
    return false;
  }
  const unsigned nlimbs = static_cast<unsigned>(mpi_get_nlimbs(pkey->p));
  const mpi_ptr w(mpi_alloc(nlimbs)), u1(mpi_alloc(nlimbs)), u2(mpi_alloc(nlimbs)), v(mpi_alloc(nlimbs));

  mpi_invm(w.get(), s, pkey->q);
  mpi_mulm(u1.get(), hash, w.get(), pkey->q);
  mpi_mulm(u2.get(), r, w.get(), pkey->q);
  // v = g^u1 * y^u2 mod p in one simultaneous exponentiation.
  MPI base[3] = {pkey->g, pkey->y, nullptr};
  MPI exp[3] = {u1.get(), u2.get(), nullptr};
  mpi_mulpowm(v.get(), base, exp, pkey->p);
  mpi_fdiv_r(v.get(), v.get(), pkey->q);
  return !mpi_cmp(v.get(), r);
}

bool check_secret_key(const DSA_secret_key *sk) { return pk_power_matches(sk->g, sk->x, sk->p, sk->y); }

// Sign a random value with the new key and verify it with its public part.
void test_keys(const DSA_secret_key *sk, unsigned qbits) {
  const DSA_public_key pk = {sk->p, sk->q, sk->g, sk->y};
  const unsigned nlimbs = mpi_nlimb_hint_from_nbits(qbits);
  const mpi_ptr test(mpi_alloc(nlimbs)), out1_a(mpi_alloc(nlimbs)), out1_b(mpi_alloc(nlimbs));

  pk_set_random(test.get(), qbits, 0, 0);

  sign(out1_a.get(), out1_b.get(), test.get(), sk);
  if (!verify(out1_a.get(), out1_b.get(), test.get(), &pk)) {
    k27_log_fatal("DSA:: sign, verify failed\n");
  }
}

void generate(DSA_secret_key *sk, unsigned nbits, unsigned qbits, MPI **ret_factors) {
  k27_assert(nbits >= 512);
  k27_assert(qbits >= 160 && qbits % 8 == 0);

  mpi_ptr p(generate_elg_prime(1, nbits, qbits, nullptr, ret_factors));
  mpi_ptr q(mpi_copy((*ret_factors)[0]));
  if (mpi_get_nbits(q.get()) != qbits) {
    BUG();
  }

  const unsigned nlimbs = static_cast<unsigned>(mpi_get_nlimbs(p.get()));
  const mpi_ptr e(mpi_alloc(nlimbs)), t(mpi_alloc(nlimbs)), h(mpi_alloc_set_ui(1));
  mpi_ptr g(mpi_alloc(nlimbs));
  mpi_sub_ui(t.get(), p.get(), 1);
  mpi_fdiv_q(e.get(), t.get(), q.get());
  do {
    mpi_add_ui(h.get(), h.get(), 1);
    mpi_powm(g.get(), h.get(), e.get(), p.get());
  } while (!mpi_cmp_ui(g.get(), 1));

  if (k27c_debug_mode) {
    k27_log_debug("choosing a random x ");
  }
  mpi_sub_ui(t.get(), q.get(), 1);
  MPI x, y;
  pk_draw_secret_x(&x, &y, qbits, t.get(), g.get(), p.get(), progress_slot);

  if (k27c_debug_mode) {
    progress_slot.put('\n');
    k27_log_mpidump("dsa  p= ", p.get());
    k27_log_mpidump("dsa  q= ", q.get());
    k27_log_mpidump("dsa  g= ", g.get());
    k27_log_mpidump("dsa  y= ", y);
  }
  *sk = {p.release(), q.release(), g.release(), y, x};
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
  pk_free_factors(own_factors);
  return 0;
}

int dsa_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors) {
  return dsa2_generate(algo, nbits, 160, skey, retfactors);
}

int dsa_check_secret_key(int algo, MPI *skey) {
  if (algo != PUBKEY_ALGO_DSA) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  DSA_secret_key sk;
  if (!pk_unpack(skey, &sk)) {
    return K27ERR_BAD_MPI;
  }
  return check_secret_key(&sk) ? 0 : K27ERR_BAD_SECRET_KEY;
}

int dsa_sign(int algo, MPI *resarr, MPI data, MPI *skey) {
  if (algo != PUBKEY_ALGO_DSA) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  DSA_secret_key sk;
  if (!data || !pk_unpack(skey, &sk)) {
    return K27ERR_BAD_MPI;
  }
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
  DSA_public_key pk;
  if (!hash || !pk_mpis_present(data, 2) || !pk_unpack(pkey, &pk)) {
    return K27ERR_BAD_MPI;
  }
  return verify(data[0], data[1], hash, &pk) ? 0 : K27ERR_BAD_SIGNATURE;
}

unsigned dsa_get_nbits(int algo, MPI *pkey) { return algo == PUBKEY_ALGO_DSA ? mpi_get_nbits(pkey[0]) : 0; }

const char *dsa_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *use) {
  return pk_describe({4, 5, 0, 2}, algo == PUBKEY_ALGO_DSA, "DSA", USAGE_SIGN, npkey, nskey, nenc, nsig, use);
}
