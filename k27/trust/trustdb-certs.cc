// The one certification that speaks for each signer on a user ID: the
// choice that validation counts and key cleaning keeps.
#include "runtime/options.h"
#include "keydb/sig-check.h"
#include "trustdb-local.h"
#include "util.h"

namespace {

bool is_certification(byte sig_class) { return sig_class >= 0x10 && sig_class <= 0x13; }

bool stops_uid_section(KBNODE node) {
  return node->pkt->pkttype == PKT_USER_ID || node->pkt->pkttype == PKT_PUBLIC_SUBKEY;
}

// The absolute expiry of a signature from its hashed expiration subpacket
// (RFC 4880, 5.2.3.10: absent or 0 never expires), 0 for never.
u32 sig_expiry(PKT_signature *sig) {
  size_t n;
  const byte *p = parse_sig_subpkt(sig->hashed, SIGSUBPKT_SIG_EXPIRE, &n);
  if (!p || n < 4) {
    return 0;
  }
  const u64 value = static_cast<u64>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  if (!value) {
    return 0;
  }
  const u64 expire = sig->timestamp + value;
  return expire > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(expire);
}

// A non-revocable certification that has not expired.
bool is_binding(PKT_signature *sig, u32 curtime) {
  return is_certification(sig->sig_class) && !sig->flags.revocable &&
         (!sig->expiredate || sig->expiredate > curtime);
}

}  // namespace

struct key_item *is_in_klist(struct key_item *k, PKT_signature *sig) {
  for (; k; k = k->next) {
    if (k->kid[0] == sig->keyid[0] && k->kid[1] == sig->keyid[1]) {
      return k;
    }
  }
  return nullptr;
}

void mark_usable_uid_certs(KBNODE keyblock, KBNODE uidnode, u32 *main_kid, struct key_item *klist,
                           u32 curtime, u32 *next_expire) {
  KBNODE node = uidnode->next;
  for (; node && !stops_uid_section(node); node = node->next) {
    node->flag &= ~kSigBits;
    if (node->pkt->pkttype != PKT_SIGNATURE || is_deleted_kbnode(node)) {
      continue;
    }
    PKT_signature *sig = node->pkt->pkt.signature;
    if (main_kid && sig->keyid[0] == main_kid[0] && sig->keyid[1] == main_kid[1]) {
      continue;  // a self-signature is no certification here
    }
    if (!is_certification(sig->sig_class) && sig->sig_class != 0x30) {
      continue;
    }
    if (sig->sig_class > 0x10 && sig->sig_class <= 0x13 && sig->sig_class - 0x10 < opt.min_cert_level) {
      continue;
    }
    if (klist && !is_in_klist(klist, sig)) {
      continue;
    }
    const int rc = check_key_signature(keyblock, node, nullptr);
    if (!rc) {
      node->flag |= kSigGood;
    } else if (rc == K27ERR_PUBLIC_KEY_NOT_FOUND) {
      node->flag |= kSigNoKey;
    }
  }
  for (; node; node = node->next) {
    node->flag &= ~kSigBits;
  }

  // For each signer, the one signature that speaks for it: a binding one
  // before the others, else the latest (of equal times the later packet).
  for (node = uidnode->next; node && node->pkt->pkttype != PKT_PUBLIC_SUBKEY; node = node->next) {
    if (!(node->flag & kSigGood) || (node->flag & kSigCompared)) {
      continue;
    }
    node->flag |= kSigCompared;
    KBNODE signode = node;
    PKT_signature *sig = node->pkt->pkt.signature;
    for (KBNODE n = node->next; n && n->pkt->pkttype != PKT_PUBLIC_SUBKEY; n = n->next) {
      if (!(n->flag & kSigGood) || (n->flag & kSigCompared)) {
        continue;
      }
      PKT_signature *other = n->pkt->pkt.signature;
      if (other->keyid[0] != sig->keyid[0] || other->keyid[1] != sig->keyid[1]) {
        continue;
      }
      n->flag |= kSigCompared;
      const bool cand_binding = is_binding(sig, curtime), other_binding = is_binding(other, curtime);
      if (cand_binding && !other_binding) {
        continue;
      }
      if (other_binding != cand_binding || other->timestamp >= sig->timestamp) {
        signode = n;
        sig = other;
      }
    }
    if (sig->sig_class == 0x30) {
      signode->flag |= kSigRevokes;
      continue;
    }
    const u32 expire = sig_expiry(sig);
    if (!expire || expire > curtime) {
      signode->flag |= kSigCounts;
      if (next_expire && expire && expire < *next_expire) {
        *next_expire = expire;
      }
    }
  }
}
