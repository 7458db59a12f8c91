// The index of a keyring file: built by one read of the file's key
// packets, kept per registered file while the file keeps its stamp, and
// searched by key ID or fingerprint in place of reading the file.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "keyring-local.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "util.h"

namespace {

// The key ID of a key packet; a version-4 key's comes from its fingerprint,
// which the index has already computed.
void keyid_of(const PACKET *pkt, const byte *fpr, u32 *kid) {
  const bool secret = pkt->pkttype == PKT_SECRET_KEY || pkt->pkttype == PKT_SECRET_SUBKEY;
  const int version = secret ? pkt->pkt.secret_key->version : pkt->pkt.public_key->version;
  if (version >= 4) {
    kid[0] = static_cast<u32>(fpr[12]) << 24 | static_cast<u32>(fpr[13]) << 16 | static_cast<u32>(fpr[14]) << 8 | fpr[15];
    kid[1] = static_cast<u32>(fpr[16]) << 24 | static_cast<u32>(fpr[17]) << 16 | static_cast<u32>(fpr[18]) << 8 | fpr[19];
  } else if (secret) {
    keyid_from_sk(pkt->pkt.secret_key, kid);
  } else {
    keyid_from_pk(pkt->pkt.public_key, kid);
  }
}

bool kid_less(const keyring_index_entry &a, const keyring_index_entry &b) {
  return a.kid[1] != b.kid[1] ? a.kid[1] < b.kid[1] : a.kid[0] < b.kid[0];
}

// Reads the key packets of the file open in a, the way a search reads
// them: from the first primary key packet on, each key packet numbered
// within its block. False when a packet cannot be read.
bool read_entries(IOBUF a, keyring_index *ix, bool note_keyids) {
  const int save_mode = set_packet_list_mode(0);
  PACKET pkt;
  init_packet(&pkt);
  off_t offset = 0, block = 0;
  unsigned pk_no = 0;
  bool in_block = false;
  int rc;
  while (!(rc = search_packet(a, &pkt, &offset, 0))) {
    const int type = pkt.pkttype;
    if (keyring_is_primary_key(type)) {
      block = offset;
      pk_no = 0;
      in_block = true;
    }
    if (in_block && keyring_is_any_key(type)) {
      keyring_index_entry e;
      e.block = block;
      e.pk_no = ++pk_no;
      keyring_padded_fingerprint(&pkt, e.fpr);
      keyid_of(&pkt, e.fpr, e.kid);
      if (note_keyids) {
        keyring_note_keyid(e.kid);
      }
      ix->entries.push_back(e);
    }
    free_packet(&pkt);
  }
  free_packet(&pkt);
  set_packet_list_mode(save_mode);
  return rc == -1;
}

keyring_index *build(KR_NAME kr) {
  iobuf_ptr a(keyring_open_stream(kr->fname));
  struct stat st;
  if (!a || ::fstat(iobuf_get_fd(a.get()), &st)) {
    return nullptr;
  }
  auto *ix = new keyring_index();
  ix->refs = 1;
  ix->stamp = keyring_stamp_of(st);
  ix->usable = read_entries(a.get(), ix, !kr->secret);
  if (!ix->usable) {
    ix->entries.clear();
    keyring_note_covered(kr, nullptr);
    return ix;
  }
  if (!kr->secret) {
    keyring_note_full_scan(kr);
    keyring_note_covered(kr, &ix->stamp);
  }
  const size_t n = ix->entries.size();
  ix->by_kid.resize(n);
  ix->by_fpr.resize(n);
  for (size_t i = 0; i < n; i++) {
    ix->by_kid[i] = ix->by_fpr[i] = static_cast<std::uint32_t>(i);
  }
  if (opt.debug & DBG_CACHE_VALUE) {
    k27_log_debug("keyring index of `%s' built: %zu keys\n", kr->fname, n);
  }
  const auto &es = ix->entries;
  // Stable sorts keep the file order among equal keys.
  std::stable_sort(ix->by_kid.begin(), ix->by_kid.end(),
                   [&es](std::uint32_t x, std::uint32_t y) { return kid_less(es[x], es[y]); });
  std::stable_sort(ix->by_fpr.begin(), ix->by_fpr.end(), [&es](std::uint32_t x, std::uint32_t y) {
    return std::memcmp(es[x].fpr, es[y].fpr, MAX_FINGERPRINT_LEN) < 0;
  });
  return ix;
}

bool is_index_mode(int mode) {
  return mode == KEYDB_SEARCH_MODE_SHORT_KID || mode == KEYDB_SEARCH_MODE_LONG_KID ||
         mode == KEYDB_SEARCH_MODE_FPR16 || mode == KEYDB_SEARCH_MODE_FPR20 || mode == KEYDB_SEARCH_MODE_FPR;
}

bool entry_matches(const keyring_index_entry &e, const KEYDB_SEARCH_DESC &d) {
  switch (d.mode) {
    case KEYDB_SEARCH_MODE_SHORT_KID:
      return e.kid[1] == d.u.kid[1];
    case KEYDB_SEARCH_MODE_LONG_KID:
      return e.kid[0] == d.u.kid[0] && e.kid[1] == d.u.kid[1];
    case KEYDB_SEARCH_MODE_FPR16:
      return !std::memcmp(e.fpr, d.u.fpr, 16);
    case KEYDB_SEARCH_MODE_FPR20:
    case KEYDB_SEARCH_MODE_FPR:
      return !std::memcmp(e.fpr, d.u.fpr, MAX_FINGERPRINT_LEN);
    case KEYDB_SEARCH_MODE_NEXT:
      return true;
    default:
      return false;
  }
}

// The first entry number from `from` on that d matches, or the number of
// entries. The entries d can match are a run of one of the sorted orders;
// a run of one exact key is in file order, so its first entry from `from`
// on is found by bisection.
size_t first_match(const keyring_index *ix, const KEYDB_SEARCH_DESC &d, size_t from) {
  const auto &es = ix->entries;
  const size_t n = es.size();
  if (d.mode == KEYDB_SEARCH_MODE_NEXT) {
    return from;
  }
  const bool by_kid = d.mode == KEYDB_SEARCH_MODE_SHORT_KID || d.mode == KEYDB_SEARCH_MODE_LONG_KID;
  const std::vector<std::uint32_t> &order = by_kid ? ix->by_kid : ix->by_fpr;
  keyring_index_entry probe{};
  if (by_kid) {
    probe.kid[0] = d.mode == KEYDB_SEARCH_MODE_SHORT_KID ? 0 : d.u.kid[0];
    probe.kid[1] = d.u.kid[1];
  } else {
    std::memcpy(probe.fpr, d.u.fpr, MAX_FINGERPRINT_LEN);
    if (d.mode == KEYDB_SEARCH_MODE_FPR16) {
      std::memset(probe.fpr + 16, 0, MAX_FINGERPRINT_LEN - 16);
    }
  }
  const bool exact = d.mode == KEYDB_SEARCH_MODE_LONG_KID || d.mode == KEYDB_SEARCH_MODE_FPR20 ||
                     d.mode == KEYDB_SEARCH_MODE_FPR;
  auto key_less = [&](std::uint32_t x, const keyring_index_entry &p) {
    return by_kid ? kid_less(es[x], p) : std::memcmp(es[x].fpr, p.fpr, MAX_FINGERPRINT_LEN) < 0;
  };
  auto it = std::lower_bound(order.begin(), order.end(), probe, key_less);
  if (exact) {
    // Within the run of this key, the first entry from `from` on.
    auto run_end = it;
    while (run_end != order.end() && entry_matches(es[*run_end], d)) {
      ++run_end;
    }
    auto at = std::lower_bound(it, run_end, from, [](std::uint32_t x, size_t f) { return x < f; });
    return at == run_end ? n : *at;
  }
  // A short key ID or a fingerprint's first 16 bytes: a run of several
  // keys, searched through.
  size_t best = n;
  for (; it != order.end() && entry_matches(es[*it], d); ++it) {
    if (*it >= from && *it < best) {
      best = *it;
    }
  }
  return best;
}

}  // namespace

