// Key cleaning: shrinks a key block to what the web of trust can use. For
// each user ID of the primary key it removes the signatures that
// validation would never count (bad ones, those of unavailable keys, and
// those an issuer's later signature supersedes); a user ID without a valid
// self-signature keeps only its chosen self-signature. Removed nodes are
// marked deleted; writing the block back is the caller's business.
#include "keydb/keydb.h"
#include "runtime/options.h"
#include "trustdb-local.h"
#include "util.h"

int clean_uid_from_key(KBNODE keyblock, KBNODE uidnode, int noisy) {
  k27_assert(keyblock->pkt->pkttype == PKT_PUBLIC_KEY);
  k27_assert(uidnode->pkt->pkttype == PKT_USER_ID);
  PKT_user_id *uid = uidnode->pkt->pkt.user_id;
  if (uid->created || uid->flags.compacted ||
      (!uid->is_revoked && !uid->is_expired && opt.allow_non_selfsigned_uid)) {
    return 0;
  }
  int deleted = 0;
  for (KBNODE node = uidnode->next; node && node->pkt->pkttype == PKT_SIGNATURE; node = node->next) {
    if (!node->pkt->pkt.signature->flags.chosen_selfsig && !is_deleted_kbnode(node)) {
      delete_kbnode(node);
      deleted = 1;
      uid->flags.compacted = 1;
    }
  }
  if (noisy) {
    const char *reason = uid->is_revoked ? _("revoked") : uid->is_expired ? _("expired") : _("invalid");
    char *user = utf8_to_native(uid->name, static_cast<size_t>(uid->len), 0);
    k27_log_info(_("compacting user ID \"%s\" on key %s: %s\n"), user,
                 keystr_from_pk(keyblock->pkt->pkt.public_key), reason);
    xfree(user);
  }
  return deleted;
}

int clean_sigs_from_uid(KBNODE keyblock, KBNODE uidnode, int noisy, int self_only) {
  k27_assert(keyblock->pkt->pkttype == PKT_PUBLIC_KEY);
  k27_assert(uidnode->pkt->pkttype == PKT_USER_ID);
  u32 keyid[2];
  keyid_from_pk(keyblock->pkt->pkt.public_key, keyid);
  // Every issuer, self-signatures judged like the others, and no
  // certification counted as expired: the latest of a series stays.
  mark_usable_uid_certs(keyblock, uidnode, nullptr, nullptr, 0, nullptr);
  int deleted = 0;
  for (KBNODE node = uidnode->next; node && node->pkt->pkttype == PKT_SIGNATURE; node = node->next) {
    if (is_deleted_kbnode(node)) {
      continue;
    }
    PKT_signature *sig = node->pkt->pkt.signature;
    const bool keep = !self_only || (sig->keyid[0] == keyid[0] && sig->keyid[1] == keyid[1]);
    if (keep && (node->flag & (kSigCounts | kSigRevokes))) {
      continue;
    }
    delete_kbnode(node);
    deleted++;
    if (noisy) {
      const char *reason = node->flag & kSigNoKey  ? _("key unavailable")
                           : node->flag & kSigGood ? _("signature superceded")
                                                   : _("invalid signature");
      k27_log_info(_("removing signature from key %s on user ID \"%s\": %s\n"), keystr(sig->keyid),
                   uidnode->pkt->pkt.user_id->name, reason);
    }
  }
  return deleted;
}

void clean_one_uid(KBNODE keyblock, KBNODE uidnode, int noisy, int self_only, int *uids_cleaned,
                   int *sigs_cleaned) {
  int dummy_uids = 0, dummy_sigs = 0;
  if (!uids_cleaned) {
    uids_cleaned = &dummy_uids;
  }
  if (!sigs_cleaned) {
    sigs_cleaned = &dummy_sigs;
  }
  *uids_cleaned += clean_uid_from_key(keyblock, uidnode, noisy);
  if (!uidnode->pkt->pkt.user_id->flags.compacted) {
    *sigs_cleaned += clean_sigs_from_uid(keyblock, uidnode, noisy, self_only);
  }
}

void clean_key(KBNODE keyblock, int noisy, int self_only, int *uids_cleaned, int *sigs_cleaned) {
  merge_keys_and_selfsig(keyblock);
  for (KBNODE node = keyblock->next; node && node->pkt->pkttype != PKT_PUBLIC_SUBKEY; node = node->next) {
    if (node->pkt->pkttype == PKT_USER_ID) {
      clean_one_uid(keyblock, node, noisy, self_only, uids_cleaned, sigs_cleaned);
    }
  }
}
