// Keyring files: the list of registered files, their lock files, the search
// of one file in packet order for every descriptor mode, the reading of the
// key block found with its cached signature results, and the table of the
// key IDs present in the public keyrings.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cipher.h"
#include "keyring-local.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "util.h"

namespace {

// The registered files, newest first.
KR_NAME kr_names;
int active_handles;

// ---- The key-ID table ------------------------------------------------------------
// A bare set of the key IDs of every public keyring. Once each public
// keyring has been scanned to its end it is complete, and a search for one
// absent long key ID ends without reading any file.

constexpr size_t kKeyidBuckets = 2048;
constexpr size_t kItemsPerChunk = 256;

struct off_item {
  off_item *next;
  u32 kid[2];
};

// Items come from chunks that are never given back: the table only grows.
struct off_chunk {
  off_chunk *next;
  size_t used;
  off_item items[kItemsPerChunk];
};

off_item **kr_offtbl;  // null until the first keyring is registered
off_chunk *kr_chunks;
int kr_offtbl_ready;

size_t bucket_of(const u32 *kid) { return kid[1] & (kKeyidBuckets - 1); }

bool lookup_offset_hash_table(const u32 *kid) {
  for (off_item *k = kr_offtbl[bucket_of(kid)]; k; k = k->next) {
    if (k->kid[0] == kid[0] && k->kid[1] == kid[1]) {
      return true;
    }
  }
  return false;
}

void update_offset_hash_table(const u32 *kid) {
  if (lookup_offset_hash_table(kid)) {
    return;
  }
  if (!kr_chunks || kr_chunks->used == kItemsPerChunk) {
    off_chunk *c = static_cast<off_chunk *>(xmalloc(sizeof(off_chunk)));
    c->used = 0;
    c->next = kr_chunks;
    kr_chunks = c;
  }
  off_item *k = &kr_chunks->items[kr_chunks->used++];
  k->kid[0] = kid[0];
  k->kid[1] = kid[1];
  off_item **head = &kr_offtbl[bucket_of(kid)];
  k->next = *head;
  *head = k;
}

// ---- Name comparison ----------------------------------------------------------------

// The word alphabet: digits and letters (letters in capitals) and every byte
// from 0x80; anything else separates words.
constexpr byte word_char(byte c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c >= 0x80) {
    return c;
  }
  if (c >= 'a' && c <= 'z') {
    return static_cast<byte>(c - 'a' + 'A');
  }
  return 0;
}

// The words of a pattern mapped through the alphabet, one blank apart.
char *prepare_word_match(const char *name) {
  const size_t len = std::strlen(name);
  char *pattern = static_cast<char *>(xmalloc(len + 1));
  size_t n = 0;
  for (const byte *s = reinterpret_cast<const byte *>(name); *s;) {
    while (*s && !word_char(*s)) {
      s++;
    }
    if (!*s) {
      break;
    }
    if (n) {
      pattern[n++] = ' ';
    }
    while (*s && word_char(*s)) {
      pattern[n++] = static_cast<char>(word_char(*s++));
    }
  }
  pattern[n] = 0;
  return pattern;
}

// Whether every word of the prepared pattern occurs as a whole word of the
// user ID. A word that matches leaves the walk where it is, so the next
// pattern word may match the same word again.
bool word_match(const byte *uid, size_t uidlen, const char *pattern) {
  size_t pos = 0;
  const char *p = pattern;
  while (*p) {
    const char *pend = std::strchr(p, ' ');
    const size_t plen = pend ? static_cast<size_t>(pend - p) : std::strlen(p);
    for (;;) {
      while (pos < uidlen && !word_char(uid[pos])) {
        pos++;
      }
      if (pos == uidlen) {
        return false;
      }
      size_t end = pos;
      while (end < uidlen && word_char(uid[end])) {
        end++;
      }
      bool same = end - pos == plen;
      for (size_t i = 0; same && i < plen; i++) {
        same = word_char(uid[pos + i]) == static_cast<byte>(p[i]);
      }
      if (same) {
        break;
      }
      pos = end;
    }
    p += plen;
    if (*p == ' ') {
      p++;
    }
  }
  return true;
}

// The address between the first "<" and the next ">" after it; false when
// the user ID has none.
bool mail_address(const char *uid, size_t uidlen, const char **addr, size_t *addrlen) {
  const char *lt = static_cast<const char *>(std::memchr(uid, '<', uidlen));
  if (!lt) {
    return false;
  }
  const size_t from = static_cast<size_t>(lt - uid) + 2;
  if (from > uidlen) {
    return false;
  }
  const char *gt = static_cast<const char *>(std::memchr(uid + from, '>', uidlen - from));
  if (!gt) {
    return false;
  }
  *addr = lt + 1;
  *addrlen = static_cast<size_t>(gt - *addr);
  return true;
}

