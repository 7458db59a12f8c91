// Signature checks: the trailer that completes a signature's digest (RFC
// 4880, 5.2.4), the time rules between key, signature and clock, the
// cross-certification of signing subkeys, designated revokers, and the key
// signatures of a key block with their cached results.
#include <cstdio>
#include <cstring>

#include "radix64.h"
#include "keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/owners.h"
#include "packet/seskey.h"
#include "sig-check.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// The DigestInfo prefix of SHA-256 with SHA-224's object identifier: some
// signers framed SHA-224 digests with it.
constexpr byte kAsnSha224Sha256Lengths[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x20};

// Where the cross-certification warning sends the user.
constexpr char kCrossCertHelp[] = "the description of --require-cross-cert in the ovx manual";

// Set while a designated revoker's signature is checked: a revoker's own
// revocation is not followed into a loop.
bool busy;

// The SHA-224 retry in do_check uses this to accept all three RSA algorithm numbers, since a
// signature by any of them carries a DigestInfo prefix.
bool is_rsa(int algo) {
  return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S;
}

// A key ID is 64 bits held in two words, so both halves must match.
bool same_keyid(const u32 *a, const u32 *b) { return a[0] == b[0] && a[1] == b[1]; }

// Hashes the value high byte first, whatever the host's byte order: 16 goes in as 00 00 00 10.
void put_u32(MD_HANDLE md, u32 a) {
  md_putc(md, a >> 24);
  md_putc(md, a >> 16);
  md_putc(md, a >> 8);
  md_putc(md, a);
}

// Only a definite answer is remembered. Any other error, such as a missing public key or a time
// conflict, clears both flags, so the signature is verified again next time instead of being taken
// as bad.
void cache_sig_result(PKT_signature *sig, int result) {
  if (!result) {
    sig->flags.checked = 1;
    sig->flags.valid = 1;
  } else if (result == K27ERR_BAD_SIGNATURE) {
    sig->flags.checked = 1;
    sig->flags.valid = 0;
  } else {
    sig->flags.checked = 0;
    sig->flags.valid = 0;
  }
}

// The time rules and the key's state. Comparisons are unsigned.
int do_check_messages(PKT_public_key *pk, PKT_signature *sig, int *r_expired, int *r_revoked) {
  if (r_expired) {
    *r_expired = 0;
  }
  if (r_revoked) {
    *r_revoked = 0;
  }
  // The comparison comes before the subtraction because the difference is unsigned and would wrap:
  // a key made at 1000 and a signature at 990 give 10, the reverse would give a huge number.
  if (pk->timestamp > sig->timestamp) {
    const unsigned long d = pk->timestamp - sig->timestamp;
    k27_log_info(d == 1 ? _("public key %s is %lu second newer than the signature\n")
                        : _("public key %s is %lu seconds newer than the signature\n"),
                 keystr_from_pk(pk), d);
    // With this option the conflict is still logged but no longer stops the check.
    if (!opt.ignore_time_conflict) {
      return K27ERR_TIMESTAMP_CONFLICT;
    }
  }
  const u32 cur_time = make_timestamp();
  if (pk->timestamp > cur_time) {
    const unsigned long d = pk->timestamp - cur_time;
    k27_log_info(d == 1 ? _("key %s was created %lu second in the future (time warp or clock problem)\n")
                        : _("key %s was created %lu seconds in the future (time warp or clock problem)\n"),
                 keystr_from_pk(pk), d);
    if (!opt.ignore_time_conflict) {
      return K27ERR_TIMESTAMP_CONFLICT;
    }
  }
  // An expiry of 0 means the key does not expire. Expiry is no error here: the caller learns of it
  // through r_expired and the status lines, and the function still returns 0.
  if (pk->expiredate && pk->expiredate < cur_time) {
    if (opt.verbose) {
      k27_log_info(_("NOTE: signature key %s expired %s\n"), keystr_from_pk(pk), asctimestamp(pk->expiredate));
    }
    // A 32-bit time has at most ten digits, so sixteen bytes hold it with its terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(pk->expiredate));
    write_status_text(STATUS_KEYEXPIRED, buf);
    write_status(STATUS_SIGEXPIRED);
    if (r_expired) {
      *r_expired = 1;
    }
  }
  // Revocation, too, is only reported; the signature is still verified.
  if (pk->is_revoked && r_revoked) {
    *r_revoked = 1;
  }
  return 0;
}

