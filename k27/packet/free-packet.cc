// Releasing, copying and comparing packet bodies.
#include <cstring>

#include "packet.h"
#include "util.h"

namespace {

// Number of MPI slots a body uses for an algorithm whose registry count is n:
// an unsupported algorithm (n == 0) keeps one opaque value in the first slot.
int used_slots(int n) { return n ? n : 1; }

// A count n of 0 still visits the first slot, where an opaque value may sit. The slots are nulled
// because release_public_key_parts and release_secret_key_parts leave the key structure alive.
void free_mpis(MPI *a, int n) {
  for (int i = 0; i < used_slots(n); i++) {
    mpi_free(a[i]);
    a[i] = nullptr;
  }
}

// Overwrites the slots of d without freeing them: after the callers' structure copy they still
// alias those of s, and freeing them would destroy the source's numbers.
void copy_mpis(MPI *d, MPI *s, int n) {
  for (int i = 0; i < used_slots(n); i++) {
    d[i] = mpi_copy(s[i]);
  }
}

// Reads and drops what is left of a data packet, so that the stream stands
// at the next packet. A partial or indeterminate body runs to the end of the
// stream (the block filter ends it at the end of the packet).
constexpr unsigned kDrainChunk = 1u << 30;

void drain_all(IOBUF buf) {
  while (iobuf_read(buf, nullptr, kDrainChunk) != -1) {
  }
}

// Bytes to allocate for an area of the given capacity; a capacity of 0 still gets one data byte.
size_t area_alloc_size(size_t size) { return offsetof(subpktarea_t, data) + (size ? size : 1); }

// Key parameters compared one by one; a missing value never equals anything.
int cmp_key_mpis(MPI *a, MPI *b, int n) {
  // With a count of 0 there is at most an opaque value, which is not compared, so even an exact
  // copy of such a key or signature counts as different.
  if (!n) {
    return -1;
  }
  for (int i = 0; i < n; i++) {
    if (!a[i] || !b[i] || mpi_cmp(a[i], b[i])) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

// Returns how many of the len bytes could not be skipped, 0 when the whole body was there. With
// len 100 and only 60 bytes left in the stream, the read gives 60, the loop stops and 40 is
// returned.
u32 drain_counted(IOBUF buf, u32 len) {
  byte probe;
  // The peek leaves an end of input pending where a read would take it.
  while (len && iobuf_peek(buf, &probe, 1) != -1) {
    // Capping each request keeps the count within the int that iobuf_read returns. A body of 3 GiB
    // takes three rounds of 1 << 30 bytes.
    const unsigned want = len < kDrainChunk ? len : kDrainChunk;
    const int got = iobuf_read(buf, nullptr, want);
    // A result of -1 has to count as 0 here; cast to u32 it would be a huge number and len would
    // wrap.
    const u32 count = got > 0 ? static_cast<u32>(got) : 0;
    len -= count;
    if (count < want) {
      break;  // the stream ended inside the body
    }
  }
  return len;
}

void free_symkey_enc(PKT_symkey_enc *enc) { xfree(enc); }

// The number of slots comes from the body's own pubkey_algo, here and in the other release
// functions. Changing that field while the MPIs are held would make the wrong number of slots be
// freed.
void free_pubkey_enc(PKT_pubkey_enc *enc) {
  free_mpis(enc->data, pubkey_get_nenc(enc->pubkey_algo));
  xfree(enc);
}

// Releases a whole signature. trust_regexp is not freed, since it points into the hashed area and
// goes with it.
void free_seckey_enc(PKT_signature *sig) {
  free_mpis(sig->data, pubkey_get_nsig(sig->pubkey_algo));
  xfree(sig->revkey);
  xfree(sig->hashed);
  xfree(sig->unhashed);
  if (sig->pka_info) {
    xfree(sig->pka_info->uri);
    xfree(sig->pka_info);
  }
  xfree(sig);
}

// Empties a key but keeps the structure, so that it can be filled again. The user ID only loses
// this key's reference and survives if others hold it.
void release_public_key_parts(PKT_public_key *pk) {
  free_mpis(pk->pkey, pubkey_get_npkey(pk->pubkey_algo));
  xfree(pk->prefs);
  pk->prefs = nullptr;
  if (pk->user_id) {
    free_user_id(pk->user_id);
    pk->user_id = nullptr;
  }
  xfree(pk->revkey);
  pk->revkey = nullptr;
  pk->numrevkeys = 0;
}

void free_public_key(PKT_public_key *pk) {
  if (!pk) {
    return;
  }
  release_public_key_parts(pk);
  xfree(pk);
}

void release_secret_key_parts(PKT_secret_key *sk) {
  free_mpis(sk->skey, pubkey_get_nskey(sk->pubkey_algo));
}

void free_secret_key(PKT_secret_key *sk) {
  if (!sk) {
    return;
  }
  release_secret_key_parts(sk);
  xfree(sk);
}

void free_comment(PKT_comment *rem) { xfree(rem); }

// Resetting attrib_data matters as much as freeing it: cmp_user_ids tests that pointer to tell an
// attribute from a plain name.
void free_attributes(PKT_user_id *uid) {
  xfree(uid->attribs);
  xfree(uid->attrib_data);
  uid->attribs = nullptr;
  uid->attrib_data = nullptr;
  uid->attrib_len = 0;
}

// Gives up one reference and frees the body with the last one. With ref at 2, after one
// scopy_user_id, the first call lowers it to 1 and returns, and the second frees.
void free_user_id(PKT_user_id *uid) {
  k27_assert(uid->ref > 0);
  if (--uid->ref) {
    return;
  }
  free_attributes(uid);
  xfree(uid->prefs);
  xfree(uid->namehash);
  xfree(uid);
}

// The stream itself is not closed here, only moved past the body so that the next packet can be
// read. A null buf means there is nothing to skip.
void free_compressed(PKT_compressed *zd) {
  if (zd->buf) {
    if (zd->has_len) {
      drain_counted(zd->buf, zd->len);
    } else {
      // The body ends with its partial lengths, or with the stream.
      drain_all(zd->buf);
    }
  }
  xfree(zd);
}

// For a body of known length, ed->len must be the count of bytes still unread: whoever consumes
// the body has to lower it or clear buf, or the drain would eat into the next packet.
void free_encrypted(PKT_encrypted *ed) {
  if (ed->buf) {
    if (ed->is_partial) {
      drain_all(ed->buf);
    } else {
      drain_counted(ed->buf, ed->len);
    }
  }
  xfree(ed);
}

void free_plaintext(PKT_plaintext *pt) {
  if (pt->buf) {
    if (pt->is_partial) {
      drain_all(pt->buf);
    } else {
      drain_counted(pt->buf, pt->len);
    }
  }
  xfree(pt);
}

// Frees the body but not the PACKET, which stays with the caller. The body pointer is nulled at
// the end, so a second call returns at once.
void free_packet(PACKET *pkt) {
  if (!pkt || !pkt->pkt.generic) {
    return;
  }
  if (memory_debug_mode) {
    k27_log_debug("free_packet() type=%d\n", pkt->pkttype);
  }
  switch (pkt->pkttype) {
    case PKT_PUBKEY_ENC:
      free_pubkey_enc(pkt->pkt.pubkey_enc);
      break;
    case PKT_SIGNATURE:
      free_seckey_enc(pkt->pkt.signature);
      break;
    case PKT_SYMKEY_ENC:
      free_symkey_enc(pkt->pkt.symkey_enc);
      break;
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY:
      free_secret_key(pkt->pkt.secret_key);
      break;
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
      free_public_key(pkt->pkt.public_key);
      break;
    case PKT_COMPRESSED:
      free_compressed(pkt->pkt.compressed);
      break;
    case PKT_ENCRYPTED:
    case PKT_ENCRYPTED_MDC:
      free_encrypted(pkt->pkt.encrypted);
      break;
    case PKT_PLAINTEXT:
      free_plaintext(pkt->pkt.plaintext);
      break;
    case PKT_USER_ID:
      free_user_id(pkt->pkt.user_id);
      break;
    case PKT_COMMENT:
      free_comment(pkt->pkt.comment);
      break;
    // Frees a single block only. A body type that owns further allocations needs a case of its
    // own, or they leak.
    default:
      xfree(pkt->pkt.generic);
      break;
  }
  pkt->pkt.generic = nullptr;
}

// ---- Copies -----------------------------------------------------------------

prefitem_t *copy_prefs(const prefitem_t *prefs) {
  if (!prefs) {
    return nullptr;
  }
  size_t n = 0;
  // The list ends with an item of type 0, which n does not count. Three preferences give n = 3,
  // and four items are copied so that the copy is terminated too.
  while (prefs[n].type) {
    n++;
  }
  prefitem_t *d = static_cast<prefitem_t *>(xmalloc(sizeof(*d) * (n + 1)));
  std::memcpy(d, prefs, sizeof(*d) * (n + 1));
  return d;
}

// The copy keeps the full capacity of the source, but only the len bytes in use are copied.
subpktarea_t *cp_subpktarea(subpktarea_t *s) {
  if (!s) {
    return nullptr;
  }
  subpktarea_t *d = static_cast<subpktarea_t *>(xmalloc(area_alloc_size(s->size)));
  d->size = s->size;
  d->len = s->len;
  std::memcpy(d->data, s->data, s->len);
  return d;
}

// The email text lies inside the block and is copied with it. The uri is a separate string and
// must be duplicated, because free_seckey_enc frees it for each signature.
pka_info_t *cp_pka_info(const pka_info_t *s) {
  if (!s) {
    return nullptr;
  }
  size_t n = sizeof(*s) + std::strlen(s->email);
  pka_info_t *d = static_cast<pka_info_t *>(xmalloc(n));
  std::memcpy(d, s, n);
  d->uri = s->uri ? xstrdup(s->uri) : nullptr;
  return d;
}

// Shares the user ID instead of duplicating it: a change made through one holder is seen by the
// others, and each holder must call free_user_id.
PKT_user_id *scopy_user_id(PKT_user_id *uid) {
  if (uid) {
    uid->ref++;
  }
  return uid;
}

PKT_public_key *copy_public_key(PKT_public_key *d, PKT_public_key *s) {
  if (!d) {
    d = static_cast<PKT_public_key *>(xmalloc(sizeof(*d)));
  }
  // After this every pointer in d aliases one in s. The lines below replace those that
  // release_public_key_parts frees; a new owned pointer needs the same treatment, or it would be
  // freed twice.
  std::memcpy(d, s, sizeof(*d));
  d->user_id = scopy_user_id(s->user_id);
  d->prefs = copy_prefs(s->prefs);
  copy_mpis(d->pkey, s->pkey, pubkey_get_npkey(s->pubkey_algo));
  if (s->numrevkeys && !s->revkey) {
    BUG();
  }
  if (s->numrevkeys) {
    size_t n = sizeof(struct revocation_key) * static_cast<size_t>(s->numrevkeys);
    d->revkey = static_cast<struct revocation_key *>(xmalloc(n));
    std::memcpy(d->revkey, s->revkey, n);
  } else {
    d->revkey = nullptr;
  }
  return d;
}

// A new structure comes from secure memory. A d passed in must already hold a valid key or cleared
// slots, since its MPIs are released first.
PKT_secret_key *copy_secret_key(PKT_secret_key *d, PKT_secret_key *s) {
  if (!d) {
    d = static_cast<PKT_secret_key *>(xmalloc_secure(sizeof(*d)));
  } else {
    // Has to happen before the structure copy, which overwrites both the old pointers and the
    // algorithm that tells how many there are.
    release_secret_key_parts(d);
  }
  std::memcpy(d, s, sizeof(*d));
  copy_mpis(d->skey, s->skey, pubkey_get_nskey(s->pubkey_algo));
  return d;
}

PKT_signature *copy_signature(PKT_signature *d, PKT_signature *s) {
  if (!d) {
    d = static_cast<PKT_signature *>(xmalloc(sizeof(*d)));
  }
  std::memcpy(d, s, sizeof(*d));
  copy_mpis(d->data, s->data, pubkey_get_nsig(s->pubkey_algo));
  d->pka_info = cp_pka_info(s->pka_info);
  d->hashed = cp_subpktarea(s->hashed);
  d->unhashed = cp_subpktarea(s->unhashed);
  // Revokers and the trust expression point into the hashed area: make the
  // copy's point into its own.
  d->revkey = nullptr;
  // The structure copy brought over the source's count, which would not match the emptied list.
  // parse_revkeys then rebuilds both from d, so the hashed area must have been copied by now.
  d->numrevkeys = 0;
  if (s->numrevkeys) {
    parse_revkeys(d);
  }
  d->trust_regexp = nullptr;
  if (s->trust_regexp && s->hashed && s->trust_regexp >= s->hashed->data &&
      s->trust_regexp < s->hashed->data + s->hashed->len) {
    // Carries the offset over: an expression 12 bytes into the source's data is 12 bytes into the
    // copy's. A pointer outside the used part of the source's area leaves the copy's null.
    d->trust_regexp = d->hashed->data + (s->trust_regexp - s->hashed->data);
  }
  return d;
}

// Copies state, usage and key IDs only. The timestamp, version and MPIs of sk stay as they are.
void copy_public_parts_to_secret_key(PKT_public_key *pk, PKT_secret_key *sk) {
  sk->expiredate = pk->expiredate;
  sk->pubkey_algo = pk->pubkey_algo;
  sk->pubkey_usage = pk->pubkey_usage;
  sk->req_usage = pk->req_usage;
  sk->req_algo = pk->req_algo;
  sk->has_expired = pk->has_expired;
  sk->is_revoked = pk->is_revoked;
  sk->is_valid = pk->is_valid;
  sk->main_keyid[0] = pk->main_keyid[0];
  sk->main_keyid[1] = pk->main_keyid[1];
  sk->keyid[0] = pk->keyid[0];
  sk->keyid[1] = pk->keyid[1];
}

// ---- Comparisons ----------------------------------------------------------------

namespace {

// Two key packets (public or secret) are the same key when their creation
// time, v3 validity period, algorithm and public parameters agree; the
// public parameters come first in a secret key's MPIs too.
template <typename A, typename B>
int cmp_key_packets(const A *a, MPI *a_mpis, const B *b, MPI *b_mpis) {
  if (a->timestamp != b->timestamp) {
    return -1;
  }
  // From version 4 on, the expiry comes from signatures and not from the key packet, so a
  // difference there does not make another key.
  if (a->version < 4 && a->expiredate != b->expiredate) {
    return -1;
  }
  if (a->pubkey_algo != b->pubkey_algo) {
    return -1;
  }
  return cmp_key_mpis(a_mpis, b_mpis, pubkey_get_npkey(a->pubkey_algo));
}

}  // namespace

int cmp_public_keys(PKT_public_key *a, PKT_public_key *b) { return cmp_key_packets(a, a->pkey, b, b->pkey); }

// Only the public parameters are compared; differing secret values go unnoticed.
int cmp_secret_keys(PKT_secret_key *a, PKT_secret_key *b) { return cmp_key_packets(a, a->skey, b, b->skey); }

int cmp_public_secret_key(PKT_public_key *pk, PKT_secret_key *sk) {
  return cmp_key_packets(pk, pk->pkey, sk, sk->skey);
}

// Class, timestamp and subpackets are not looked at: signer, algorithm and equal signature values
// decide.
int cmp_signatures(PKT_signature *a, PKT_signature *b) {
  if (a->keyid[0] != b->keyid[0] || a->keyid[1] != b->keyid[1]) {
    return -1;
  }
  if (a->pubkey_algo != b->pubkey_algo) {
    return -1;
  }
  return cmp_key_mpis(a->data, b->data, pubkey_get_nsig(a->pubkey_algo));
}

int cmp_user_ids(PKT_user_id *a, PKT_user_id *b) {
  if (a == b) {
    return 0;
  }
  if (a->attrib_data && b->attrib_data) {
    if (a->attrib_len != b->attrib_len) {
      // Settling unequal lengths first keeps the memcmp within both blocks.
      return a->attrib_len < b->attrib_len ? -1 : 1;
    }
    return std::memcmp(a->attrib_data, b->attrib_data, a->attrib_len);
  }
  if (a->attrib_data || b->attrib_data) {
    // An attribute against a name gives 1 in either argument order, so the result tells equal from
    // unequal but cannot serve for sorting.
    return 1;
  }
  if (a->len != b->len) {
    return a->len - b->len;
  }
  return std::memcmp(a->name, b->name, static_cast<size_t>(a->len));
}