// Whether the pattern occurs in len bytes of buf, ASCII case ignored; an
// empty pattern occurs nowhere.
bool contains_nocase(const char *buf, size_t len, const char *pattern) {
  return *pattern && len && ascii_memistr(buf, len, pattern);
}

bool name_matches(KEYRING_HANDLE hd, int mode, const char *name, const char *uid, size_t uidlen) {
  const char *addr;
  size_t addrlen;
  switch (mode) {
    case KEYDB_SEARCH_MODE_EXACT:
      return std::strlen(name) == uidlen && !std::memcmp(name, uid, uidlen);
    case KEYDB_SEARCH_MODE_SUBSTR:
      return contains_nocase(uid, uidlen, name);
    case KEYDB_SEARCH_MODE_MAIL:
    case KEYDB_SEARCH_MODE_MAILSUB:
    case KEYDB_SEARCH_MODE_MAILEND:
      if (!mail_address(uid, uidlen, &addr, &addrlen)) {
        return false;
      }
      if (mode == KEYDB_SEARCH_MODE_MAIL) {
        // The pattern keeps its brackets, which are not compared.
        const size_t patlen = std::strlen(name);
        return patlen >= 2 && patlen - 2 == addrlen && !ascii_memcasecmp(addr, name + 1, addrlen);
      }
      if (mode == KEYDB_SEARCH_MODE_MAILSUB) {
        return contains_nocase(addr, addrlen, name);
      }
      return false;
    case KEYDB_SEARCH_MODE_WORDS:
      return word_match(reinterpret_cast<const byte *>(uid), uidlen, hd->word_match.pattern);
    default:
      BUG();
  }
}

// ---- Searching ------------------------------------------------------------------------

// Leaves a search through the index: the handle forgets the index.
void leave_index(KEYRING_HANDLE hd) {
  keyring_index_drop(hd->current.index);
  hd->current.index = nullptr;
  hd->current.index_next = 0;
}

// A search of the file that continues a search through the index reads on
// from the block where the index search would have gone on, as long as
// the file is still the one indexed; a file replaced since is read from
// its start.
int resume_from_index(KEYRING_HANDLE hd) {
  const keyring_index *ix = hd->current.index;
  const off_t resume = keyring_index_offset(ix, hd->current.index_next);
  const keyring_stamp stamp = ix->stamp;
  const bool at_end = hd->current.index_next >= ix->entries.size();
  leave_index(hd);
  hd->current.iobuf = keyring_open_stream(hd->current.kr->fname);
  if (!hd->current.iobuf) {
    k27_log_error(_("can't open `%s': %s\n"), hd->current.kr->fname, std::strerror(errno));
    hd->current.error = K27ERR_FILE_OPEN_ERROR;
    return hd->current.error;
  }
  struct stat st;
  if (::fstat(iobuf_get_fd(hd->current.iobuf), &st) || keyring_stamp_of(st) != stamp) {
    return 0;
  }
  if (at_end || iobuf_seek(hd->current.iobuf, resume)) {
    (void)iobuf_close(hd->current.iobuf);
    hd->current.iobuf = nullptr;
    hd->current.kr = nullptr;
    hd->current.eof = 1;
    return -1;
  }
  return 0;
}

int prepare_search(KEYRING_HANDLE hd) {
  if (hd->current.error) {
    return hd->current.error;
  }
  if (hd->current.index) {
    return resume_from_index(hd);
  }
  if (hd->current.kr && !hd->current.eof) {
    // An update, insert or delete closed the stream: the handle must be
    // reset before it searches again.
    return hd->current.iobuf ? 0 : K27ERR_GENERAL_ERROR;
  }
  if (!hd->current.kr && hd->current.eof) {
    return -1;
  }
  if (!hd->current.kr) {
    hd->current.kr = hd->resource;
    if (!hd->current.kr) {
      hd->current.eof = 1;
      return -1;
    }
    hd->current.eof = 0;
    hd->current.iobuf = keyring_open_stream(hd->current.kr->fname);
    if (!hd->current.iobuf) {
      k27_log_error(_("can't open `%s': %s\n"), hd->current.kr->fname, std::strerror(errno));
      hd->current.error = K27ERR_FILE_OPEN_ERROR;
      return hd->current.error;
    }
    return 0;
  }
  // This file reached its end; a keyring handle covers one file.
  (void)iobuf_close(hd->current.iobuf);
  hd->current.iobuf = nullptr;
  hd->current.kr = nullptr;
  hd->current.eof = 1;
  return -1;
}

bool all_public_scanned() {
  for (KR_NAME kr = kr_names; kr; kr = kr->next) {
    if (!kr->secret && !kr->did_full_scan) {
      return false;
    }
  }
  return true;
}