// Completes the digest with the signature's trailer and verifies it with pk.
int do_check(PKT_public_key *pk, PKT_signature *sig, MD_HANDLE digest, int *r_expired, int *r_revoked,
             PKT_public_key *ret_pk) {
  // The time rules run before the digest is touched, so a conflict returns with the context not
  // yet finalised.
  int rc = do_check_messages(pk, sig, r_expired, r_revoked);
  if (rc) {
    return rc;
  }
  // A detached signature's data may have been hashed without this digest.
  md_enable(digest, sig->digest_algo);
  // A version 4 trailer starts with the version byte, while older signatures add just the class
  // and the creation time, five bytes in all. The order of these writes is part of what was
  // signed, so moving one makes good signatures fail.
  if (sig->version >= 4) {
    md_putc(digest, sig->version);
  }
  md_putc(digest, sig->sig_class);
  if (sig->version < 4) {
    put_u32(digest, sig->timestamp);
  } else {
    md_putc(digest, sig->pubkey_algo);
    md_putc(digest, sig->digest_algo);
    // Counts the trailer bytes up to the end of the hashed area: version, class, two algorithms
    // and the two length bytes make 6. With a hashed area of 10 bytes n is 16. The closing version
    // byte, 0xff and the count itself are left out.
    size_t n = 6;
    if (sig->hashed) {
      md_putc(digest, sig->hashed->len >> 8);
      md_putc(digest, sig->hashed->len);
      md_write(digest, sig->hashed->data, sig->hashed->len);
      n += sig->hashed->len;
    } else {
      // A missing hashed area is hashed as one of length zero, and n stays 6.
      md_putc(digest, 0);
      md_putc(digest, 0);
    }
    md_putc(digest, sig->version);
    md_putc(digest, 0xff);
    put_u32(digest, static_cast<u32>(n));
  }
  // Nothing can be hashed into this context afterwards, so a caller needs a separate context for
  // each signature it checks. The second encoding below reads the same finished digest.
  md_final(digest);

  MPI result = encode_md_value(pk, nullptr, digest, sig->digest_algo);
  if (!result) {
    return K27ERR_GENERAL_ERROR;
  }
  rc = pubkey_verify(pk->pubkey_algo, result, sig->data, pk->pkey);
  mpi_free(result);
  // Tried only once the normal encoding has failed as a bad signature. The modulus in pkey[0] must
  // be a real number, not opaque data, because its bit length sets the size of the padded block;
  // 28 is the length of a SHA-224 digest. If this encoding fails, the first result stands.
  if (rc == K27ERR_BAD_SIGNATURE && is_rsa(pk->pubkey_algo) && sig->digest_algo == DIGEST_ALGO_SHA224 &&
      pk->pkey[0] && !mpi_is_opaque(pk->pkey[0])) {
    result = pkcs1_encode_md(digest, DIGEST_ALGO_SHA224, 28, mpi_get_nbits(pk->pkey[0]), kAsnSha224Sha256Lengths,
                             sizeof kAsnSha224Sha256Lengths);
    if (result) {
      rc = pubkey_verify(pk->pubkey_algo, result, sig->data, pk->pkey);
      mpi_free(result);
    }
  }
  if (sig->digest_algo == DIGEST_ALGO_MD5) {
    md5_digest_warn(0);
  }
  // Only a signature that verified is turned into a bad one here. Because the code is
  // K27ERR_BAD_SIGNATURE, callers that cache results remember it as checked and not valid.
  if (!rc && sig->flags.unknown_critical) {
    k27_log_info(_("assuming bad signature from key %s due to an unknown critical bit\n"), keystr_from_pk(pk));
    rc = K27ERR_BAD_SIGNATURE;
  }
  // ret_pk is written only after a good check; on any failure here it keeps what the caller put
  // there.
  if (!rc && ret_pk) {
    copy_public_key(ret_pk, pk);
  }
  return rc;
}

