// ElGamal encryption for OpenPGP identifier 16 (encrypt only): key
// generation over a Lim-Lee prime, the secret-key check, encryption with a
// short random exponent and decryption.  The values are bare integers.
#include "algorithms.h"
#include "cipher.h"
#include "pk-common.h"
#include "test-hooks.h"

namespace {

struct ELG_public_key {
  MPI p;  // prime modulus
  MPI g;  // generator
  MPI y;  // g^x mod p
};

struct ELG_secret_key {
  MPI p;
  MPI g;
  MPI y;
  MPI x;  // secret exponent
};

pk_progress_slot progress_slot;
MPI injected_k;

// Size in bits of the subgroup factor for a p of N bits, from which the
// sizes of x and k follow (Wiener's table).
unsigned wiener_map(unsigned n) {
  static constexpr struct {
    unsigned p_n, q_n;
  } t[] = {{512, 119},  {768, 145},  {1024, 165}, {1280, 183}, {1536, 198}, {1792, 212}, {2048, 225},
           {2304, 237}, {2560, 249}, {2816, 259}, {3072, 269}, {3328, 279}, {3584, 288}, {3840, 296},
           {4096, 305}, {4352, 313}, {4608, 320}, {4864, 328}, {5120, 335}};
  for (const auto &row : t) {
    if (n <= row.p_n) {
      return row.q_n;
    }
  }
  return n / 8 + 200;
}

// The size of the short k for a modulus of PBITS bits; 0 when the modulus is
// too small to hold it.
unsigned short_k_bits(unsigned pbits) {
  const unsigned n = wiener_map(pbits) * 3 / 2;
  return n < pbits ? n : 0;
}

// A fresh secret 0 < k < p - 1 coprime to p - 1, of NBITS bits at most.
// Retries renew only the leading 4 bytes of the random buffer; a k that
// shares a factor with p - 1 is stepped by one.
MPI gen_k(MPI p, unsigned nbits) {
  MPI k = mpi_alloc_secure(mpi_nlimb_hint_from_nbits(nbits));
  MPI t = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(p)));
  MPI temp = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(p)));
  const unsigned nbytes = (nbits + 7) / 8;
  byte *rndbuf = nullptr;
  mpi_sub_ui(t, p, 1);

  if (k27c_debug_mode) {
    k27_log_debug("choosing a random k of %u bits", nbits);
  }
  bool found = false;
  while (!found) {
    pk_redraw_secret(&rndbuf, nbits, 4, 1);
    mpi_set_buffer(k, rndbuf, nbytes, 0);
    // Step upwards from the drawn value until k is coprime to p - 1 or
    // leaves the range.
    for (;;) {
      if (mpi_cmp(k, t) >= 0) {
        progress_slot.debug_put('+');
        break;
      }
      if (mpi_cmp_ui(k, 0) <= 0) {
        progress_slot.debug_put('-');
        break;
      }
      if (mpi_gcd(temp, k, t)) {
        found = true;
        break;
      }
      mpi_add_ui(k, k, 1);
      progress_slot.debug_put('.');
    }
  }
  xfree(rndbuf);
  progress_slot.debug_put('\n');
  mpi_free(t);
  mpi_free(temp);
  return k;
}

// a = g^k mod p, b = y^k * input mod p.
void do_encrypt(MPI a, MPI b, MPI input, MPI k, const ELG_public_key *pkey) {
  mpi_powm(a, pkey->g, k, pkey->p);
  mpi_powm(b, pkey->y, k, pkey->p);
  mpi_mulm(b, b, input, pkey->p);
}

// output = b / a^x mod p.  An a that is 0 mod p has no inverse; the result
// is then 0.
void decrypt(MPI output, MPI a, MPI b, const ELG_secret_key *skey) {
  MPI t1 = mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(skey->p)));
  mpi_powm(t1, a, skey->x, skey->p);
  mpi_invm(t1, t1, skey->p);
  mpi_mulm(output, b, t1, skey->p);
  mpi_free(t1);
}

bool check_secret_key(const ELG_secret_key *sk) { return pk_power_matches(sk->g, sk->x, sk->p, sk->y); }

// Encrypt a random value of NBITS bits with the new key and decrypt it.
void test_keys(const ELG_secret_key *sk, unsigned nbits) {
  const ELG_public_key pk = {sk->p, sk->g, sk->y};
  const unsigned nlimbs = mpi_nlimb_hint_from_nbits(nbits);
  MPI test = mpi_alloc(nlimbs);
  MPI out1_a = mpi_alloc(nlimbs);
  MPI out1_b = mpi_alloc(nlimbs);
  MPI out2 = mpi_alloc(nlimbs);

  pk_set_random(test, nbits, 0, 0);

  const unsigned kbits = short_k_bits(mpi_get_nbits(sk->p));
  if (!kbits) {
    BUG();
  }
  MPI k = gen_k(sk->p, kbits);
  do_encrypt(out1_a, out1_b, test, k, &pk);
  mpi_free(k);
  decrypt(out2, out1_a, out1_b, sk);
  if (mpi_cmp(test, out2)) {
    k27_log_fatal("Elgamal operation: encrypt, decrypt failed\n");
  }
  mpi_free(test);
  mpi_free(out1_a);
  mpi_free(out1_b);
  mpi_free(out2);
}