// Whether the key-ID table holds every key ID of each public keyring as
// the file is now: each is still the content this process indexed or
// wrote itself. Under the write locks only that lets the table answer, so
// that what another process stored before the locks were taken is found.
bool table_covers_public_keyrings() {
  for (KR_NAME kr = kr_names; kr; kr = kr->next) {
    struct stat st;
    if (!kr->secret && (::stat(kr->fname, &st) || !keyring_table_covers(kr, keyring_stamp_of(st)))) {
      return false;
    }
  }
  return true;
}

// The ring-trust packet p follows the signature packet before it: a checked
// result in its cache byte becomes the signature's cached result.
void apply_ring_trust(const PACKET *p, PKT_signature *sig) {
  const PKT_ring_trust *rt = p->pkt.ring_trust;
  if (rt && (rt->sigcache & 1)) {
    sig->flags.checked = 1;
    sig->flags.valid = !!(rt->sigcache & 2);
  }
}

// The lock order: by the resolved path of each file, so that every process
// takes the locks of the same files in the same order whatever order (and
// spelling) it registered them in. Device and inode would not do: every
// change renames a new file over a keyring, so its inode changes while other
// writers wait. The path is resolved once, not at every lock.
struct lock_order {
  KR_NAME kr;
  const char *key;
};

std::vector<lock_order> locks_in_canonical_order() {
  std::vector<lock_order> v;
  for (KR_NAME kr = kr_names; kr; kr = kr->next) {
    if (!keyring_is_writable(kr) || kr->is_locked) {
      continue;
    }
    if (!kr->lock_path) {
      kr->lock_path = ::realpath(kr->fname, nullptr);
    }
    v.push_back({kr, kr->lock_path ? kr->lock_path : kr->fname});
  }
  std::sort(v.begin(), v.end(),
            [](const lock_order &a, const lock_order &b) { return std::strcmp(a.key, b.key) < 0; });
  return v;
}

// How many lock requests are held: the lock files are ours while it is
// above zero.
int lock_depth;

// What search_index returns when the file has no usable index: the file
// is then searched, which reports why.
constexpr int kNoIndex = -2;

// How often a read looks a block up again when the keyring is replaced
// each time between the lookup and the read.
constexpr int kMaxRelocations = 8;

// Keeps what the block between from and to of the open keyring fd is: its
// bytes for a public keyring, their SHA-256 digest for a secret one, whose
// bytes are not copied into ordinary memory. False when they cannot be
// read.
bool keep_read_copy(KEYRING_HANDLE hd, int fd, off_t from, off_t to) {
  if (!hd->found.raw) {
    hd->found.raw = new std::vector<byte>;
  }
  std::vector<byte> &raw = *hd->found.raw;
  raw.clear();
  hd->found.rebase_ready = false;
  md_ptr md(hd->secret ? md_open(DIGEST_ALGO_SHA256, 0) : nullptr);
  byte buf[4096];
  bool ok = true;
  for (off_t at = from; ok && at < to;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(to - at, static_cast<off_t>(sizeof buf)));
    const ssize_t got = ::pread(fd, buf, want, at);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      if (!got) {
        errno = EIO;
      }
      ok = false;
      break;
    }
    if (md) {
      md_write(md.get(), buf, static_cast<size_t>(got));
    } else {
      raw.insert(raw.end(), buf, buf + got);
    }
    at += got;
  }
  wipememory(buf, sizeof buf);
  if (md) {
    md_final(md.get());
    const byte *digest = md_read(md.get(), DIGEST_ALGO_SHA256);
    raw.assign(digest, digest + md_digest_length(DIGEST_ALGO_SHA256));
  }
  if (!ok) {
    raw.clear();
  }
  return ok;
}

void forget_found(KEYRING_HANDLE hd) {
  hd->found.kr = nullptr;
  hd->found.by_index = false;
  hd->found.rebase_ready = false;
  if (hd->found.raw) {
    hd->found.raw->clear();
  }
}

// A search for key IDs and fingerprints through the index of the file,
// begun on a fresh handle or continued from the last one. A match sets the
// found state as a search of the file does, and the search goes on at the
// next block.
int search_index(KEYRING_HANDLE hd, KEYDB_SEARCH_DESC *desc, size_t ndesc, size_t *descindex) {
  keyring_index *ix = hd->current.index;
  size_t from = hd->current.index_next;
  if (!ix) {
    ix = keyring_index_get(hd->resource);
    if (!ix || !ix->usable) {
      keyring_index_drop(ix);
      return kNoIndex;
    }
    hd->current.kr = hd->resource;
    hd->current.eof = 0;
    hd->current.index = ix;
    from = 0;
  }
  forget_found(hd);
  size_t e;
  if (!keyring_index_find(ix, desc, ndesc, from, &e, descindex)) {
    leave_index(hd);
    hd->current.kr = nullptr;
    hd->current.eof = 1;
    return -1;
  }
  const keyring_index_entry &en = ix->entries[e];
  hd->found.kr = hd->resource;
  hd->found.offset = en.block;
  hd->found.pk_no = en.pk_no;
  hd->found.uid_no = 0;
  hd->found.n_packets = 0;
  hd->found.by_index = true;
  hd->found.index_stamp = ix->stamp;
  std::memcpy(hd->found.key_fpr, en.fpr, MAX_FINGERPRINT_LEN);
  std::memcpy(hd->found.fpr, ix->entries[e - (en.pk_no - 1)].fpr, MAX_FINGERPRINT_LEN);
  hd->current.index_next = keyring_index_next_block(ix, e);
  return 0;
}