// The SIG_ID line of a good document signature: SHA-1 over the algorithms,
// the creation time and the signature values, in radix-64.
void write_sig_id(PKT_signature *sig) {
  md_ptr md(md_open(DIGEST_ALGO_SHA1, 0));
  md_putc(md.get(), sig->pubkey_algo);
  md_putc(md.get(), sig->digest_algo);
  put_u32(md.get(), sig->timestamp);
  const int nsig = pubkey_get_nsig(sig->pubkey_algo);
  for (int i = 0; i < nsig && i < PUBKEY_MAX_NSIG; i++) {
    if (!sig->data[i] || mpi_is_opaque(sig->data[i])) {
      continue;
    }
    const unsigned nbits = mpi_get_nbits(sig->data[i]);
    // Each value goes in as a two-byte bit count and then its bytes, so 2048 bits start with 08
    // 00. Changing this form would change the identifier of every signature.
    md_putc(md.get(), nbits >> 8);
    md_putc(md.get(), nbits);
    unsigned n;
    byte *p = mpi_get_buffer(sig->data[i], &n, nullptr);
    md_write(md.get(), p, n);
    xfree(p);
  }
  md_final(md.get());
  // 20 is the length of a SHA-1 digest. The bytes belong to the context, which must live until the
  // string is made.
  char *id = make_radix64_string(md_read(md.get(), DIGEST_ALGO_SHA1), 20, false);
  char *line = xasprintf("%s %s %lu", id, strtimestamp(sig->timestamp), static_cast<unsigned long>(sig->timestamp));
  write_status_text(STATUS_SIG_ID, line);
  xfree(line);
  xfree(id);
}

// A fresh context for a key signature, with the keys it covers hashed.
md_ptr key_sig_context(PKT_signature *sig, PKT_public_key *pk, PKT_public_key *subkey) {
  md_ptr md(md_open(sig->digest_algo, 0));
  // The primary key always comes before the subkey. User ID data, where there is any, is added by
  // the caller, and do_check appends the trailer last.
  hash_public_key(md.get(), pk);
  if (subkey) {
    hash_public_key(md.get(), subkey);
  }
  return md;
}

}  // namespace

int signature_check(PKT_signature *sig, MD_HANDLE digest) {
  return signature_check2(sig, digest, nullptr, nullptr, nullptr, nullptr);
}

// Looks up the signer by the key ID in the signature and verifies with that key. The digest must
// already hold the signed data and must not be finalised, as do_check still adds the trailer. The
// early returns leave the output arguments unwritten.
int signature_check2(PKT_signature *sig, MD_HANDLE digest, u32 *r_expiredate, int *r_expired,
                     int *r_revoked, PKT_public_key *ret_pk) {
  pk_ptr pk = new_pk();
  int rc;
  // Unsupported algorithms are refused before the key lookup, so the caller gets their own error
  // code and not a missing key.
  if ((rc = check_digest_algo(sig->digest_algo)) || (rc = check_pubkey_algo(sig->pubkey_algo))) {
    return rc;
  }
  if (!md_algo_present(digest, sig->digest_algo)) {
    // The one-pass header or the clear-signed "Hash:" line did not announce
    // the digest the signature uses.
    k27_log_info(_("WARNING: signature digest conflict in message\n"));
    return K27ERR_GENERAL_ERROR;
  }
  if (get_pubkey(pk.get(), sig->keyid)) {
    return K27ERR_PUBLIC_KEY_NOT_FOUND;
  }
  if (!pk->is_valid && !pk->is_primary) {
    return K27ERR_BAD_PUBLIC_KEY;  // a subkey without a valid binding
  }
  // Set before the verification, so the caller gets the expiry date even when the signature turns
  // out bad.
  if (r_expiredate) {
    *r_expiredate = pk->expiredate;
  }
  rc = do_check(pk.get(), sig, digest, r_expired, r_revoked, ret_pk);
  // A signing subkey should carry the primary key's binding made by itself,
  // so that nobody can claim another's subkey as their own.
  if (!rc && !pk->is_primary && pk->backsig < 2) {
    // backsig is 0 when there is no cross-certification, 1 when there is one that did not hold,
    // and 2 when it is good. A missing one fails only under require_cross_cert; an invalid one
    // always fails.
    if (!pk->backsig) {
      k27_log_info(_("WARNING: signing subkey %s is not cross-certified\n"), keystr_from_pk(pk.get()));
      k27_log_info(_("please see %s for more information\n"), kCrossCertHelp);
      if (opt.flags.require_cross_cert) {
        rc = K27ERR_GENERAL_ERROR;
      }
    } else {
      k27_log_info(_("WARNING: signing subkey %s has an invalid cross-certification\n"), keystr_from_pk(pk.get()));
      rc = K27ERR_GENERAL_ERROR;
    }
  }
  pk.reset();
  // Classes 0 and 1 are signatures over documents. Key signatures, which also come through here,
  // get no SIG_ID line.
  if (!rc && sig->sig_class < 2 && is_status_enabled()) {
    write_sig_id(sig);
  }
  return rc;
}

