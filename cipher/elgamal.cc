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
mpi_ptr gen_k(MPI p, unsigned nbits) {
  mpi_ptr k(mpi_alloc_secure(mpi_nlimb_hint_from_nbits(nbits)));
  const mpi_ptr t(mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(p))));
  const mpi_ptr temp(mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(p))));
  const unsigned nbytes = (nbits + 7) / 8;
  xmalloc_ptr<byte> rndbuf;
  mpi_sub_ui(t.get(), p, 1);

  if (k27c_debug_mode) {
    k27_log_debug("choosing a random k of %u bits", nbits);
  }
  bool found = false;
  while (!found) {
    pk_redraw_secret(rndbuf, nbits, 4, 1);
    mpi_set_buffer(k.get(), rndbuf.get(), nbytes, 0);
    // Step upwards from the drawn value until k is coprime to p - 1 or
    // leaves the range.
    for (;;) {
      if (mpi_cmp(k.get(), t.get()) >= 0) {
        progress_slot.debug_put('+');
        break;
      }
      if (mpi_cmp_ui(k.get(), 0) <= 0) {
        progress_slot.debug_put('-');
        break;
      }
      if (mpi_gcd(temp.get(), k.get(), t.get())) {
        found = true;
        break;
      }
      mpi_add_ui(k.get(), k.get(), 1);
      progress_slot.debug_put('.');
    }
  }
  progress_slot.debug_put('\n');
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
  const mpi_ptr t1(mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(skey->p))));
  mpi_powm(t1.get(), a, skey->x, skey->p);
  mpi_invm(t1.get(), t1.get(), skey->p);
  mpi_mulm(output, b, t1.get(), skey->p);
}

bool check_secret_key(const ELG_secret_key *sk) { return pk_power_matches(sk->g, sk->x, sk->p, sk->y); }

// Encrypt a random value of NBITS bits with the new key and decrypt it.
void test_keys(const ELG_secret_key *sk, unsigned nbits) {
  const ELG_public_key pk = {sk->p, sk->g, sk->y};
  const unsigned nlimbs = mpi_nlimb_hint_from_nbits(nbits);
  const mpi_ptr test(mpi_alloc(nlimbs)), out1_a(mpi_alloc(nlimbs)), out1_b(mpi_alloc(nlimbs)),
      out2(mpi_alloc(nlimbs));

  pk_set_random(test.get(), nbits, 0, 0);

  const unsigned kbits = short_k_bits(mpi_get_nbits(sk->p));
  if (!kbits) {
    BUG();
  }
  do_encrypt(out1_a.get(), out1_b.get(), test.get(), gen_k(sk->p, kbits).get(), &pk);
  decrypt(out2.get(), out1_a.get(), out1_b.get(), sk);
  if (mpi_cmp(test.get(), out2.get())) {
    k27_log_fatal("Elgamal operation: encrypt, decrypt failed\n");
  }
}

void generate(ELG_secret_key *sk, unsigned nbits, MPI **ret_factors) {
  unsigned qbits = wiener_map(nbits);
  if (qbits & 1) {
    qbits++;
  }
  mpi_ptr g(mpi_alloc(1));
  mpi_ptr p(generate_elg_prime(0, nbits, qbits, g.get(), ret_factors));
  const mpi_ptr t(mpi_alloc(static_cast<unsigned>(mpi_get_nlimbs(p.get()))));
  mpi_sub_ui(t.get(), p.get(), 1);

  const unsigned xbits = qbits * 3 / 2;
  if (xbits >= nbits) {
    BUG();
  }
  if (k27c_debug_mode) {
    k27_log_debug("choosing a random x of size %u", xbits);
  }
  MPI x, y;
  pk_draw_secret_x(&x, &y, xbits, t.get(), g.get(), p.get(), progress_slot);

  if (k27c_debug_mode) {
    progress_slot.put('\n');
    k27_log_mpidump("elg  p= ", p.get());
    k27_log_mpidump("elg  g= ", g.get());
    k27_log_mpidump("elg  y= ", y);
  }
  *sk = {p.release(), g.release(), y, x};
  test_keys(sk, nbits - 64);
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
  ELG_secret_key sk;
  if (!pk_unpack(skey, &sk)) {
    return K27ERR_BAD_MPI;
  }
  return check_secret_key(&sk) ? 0 : K27ERR_BAD_SECRET_KEY;
}

int elg_encrypt(int algo, MPI *resarr, MPI data, MPI *pkey) {
  if (algo != PUBKEY_ALGO_ELGAMAL_E) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  ELG_public_key pk;
  if (!data || !pk_unpack(pkey, &pk)) {
    return K27ERR_BAD_MPI;
  }
  mpi_ptr k(injected_k);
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
  do_encrypt(resarr[0], resarr[1], data, k.get(), &pk);
  return 0;
}

int elg_decrypt(int algo, MPI *result, MPI *data, MPI *skey) {
  if (algo != PUBKEY_ALGO_ELGAMAL_E) {
    return K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
  }
  ELG_secret_key sk;
  if (!pk_mpis_present(data, 2) || !pk_unpack(skey, &sk)) {
    return K27ERR_BAD_MPI;
  }
  *result = mpi_alloc_secure(static_cast<unsigned>(mpi_get_nlimbs(sk.p)));
  decrypt(*result, data[0], data[1], &sk);
  return 0;
}

unsigned elg_get_nbits(int algo, MPI *pkey) { return algo == PUBKEY_ALGO_ELGAMAL_E ? mpi_get_nbits(pkey[0]) : 0; }

const char *elg_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *use) {
  return pk_describe({3, 4, 2, 2}, algo == PUBKEY_ALGO_ELGAMAL_E, "ELG-E", USAGE_ENCRYPT, npkey, nskey, nenc, nsig,
                     use);
}
