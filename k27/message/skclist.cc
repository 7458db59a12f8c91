// The signer list of the signing commands: the --local-user keys, or the
// default secret key, each found with the usage asked for, unprotected when
// the caller wants to sign at once, and checked for what must not sign.
#include <cstring>
#include <memory>
#include <string_view>

#include "cipher.h"
#include "keydb/keydb.h"
#include "keylists.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "secret/seckey-cert.h"
#include "util.h"

namespace {

struct sk_releaser {
  void operator()(PKT_secret_key *sk) const noexcept { free_secret_key(sk); }
};
using sk_ptr = std::unique_ptr<PKT_secret_key, sk_releaser>;

sk_ptr new_sk(unsigned use) {
  sk_ptr sk(static_cast<PKT_secret_key *>(xmalloc_secure_clear(sizeof(PKT_secret_key))));
  sk->req_usage = static_cast<byte>(use);
  return sk;
}

// Test keys say in a user ID that they are not to be trusted.
constexpr std::string_view kInsecureMarkers[] = {"(insecure!)", "not secure", "do not use", "(INSECURE!)"};

// A faked random number generator makes guessable signatures: only a key
// that says it is a test key may sign with it.
bool refused_with_faked_rng(PKT_secret_key *sk) {
  if (random_is_faked() && !is_insecure(sk)) {
    k27_log_info(_("key is not flagged as insecure - can't use it with the faked RNG!\n"));
    return true;
  }
  return false;
}

void add_node(SK_LIST *list, sk_ptr sk) {
  auto *r = static_cast<SK_LIST>(xmalloc_clear(sizeof(struct sk_list)));
  r->sk = sk.release();
  r->next = *list;
  *list = r;
}

int default_signer(SK_LIST *list, int unlock, unsigned use) {
  sk_ptr sk = new_sk(use);
  int rc = unlock ? get_seckey_byname_unprotected(sk.get(), nullptr) : get_seckey_byname(sk.get(), nullptr);
  if (rc) {
    k27_log_error(_("no default secret key: %s\n"), k27_errstr(rc));
    return rc;
  }
  if ((rc = check_pubkey_algo2(sk->pubkey_algo, use))) {
    k27_log_error(_("invalid default secret key: %s\n"), k27_errstr(rc));
    return rc;
  }
  if (!refused_with_faked_rng(sk.get())) {
    add_node(list, std::move(sk));
  }
  return 0;
}

// A name the user gave that cannot sign fails the whole list: a message
// must not go out without a signature that was asked for.
int named_signer(SK_LIST *list, const char *name, int unlock, unsigned use) {
  sk_ptr sk = new_sk(use);
  int rc = get_seckey_byname(sk.get(), name);
  if (rc) {
    k27_log_error(_("skipped \"%s\": %s\n"), name, k27_errstr(rc));
    return rc;
  }
  if (!key_present_in_sk_list(*list, sk.get())) {
    k27_log_info(_("skipped: secret key already present\n"));
    return 0;
  }
  if ((unlock && (rc = check_secret_key(sk.get(), 0))) || (rc = check_pubkey_algo2(sk->pubkey_algo, use))) {
    k27_log_error(_("skipped \"%s\": %s\n"), name, k27_errstr(rc));
    return rc;
  }
  if (sk->version == 4 && (use & USAGE_SIGN) && sk->pubkey_algo == PUBKEY_ALGO_ELGAMAL_E) {
    k27_log_info(_("skipped \"%s\": %s\n"), name,
                 _("this is a PGP generated Elgamal key which is not secure for signatures!"));
    return 0;
  }
  if (!refused_with_faked_rng(sk.get())) {
    add_node(list, std::move(sk));
  }
  return 0;
}

}  // namespace

void release_sk_list(SK_LIST sk_list) {
  while (sk_list) {
    SK_LIST next = sk_list->next;
    free_secret_key(sk_list->sk);
    xfree(sk_list);
    sk_list = next;
  }
}

int key_present_in_sk_list(SK_LIST sk_list, PKT_secret_key *sk) {
  for (SK_LIST r = sk_list; r; r = r->next) {
    if (!cmp_secret_keys(r->sk, sk)) {
      return 0;
    }
  }
  return -1;
}

int is_duplicated_entry(STRLIST list, STRLIST item) {
  for (; list && list != item; list = list->next) {
    if (!std::strcmp(list->d, item->d)) {
      return 1;
    }
  }
  return 0;
}

int is_insecure(PKT_secret_key *sk) {
  u32 keyid[2];
  keyid_from_sk(sk, keyid);
  KBNODE keyblock = get_pubkeyblock(keyid);
  if (!keyblock) {
    return 0;
  }
  int insecure = 0;
  for (KBNODE node = keyblock; node && !insecure; node = node->next) {
    if (node->pkt->pkttype != PKT_USER_ID || node->pkt->pkt.user_id->attrib_data) {
      continue;
    }
    const PKT_user_id *uid = node->pkt->pkt.user_id;
    const std::string_view name(uid->name, static_cast<size_t>(uid->len));
    for (const std::string_view marker : kInsecureMarkers) {
      if (name.find(marker) != std::string_view::npos) {
        insecure = 1;
        break;
      }
    }
  }
  release_kbnode(keyblock);
  return insecure;
}

int build_sk_list(STRLIST locusr, SK_LIST *ret_sk_list, int unlock, unsigned use) {
  SK_LIST sk_list = nullptr;
  int rc = 0;
  if (!locusr) {
    rc = default_signer(&sk_list, unlock, use);
  } else {
    for (STRLIST sl = locusr; sl && !rc; sl = sl->next) {
      if (is_duplicated_entry(locusr, sl)) {
        k27_log_info(_("skipped \"%s\": duplicated\n"), sl->d);
        continue;
      }
      rc = named_signer(&sk_list, sl->d, unlock, use);
    }
  }
  if (!rc && !sk_list) {
    k27_log_error(_("no valid signators\n"));
    rc = K27ERR_NO_SUCH_USER_ID;
  }
  if (rc) {
    release_sk_list(sk_list);
  } else {
    *ret_sk_list = sk_list;
  }
  return rc;
}
