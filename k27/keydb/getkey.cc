// Key lookup: a specifier, key ID or fingerprint becomes a search of the
// public or secret keyrings; each matching block is read, its
// self-signatures merged, and the key or subkey that serves the requested
// usage chosen. Names not known locally may be fetched through the
// --auto-key-locate mechanisms.
#include <cstring>
#include <string>
#include <type_traits>

#include "getkey-local.h"
#include "packet/owners.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "util.h"

namespace {

// Set by the trust database; empty until then.
keydb_trust_hooks trust_hooks;

// Bits outside this mask play no part in choosing a key; a request that has none of these three is
// handled as one without a usage.
constexpr int kUsageMask = USAGE_SIGN | USAGE_ENCRYPT | USAGE_CERTIFY;

bool debug_cache() { return opt.debug & DBG_CACHE_VALUE; }

// A context with n descriptors, on the heap.
GETKEY_CTX new_ctx(size_t n) {
  // The structure already holds one descriptor, so three names need room for two more. The test
  // for zero keeps the unsigned n - 1 from wrapping round.
  const size_t size = sizeof(getkey_ctx_s) + (n ? n - 1 : 0) * sizeof(KEYDB_SEARCH_DESC);
  return static_cast<GETKEY_CTX>(xmalloc_clear(size));
}

// A one-descriptor context in the caller's storage.
void init_local_ctx(getkey_ctx_s *ctx, int secret, KeydbSearchMode mode) {
  std::memset(ctx, 0, sizeof(*ctx));
  // Tells get_pubkey_end to release what the context holds but not to free the context itself,
  // which lives in the caller's storage.
  ctx->not_allocated = 1;
  ctx->kr_handle = keydb_new(secret);
  ctx->nitems = 1;
  ctx->items[0].mode = mode;
}

// A long key ID as the descriptor.
void kid_descriptor(getkey_ctx_s *ctx, int secret, const u32 *keyid) {
  init_local_ctx(ctx, secret, KEYDB_SEARCH_MODE_LONG_KID);
  ctx->items[0].u.kid[0] = keyid[0];
  ctx->items[0].u.kid[1] = keyid[1];
}

// A 16- or 20-byte fingerprint as a descriptor; false for other lengths.
bool fpr_descriptor(getkey_ctx_s *ctx, int secret, const byte *fprint, size_t fprint_len) {
  // On false the context has not been initialised, so the caller must return without passing it to
  // lookup or get_pubkey_end.
  if (fprint_len != 16 && fprint_len != 20) {
    return false;
  }
  init_local_ctx(ctx, secret, fprint_len == 16 ? KEYDB_SEARCH_MODE_FPR16 : KEYDB_SEARCH_MODE_FPR20);
  std::memcpy(ctx->items[0].u.fpr, fprint, fprint_len);
  return true;
}

// found_key points into the block that lookup handed out, so this must run while that block is
// still held. Without a chosen key the first node, the primary key, stands in.
KBNODE chosen_node(GETKEY_CTX ctx, KBNODE keyblock) { return ctx->found_key ? ctx->found_key : keyblock; }

void pk_from_block(GETKEY_CTX ctx, PKT_public_key *pk, KBNODE keyblock) {
  copy_public_key(pk, chosen_node(ctx, keyblock)->pkt->pkt.public_key);
}

void sk_from_block(GETKEY_CTX ctx, PKT_secret_key *sk, KBNODE keyblock) {
  copy_secret_key(sk, chosen_node(ctx, keyblock)->pkt->pkt.secret_key);
}

// Relies on the validity, revocation, expiry and usage fields that merging the self-signatures has
// set, so it must not be given a key straight from the keyring.
bool subkey_usable(PKT_public_key *pk, unsigned req_usage, u32 curtime) {
  if (!pk->is_valid) {
    if (debug_cache()) {
      k27_log_debug("\tsubkey not valid\n");
    }
    return false;
  }
  if (pk->is_revoked) {
    if (debug_cache()) {
      k27_log_debug("\tsubkey has been revoked\n");
    }
    return false;
  }
  if (pk->has_expired) {
    if (debug_cache()) {
      k27_log_debug("\tsubkey has expired\n");
    }
    return false;
  }
  if (pk->timestamp > curtime && !opt.ignore_valid_from) {
    if (debug_cache()) {
      k27_log_debug("\tsubkey not yet valid\n");
    }
    return false;
  }
  // One shared bit is enough: a request for signing or encryption accepts a subkey that can just
  // encrypt.
  if (!(pk->pubkey_usage & kUsageMask & req_usage)) {
    if (debug_cache()) {
      k27_log_debug("\tusage does not match: want=%x have=%x\n", req_usage, pk->pubkey_usage);
    }
    return false;
  }
  if (debug_cache()) {
    k27_log_debug("\tsubkey looks fine\n");
  }
  return true;
}

// The same tests as for a subkey, except that the creation time is not compared with the clock. A
// null reason at the end means that the key passed.
bool primary_usable(PKT_public_key *pk, unsigned req_usage) {
  const char *why = nullptr;
  if (!pk->is_valid) {
    why = "\tprimary key not valid\n";
  } else if (pk->is_revoked) {
    why = "\tprimary key has been revoked\n";
  } else if (pk->has_expired) {
    why = "\tprimary key has expired\n";
  } else if (!(pk->pubkey_usage & kUsageMask & req_usage)) {
    if (debug_cache()) {
      k27_log_debug("\tprimary key usage does not match: want=%x have=%x\n", req_usage, pk->pubkey_usage);
    }
    return false;
  }
  if (debug_cache()) {
    k27_log_debug("%s", why ? why : "\tprimary key may be used\n");
  }
  return !why;
}

// Chooses the key of a merged public block for the requested usage.
bool finish_lookup(GETKEY_CTX ctx) {
  KBNODE keyblock = ctx->keyblock;
  const unsigned req_usage = static_cast<unsigned>(ctx->req_usage) & kUsageMask;
  // Certification is left to the primary key, and so is signing in the PGP 6 and 7 modes. In these
  // cases the subkeys are not looked at.
  const bool req_prim =
      (ctx->req_usage & USAGE_CERTIFY) || ((pgp6_mode() || pgp7_mode()) && (ctx->req_usage & USAGE_SIGN));
  const u32 curtime = make_timestamp();
  k27_assert(keyblock->pkt->pkttype == PKT_PUBLIC_KEY);
  // A continued lookup reuses the context, and the pointer left from the step before leads into a
  // block that now belongs to the caller or is gone.
  ctx->found_key = nullptr;

  KBNODE foundk = nullptr;
  PKT_user_id *foundu = nullptr;
  // Flag bit 1 marks the key the search asked for. An exact lookup is tied to that node; otherwise
  // foundk stays null and the whole block is open to choice.
  if (ctx->exact) {
    for (KBNODE k = keyblock; k; k = k->next) {
      if (k->flag & 1) {
        if (k->pkt->pkttype != PKT_PUBLIC_KEY && k->pkt->pkttype != PKT_PUBLIC_SUBKEY) {
          // A secret subkey packet in a public keyring (a file from
          // outside): it is no public key, so the exact lookup finds none.
          if (!opt.quiet) {
            k27_log_info(_("key %s: secret key packet in a public keyring - skipped\n"),
                         keystr_from_sk(k->pkt->pkt.secret_key));
          }
          return false;
        }
        foundk = k;
        break;
      }
    }
  }
  // Flag bit 2 marks the user ID that matched, if there is one; it is attached to the chosen key
  // further down.
  for (KBNODE k = keyblock; k; k = k->next) {
    if (k->flag & 2) {
      k27_assert(k->pkt->pkttype == PKT_USER_ID);
      foundu = k->pkt->pkt.user_id;
      break;
    }
  }
  if (debug_cache()) {
    k27_log_debug("finish_lookup: checking key %08lX (%s)(req_usage=%x)\n",
                  static_cast<unsigned long>(keyid_from_pk(keyblock->pkt->pkt.public_key, nullptr)),
                  foundk ? "one" : "all", req_usage);
  }

  KBNODE latest_key = nullptr;
  // Without a requested usage nothing is tested, so a revoked or expired key is returned as well.
  // Callers that need a working key must set req_usage.
  if (!req_usage) {
    latest_key = foundk ? foundk : keyblock;
  } else {
    // Subkeys, unless only the primary key may serve: the found one alone,
    // or all of them, the newest usable winning (the first on equal times).
    if ((!foundk || foundk->pkt->pkttype == PKT_PUBLIC_SUBKEY) && !req_prim) {
      // With usable subkeys dated 100, 300 and 300, the second is kept, because the third is not
      // newer. The test for a null latest_key lets a subkey dated 0 be taken as the first
      // candidate.
      u32 latest_date = 0;
      // With a found subkey the step expression yields null, so the loop runs once and its
      // siblings are never considered.
      for (KBNODE k = foundk ? foundk : keyblock; k; k = foundk ? nullptr : k->next) {
        if (k->pkt->pkttype != PKT_PUBLIC_SUBKEY) {
          continue;
        }
        PKT_public_key *pk = k->pkt->pkt.public_key;
        if (subkey_usable(pk, req_usage, curtime) && (!latest_key || pk->timestamp > latest_date)) {
          latest_date = pk->timestamp;
          latest_key = k;
        }
      }
    }
    // The primary key is the fallback when no subkey fits, but not when an exact lookup named a
    // subkey: that one serves or the lookup fails. If just the primary key may serve, it is tried
    // even then.
    if ((!latest_key && !(ctx->exact && foundk != keyblock)) || req_prim) {
      if (debug_cache() && !foundk && !req_prim) {
        k27_log_debug("\tno suitable subkeys found - trying primary\n");
      }
      if (primary_usable(keyblock->pkt->pkt.public_key, req_usage)) {
        latest_key = keyblock;
      }
    }
  }
  if (!latest_key) {
    if (debug_cache()) {
      k27_log_debug("\tno suitable key found -  giving up\n");
    }
    return false;
  }

  PKT_public_key *pk = latest_key->pkt->pkt.public_key;
  if (debug_cache()) {
    k27_log_debug("\tusing key %08lX\n", static_cast<unsigned long>(keyid_from_pk(pk, nullptr)));
  }
  // The packet may already carry a user ID; its reference is given up before the pointer is
  // overwritten.
  if (pk->user_id) {
    free_user_id(pk->user_id);
  }
  pk->user_id = scopy_user_id(foundu);
  ctx->found_key = latest_key;
  if (latest_key != keyblock && opt.verbose) {
    const std::string sub = keystr_from_pk(pk);
    k27_log_info(_("using subkey %s instead of primary key %s\n"), sub.c_str(),
                 keystr_from_pk(keyblock->pkt->pkt.public_key));
  }
  // This fills the user-ID cache, the effect that get_pubkey without a record is called for.
  cache_user_id(keyblock);
  return true;
}

// One step of a lookup: the next matching block with a usable key.
int lookup(GETKEY_CTX ctx, KBNODE *ret_keyblock, int secmode) {
  int rc;
  bool no_suitable_key = false;
  KBNODE secblock = nullptr;
  // The search position lives in kr_handle, so another call on the same context goes on behind the
  // last match. A result of -1 means that no further block matches.
  while (!(rc = keydb_search2(ctx->kr_handle, ctx->items, static_cast<size_t>(ctx->nitems), nullptr))) {
    // A continued lookup must not start again at the first block.
    if (ctx->nitems && ctx->items[0].mode == KEYDB_SEARCH_MODE_FIRST) {
      ctx->items[0].mode = KEYDB_SEARCH_MODE_NEXT;
    }
    // A block that cannot be read is logged and passed over, so one bad entry does not hide later
    // matches.
    if ((rc = keydb_get_keyblock(ctx->kr_handle, &ctx->keyblock))) {
      k27_log_error("keydb_get_keyblock failed: %s\n", k27_errstr(rc));
      rc = 0;
    } else {
      bool usable = true;
      if (secmode) {
        // The key is chosen on the public block, which carries the
        // self-signatures; its keys then become the secret ones.
        if (ctx->keyblock->pkt->pkttype != PKT_SECRET_KEY) {
          BUG();
        }
        u32 aki[2];
        keyid_from_sk(ctx->keyblock->pkt->pkt.secret_key, aki);
        // This starts a nested lookup with its own context and handle on the public keyrings. It
        // asks for no usage, so an expired or revoked key still yields its block here and is
        // judged by finish_lookup below.
        KBNODE pub = get_pubkeyblock(aki);
        if (!pub) {
          if (!opt.quiet) {
            k27_log_info(_("key %s: secret key without public key - skipped\n"), keystr(aki));
          }
          usable = false;
        } else {
          // From here the context owns the public block and secblock the secret one; both are
          // released at the end of the round unless the lookup succeeds.
          secblock = ctx->keyblock;
          ctx->keyblock = pub;
          // The public block comes merged; merging after the pre-merge
          // would give a stub subkey its signing usage back.
          premerge_public_with_secret(pub, secblock);
        }
      } else {
        merge_selfsigs(ctx->keyblock);
      }
      if (usable) {
        if (finish_lookup(ctx)) {
          if (secmode) {
            // The merge has to wait until finish_lookup is done, since that asserts a public
            // primary key and reads public key packets. Afterwards found_key leads to secret key
            // material, as sk_from_block expects.
            merge_public_with_secret(ctx->keyblock, secblock);
            release_kbnode(secblock);
            secblock = nullptr;
          }
          *ret_keyblock = ctx->keyblock;
          // The block now belongs to the caller. Clearing the pointer keeps get_pubkey_end from
          // releasing it a second time, while found_key still points into it.
          ctx->keyblock = nullptr;
          ctx->last_rc = 0;
          return 0;
        }
        // Remembers that something matched, so that the final error can tell an unusable key from
        // a missing one.
        no_suitable_key = true;
      }
    }
    release_kbnode(ctx->keyblock);
    ctx->keyblock = nullptr;
    release_kbnode(secblock);
    secblock = nullptr;
  }
  // If the one matching public key has expired and a usage was requested, the result is
  // K27ERR_UNUSABLE_PUBLIC_KEY; if no block matched, it is K27ERR_PUBLIC_KEY_NOT_FOUND. Other
  // search errors are passed on unchanged.
  if (rc != -1) {
    k27_log_error("keydb_search failed: %s\n", k27_errstr(rc));
  } else if (no_suitable_key) {
    rc = secmode ? K27ERR_UNUSABLE_SECRET_KEY : K27ERR_UNUSABLE_PUBLIC_KEY;
  } else {
    rc = secmode ? K27ERR_SECRET_KEY_NOT_AVAILABLE : K27ERR_PUBLIC_KEY_NOT_FOUND;
  }
  ctx->last_rc = rc;
  return rc;
}

bool is_key_mode(KeydbSearchMode mode) {
  return mode == KEYDB_SEARCH_MODE_SHORT_KID || mode == KEYDB_SEARCH_MODE_LONG_KID ||
         mode == KEYDB_SEARCH_MODE_FPR16 || mode == KEYDB_SEARCH_MODE_FPR20 || mode == KEYDB_SEARCH_MODE_FPR;
}

// A name lookup over a list of specifiers (all keys when there is none).
int key_byname(GETKEY_CTX *retctx, STRLIST namelist, PKT_public_key *pk, PKT_secret_key *sk, int secmode,
               int include_unusable, KBNODE *ret_kb, KEYDB_HANDLE *ret_kdbhd) {
  // The keyring handle can have one owner: either the returned context keeps it or the caller gets
  // it alone.
  k27_assert(!(retctx && ret_kdbhd));
  if (retctx) {
    *retctx = nullptr;
  }
  if (ret_kdbhd) {
    *ret_kdbhd = nullptr;
  }
  GETKEY_CTX ctx;
  if (!namelist) {
    ctx = new_ctx(1);
    ctx->nitems = 1;
    ctx->items[0].mode = KEYDB_SEARCH_MODE_FIRST;
    if (!include_unusable) {
      ctx->items[0].skipfnc = skip_unusable;
    }
  } else {
    size_t n = 0;
    for (STRLIST r = namelist; r; r = r->next) {
      n++;
    }
    ctx = new_ctx(n);
    ctx->nitems = static_cast<int>(n);
    n = 0;
    for (STRLIST r = namelist; r; r = r->next, n++) {
      KEYDB_SEARCH_DESC *d = &ctx->items[n];
      // The keyring handle is opened after this loop, so freeing the bare context is enough when a
      // specifier is malformed. The caller's *retctx then stays null.
      if (!classify_user_id(r->d, d)) {
        xfree(ctx);
        return K27ERR_MALFORMED_USER_ID;
      }
      // The flag belongs to the context, not to the descriptor: one exact specifier in the list
      // makes the lookup exact for all of them.
      if (d->exact) {
        ctx->exact = 1;
      }
      // Asked for by key ID or fingerprint, a key is found even when it is
      // unusable.
      if (!include_unusable && !is_key_mode(d->mode)) {
        d->skipfnc = skip_unusable;
      }
    }
  }
  ctx->kr_handle = keydb_new(secmode);
  KBNODE help_kb = nullptr;
  // lookup needs somewhere to put the block even if the caller does not want it. Such a block is
  // released below, after the key has been copied out of it.
  if (!ret_kb) {
    ret_kb = &help_kb;
  }
  int rc;
  if (secmode) {
    // The requested usage travels in the caller's key record, which must therefore be initialised.
    // Without a record it stays zero and no usage test is made.
    if (sk) {
      ctx->req_algo = sk->req_algo;
      ctx->req_usage = sk->req_usage;
    }
    rc = lookup(ctx, ret_kb, 1);
    if (!rc && sk) {
      sk_from_block(ctx, sk, *ret_kb);
    }
  } else {
    if (pk) {
      ctx->req_algo = pk->req_algo;
      ctx->req_usage = pk->req_usage;
    }
    rc = lookup(ctx, ret_kb, 0);
    if (!rc && pk) {
      pk_from_block(ctx, pk, *ret_kb);
    }
  }
  release_kbnode(help_kb);
  // The context is handed over even when the lookup failed, so the caller has to end it in that
  // case too.
  if (retctx) {
    *retctx = ctx;
  } else {
    if (ret_kdbhd) {
      *ret_kdbhd = ctx->kr_handle;
      // Taken out of the context first, because get_pubkey_end would otherwise release the handle
      // the caller has just received.
      ctx->kr_handle = nullptr;
    }
    get_pubkey_end(ctx);
  }
  return rc;
}

// The key block the search on hd found (search_rc its result), for the
// fast lookups that take the stored block as it is; hd is released here.
// None when the search failed or the block cannot be read.
KBNODE fast_pubkey_block(KEYDB_HANDLE hd, int search_rc) {
  KBNODE keyblock = nullptr;
  int rc = search_rc;
  if (!rc) {
    rc = keydb_get_keyblock(hd, &keyblock);
    if (rc) {
      k27_log_error("keydb_get_keyblock failed: %s\n", k27_errstr(rc));
    }
  }
  // The block does not depend on the handle, so the handle can go on success and failure alike.
  keydb_release(hd);
  if (rc) {
    return nullptr;
  }
  k27_assert(keyblock->pkt->pkttype == PKT_PUBLIC_KEY || keyblock->pkt->pkttype == PKT_PUBLIC_SUBKEY);
  return keyblock;
}

}  // namespace

