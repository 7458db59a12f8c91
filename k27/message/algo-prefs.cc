// Which algorithms a message may use: the limits of the compliance modes,
// and the cipher, digest and compression algorithm that every recipient
// of a message accepts, chosen over their preference lists.
#include <bitset>
#include <initializer_list>

#include "cipher.h"
#include "keylists.h"
#include "runtime/main.h"
#include "runtime/options.h"

namespace {

constexpr int kAlgoIds = 256;  // an algorithm identifier is one byte

bool in_list(int algo, std::initializer_list<int> allowed) {
  for (const int a : allowed) {
    if (a == algo) {
      return true;
    }
  }
  return false;
}

// The preference list and MDC flag of a recipient: those of the user ID the
// lookup chose when there is one, else the key's own.
const prefitem_t *recipient_prefs(const PKT_public_key *pk) {
  return pk->user_id ? pk->user_id->prefs : pk->prefs;
}

bool recipient_has_mdc(const PKT_public_key *pk) {
  return pk->user_id ? pk->user_id->flags.mdc : pk->mdc_feature;
}

// What every OpenPGP implementation must accept, whether it says so or not.
int implicit_algo(const PKT_public_key *pk, int preftype) {
  const bool pgp2_key = pgp2_mode() && pk->version < 4 && pk->selfsigversion < 4;
  switch (preftype) {
    case PREFTYPE_SYM:
      return pgp2_key ? CIPHER_ALGO_IDEA : CIPHER_ALGO_TRIPLEDES;
    case PREFTYPE_HASH:
      return pgp2_key ? DIGEST_ALGO_MD5 : DIGEST_ALGO_SHA1;
    default:
      return COMPRESS_ALGO_NONE;
  }
}

const prefitem_t *personal_prefs(int preftype) {
  switch (preftype) {
    case PREFTYPE_SYM:
      return opt.personal_cipher_prefs;
    case PREFTYPE_HASH:
      return opt.personal_digest_prefs;
    default:
      return opt.personal_compress_prefs;
  }
}

}  // namespace

int algo_available(preftype_t preftype, int algo, const struct pref_hint *hint) {
  if (preftype == PREFTYPE_SYM) {
    if (pgp6_mode() && !in_list(algo, {CIPHER_ALGO_IDEA, CIPHER_ALGO_TRIPLEDES, CIPHER_ALGO_CAST5})) {
      return 0;
    }
    if (pgp7_mode() && !in_list(algo, {CIPHER_ALGO_IDEA, CIPHER_ALGO_TRIPLEDES, CIPHER_ALGO_CAST5, CIPHER_ALGO_AES,
                                       CIPHER_ALGO_AES192, CIPHER_ALGO_AES256, CIPHER_ALGO_TWOFISH})) {
      return 0;
    }
    return algo && !check_cipher_algo(algo);
  }
  if (preftype == PREFTYPE_HASH) {
    if (hint && hint->digest_length) {
      if (hint->digest_length != 20 || opt.flags.dsa2) {
        if (md_digest_length(algo) < hint->digest_length) {
          return 0;
        }
      } else if (md_digest_length(algo) != 20) {
        return 0;
      }
    }
    if ((pgp6_mode() || pgp7_mode()) && !in_list(algo, {DIGEST_ALGO_MD5, DIGEST_ALGO_SHA1, DIGEST_ALGO_RMD160})) {
      return 0;
    }
    if (pgp8_mode() &&
        !in_list(algo, {DIGEST_ALGO_MD5, DIGEST_ALGO_SHA1, DIGEST_ALGO_RMD160, DIGEST_ALGO_SHA256})) {
      return 0;
    }
    return algo && !check_digest_algo(algo);
  }
  if (preftype == PREFTYPE_ZIP) {
    if ((pgp6_mode() || pgp7_mode()) && !in_list(algo, {COMPRESS_ALGO_NONE, COMPRESS_ALGO_ZIP})) {
      return 0;
    }
    return !check_compress_algo(algo);
  }
  return 0;
}

int select_algo_from_prefs(PK_LIST pk_list, int preftype, int request, const struct pref_hint *hint) {
  if (!pk_list || (preftype != PREFTYPE_SYM && preftype != PREFTYPE_HASH && preftype != PREFTYPE_ZIP)) {
    return -1;
  }
  const auto kind = static_cast<preftype_t>(preftype);
  std::bitset<kAlgoIds> common;
  common.set();
  // Each recipient adds its rank of an algorithm (1 for its favourite) to
  // the algorithm's score; the counters are 8 bits wide and wrap.
  byte scores[kAlgoIds] = {};
  for (PK_LIST r = pk_list; r; r = r->next) {
    std::bitset<kAlgoIds> accepted;
    int implicit = implicit_algo(r->pk, preftype);
    int rank = 1;
    for (const prefitem_t *item = recipient_prefs(r->pk); item && item->type; item++) {
      if (item->type != preftype) {
        continue;
      }
      scores[item->value] = static_cast<byte>(scores[item->value] + rank);
      accepted.set(item->value);
      rank++;
      if (item->value == implicit) {
        implicit = -1;
      }
    }
    if (preftype == PREFTYPE_ZIP && rank == 1) {
      // A key that names no compression at all was made before keys could:
      // it takes ZIP, or nothing.
      scores[COMPRESS_ALGO_ZIP] = static_cast<byte>(scores[COMPRESS_ALGO_ZIP] + 1);
      scores[COMPRESS_ALGO_NONE] = static_cast<byte>(scores[COMPRESS_ALGO_NONE] + 2);
      accepted.set(COMPRESS_ALGO_ZIP);
      accepted.set(COMPRESS_ALGO_NONE);
    }
    if (implicit != -1) {
      scores[implicit] = static_cast<byte>(scores[implicit] + rank);
      accepted.set(static_cast<size_t>(implicit));
    }
    common &= accepted;
  }

  if (request >= 0 && request < kAlgoIds && common.test(static_cast<size_t>(request)) &&
      algo_available(kind, request, hint)) {
    return request;
  }
  const prefitem_t *mine = personal_prefs(preftype);
  if (mine && mine->type) {
    for (; mine->type; mine++) {
      if (mine->type == preftype && common.test(mine->value) && algo_available(kind, mine->value, hint)) {
        return mine->value;
      }
    }
    return -1;
  }
  int best = -1;
  for (int i = 0; i < kAlgoIds; i++) {
    if (scores[i] && common.test(static_cast<size_t>(i)) && algo_available(kind, i, hint) &&
        (best == -1 || scores[i] < scores[best])) {
      best = i;
    }
  }
  // Where both are acceptable, SHA-1 beats MD5 whatever the scores say.
  if (preftype == PREFTYPE_HASH && best == DIGEST_ALGO_MD5 && common.test(DIGEST_ALGO_SHA1)) {
    best = DIGEST_ALGO_SHA1;
  }
  return best;
}

int select_mdc_from_pklist(PK_LIST pk_list) {
  if (!pk_list) {
    return 0;
  }
  for (PK_LIST r = pk_list; r; r = r->next) {
    if (!recipient_has_mdc(r->pk)) {
      return 0;
    }
  }
  return 1;
}