// The block found through an index, looked up in the index of the file as
// it is now (after the file was replaced): the key that matched, in a
// block of the same primary key. False when no such block is left.
bool relocate_found(KEYRING_HANDLE hd) {
  keyring_index *ix = keyring_index_get(hd->found.kr);
  bool ok = false;
  if (ix && ix->usable) {
    KEYDB_SEARCH_DESC d;
    std::memset(&d, 0, sizeof d);
    d.mode = KEYDB_SEARCH_MODE_FPR;
    std::memcpy(d.u.fpr, hd->found.key_fpr, MAX_FINGERPRINT_LEN);
    size_t e, from = 0;
    while (!ok && keyring_index_find(ix, &d, 1, from, &e, nullptr)) {
      const keyring_index_entry &en = ix->entries[e];
      if (!std::memcmp(ix->entries[e - (en.pk_no - 1)].fpr, hd->found.fpr, MAX_FINGERPRINT_LEN)) {
        hd->found.offset = en.block;
        hd->found.pk_no = en.pk_no;
        hd->found.n_packets = 0;
        hd->found.index_stamp = ix->stamp;
        ok = true;
      }
      from = e + 1;
    }
  }
  keyring_index_drop(ix);
  return ok;
}

void release_all_locks() {
  for (KR_NAME kr = kr_names; kr; kr = kr->next) {
    if (!kr->is_locked) {
      continue;
    }
    if (release_dotlock(kr->lockhd)) {
      k27_log_info("can't unlock `%s'\n", kr->fname);
    } else {
      kr->is_locked = 0;
    }
  }
}

// Reads one key block from a, which stands at its primary key packet: the
// nodes, with the cached results of ring-trust packets applied to their
// signatures and the key packet number mark_pk_no (flag 1) and user ID
// number mark_uid_no (flag 2) marked, as the search counted them. The
// number of packets of the block and the offset where it ends come back.
// 0, -1 when there is no block, or an error code.
int read_keyblock(IOBUF a, size_t mark_pk_no, size_t mark_uid_no, unsigned *n_packets, std::int64_t *end,
                  KBNODE *ret_kb) {
  const int save_mode = set_packet_list_mode(0);
  *n_packets = 0;
  KBNODE keyblock = nullptr, lastnode = nullptr;
  size_t pk_no = 0, uid_no = 0;
  int rc;
  PACKET *pkt = static_cast<PACKET *>(xmalloc(sizeof(*pkt)));
  init_packet(pkt);
  std::int64_t start = 0;
  while ((start = iobuf_tell(a), rc = parse_packet(a, pkt)) != -1) {
    (*n_packets)++;
    // Unknown packets, and those that carry nothing (markers), are passed
    // over; an empty ring-trust packet still counts as one after a
    // signature.
    if (rc == K27ERR_UNKNOWN_PACKET_TYPE || (!rc && !pkt->pkt.generic && pkt->pkttype != PKT_RING_TRUST)) {
      free_packet(pkt);
      init_packet(pkt);
      continue;
    }
    if (rc) {
      k27_log_error("keyring_get_keyblock: read error: %s\n", k27_errstr(rc));
      rc = K27ERR_INVALID_KEYRING;
      break;
    }
    const int type = pkt->pkttype;
    if (type == PKT_COMPRESSED) {
      k27_log_error(_("skipped compressed packet in keyring\n"));
      // Its reader leaves the data to the end of the stream. A body of
      // partial lengths ends with the packet; a definite one is passed over
      // by its length, or it would take the rest of the keyring with it.
      const bool partial = a->chain;
      if (!partial) {
        pkt->pkt.compressed->buf = nullptr;
      }
      free_packet(pkt);
      init_packet(pkt);
      if (!partial && (iobuf_seek(a, start) || skip_some_packets(a, 1))) {
        k27_log_error("keyring_get_keyblock: read error: %s\n", k27_errstr(K27ERR_FILE_READ_ERROR));
        rc = K27ERR_INVALID_KEYRING;
        break;
      }
      continue;
    }
    if (type == PKT_PLAINTEXT || type == PKT_ENCRYPTED || type == PKT_ENCRYPTED_MDC) {
      // Message data has no place in a key block, and its body stays in
      // the stream, which closes before the block is used.
      k27_log_error(_("skipped packet of type %d in keyring\n"), type);
      free_packet(pkt);
      init_packet(pkt);
      continue;
    }
    if (keyblock && keyring_is_primary_key(type)) {
      (*n_packets)--;  // the next block begins here
      break;
    }
    if (type == PKT_RING_TRUST) {
      // Only the packet right after a signature carries its cached result.
      if (lastnode && lastnode->pkt->pkttype == PKT_SIGNATURE) {
        apply_ring_trust(pkt, lastnode->pkt->pkt.signature);
      }
      lastnode = nullptr;
      free_packet(pkt);
      init_packet(pkt);
      continue;
    }
    KBNODE node = lastnode = new_kbnode(pkt);
    if (!keyblock) {
      keyblock = node;
    } else {
      add_kbnode(keyblock, node);
    }
    if (keyring_is_any_key(type) && ++pk_no == mark_pk_no) {
      node->flag |= 1;
    } else if (type == PKT_USER_ID && !pkt->pkt.user_id->attrib_data && ++uid_no == mark_uid_no) {
      // Attribute packets are not user IDs to the search, so they are not
      // counted here either.
      node->flag |= 2;
    }
    pkt = static_cast<PACKET *>(xmalloc(sizeof(*pkt)));
    init_packet(pkt);
  }
  set_packet_list_mode(save_mode);
  if (rc == -1 && keyblock) {
    rc = 0;
  }
  *end = start;
  free_packet(pkt);
  xfree(pkt);
  if (rc) {
    release_kbnode(keyblock);
  } else {
    *ret_kb = keyblock;
  }
  return rc;
}

}  // namespace