// ---- Public keys -----------------------------------------------------------------------

int get_pubkey(PKT_public_key *pk, u32 *keyid) {
  // Only a lookup into a record may be answered from the cache: without
  // one the lookup also fills the user-ID cache.
  if (pk && pk_cache_lookup(keyid, pk)) {
    return 0;
  }
  // Without a caller's record a zeroed temporary one is used, which requests no usage and gives
  // cache_public_key something to store.
  const bool internal = !pk;
  if (internal) {
    pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(*pk)));
  }
  getkey_ctx_s ctx;
  kid_descriptor(&ctx, 0, keyid);
  // Makes the key ID of a subkey yield that subkey instead of the block's primary key.
  ctx.exact = 1;
  ctx.req_algo = pk->req_algo;
  ctx.req_usage = pk->req_usage;
  KBNODE kb = nullptr;
  int rc = lookup(&ctx, &kb, 0);
  if (!rc) {
    // The copy has to come before the block is released, because the chosen node lies inside it.
    pk_from_block(&ctx, pk, kb);
  }
  get_pubkey_end(&ctx);
  release_kbnode(kb);
  if (rc) {
    // Every failure becomes "not found" here, including a key that exists but does not fit the
    // requested usage.
    rc = K27ERR_PUBLIC_KEY_NOT_FOUND;
  } else {
    cache_public_key(pk);
  }
  if (internal) {
    free_public_key(pk);
  }
  return rc;
}