void keyring_index_forget(KR_NAME kr) {
  keyring_index *old = kr->index;
  kr->index = nullptr;
  keyring_index_drop(old);
}

keyring_index *keyring_index_get(KR_NAME kr) {
  struct stat st;
  if (kr->index && !::stat(kr->fname, &st) && keyring_stamp_of(st) == kr->index->stamp) {
    kr->index->refs++;
    return kr->index;
  }
  // Forgotten before the build, which may end the program (a garbled
  // packet length) and must not leave the record naming a freed index.
  keyring_index_forget(kr);
  kr->index = build(kr);
  if (kr->index) {
    kr->index->refs++;
  }
  return kr->index;
}

void keyring_index_drop(keyring_index *ix) {
  if (ix && !--ix->refs) {
    delete ix;
  }
}

bool keyring_index_serves(const KEYDB_SEARCH_DESC *desc, size_t ndesc, bool next_too) {
  if (!ndesc) {
    return false;
  }
  for (size_t i = 0; i < ndesc; i++) {
    if (!is_index_mode(desc[i].mode) && !(next_too && desc[i].mode == KEYDB_SEARCH_MODE_NEXT)) {
      return false;
    }
  }
  return true;
}

bool keyring_index_find(const keyring_index *ix, KEYDB_SEARCH_DESC *desc, size_t ndesc, size_t from,
                        size_t *entry, size_t *descindex) {
  const size_t n = ix->entries.size();
  while (from < n) {
    size_t best = n;
    for (size_t i = 0; i < ndesc; i++) {
      best = std::min(best, first_match(ix, desc[i], from));
    }
    if (best == n) {
      return false;
    }
    const keyring_index_entry &e = ix->entries[best];
    size_t which = 0;
    while (!entry_matches(e, desc[which])) {
      which++;
    }
    // The skip functions see the key ID of the key that matched and no
    // user ID, as in a search of the file.
    bool dropped = false;
    for (size_t i = 0; i < ndesc && !dropped; i++) {
      u32 kid[2] = {e.kid[0], e.kid[1]};
      dropped = desc[i].skipfnc && desc[i].skipfnc(desc[i].skipfncvalue, kid, nullptr);
    }
    if (!dropped) {
      *entry = best;
      if (descindex) {
        *descindex = which;
      }
      return true;
    }
    from = best + 1;
  }
  return false;
}

size_t keyring_index_next_block(const keyring_index *ix, size_t e) {
  const size_t n = ix->entries.size();
  const off_t block = ix->entries[e].block;
  while (e < n && ix->entries[e].block == block) {
    e++;
  }
  return e;
}

off_t keyring_index_offset(const keyring_index *ix, size_t e) {
  return e < ix->entries.size() ? ix->entries[e].block : ix->stamp.size;
}