// ---- Shared with the update and index modules ----------------------------------------

bool keyring_is_primary_key(int type) { return type == PKT_PUBLIC_KEY || type == PKT_SECRET_KEY; }

bool keyring_is_any_key(int type) {
  return type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY || type == PKT_SECRET_KEY ||
         type == PKT_SECRET_SUBKEY;
}

void keyring_padded_fingerprint(const PACKET *pkt, byte *afp) {
  size_t an = 0;
  if (pkt->pkttype == PKT_SECRET_KEY || pkt->pkttype == PKT_SECRET_SUBKEY) {
    fingerprint_from_sk(pkt->pkt.secret_key, afp, &an);
  } else {
    fingerprint_from_pk(pkt->pkt.public_key, afp, &an);
  }
  std::memset(afp + an, 0, MAX_FINGERPRINT_LEN - an);
}

void keyring_note_keyid(const u32 *kid) {
  if (kr_offtbl) {
    update_offset_hash_table(kid);
  }
}

void keyring_note_full_scan(KR_NAME kr) {
  kr->did_full_scan = 1;
  if (kr_offtbl && all_public_scanned()) {
    kr_offtbl_ready = 1;
  }
}

void keyring_note_covered(KR_NAME kr, const keyring_stamp *st) {
  kr->table_covers = st != nullptr;
  if (st) {
    kr->table_stamp = *st;
  }
}

bool keyring_table_covers(KR_NAME kr, const keyring_stamp &st) {
  return !kr->secret && kr->table_covers && kr->table_stamp == st;
}

void keyring_note_keyids(KBNODE kb) {
  if (!kr_offtbl) {
    return;
  }
  for (KBNODE n = kb; n; n = n->next) {
    if (n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      u32 kid[2];
      keyid_from_pk(n->pkt->pkt.public_key, kid);
      update_offset_hash_table(kid);
    }
  }
}