int get_pubkey_fast(PKT_public_key *pk, u32 *keyid) {
  k27_assert(pk);
  if (pk_cache_lookup(keyid, pk)) {
    return 0;
  }
  KEYDB_HANDLE hd = keydb_new(0);
  KBNODE keyblock = fast_pubkey_block(hd, keydb_search_kid(hd, keyid));
  if (!keyblock) {
    return K27ERR_PUBLIC_KEY_NOT_FOUND;
  }
  int rc = 0;
  // The block's first key need not be the one asked for: if the ID is that of a subkey, the
  // comparison fails and the result is "not found".
  u32 pkid[2];
  keyid_from_pk(keyblock->pkt->pkt.public_key, pkid);
  // Not cached: the raw key lacks the merged properties.
  if (pkid[0] == keyid[0] && pkid[1] == keyid[1]) {
    copy_public_key(pk, keyblock->pkt->pkt.public_key);
  } else {
    rc = K27ERR_PUBLIC_KEY_NOT_FOUND;
  }
  release_kbnode(keyblock);
  return rc;
}

// Returns the whole merged block, which the caller must release, or null on any failure. No usage
// is requested, so the state of the key does not matter.
KBNODE get_pubkeyblock(u32 *keyid) {
  getkey_ctx_s ctx;
  kid_descriptor(&ctx, 0, keyid);
  KBNODE keyblock = nullptr;
  const int rc = lookup(&ctx, &keyblock, 0);
  get_pubkey_end(&ctx);
  return rc ? nullptr : keyblock;
}

