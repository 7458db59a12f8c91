// RSA for the OpenPGP identifiers 1 (sign and encrypt), 2 (encrypt only)
// and 3 (sign only): key generation, the secret-key check, the public
// operation and the blinded secret operation by the Chinese remainder
// theorem.  The values are bare integers; padding is the caller's business.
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

mpi_ptr alloc_limbs(int nlimbs, bool secure = false) {
  const unsigned n = static_cast<unsigned>(nlimbs);
  return mpi_ptr(secure ? mpi_alloc_secure(n) : mpi_alloc(n));
}

// output = input^e mod n; output may be input.
void public_op(MPI output, MPI input, const RSA_public_key *pkey) {
  if (output == input) {
    const mpi_ptr x = alloc_limbs(mpi_get_nlimbs(input) * 2);
    mpi_powm(x.get(), input, pkey->e, pkey->n);
    mpi_set(output, x.get());
  } else {
    mpi_powm(output, input, pkey->e, pkey->n);
  }
}

// output = input^x mod n by the Chinese remainder theorem (Garner's form),
// for an x given by its residues x1 mod p-1 and x2 mod q-1:
// m1 = input^x1 mod p, m2 = input^x2 mod q,
// output = m1 + p * (u * (m2 - m1) mod q).  The two exponentiations run as
// one pair, which some processors do faster than one after the other.
void crt_pow(MPI output, MPI input, MPI x1, MPI x2, const RSA_secret_key *skey) {
  const int nlimbs = mpi_get_nlimbs(skey->n) + 1;
  const mpi_ptr m1 = alloc_limbs(nlimbs, true);
  const mpi_ptr m2 = alloc_limbs(nlimbs, true);
  const mpi_ptr h = alloc_limbs(nlimbs, true);
  mpi_powm_pair(m1.get(), input, x1, skey->p, m2.get(), input, x2, skey->q);
  mpi_sub(h.get(), m2.get(), m1.get());
  if (mpi_is_neg(h.get())) {
    mpi_add(h.get(), h.get(), skey->q);
  }
  mpi_mulm(h.get(), skey->u, h.get(), skey->q);
  mpi_mul(h.get(), h.get(), skey->p);
  mpi_add(output, m1.get(), h.get());
}

// output = input^d mod n.
void crt_op(MPI output, MPI input, const RSA_secret_key *skey) {
  const int nlimbs = mpi_get_nlimbs(skey->n) + 1;
  const mpi_ptr d1 = alloc_limbs(nlimbs, true);
  const mpi_ptr d2 = alloc_limbs(nlimbs, true);
  mpi_sub_ui(d1.get(), skey->p, 1);
  mpi_fdiv_r(d1.get(), skey->d, d1.get());
  mpi_sub_ui(d2.get(), skey->q, 1);
  mpi_fdiv_r(d2.get(), skey->d, d2.get());
  crt_pow(output, input, d1.get(), d2.get(), skey);
}

// Blinding: the secret operation runs on input * r^e mod n and its result is
// multiplied by r^-1, which gives the same value, so that its time says
// nothing about an input an attacker chose.  A fresh r costs an inverse
// (by Fermat's little theorem modulo p and q, as costly as one secret
// operation); as other RSA implementations do, each key keeps its pair
// (r^e, r^-1), squares both after every use (r becomes r^2) and draws a
// fresh r every kBlindingUses uses.  A few keys are kept, the oldest giving
// way; the pairs live in secure memory and are never freed.
constexpr int kBlindingUses = 32;
constexpr int kBlindingKeys = 4;
// Draws of r that may fail to be invertible before a key counts as one
// that cannot be blinded (n <= 1 or n made of small factors: a crafted key).
constexpr int kBlindingDraws = 16;

struct blinding_pair {
  MPI n, e;   // the key the pair belongs to (copies)
  MPI a, ai;  // r^e mod n and r^-1 mod n, secure
  int uses;
};
blinding_pair blinding_cache[kBlindingKeys];
int blinding_next;

