// The caches of the key lookup: public keys by key ID, and the primary user
// ID of each key block by the key IDs of its keys, which also serve the
// "key ID and user ID" strings printed everywhere.
#include <cstring>

#include "getkey-local.h"
#include "runtime/options.h"
#include "util.h"

namespace {

// Both caches are capped: a run that meets more keys than this gives up
// caching public keys, and recycles user-ID entries.
constexpr int kMaxPkCacheEntries = 4096;
constexpr int kMaxUidCacheEntries = 4096;

struct pk_cache_entry {
  pk_cache_entry *next;
  u32 keyid[2];
  PKT_public_key *pk;
};

// The entries own their keys, and getkey_disable_caches frees both together.
pk_cache_entry *pk_cache;  // newest first
int pk_cache_entries;
// Nothing resets this flag: once the cache has filled up or been dropped, no key is added for the
// rest of the run.
bool pk_cache_disabled;

struct keyid_list {
  keyid_list *next;
  u32 keyid[2];
};

// One entry serves a whole key block. Its list holds the IDs of the primary key and the subkeys,
// so looking up a subkey's ID also gives the primary user ID.
struct user_id_db {
  user_id_db *next;
  keyid_list *keyids;
  int len;
  char name[1];  // extended to len bytes, not terminated
};

user_id_db *user_id_cache;  // newest first
int uid_cache_entries;

bool same_keyid(const u32 *a, const u32 *b) { return a[0] == b[0] && a[1] == b[1]; }

void release_keyid_list(keyid_list *k) {
  while (k) {
    keyid_list *next = k->next;
    xfree(k);
    k = next;
  }
}

// The text shown for a key whose user ID is not known, in UTF-8.
const char *user_id_not_found_utf8() {
  // Converted once and kept for the whole run, so callers must not free it.
  static char *text;
  if (!text) {
    text = native_to_utf8(_("[User ID not found]"));
  }
  return text;
}

// The result points into the cache and holds only until cache_user_id recycles that entry; callers
// copy or format the name at once.
const user_id_db *find_uid_entry(const u32 *keyid) {
  for (const user_id_db *r = user_id_cache; r; r = r->next) {
    for (const keyid_list *a = r->keyids; a; a = a->next) {
      if (same_keyid(a->keyid, keyid)) {
        return r;
      }
    }
  }
  return nullptr;
}

// The cache entry of a key ID, after one lookup of the key (which fills
// the cache) when there is none yet.
const user_id_db *uid_entry_for(u32 *keyid) {
  const user_id_db *r = find_uid_entry(keyid);
  if (!r) {
    // The key itself is not wanted here, and the return code is not needed: after a failed lookup
    // the second search finds nothing and the callers print their fallback text.
    get_pubkey(nullptr, keyid);
    r = find_uid_entry(keyid);
  }
  return r;
}

bool cacheable_algo(int algo) {
  return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S ||
         algo == PUBKEY_ALGO_ELGAMAL_E || algo == PUBKEY_ALGO_DSA;
}

}  // namespace

// ---- Public keys ------------------------------------------------------------------

bool pk_cache_lookup(const u32 *keyid, PKT_public_key *pk) {
  for (const pk_cache_entry *ce = pk_cache; ce; ce = ce->next) {
    if (same_keyid(ce->keyid, keyid)) {
      copy_public_key(pk, ce->pk);
      return true;
    }
  }
  return false;
}

// Keys that are marked dont_cache or use an algorithm not listed in cacheable_algo are passed over
// silently, so callers may offer any public key.
void cache_public_key(PKT_public_key *pk) {
  if (pk_cache_disabled || pk->dont_cache || !cacheable_algo(pk->pubkey_algo)) {
    return;
  }
  u32 keyid[2];
  keyid_from_pk(pk, keyid);
  for (const pk_cache_entry *ce = pk_cache; ce; ce = ce->next) {
    if (same_keyid(ce->keyid, keyid)) {
      if (opt.debug & DBG_CACHE_VALUE) {
        k27_log_debug("cache_public_key: already in cache\n");
      }
      // The first copy stays; a later version of a key with the same ID does not replace it.
      return;
    }
  }
  // The 4097th different key trips this. The 4096 keys already held stay and still answer
  // pk_cache_lookup, which does not look at the flag.
  if (pk_cache_entries >= kMaxPkCacheEntries) {
    pk_cache_disabled = true;
    if (opt.verbose > 1) {
      k27_log_info(_("too many entries in pk cache - disabled\n"));
    }
    return;
  }
  pk_cache_entries++;
  pk_cache_entry *ce = static_cast<pk_cache_entry *>(xmalloc(sizeof(*ce)));
  ce->next = pk_cache;
  ce->keyid[0] = keyid[0];
  ce->keyid[1] = keyid[1];
  // The cache takes its own copy, so the caller keeps ownership of pk.
  ce->pk = copy_public_key(nullptr, pk);
  pk_cache = ce;
}