int get_pubkey_byname(PKT_public_key *pk, const char *name, KBNODE *ret_keyblock, KEYDB_HANDLE *ret_kdbhd,
                      int include_unusable) {
  STRLIST namelist = nullptr;
  add_to_strlist(&namelist, name);
  const int rc = key_byname(nullptr, namelist, pk, nullptr, 0, include_unusable, ret_keyblock, ret_kdbhd);
  free_strlist(namelist);
  return rc;
}

// Unusable keys are included. The list stays the caller's and must outlive a returned context,
// whose descriptors point into the names.
int get_pubkey_bynames(GETKEY_CTX *rx, PKT_public_key *pk, STRLIST names, KBNODE *ret_keyblock) {
  return key_byname(rx, names, pk, nullptr, 0, 1, ret_keyblock, nullptr);
}

// Continues with the usage stored in the context by the first call; the request fields of pk are
// not read here. The caller owns each returned block.
int get_pubkey_next(GETKEY_CTX ctx, PKT_public_key *pk, KBNODE *ret_keyblock) {
  k27_assert(ret_keyblock);
  const int rc = lookup(ctx, ret_keyblock, 0);
  if (!rc && pk) {
    pk_from_block(ctx, pk, *ret_keyblock);
  }
  return rc;
}

// Accepts null and both kinds of context. One on the heap is freed here and must not be used
// again; one in the caller's storage is just emptied.
void get_pubkey_end(GETKEY_CTX ctx) {
  if (!ctx) {
    return;
  }
  std::memset(&ctx->kbpos, 0, sizeof ctx->kbpos);
  keydb_release(ctx->kr_handle);
  ctx->kr_handle = nullptr;
  release_kbnode(ctx->keyblock);
  ctx->keyblock = nullptr;
  free_strlist(ctx->names);
  ctx->names = nullptr;
  if (!ctx->not_allocated) {
    xfree(ctx);
  }
}

