// Key material: the size rules of each algorithm, the new numbers from the
// public-key registry, and the public-key and secret-key packets that carry
// them, the secret one protected with the passphrase key when there is one.
#include <cstring>

#include "cipher.h"
#include "keygen.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "secret/seckey-cert.h"
#include "util.h"

namespace {

// A multiple of step stays as it is; 1000 with step 64 becomes 1024. The step must not be zero.
unsigned round_up(unsigned n, unsigned step) { return (n + step - 1) / step * step; }

// The number is the replacement size, not the one that was refused.
void size_invalid(unsigned n) { k27_log_info(_("keysize invalid; using %u bits\n"), n); }
void size_rounded(unsigned n) { k27_log_info(_("keysize rounded up to %u bits\n"), n); }

// The secret key's checksum over its secret numbers.
u16 secret_checksum(PKT_secret_key *sk) {
  u16 csum = 0;
  // The secret numbers follow the public ones in skey, so the sum covers the indexes from npkey up
  // to nskey - 1.
  for (int i = pubkey_get_npkey(sk->pubkey_algo); i < pubkey_get_nskey(sk->pubkey_algo); i++) {
    // The sum is kept modulo 65536; the cast makes that narrowing explicit.
    csum = static_cast<u16>(csum + checksum_mpi(sk->skey[i]));
  }
  return csum;
}

// The list ends at its first null entry. A null list is accepted, which covers a generator that
// stored none.
void free_factors(MPI *factors) {
  if (!factors) {
    return;
  }
  for (MPI *f = factors; *f; f++) {
    mpi_free(*f);
  }
  xfree(factors);
}

// Runs the registry's generator for the final size.
int generate_numbers(int algo, unsigned nbits, unsigned qbits, MPI *skey) {
  MPI *factors = nullptr;
  int rc;
  if (algo == PUBKEY_ALGO_DSA) {
    // DSA has its own call because the size of q must be passed along with that of p.
    rc = dsa2_generate(PUBKEY_ALGO_DSA, nbits, qbits, skey, &factors);
    if (rc) {
      k27_log_error(_("dsa2_generate failed: %s\n"), k27_errstr(rc));
    }
  } else {
    rc = pubkey_generate(algo, nbits, skey, &factors);
    if (rc) {
      k27_log_error(_("pubkey_generate failed: %s\n"), k27_errstr(rc));
    }
  }
  // Reached after success and failure alike, since factors starts out null.
  free_factors(factors);
  return rc;
}

// The packet takes over the body pointer without copying it. The generic member drops the body's
// type, so the caller must pass a matching packet type.
PACKET *new_key_packet(pkttype_t type, void *body) {
  auto *pkt = static_cast<PACKET *>(xmalloc_clear(sizeof(PACKET)));
  pkt->pkttype = type;
  pkt->pkt.generic = body;
  return pkt;
}

// The generation of one key of algo with the adjusted size: the packets
// into the trees, an unprotected copy of the secret key to the caller.
int gen_key(int algo, unsigned nbits, KBNODE pub_root, KBNODE sec_root, DEK *dek, STRING2KEY *s2k,
            PKT_secret_key **ret_sk, u32 timestamp, u32 expireval, int is_subkey) {
  unsigned qbits = 0;
  // The final size can differ from the requested one. qbits is set for DSA only and stays 0
  // otherwise.
  nbits = keygen_adjust_nbits(algo, nbits, &qbits);

  MPI skey[PUBKEY_MAX_NSKEY] = {};
  // Nothing has been allocated here yet and the trees are untouched, so a plain return is enough.
  if (int rc = generate_numbers(algo, nbits, qbits, skey)) {
    return rc;
  }

  auto *sk = static_cast<PKT_secret_key *>(xmalloc_secure_clear(sizeof(PKT_secret_key)));
  auto *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
  sk->timestamp = pk->timestamp = timestamp;
  sk->version = pk->version = 4;
  if (expireval) {
    // Turns the interval into an absolute time: created at 1000000 with 86400 gives 1086400.
    // Without an interval the field keeps the zero of the cleared allocation.
    sk->expiredate = pk->expiredate = timestamp + expireval;
  }
  sk->pubkey_algo = pk->pubkey_algo = static_cast<byte>(algo);
  const int npkey = pubkey_get_npkey(algo);
  for (int i = 0; i < npkey; i++) {
    // The public packet needs its own copies because the secret packet takes the originals below;
    // sharing them would free them twice.
    pk->pkey[i] = mpi_copy(skey[i]);
  }
  // Moves the number pointers, not the numbers, so the secret packet owns them from here on and
  // the local array must not be freed.
  std::memcpy(sk->skey, skey, sizeof(sk->skey));
  // Must come before protection, because the sum is over the plain secret numbers.
  sk->csum = secret_checksum(sk);

  // Taken before protect_secret_key changes sk, or the copy would not be unprotected.
  if (ret_sk) {
    *ret_sk = copy_secret_key(nullptr, sk);
  }

  if (dek) {
    sk->protect.algo = static_cast<byte>(dek->algo);
    sk->protect.s2k = *s2k;
    if (int rc = protect_secret_key(sk, dek)) {
      k27_log_error(_("protect_secret_key failed: %s\n"), k27_errstr(rc));
      // Neither packet is in a tree yet, so both have to be released here.
      free_public_key(pk);
      free_secret_key(sk);
      return rc;
    }
  }

  // Linked only after the last step that can fail, so an error never leaves half a key in the
  // trees. From here the trees hold the packets.
  add_kbnode(pub_root, new_kbnode(new_key_packet(is_subkey ? PKT_PUBLIC_SUBKEY : PKT_PUBLIC_KEY, pk)));
  add_kbnode(sec_root, new_kbnode(new_key_packet(is_subkey ? PKT_SECRET_SUBKEY : PKT_SECRET_KEY, sk)));
  return 0;
}

}  // namespace