// From version 4 on, a type byte and a four-byte length precede the data: the user ID "abc" is
// hashed as b4 00 00 00 03 61 62 63. Older signatures hash only the bytes themselves.
void hash_uid_node(KBNODE unode, MD_HANDLE md, PKT_signature *sig) {
  k27_assert(unode->pkt->pkttype == PKT_USER_ID);
  const PKT_user_id *uid = unode->pkt->pkt.user_id;
  const bool attribute = uid->attrib_data;
  const u32 len = attribute ? static_cast<u32>(uid->attrib_len) : static_cast<u32>(uid->len);
  if (sig->version >= 4) {
    md_putc(md, attribute ? 0xd1 : 0xb4);
    put_u32(md, len);
  }
  if (attribute) {
    md_write(md, uid->attrib_data, len);
  } else {
    md_write(md, reinterpret_cast<const byte *>(uid->name), len);
  }
}

int check_revocation_keys(PKT_public_key *pk, PKT_signature *sig) {
  u32 keyid[2];
  keyid_from_pk(pk, keyid);
  k27_assert(sig->sig_class == 0x20);
  k27_assert(!same_keyid(keyid, sig->keyid));
  if (busy) {
    // Not revoked as far as we know, but not known either: nothing about
    // this key may be cached.
    pk->dont_cache = 1;
    return K27ERR_GENERAL_ERROR;
  }
  // This stays the result when no listed revoker matches the issuer, and then the signature's
  // cache flags are left alone.
  int rc = K27ERR_GENERAL_ERROR;
  if (check_digest_algo(sig->digest_algo)) {
    return rc;
  }
  // Every path below must reach the line that clears busy; a return in between would make all
  // later designated revocations be refused.
  busy = true;
  for (int i = 0; i < pk->numrevkeys; i++) {
    u32 revoker[2];
    // Revokers are listed by fingerprint while the signature names its issuer by key ID, so the
    // fingerprint is reduced to a key ID first.
    keyid_from_fingerprint(pk->revkey[i].fpr, MAX_FINGERPRINT_LEN, revoker);
    if (same_keyid(revoker, sig->keyid)) {
      md_ptr md = key_sig_context(sig, pk, nullptr);
      rc = signature_check(sig, md.get());
      cache_sig_result(sig, rc);
      break;
    }
  }
  busy = false;
  return rc;
}

// The reverse of a subkey binding: the same two keys are hashed in the same order, but the
// signature is verified with the subkey, which shows that its holder agreed to the primary key.
int check_backsig(PKT_public_key *main_pk, PKT_public_key *sub_pk, PKT_signature *backsig) {
  int rc;
  if ((rc = check_digest_algo(backsig->digest_algo))) {
    return rc;
  }
  if (!opt.no_sig_cache && backsig->flags.checked) {
    return backsig->flags.valid ? 0 : K27ERR_BAD_SIGNATURE;
  }
  if ((rc = check_pubkey_algo(backsig->pubkey_algo))) {
    return rc;
  }
  md_ptr md = key_sig_context(backsig, main_pk, sub_pk);
  rc = do_check(sub_pk, backsig, md.get(), nullptr, nullptr, nullptr);
  cache_sig_result(backsig, rc);
  return rc;
}

int check_key_signature(KBNODE root, KBNODE node, int *is_selfsig) {
  return check_key_signature2(root, node, nullptr, nullptr, is_selfsig, nullptr, nullptr);
}