namespace {

// One lookup by fingerprint among the public (secret 0) or secret keys:
// the key found is copied to key when given, the key block goes to
// *ret_keyblock when given and is released otherwise. exact: the key with
// that very fingerprint, not its primary key.
template <class Key>
int lookup_by_fprint(int secret, bool exact, const byte *fprint, size_t fprint_len, Key *key, KBNODE *ret_keyblock) {
  getkey_ctx_s ctx;
  if (!fpr_descriptor(&ctx, secret, fprint, fprint_len)) {
    return K27ERR_GENERAL_ERROR;
  }
  ctx.exact = exact;
  KBNODE kb = nullptr;
  KBNODE *out = ret_keyblock ? ret_keyblock : &kb;
  // The context carries no requested usage, so the fingerprint alone decides and expired or
  // revoked keys are returned too.
  const int rc = lookup(&ctx, out, secret);
  if (!rc && key) {
    if constexpr (std::is_same_v<Key, PKT_secret_key>) {
      sk_from_block(&ctx, key, *out);
    } else {
      pk_from_block(&ctx, key, *out);
    }
  }
  release_kbnode(kb);
  get_pubkey_end(&ctx);
  return rc;
}

}  // namespace

int get_pubkey_byfprint(PKT_public_key *pk, const byte *fprint, size_t fprint_len) {
  return lookup_by_fprint(0, true, fprint, fprint_len, pk, nullptr);
}