// Drops the public keys and stops further caching of them. The user-ID cache is left as it is, so
// strings for known keys can still be made.
void getkey_disable_caches(void) {
  while (pk_cache) {
    pk_cache_entry *ce = pk_cache;
    pk_cache = ce->next;
    free_public_key(ce->pk);
    xfree(ce);
  }
  pk_cache_entries = 0;
  pk_cache_disabled = true;
}

// ---- User IDs -------------------------------------------------------------------------

void cache_user_id(KBNODE keyblock) {
  keyid_list *keyids = nullptr;
  for (KBNODE k = keyblock; k; k = k->next) {
    if (k->pkt->pkttype == PKT_PUBLIC_KEY || k->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      keyid_list *a = static_cast<keyid_list *>(xmalloc_clear(sizeof(*a)));
      keyid_from_pk(k->pkt->pkt.public_key, a->keyid);
      a->next = keyids;
      keyids = a;
    }
  }
  if (!keyids) {
    BUG();
  }
  // One known key ID is enough to treat the whole block as cached. The old entry then stays
  // unchanged, even if the block now has another primary user ID, and the new list is freed
  // because no entry took it over.
  for (const keyid_list *a = keyids; a; a = a->next) {
    if (find_uid_entry(a->keyid)) {
      if (opt.debug & DBG_CACHE_VALUE) {
        k27_log_debug("cache_user_id: already in cache\n");
      }
      release_keyid_list(keyids);
      return;
    }
  }

  const char *uid = nullptr;
  size_t uidlen = 0;
  for (KBNODE k = keyblock; k; k = k->next) {
    // The is_primary marks come from merging the self-signatures, so the block must be merged
    // before it gets here. Attribute IDs are skipped, as they hold no text to print.
    if (k->pkt->pkttype == PKT_USER_ID && !k->pkt->pkt.user_id->attrib_data && k->pkt->pkt.user_id->is_primary) {
      uid = k->pkt->pkt.user_id->name;
      uidlen = static_cast<size_t>(k->pkt->pkt.user_id->len);
      break;
    }
  }
  if (!uid) {
    uid = user_id_not_found_utf8();
    uidlen = std::strlen(uid);
  }

  // The head of the list makes room, so the count goes from 4096 to 4095 and back to 4096 below.
  // Pointers to the dropped entry are invalid afterwards.
  if (uid_cache_entries >= kMaxUidCacheEntries) {
    user_id_db *r = user_id_cache;
    user_id_cache = r->next;
    release_keyid_list(r->keyids);
    xfree(r);
    uid_cache_entries--;
  }
  user_id_db *r = static_cast<user_id_db *>(xmalloc(sizeof(*r) + uidlen));
  // The entry now owns the list of key IDs, which is why this path does not release it.
  r->keyids = keyids;
  r->len = static_cast<int>(uidlen);
  std::memcpy(r->name, uid, uidlen);
  r->next = user_id_cache;
  user_id_cache = r;
  uid_cache_entries++;
}

// The caller frees the string. A key that cannot be found gives its key ID and a question mark in
// brackets, never a null pointer from this branch.
char *get_user_id_string(u32 *keyid) {
  if (const user_id_db *r = uid_entry_for(keyid)) {
    return xasprintf("%s %.*s", keystr(keyid), r->len, r->name);
  }
  return xasprintf("%s [?]", keystr(keyid));
}

char *get_user_id_string_native(u32 *keyid) {
  char *s = get_user_id_string(keyid);
  char *p = utf8_to_native(s, std::strlen(s), 0);
  xfree(s);
  return p;
}

char *get_long_user_id_string(u32 *keyid) {
  // Both halves are padded to eight digits so that they join into one 16-digit ID: 0x1 and
  // 0xABCDEF give 0000000100ABCDEF. The wider type matches the format's l modifier.
  const unsigned long hi = keyid[0], lo = keyid[1];
  if (const user_id_db *r = uid_entry_for(keyid)) {
    return xasprintf("%08lX%08lX %.*s", hi, lo, r->len, r->name);
  }
  return xasprintf("%08lX%08lX [?]", hi, lo);
}

// The result has no terminating zero: callers must use the length stored in rn, and free the
// buffer.
char *get_user_id(u32 *keyid, size_t *rn) {
  const char *name;
  size_t len;
  if (const user_id_db *r = uid_entry_for(keyid)) {
    name = r->name;
    len = static_cast<size_t>(r->len);
  } else {
    name = user_id_not_found_utf8();
    len = std::strlen(name);
  }
  // An empty user ID still gets a one-byte buffer, so the allocation size is never zero.
  char *p = static_cast<char *>(xmalloc(len ? len : 1));
  std::memcpy(p, name, len);
  *rn = len;
  return p;
}

char *get_user_id_native(u32 *keyid) {
  size_t rn;
  char *p = get_user_id(keyid, &rn);
  char *p2 = utf8_to_native(p, rn, 0);
  xfree(p);
  return p2;
}