// A fresh r for the key: r^e and r^-1 into the pair (set from temporaries,
// so that the kept values stay the size of n); false when none was found
// (the key's p or q is no prime, or n has small factors).
bool blinding_refresh(blinding_pair *b, const RSA_secret_key *skey) {
  const int nlimbs = mpi_get_nlimbs(b->n) + 1;
  const unsigned nbits = mpi_get_nbits(b->n);
  const mpi_ptr r = alloc_limbs(nlimbs, true);
  const mpi_ptr check = alloc_limbs(2 * nlimbs + 1, true);
  const mpi_ptr p2 = alloc_limbs(nlimbs, true);
  const mpi_ptr q2 = alloc_limbs(nlimbs, true);
  mpi_sub_ui(p2.get(), skey->p, 2);  // r^(p-2) = r^-1 mod p
  mpi_sub_ui(q2.get(), skey->q, 2);
  for (int i = 0; i < kBlindingDraws; i++) {
    pk_set_random(r.get(), nbits, 0, 1);
    mpi_fdiv_r(r.get(), r.get(), b->n);
    crt_pow(check.get(), r.get(), p2.get(), q2.get(), skey);
    mpi_set(b->ai, check.get());
    mpi_mulm(check.get(), b->ai, r.get(), b->n);
    if (!mpi_cmp_ui(check.get(), 1)) {
      mpi_powm(check.get(), r.get(), b->e, b->n);
      mpi_set(b->a, check.get());
      b->uses = 0;
      return true;
    }
  }
  return false;
}

// The blinding pair of the key, ready for one use; null when the key
// cannot be blinded.
blinding_pair *blinding_for(const RSA_secret_key *skey) {
  blinding_pair *b = nullptr;
  for (blinding_pair &c : blinding_cache) {
    if (c.n && !mpi_cmp(c.n, skey->n) && !mpi_cmp(c.e, skey->e)) {
      b = &c;
      break;
    }
  }
  if (!b) {
    b = &blinding_cache[blinding_next];
    blinding_next = (blinding_next + 1) % kBlindingKeys;
    for (MPI m : {b->n, b->e, b->a, b->ai}) {
      mpi_free(m);
    }
    b->n = mpi_copy(skey->n);
    b->e = mpi_copy(skey->e);
    b->a = mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(skey->n)));
    b->ai = mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(skey->n)));
    b->uses = kBlindingUses;
  }
  if (b->uses >= kBlindingUses) {
    if (!blinding_refresh(b, skey)) {
      return nullptr;
    }
  } else {
    // Squared through a temporary: the kept values stay the size of n.
    const mpi_ptr t = alloc_limbs(2 * mpi_get_nlimbs(b->n) + 1, true);
    mpi_mulm(t.get(), b->a, b->a, b->n);
    mpi_set(b->a, t.get());
    mpi_mulm(t.get(), b->ai, b->ai, b->n);
    mpi_set(b->ai, t.get());
  }
  b->uses++;
  return b;
}

// output = input^d mod n, blinded.  A key whose modulus offers no invertible
// r (only a crafted one) is computed without blinding.
void secret_op(MPI output, MPI input, const RSA_secret_key *skey) {
  const blinding_pair *b = blinding_for(skey);
  if (!b) {
    crt_op(output, input, skey);
    return;
  }
  const int nlimbs = mpi_get_nlimbs(skey->n) + 1;
  const mpi_ptr x = alloc_limbs(nlimbs, true);
  mpi_mulm(x.get(), input, b->a, skey->n);
  crt_op(x.get(), x.get(), skey);
  mpi_mulm(output, x.get(), b->ai, skey->n);
}

bool check_secret_key(const RSA_secret_key *sk) {
  const mpi_ptr temp = alloc_limbs(mpi_get_nlimbs(sk->p) * 2);
  mpi_mul(temp.get(), sk->p, sk->q);
  return !mpi_cmp(temp.get(), sk->n);
}

// Both directions on a random value 64 bits shorter than the modulus.
void test_keys(const RSA_secret_key *sk, unsigned nbits) {
  const RSA_public_key pk = {sk->n, sk->e};
  const int nlimbs = static_cast<int>(mpi_nlimb_hint_from_nbits(nbits));
  const mpi_ptr test = alloc_limbs(nlimbs);
  const mpi_ptr out1 = alloc_limbs(nlimbs);
  const mpi_ptr out2 = alloc_limbs(nlimbs);

  pk_set_random(test.get(), nbits, 0, 0);

  public_op(out1.get(), test.get(), &pk);
  secret_op(out2.get(), out1.get(), sk);
  if (mpi_cmp(test.get(), out2.get())) {
    k27_log_fatal("RSA operation: public, secret failed\n");
  }
  secret_op(out1.get(), test.get(), sk);
  public_op(out2.get(), out1.get(), &pk);
  if (mpi_cmp(test.get(), out2.get())) {
    k27_log_fatal("RSA operation: secret, public failed\n");
  }
}