int get_pubkey_byfprint_fast(PKT_public_key *pk, const byte *fprint, size_t fprint_len) {
  // The search call takes no length, so it gets a buffer of full size: a shorter fingerprint is
  // padded with zeros and a longer one is cut.
  byte fprbuf[MAX_FINGERPRINT_LEN] = {};
  std::memcpy(fprbuf, fprint, fprint_len < sizeof fprbuf ? fprint_len : sizeof fprbuf);
  KEYDB_HANDLE hd = keydb_new(0);
  KBNODE keyblock = fast_pubkey_block(hd, keydb_search_fpr(hd, fprbuf));
  if (!keyblock) {
    return K27ERR_PUBLIC_KEY_NOT_FOUND;
  }
  if (pk) {
    // Copies the block's first key as stored, without merged self-signature properties, even if
    // the fingerprint was that of a subkey.
    copy_public_key(pk, keyblock->pkt->pkt.public_key);
  }
  release_kbnode(keyblock);
  return 0;
}

u32 keyid_from_fingerprint(const byte *fprint, size_t fprint_len, u32 *keyid) {
  u32 dummy[2];
  if (!keyid) {
    keyid = dummy;
  }
  if (fprint_len != 20) {
    // A version-3 fingerprint does not hold the key ID: find the key.
    pk_ptr pk = new_pk();
    if (get_pubkey_byfprint(pk.get(), fprint, fprint_len)) {
      k27_log_error("Oops: keyid_from_fingerprint: no pubkey\n");
      // A failed lookup is reported through an all-zero key ID, as the return value is itself half
      // of the key ID.
      keyid[0] = keyid[1] = 0;
    } else {
      keyid_from_pk(pk.get(), keyid);
    }
  } else {
    // The key ID of a version-4 key is the last 8 of its 20 fingerprint bytes: bytes 12 to 15 form
    // the high word, 16 to 19 the low one.
    keyid[0] = buffer_to_u32(fprint + 12);
    keyid[1] = buffer_to_u32(fprint + 16);
  }
  return keyid[1];
}