void generate(ELG_secret_key *sk, unsigned nbits, MPI **ret_factors) {
  unsigned qbits = wiener_map(nbits);
  if (qbits & 1) {
    qbits++;
  }
  MPI g = mpi_alloc(1);
  MPI p = generate_elg_prime(0, nbits, qbits, g, ret_factors);
  MPI t = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(p)));
  mpi_sub_ui(t, p, 1);

  const unsigned xbits = qbits * 3 / 2;
  if (xbits >= nbits) {
    BUG();
  }
  if (k27c_debug_mode) {
    k27_log_debug("choosing a random x of size %u", xbits);
  }
  MPI x = mpi_alloc_secure(mpi_nlimb_hint_from_nbits(xbits));
  byte *rndbuf = nullptr;
  do {
    progress_slot.debug_put('.');
    pk_redraw_secret(&rndbuf, xbits, 2, 2);
    mpi_set_buffer(x, rndbuf, (xbits + 7) / 8, 0);
    mpi_clear_highbit(x, xbits + 1);
    mpi_normalize(x);
  } while (!(mpi_cmp_ui(x, 0) > 0 && mpi_cmp(x, t) < 0));
  xfree(rndbuf);

  MPI y = mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(p)));
  mpi_powm(y, g, x, p);

  if (k27c_debug_mode) {
    progress_slot.put('\n');
    k27_log_mpidump("elg  p= ", p);
    k27_log_mpidump("elg  g= ", g);
    k27_log_mpidump("elg  y= ", y);
  }
  *sk = {p, g, y, x};
  test_keys(sk, nbits - 64);
  mpi_free(t);
}

}  // namespace

void register_pk_elg_progress(pk_progress_fn cb, void *cb_data) {
  progress_slot = {cb, cb_data};
}

void elg_inject_k(MPI k) {
  mpi_free(injected_k);
  injected_k = k ? mpi_copy(k) : nullptr;
}

int elg_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors) {
  if (algo != PUBKEY_ALGO_ELGAMAL_E) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  ELG_secret_key sk;
  generate(&sk, nbits, retfactors);
  skey[0] = sk.p;
  skey[1] = sk.g;
  skey[2] = sk.y;
  skey[3] = sk.x;
  return 0;
}

int elg_check_secret_key(int algo, MPI *skey) {
  if (algo != PUBKEY_ALGO_ELGAMAL_E) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  if (!pk_mpis_present(skey, 4)) {
    return K27ERR_BAD_MPI;
  }
  const ELG_secret_key sk = {skey[0], skey[1], skey[2], skey[3]};
  return check_secret_key(&sk) ? 0 : K27ERR_BAD_SECRET_KEY;
}

int elg_encrypt(int algo, MPI *resarr, MPI data, MPI *pkey) {
  if (algo != PUBKEY_ALGO_ELGAMAL_E) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  if (!data || !pk_mpis_present(pkey, 3)) {
    return K27ERR_BAD_MPI;
  }
  const ELG_public_key pk = {pkey[0], pkey[1], pkey[2]};
  MPI k = injected_k;
  injected_k = nullptr;
  if (!k) {
    // A key from outside may have a p too small for the short exponent.
    const unsigned kbits = short_k_bits(mpi_get_nbits(pk.p));
    if (!kbits) {
      return K27ERR_BAD_PUBLIC_KEY;
    }
    k = gen_k(pk.p, kbits);
  }
  const unsigned nlimbs = static_cast<unsigned>(mpi_get_nlimbs(pk.p));
  resarr[0] = mpi_alloc(nlimbs);
  resarr[1] = mpi_alloc(nlimbs);
  do_encrypt(resarr[0], resarr[1], data, k, &pk);
  mpi_free(k);
  return 0;
}

int elg_decrypt(int algo, MPI *result, MPI *data, MPI *skey) {
  if (algo != PUBKEY_ALGO_ELGAMAL_E) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  if (!pk_mpis_present(data, 2) || !pk_mpis_present(skey, 4)) {
    return K27ERR_BAD_MPI;
  }
  const ELG_secret_key sk = {skey[0], skey[1], skey[2], skey[3]};
  *result = mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(sk.p)));
  decrypt(*result, data[0], data[1], &sk);
  return 0;
}

unsigned elg_get_nbits(int algo, MPI *pkey) { return algo == PUBKEY_ALGO_ELGAMAL_E ? mpi_get_nbits(pkey[0]) : 0; }

const char *elg_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *use) {
  return pk_describe({3, 4, 2, 2}, algo == PUBKEY_ALGO_ELGAMAL_E, "ELG-E", USAGE_ENCRYPT, npkey, nskey, nenc, nsig,
                     use);
}