// Returns the size that will really be generated. qbits is written for DSA only and must not be
// null then.
unsigned keygen_adjust_nbits(int algo, unsigned nbits, unsigned *qbits) {
  unsigned min, step;
  switch (algo) {
    case PUBKEY_ALGO_RSA:
      min = 1024;
      step = 32;
      break;
    case PUBKEY_ALGO_DSA:
      min = 512;
      step = 64;
      break;
    case PUBKEY_ALGO_ELGAMAL_E:
      min = 512;
      step = 32;
      break;
    default:
      BUG();
  }
  if (!nbits) {
    // No size asked for (a parameter file without a length): the size the
    // questions offer, not the smallest one, which readers refuse.
    nbits = KEYGEN_DEFAULT_NBITS;
    size_invalid(nbits);
  } else if (nbits < min) {
    // A size that is too small goes to 1024, not to the minimum: Elgamal with 500 becomes 1024,
    // while 512 is kept.
    nbits = 1024;
    size_invalid(nbits);
  } else if (algo == PUBKEY_ALGO_DSA && nbits > 3072) {
    nbits = 3072;
    size_invalid(nbits);
  }
  if (nbits % step) {
    nbits = round_up(nbits, step);
    size_rounded(nbits);
  }
  if (algo == PUBKEY_ALGO_DSA) {
    // Outside expert mode large DSA keys come in whole kilobits.
    if (!opt.expert && nbits > 1024 && nbits % 1024) {
      // A DSA size of 1500 first became 1536 and now becomes 2048. The cap at 3072 above is a
      // whole multiple, so this cannot pass it.
      nbits = round_up(nbits, 1024);
      size_rounded(nbits);
    }
    // The size of q follows the size of p.
    *qbits = nbits >= 2048 ? 256 : nbits > 1024 ? 224 : 160;
    // A 224 bit q comes up only in expert mode, for example at 1536, because otherwise sizes above
    // 1024 are already 2048 or 3072.
    if (*qbits != 160) {
      k27_log_info("WARNING: some OpenPGP programs can't handle a DSA key with this digest size\n");
    }
  }
  return nbits;
}

int do_create(int algo, unsigned nbits, KBNODE pub_root, KBNODE sec_root, DEK *dek, STRING2KEY *s2k,
              PKT_secret_key **sk, u32 timestamp, u32 expireval, int is_subkey) {
  if (!opt.batch) {
    tty_printf(_("We need to generate a lot of random bytes. It is a good idea to perform\n"
                 "some other action (type on the keyboard, move the mouse, utilize the\n"
                 "disks) during the prime generation; this gives the random number\n"
                 "generator a better chance to gain enough entropy.\n"));
  }
  // Admits just the algorithms that keygen_adjust_nbits has size rules for; another one is a
  // programming error, not a user error.
  switch (algo) {
    case PUBKEY_ALGO_RSA:
    case PUBKEY_ALGO_DSA:
    case PUBKEY_ALGO_ELGAMAL_E:
      return gen_key(algo, nbits, pub_root, sec_root, dek, s2k, sk, timestamp, expireval, is_subkey);
    default:
      BUG();
  }
}

// Makes a lone secret key, without a public packet or a tree. Both result pointers may be null;
// retsk receives the protected key if a dek is given.
int generate_raw_key(int algo, unsigned nbits, u32 created_at, DEK *dek, STRING2KEY *s2k,
                     PKT_secret_key **retsk_unprotected, PKT_secret_key **retsk) {
  const int npkey = pubkey_get_npkey(algo);
  const int nskey = pubkey_get_nskey(algo);
  // The secret numbers must fit the array and include at least one beyond the public ones.
  if (nskey > PUBKEY_MAX_NSKEY || npkey >= nskey) {
    BUG();
  }
  // Simpler than keygen_adjust_nbits: a size of 0 becomes 512 here, not the default, and there is
  // no upper limit.
  if (nbits < 512) {
    nbits = 512;
    size_invalid(nbits);
  }
  if (nbits % 32) {
    nbits = round_up(nbits, 32);
    size_rounded(nbits);
  }

  auto *sk = static_cast<PKT_secret_key *>(xmalloc_secure_clear(sizeof(PKT_secret_key)));
  sk->timestamp = created_at;
  sk->version = 4;
  sk->pubkey_algo = static_cast<byte>(algo);
  int rc = pubkey_generate(algo, nbits, sk->skey, nullptr);
  if (rc) {
    k27_log_error(_("pubkey_generate failed: %s\n"), k27_errstr(rc));
  } else {
    sk->csum = secret_checksum(sk);
    if (retsk_unprotected) {
      *retsk_unprotected = copy_secret_key(nullptr, sk);
    }
    if (dek) {
      sk->protect.algo = static_cast<byte>(dek->algo);
      sk->protect.s2k = *s2k;
      if ((rc = protect_secret_key(sk, dek))) {
        k27_log_error(_("protect_secret_key failed: %s\n"), k27_errstr(rc));
        if (retsk_unprotected) {
          // Withdraws the copy already handed out, so a failed call leaves the caller no key to
          // free.
          free_secret_key(*retsk_unprotected);
          *retsk_unprotected = nullptr;
        }
      }
    }
  }
  // The caller owns the key only on success and if it asked for it; otherwise it is released here.
  if (!rc && retsk) {
    *retsk = sk;
  } else {
    free_secret_key(sk);
  }
  return rc;
}