int get_keyblock_byfprint(KBNODE *ret_keyblock, const byte *fprint, size_t fprint_len) {
  return lookup_by_fprint<PKT_public_key>(0, false, fprint, fprint_len, nullptr, ret_keyblock);
}

// The handle stays the property of the context and is gone after get_pubkey_end.
KEYDB_HANDLE get_ctx_handle(GETKEY_CTX ctx) { return ctx->kr_handle; }

// The hooks are copied, so the caller's structure need not live on. Null removes them, after which
// keys count as not disabled and their ownertrust as 0.
void keydb_set_trust_hooks(const struct keydb_trust_hooks *hooks) { trust_hooks = hooks ? *hooks : keydb_trust_hooks{}; }

int lookup_is_disabled(PKT_public_key *pk) { return trust_hooks.is_disabled ? trust_hooks.is_disabled(pk) : 0; }

unsigned lookup_ownertrust(PKT_public_key *pk) { return trust_hooks.ownertrust ? trust_hooks.ownertrust(pk) : 0; }

// Called back by the keyring search; nonzero means skip this key. It runs a separate lookup by key
// ID, whose descriptor has no skip function, so the callback does not call itself.
int skip_unusable(void *, u32 *keyid, PKT_user_id *uid) {
  KBNODE keyblock = get_pubkeyblock(keyid);
  if (!keyblock) {
    k27_log_error("error checking usability status of %s\n", keystr(keyid));
    // A key whose block cannot be loaded is not skipped; the lookup itself then decides about it.
    return 0;
  }
  int unusable = 0;
  // When the search matched a user ID, a revoked or expired one rules out the key for this match,
  // though its other user IDs may be good.
  if (uid) {
    for (KBNODE node = keyblock; node; node = node->next) {
      if (node->pkt->pkttype == PKT_USER_ID && !cmp_user_ids(uid, node->pkt->pkt.user_id) &&
          (node->pkt->pkt.user_id->is_revoked || node->pkt->pkt.user_id->is_expired)) {
        unusable = 1;
        break;
      }
    }
  }
  if (!unusable) {
    PKT_public_key *pk = keyblock->pkt->pkt.public_key;
    // The field holds a remembered answer: 2 is disabled and 1 is enabled. For other values the
    // trust database is asked.
    unusable = pk->is_disabled == 2 ? 1 : pk->is_disabled == 1 ? 0 : lookup_is_disabled(pk);
  }
  release_kbnode(keyblock);
  return unusable;
}

// ---- Secret keys ------------------------------------------------------------------------

int get_seckey(PKT_secret_key *sk, u32 *keyid) {
  getkey_ctx_s ctx;
  kid_descriptor(&ctx, 1, keyid);
  ctx.exact = 1;
  // These fields are input, so sk must be initialised before the call. Unlike get_pubkey, this
  // function returns the error of lookup as it is.
  ctx.req_algo = sk->req_algo;
  ctx.req_usage = sk->req_usage;
  KBNODE kb = nullptr;
  int rc = lookup(&ctx, &kb, 1);
  if (!rc) {
    sk_from_block(&ctx, sk, kb);
  }
  get_seckey_end(&ctx);
  release_kbnode(kb);
  return rc;
}

// Tests just for presence in the secret keyrings: neither usability nor the matching public key is
// checked.
int seckey_available(u32 *keyid) {
  KEYDB_HANDLE hd = keydb_new(1);
  int rc = keydb_search_kid(hd, keyid);
  if (rc == -1) {
    rc = K27ERR_SECRET_KEY_NOT_AVAILABLE;
  }
  keydb_release(hd);
  return rc;
}

int get_seckey_byname(PKT_secret_key *sk, const char *name) {
  return get_seckey_byname2(nullptr, sk, name, nullptr);
}