keyring_stamp keyring_stamp_of(const struct stat &st) {
  auto ns = [](const struct timespec &t) { return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

IOBUF keyring_open_stream(const char *fname) { return iobuf_open_regular(fname); }

// ---- Registration and handles ---------------------------------------------------------

int keyring_register_filename(const char *fname, int secret, void **ptr) {
  if (active_handles) {
    BUG();  // files may only be registered before the first handle
  }
  for (KR_NAME kr = kr_names; kr; kr = kr->next) {
    if (same_file_p(kr->fname, fname)) {
      *ptr = kr;
      return 0;
    }
  }
  const size_t len = std::strlen(fname);
  KR_NAME kr = static_cast<KR_NAME>(xmalloc_clear(sizeof(*kr) + len));
  std::memcpy(kr->fname, fname, len + 1);
  kr->lock_path = ::realpath(fname, nullptr);
  kr->secret = !!secret;
  kr->next = kr_names;
  kr_names = kr;
  if (!kr_offtbl) {
    kr_offtbl = static_cast<off_item **>(xcalloc(kKeyidBuckets, sizeof(off_item *)));
  }
  *ptr = kr;
  return 1;
}

int keyring_is_writable(void *token) {
  const KR_NAME r = static_cast<KR_NAME>(token);
  return r && !::access(r->fname, W_OK);
}

KEYRING_HANDLE keyring_new(void *token, int secret) {
  KR_NAME resource = static_cast<KR_NAME>(token);
  k27_assert(resource && !resource->secret == !secret);
  KEYRING_HANDLE hd = static_cast<KEYRING_HANDLE>(xmalloc_clear(sizeof(*hd)));
  hd->resource = resource;
  hd->secret = !!secret;
  active_handles++;
  return hd;
}

void keyring_release(KEYRING_HANDLE hd) {
  if (!hd) {
    return;
  }
  k27_assert(active_handles > 0);
  active_handles--;
  xfree(hd->word_match.name);
  xfree(hd->word_match.pattern);
  (void)iobuf_close(hd->current.iobuf);
  keyring_index_drop(hd->current.index);
  delete hd->found.raw;
  delete hd->found.stored_raw;
  xfree(hd);
}

const char *keyring_get_resource_name(KEYRING_HANDLE hd) {
  if (!hd || !hd->resource) {
    return nullptr;
  }
  return hd->resource->fname;
}

// ---- Locking ---------------------------------------------------------------------------

int keyring_lock(KEYRING_HANDLE, int yes) {
  // The locks cover every writable keyring whichever handle asks, so they
  // are taken by the first request and given up with the last: a change
  // made while the caller holds the locks (to read a block, decide and
  // write under them) leaves them held.
  if (!yes) {
    if (!lock_depth || --lock_depth) {
      return 0;
    }
    release_all_locks();
    return 0;
  }
  if (lock_depth) {
    lock_depth++;
    return 0;
  }
  int rc = 0;
  for (KR_NAME kr = kr_names; kr; kr = kr->next) {
    if (!keyring_is_writable(kr) || kr->lockhd) {
      continue;
    }
    kr->lockhd = create_dotlock(kr->fname);
    if (!kr->lockhd) {
      k27_log_info("can't allocate lock for `%s'\n", kr->fname);
      rc = K27ERR_GENERAL_ERROR;
    }
  }
  if (rc) {
    return rc;
  }
  for (const lock_order &o : locks_in_canonical_order()) {
    if (make_dotlock(o.kr->lockhd, -1)) {
      k27_log_info("can't lock `%s'\n", o.kr->fname);
      rc = K27ERR_GENERAL_ERROR;
    } else {
      o.kr->is_locked = 1;
    }
  }
  if (rc) {
    release_all_locks();
  } else {
    lock_depth = 1;
  }
  return rc;
}

// ---- Search -----------------------------------------------------------------------------

int keyring_search_reset(KEYRING_HANDLE hd) {
  k27_assert(hd);
  hd->current.kr = nullptr;
  (void)iobuf_close(hd->current.iobuf);
  hd->current.iobuf = nullptr;
  hd->current.eof = 0;
  hd->current.error = 0;
  leave_index(hd);
  hd->found.kr = nullptr;
  hd->found.offset = 0;
  hd->found.by_index = false;
  return 0;
}

int keyring_search(KEYRING_HANDLE hd, KEYDB_SEARCH_DESC *desc, size_t ndesc, size_t *descindex) {
  bool need_uid = false, need_words = false, need_keyid = false, need_fpr = false, any_skip = false;
  for (size_t n = 0; n < ndesc; n++) {
    switch (desc[n].mode) {
      case KEYDB_SEARCH_MODE_EXACT:
      case KEYDB_SEARCH_MODE_SUBSTR:
      case KEYDB_SEARCH_MODE_MAIL:
      case KEYDB_SEARCH_MODE_MAILSUB:
      case KEYDB_SEARCH_MODE_MAILEND:
        need_uid = true;
        break;
      case KEYDB_SEARCH_MODE_WORDS:
        need_uid = need_words = true;
        break;
      case KEYDB_SEARCH_MODE_SHORT_KID:
      case KEYDB_SEARCH_MODE_LONG_KID:
        need_keyid = true;
        break;
      case KEYDB_SEARCH_MODE_FPR16:
      case KEYDB_SEARCH_MODE_FPR20:
      case KEYDB_SEARCH_MODE_FPR:
        need_fpr = true;
        break;
      case KEYDB_SEARCH_MODE_FIRST:
        keyring_search_reset(hd);
        break;
      default:
        break;
    }
    if (desc[n].skipfnc) {
      any_skip = need_keyid = true;
    }
  }

  // A long key ID that no public keyring held when they were read is not
  // looked for again. Under the write locks, what is decided (whether a
  // key is new) must see what other processes wrote meanwhile: there the
  // table answers only while every public keyring is still the file this
  // process indexed or wrote.
  const bool use_offtbl = !hd->secret && kr_offtbl;
  const bool absent_by_table = use_offtbl && kr_offtbl_ready && ndesc == 1 &&
                               desc[0].mode == KEYDB_SEARCH_MODE_LONG_KID &&
                               !lookup_offset_hash_table(desc[0].u.kid) &&
                               (!lock_depth || table_covers_public_keyrings());
  const bool fresh = !hd->current.kr && !hd->current.eof;
  if (!hd->current.error && (fresh || hd->current.index)) {
    if (absent_by_table) {
      leave_index(hd);
      forget_found(hd);
      hd->current.kr = nullptr;
      hd->current.eof = 1;
      return -1;
    }
    if (keyring_index_serves(desc, ndesc, hd->current.index)) {
      const int irc = search_index(hd, desc, ndesc, descindex);
      if (irc != kNoIndex) {
        return irc;
      }
    }
  }

  int rc = prepare_search(hd);
  if (rc) {
    return rc;
  }

  if (use_offtbl && !kr_offtbl_ready) {
    need_keyid = true;
  } else if (absent_by_table) {
    // Not in any public keyring: no need to read the file.
    forget_found(hd);
    hd->current.eof = 1;
    return -1;
  }

  if (need_words) {
    const char *name = nullptr;
    for (size_t n = 0; n < ndesc && !name; n++) {
      if (desc[n].mode == KEYDB_SEARCH_MODE_WORDS) {
        name = desc[n].u.name;
      }
    }
    k27_assert(name);
    if (opt.debug) {
      k27_log_debug("word search mode does not yet work\n");
    }
    if (!hd->word_match.name || std::strcmp(hd->word_match.name, name)) {
      xfree(hd->word_match.name);
      xfree(hd->word_match.pattern);
      hd->word_match.name = xstrdup(name);
      hd->word_match.pattern = prepare_word_match(name);
    }
  }

  const int save_mode = set_packet_list_mode(0);
  forget_found(hd);
  off_t main_offset = 0, offset = 0;
  size_t pk_no = 0, uid_no = 0, n = 0;
  bool initial_skip = true;
  // The key ID of the latest key packet, for the skip functions.
  u32 aki[2] = {0, 0};
  byte afp[MAX_FINGERPRINT_LEN];
  bool at_key = false, at_uid = false;
  PACKET pkt;
  init_packet(&pkt);
  while (!(rc = search_packet(hd->current.iobuf, &pkt, &offset, need_uid))) {
    const int type = pkt.pkttype;
    if (keyring_is_primary_key(type)) {
      main_offset = offset;
      pk_no = uid_no = 0;
      initial_skip = false;
    }
    if (initial_skip) {
      free_packet(&pkt);
      continue;
    }
    at_key = keyring_is_any_key(type);
    at_uid = type == PKT_USER_ID;
    if (at_key) {
      pk_no++;
      const bool secret = type == PKT_SECRET_KEY || type == PKT_SECRET_SUBKEY;
      if (need_fpr) {
        keyring_padded_fingerprint(&pkt, afp);
      }
      if (need_keyid) {
        if (secret) {
          keyid_from_sk(pkt.pkt.secret_key, aki);
        } else {
          keyid_from_pk(pkt.pkt.public_key, aki);
        }
        if (use_offtbl && !kr_offtbl_ready) {
          update_offset_hash_table(aki);
        }
      }
    } else if (at_uid) {
      uid_no++;
    }

    bool matched = false;
    for (n = 0; n < ndesc && !matched && !rc; n++) {
      switch (desc[n].mode) {
        case KEYDB_SEARCH_MODE_NONE:
          BUG();
        case KEYDB_SEARCH_MODE_EXACT:
        case KEYDB_SEARCH_MODE_SUBSTR:
        case KEYDB_SEARCH_MODE_MAIL:
        case KEYDB_SEARCH_MODE_MAILSUB:
        case KEYDB_SEARCH_MODE_MAILEND:
        case KEYDB_SEARCH_MODE_WORDS:
          matched = at_uid && name_matches(hd, desc[n].mode, desc[n].u.name, pkt.pkt.user_id->name,
                                           static_cast<size_t>(pkt.pkt.user_id->len));
          break;
        case KEYDB_SEARCH_MODE_SHORT_KID:
          matched = at_key && desc[n].u.kid[1] == aki[1];
          break;
        case KEYDB_SEARCH_MODE_LONG_KID:
          matched = at_key && desc[n].u.kid[0] == aki[0] && desc[n].u.kid[1] == aki[1];
          break;
        case KEYDB_SEARCH_MODE_FPR16:
          matched = at_key && !std::memcmp(desc[n].u.fpr, afp, 16);
          break;
        case KEYDB_SEARCH_MODE_FPR20:
        case KEYDB_SEARCH_MODE_FPR:
          matched = at_key && !std::memcmp(desc[n].u.fpr, afp, 20);
          break;
        case KEYDB_SEARCH_MODE_FIRST:
        case KEYDB_SEARCH_MODE_NEXT:
          matched = at_key;
          break;
        default:
          rc = K27ERR_INVALID_ARGUMENT;
          break;
      }
      if (matched && descindex) {
        *descindex = n;
      }
    }
    if (rc) {
      break;
    }
    if (matched && any_skip) {
      PKT_user_id *uid = at_uid ? pkt.pkt.user_id : nullptr;
      for (size_t i = 0; i < ndesc && matched; i++) {
        if (desc[i].skipfnc && desc[i].skipfnc(desc[i].skipfncvalue, aki, uid)) {
          matched = false;
        }
      }
    }
    if (matched) {
      break;
    }
    free_packet(&pkt);
  }

  if (!rc) {
    hd->found.offset = main_offset;
    hd->found.kr = hd->current.kr;
    hd->found.pk_no = at_key ? pk_no : 0;
    hd->found.uid_no = at_uid ? uid_no : 0;
    hd->found.n_packets = 0;  // counted when the block is read
  } else if (rc == -1) {
    hd->current.eof = 1;
    if (use_offtbl && !kr_offtbl_ready) {
      keyring_note_full_scan(hd->current.kr);
    }
  } else {
    hd->current.error = rc;
  }
  free_packet(&pkt);
  set_packet_list_mode(save_mode);
  return rc;
}

int keyring_parse_read_copy(const std::vector<byte> &bytes, KBNODE *ret_kb) {
  *ret_kb = nullptr;
  iobuf_ptr a(iobuf_temp_with_content(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
  unsigned n_packets;
  std::int64_t end;
  return read_keyblock(a.get(), 0, 0, &n_packets, &end, ret_kb);
}

// ---- Reading the found block --------------------------------------------------------------

int keyring_get_keyblock(KEYRING_HANDLE hd, KBNODE *ret_kb) {
  if (ret_kb) {
    *ret_kb = nullptr;
  }
  if (!hd->found.kr) {
    return -1;
  }
  const char *fname = hd->found.kr->fname;
  KBNODE keyblock = nullptr;
  int rc;
  bool rechecked = false;
  for (int attempt = 0;; attempt++) {
    if (attempt > kMaxRelocations) {
      k27_log_error(_("keyring `%s' keeps changing while it is read\n"), fname);
      return K27ERR_CANT_OPEN_THE_KEYRING;
    }
    iobuf_ptr a(keyring_open_stream(fname));
    struct stat st;
    if (!a) {
      k27_log_error(_("can't open `%s': %s\n"), fname, std::strerror(errno));
      return K27ERR_CANT_OPEN_THE_KEYRING;
    }
    if (::fstat(iobuf_get_fd(a.get()), &st)) {
      k27_log_error(_("can't open `%s'\n"), fname);
      return K27ERR_CANT_OPEN_THE_KEYRING;
    }
    // An offset from an index holds for the file the index described; a
    // file replaced since is looked up again.
    if (hd->found.by_index && keyring_stamp_of(st) != hd->found.index_stamp) {
      if (!relocate_found(hd)) {
        forget_found(hd);
        return -1;
      }
      continue;
    }
    if (iobuf_seek(a.get(), hd->found.offset)) {
      k27_log_error("can't seek `%s'\n", fname);
      return K27ERR_CANT_OPEN_THE_KEYRING;
    }
    hd->found.stamp = keyring_stamp_of(st);

    // The stream gives up its descriptor at the end of the file; the copy
    // of the block's bytes is read through it after the block.
    const int fd = iobuf_get_fd(a.get());
    iobuf_ioctl(a.get(), 1, 1, nullptr);
    std::int64_t end = 0;
    rc = read_keyblock(a.get(), hd->found.pk_no, hd->found.uid_no, &hd->found.n_packets, &end, &keyblock);
    a.reset();
    byte fpr[MAX_FINGERPRINT_LEN] = {0};
    if (!rc && keyring_is_primary_key(keyblock->pkt->pkttype)) {
      keyring_padded_fingerprint(keyblock->pkt, fpr);
    }
    if (hd->found.by_index && (rc ? !rechecked : std::memcmp(fpr, hd->found.fpr, MAX_FINGERPRINT_LEN) != 0)) {
      // Not the block the index named: the file changed in place without
      // changing its stamp (a writer that does not replace it). The index
      // is made anew and the block looked up again; a block that cannot be
      // read where a fresh index puts it is broken.
      rechecked = true;
      ::close(fd);
      release_kbnode(keyblock);
      keyblock = nullptr;
      hd->current.error = 0;
      keyring_index_forget(hd->found.kr);
      if (!relocate_found(hd)) {
        forget_found(hd);
        return -1;
      }
      continue;
    }
    std::memcpy(hd->found.fpr, fpr, MAX_FINGERPRINT_LEN);
    if (!rc && !keep_read_copy(hd, fd, hd->found.offset, end)) {
      k27_log_error(_("error reading `%s': %s\n"), fname, std::strerror(errno));
      rc = K27ERR_FILE_READ_ERROR;
    }
    ::close(fd);
    break;
  }
  if (rc == K27ERR_INVALID_KEYRING) {
    hd->current.error = rc;
  }
  if (rc || !ret_kb) {
    release_kbnode(keyblock);
  } else {
    *ret_kb = keyblock;
  }
  return rc;
}