// Checks one signature packet of a key block; root is the primary key and node the signature.
// check_pk may supply the signer of a certification by another key. ret_pk is filled only by a
// fresh verification, not from a cached result.
int check_key_signature2(KBNODE root, KBNODE node, PKT_public_key *check_pk, PKT_public_key *ret_pk,
                         int *is_selfsig, u32 *r_expiredate, int *r_expired) {
  if (is_selfsig) {
    *is_selfsig = 0;
  }
  if (r_expiredate) {
    *r_expiredate = 0;
  }
  if (r_expired) {
    *r_expired = 0;
  }
  k27_assert(node->pkt->pkttype == PKT_SIGNATURE);
  k27_assert(root->pkt->pkttype == PKT_PUBLIC_KEY);
  PKT_public_key *pk = root->pkt->pkt.public_key;
  PKT_signature *sig = node->pkt->pkt.signature;
  u32 keyid[2];
  keyid_from_pk(pk, keyid);
  const bool by_pk = same_keyid(keyid, sig->keyid);

  // A cached result stands even when the key or digest needed to verify it
  // again is gone; the cache rebuild clears such results.
  int rc;
  if (!opt.no_sig_cache && sig->flags.checked) {
    if (is_selfsig && by_pk) {
      *is_selfsig = 1;
    }
    // The time rules depend on the clock, so they run again even though the cryptographic result
    // is cached.
    if ((rc = do_check_messages(pk, sig, r_expired, nullptr))) {
      return rc;
    }
    return sig->flags.valid ? 0 : K27ERR_BAD_SIGNATURE;
  }
  if ((rc = check_pubkey_algo(sig->pubkey_algo)) || (rc = check_digest_algo(sig->digest_algo))) {
    return rc;
  }

  switch (sig->sig_class) {
    case 0x20:  // key revocation
      // A revocation issued by another key counts only if that key is a designated revoker;
      // check_revocation_keys caches its own result.
      if (!by_pk) {
        return check_revocation_keys(pk, sig);
      } else {
        md_ptr md = key_sig_context(sig, pk, nullptr);
        rc = do_check(pk, sig, md.get(), r_expired, nullptr, ret_pk);
        cache_sig_result(sig, rc);
      }
      return rc;
    case 0x28:    // subkey revocation
    case 0x18: {  // subkey binding
      // The signature applies to the nearest subkey before it, so the packet order within the
      // block decides what is hashed.
      KBNODE snode = find_prev_kbnode(root, node, PKT_PUBLIC_SUBKEY);
      if (!snode) {
        if (opt.verbose) {
          k27_log_info(sig->sig_class == 0x28 ? _("key %s: no subkey for subkey revocation signature\n")
                                              : _("key %s: no subkey for subkey binding signature\n"),
                       keystr_from_pk(pk));
        }
        return K27ERR_UNKNOWN_SIGNATURE_CLASS;
      }
      // Only a binding is reported as a self-signature here, not a subkey revocation.
      if (sig->sig_class == 0x18 && is_selfsig && by_pk) {
        *is_selfsig = 1;
      }
      md_ptr md = key_sig_context(sig, pk, snode->pkt->pkt.public_key);
      rc = do_check(pk, sig, md.get(), r_expired, nullptr, ret_pk);
      cache_sig_result(sig, rc);
      return rc;
    }
    case 0x1f: {  // direct key signature
      md_ptr md = key_sig_context(sig, pk, nullptr);
      rc = do_check(pk, sig, md.get(), r_expired, nullptr, ret_pk);
      cache_sig_result(sig, rc);
      return rc;
    }
    default: {  // certifications of a user ID and their revocation
      KBNODE unode = find_prev_kbnode(root, node, PKT_USER_ID);
      if (!unode) {
        if (!opt.quiet) {
          k27_log_info("key %s: no user ID for key signature packet of class %02x\n", keystr_from_pk(pk),
                       sig->sig_class);
        }
        return K27ERR_UNKNOWN_SIGNATURE_CLASS;
      }
      md_ptr md = key_sig_context(sig, pk, nullptr);
      // The user ID must follow the primary key in the digest, and the nearest one before the
      // signature is the one certified.
      hash_uid_node(unode, md.get(), sig);
      if (by_pk) {
        if (is_selfsig) {
          *is_selfsig = 1;
        }
        rc = do_check(pk, sig, md.get(), r_expired, nullptr, ret_pk);
      } else if (check_pk) {
        // A signer's key given by the caller is used directly, without the lookup and the subkey
        // checks of signature_check2.
        rc = do_check(check_pk, sig, md.get(), r_expired, nullptr, ret_pk);
      } else {
        rc = signature_check2(sig, md.get(), r_expiredate, r_expired, nullptr, ret_pk);
      }
      // If the signer's key was not found, this leaves the signature unchecked, so it is tried
      // again once the key is there.
      cache_sig_result(sig, rc);
      return rc;
    }
  }
}