void generate(RSA_secret_key *sk, unsigned nbits) {
  if (nbits & 1) {
    nbits++;
  }
  const int nlimbs = static_cast<int>(mpi_nlimb_hint_from_nbits(nbits));
  mpi_ptr p, q;
  mpi_ptr n = alloc_limbs(nlimbs);
  do {
    p.reset(generate_secret_prime(nbits / 2));
    q.reset(generate_secret_prime(nbits / 2));
    if (mpi_cmp(p.get(), q.get()) > 0) {
      p.swap(q);
    }
    mpi_mul(n.get(), p.get(), q.get());
  } while (mpi_get_nbits(n.get()) != nbits);

  const mpi_ptr t1 = alloc_limbs(mpi_get_nlimbs(p.get()), true);
  const mpi_ptr t2 = alloc_limbs(mpi_get_nlimbs(p.get()), true);
  const mpi_ptr phi = alloc_limbs(nlimbs, true);
  const mpi_ptr g = alloc_limbs(nlimbs, true);
  const mpi_ptr f = alloc_limbs(nlimbs, true);
  mpi_sub_ui(t1.get(), p.get(), 1);
  mpi_sub_ui(t2.get(), q.get(), 1);
  mpi_mul(phi.get(), t1.get(), t2.get());
  mpi_gcd(g.get(), t1.get(), t2.get());
  mpi_fdiv_q(f.get(), phi.get(), g.get());  // lcm(p - 1, q - 1)

  mpi_ptr e(mpi_alloc_set_ui(65537));
  while (!mpi_gcd(t1.get(), e.get(), phi.get())) {
    mpi_add_ui(e.get(), e.get(), 2);
  }

  // d and u are as secret as the primes.  The inverse copies the flags of
  // its working value, so the secure kind is set again afterwards.
  mpi_ptr d = alloc_limbs(nlimbs, true);
  mpi_invm(d.get(), e.get(), f.get());
  mpi_set_secure(d.get());
  mpi_ptr u = alloc_limbs(nlimbs, true);
  mpi_invm(u.get(), p.get(), q.get());
  mpi_set_secure(u.get());

  if (k27c_debug_mode) {
    k27_log_mpidump("  n= ", n.get());
    k27_log_mpidump("  e= ", e.get());
  }
  *sk = {n.release(), e.release(), d.release(), p.release(), q.release(), u.release()};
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
  RSA_secret_key sk;
  if (!pk_unpack(skey, &sk)) {
    return K27ERR_BAD_MPI;
  }
  return check_secret_key(&sk) ? 0 : K27ERR_BAD_SECRET_KEY;
}

int rsa_encrypt(int algo, MPI *resarr, MPI data, MPI *pkey) {
  if (!can_encrypt(algo)) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  RSA_public_key pk;
  if (!data || !pk_unpack(pkey, &pk)) {
    return K27ERR_BAD_MPI;
  }
  resarr[0] = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(pk.n)));
  public_op(resarr[0], data, &pk);
  return 0;
}

int rsa_decrypt(int algo, MPI *result, MPI *data, MPI *skey) {
  if (!can_encrypt(algo)) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  RSA_secret_key sk;
  if (!data[0] || !pk_unpack(skey, &sk)) {
    return K27ERR_BAD_MPI;
  }
  *result = mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(sk.n)));
  secret_op(*result, data[0], &sk);
  return 0;
}

int rsa_sign(int algo, MPI *resarr, MPI data, MPI *skey) {
  if (!can_sign(algo)) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  RSA_secret_key sk;
  if (!data || !pk_unpack(skey, &sk)) {
    return K27ERR_BAD_MPI;
  }
  resarr[0] = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(sk.n)));
  secret_op(resarr[0], data, &sk);
  return 0;
}

int rsa_verify(int algo, MPI hash, MPI *data, MPI *pkey) {
  if (!can_sign(algo)) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  RSA_public_key pk;
  if (!hash || !data[0] || !pk_unpack(pkey, &pk)) {
    return K27ERR_BAD_MPI;
  }
  const mpi_ptr result = alloc_limbs(mpi_get_nlimbs(pk.n) + 1);
  public_op(result.get(), data[0], &pk);
  return mpi_cmp(result.get(), hash) ? K27ERR_BAD_SIGNATURE : 0;
}

unsigned rsa_get_nbits(int algo, MPI *pkey) { return is_rsa(algo) ? mpi_get_nbits(pkey[0]) : 0; }

const char *rsa_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *use) {
  const char *name = algo == PUBKEY_ALGO_RSA ? "RSA" : algo == PUBKEY_ALGO_RSA_E ? "RSA-E" : "RSA-S";
  const int usage = (can_sign(algo) ? USAGE_SIGN : 0) | (can_encrypt(algo) ? USAGE_ENCRYPT : 0);
  return pk_describe({2, 6, 1, 1}, is_rsa(algo), name, usage, npkey, nskey, nenc, nsig, use);
}