int get_seckey_byname2(GETKEY_CTX *retctx, PKT_secret_key *sk, const char *name, KBNODE *retblock) {
  STRLIST namelist = nullptr;
  // A key named by the caller or by the default-key option is wanted even if unusable; the filter
  // applies when neither names one.
  int include_unusable = 1;
  if (name) {
    add_to_strlist(&namelist, name);
  } else if (opt.def_secret_key && *opt.def_secret_key) {
    add_to_strlist(&namelist, opt.def_secret_key);
  } else {
    include_unusable = 0;  // the first usable secret key
  }
  int rc = key_byname(retctx, namelist, nullptr, sk, 1, include_unusable, retblock, nullptr);
  // After a malformed name key_byname leaves *retctx null, so the list is freed here; otherwise
  // get_pubkey_end frees it together with the context.
  if (retctx && *retctx) {
    // A continued lookup still needs the names its descriptors point into.
    (*retctx)->names = namelist;
  } else {
    free_strlist(namelist);
  }
  return rc;
}

int get_seckey_bynames(GETKEY_CTX *rx, PKT_secret_key *sk, STRLIST names, KBNODE *ret_keyblock) {
  return key_byname(rx, names, nullptr, sk, 1, 1, ret_keyblock, nullptr);
}

int get_seckey_next(GETKEY_CTX ctx, PKT_secret_key *sk, KBNODE *ret_keyblock) {
  KBNODE help_kb = nullptr;
  if (!ret_keyblock) {
    ret_keyblock = &help_kb;
  }
  const int rc = lookup(ctx, ret_keyblock, 1);
  if (!rc && sk) {
    sk_from_block(ctx, sk, *ret_keyblock);
  }
  release_kbnode(help_kb);
  return rc;
}

void get_seckey_end(GETKEY_CTX ctx) { get_pubkey_end(ctx); }

int get_seckey_byfprint(PKT_secret_key *sk, const byte *fprint, size_t fprint_len) {
  return lookup_by_fprint(1, true, fprint, fprint_len, sk, nullptr);
}

int get_seckeyblock_byfprint(KBNODE *ret_keyblock, const byte *fprint, size_t fprint_len) {
  return lookup_by_fprint<PKT_secret_key>(1, false, fprint, fprint_len, nullptr, ret_keyblock);
}

// ---- Walking the secret keys ---------------------------------------------------------------

namespace {

// State kept between calls of enum_secret_keys. It owns the handle and the current block; node is
// the next packet in that block to examine.
struct enum_state {
  bool eof;
  bool first;
  KEYDB_HANDLE hd;
  KBNODE keyblock;
  KBNODE node;
};

bool wanted_secret(KBNODE node, int with_subkeys, int with_spm) {
  const int type = node->pkt->pkttype;
  if (type != PKT_SECRET_KEY && !(with_subkeys && type == PKT_SECRET_SUBKEY)) {
    return false;
  }
  // Mode S2K_MODE_NO_SECRET_PARTS: the secret parts are not here.
  return with_spm || node->pkt->pkt.secret_key->protect.s2k.mode != S2K_MODE_NO_SECRET_PARTS;
}

}  // namespace

// Start with *context null and call again for each key; -1 marks the end. A final call with a null
// sk is needed even after that, since it frees the state.
int enum_secret_keys(void **context, PKT_secret_key *sk, int with_subkeys, int with_spm) {
  enum_state *c = static_cast<enum_state *>(*context);
  if (!c) {
    c = static_cast<enum_state *>(xmalloc_clear(sizeof(*c)));
    c->first = true;
    c->hd = keydb_new(1);
    *context = c;
  }
  if (!sk) {
    keydb_release(c->hd);
    release_kbnode(c->keyblock);
    xfree(c);
    *context = nullptr;
    return 0;
  }
  if (c->eof) {
    return -1;
  }
  int rc;
  do {
    for (; c->node; c->node = c->node->next) {
      if (wanted_secret(c->node, with_subkeys, with_spm)) {
        copy_secret_key(sk, c->node->pkt->pkt.secret_key);
        // Stepping on before returning lets the next call resume behind this key instead of
        // delivering it again.
        c->node = c->node->next;
        return 0;
      }
    }
    release_kbnode(c->keyblock);
    c->keyblock = c->node = nullptr;
    rc = c->first ? keydb_search_first(c->hd) : keydb_search_next(c->hd);
    c->first = false;
    // Any search failure counts as the end of the walk. The handle is cleared because the closing
    // call passes it to keydb_release again.
    if (rc) {
      keydb_release(c->hd);
      c->hd = nullptr;
      c->eof = true;
      return -1;
    }
    // An unreadable block ends this call with its error but does not set eof, so the caller may
    // call again and go on with the next block.
    rc = keydb_get_keyblock(c->hd, &c->keyblock);
    c->node = c->keyblock;
  } while (!rc);
  return rc;
}
