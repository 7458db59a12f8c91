// Key export. Packet by packet it decides what leaves the keyring: ring
// trust and old comment packets never, local signatures, attribute user
// IDs and signatures naming sensitive revokers only when asked for, and
// with exact selection ("KEYID!") only the subkeys that were named. Secret
// keys go to files that only their owner can read.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "export.h"
#include "filter/filter.h"
#include "keydb/keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/owners.h"
#include "packet/packet.h"
#include "secret/seckey-cert.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// The export kinds.
enum { kPublic = 0, kSecret = 1, kSecretSubkeys = 2 };

// The subkeys already written under exact selection, so that a subkey
// named twice goes out once.
struct subkey_list_s {
  subkey_list_s *next;
  u32 kid[2];
};
using subkey_list_t = subkey_list_s *;

bool is_subkey_node(KBNODE node) {
  return node->pkt->pkttype == PKT_PUBLIC_SUBKEY || node->pkt->pkttype == PKT_SECRET_SUBKEY;
}

// Only for subkey nodes: whatever is not a public subkey is read as a secret key, so another
// packet type would misread the union.
void keyid_from_node(KBNODE node, u32 *kid) {
  if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
    keyid_from_pk(node->pkt->pkt.public_key, kid);
  } else {
    keyid_from_sk(node->pkt->pkt.secret_key, kid);
  }
}

subkey_list_t new_subkey_list_item(KBNODE node) {
  auto *item = static_cast<subkey_list_t>(xmalloc_clear(sizeof(subkey_list_s)));
  keyid_from_node(node, item->kid);
  return item;
}

bool subkey_in_list_p(subkey_list_t list, KBNODE node) {
  if (!is_subkey_node(node)) {
    return false;
  }
  u32 kid[2];
  keyid_from_node(node, kid);
  for (; list; list = list->next) {
    if (list->kid[0] == kid[0] && list->kid[1] == kid[1]) {
      return true;
    }
  }
  return false;
}

void release_subkey_list(subkey_list_t list) {
  while (list) {
    subkey_list_t next = list->next;
    xfree(list);
    list = next;
  }
}

// Whether a signature names a revoker that wished its designation to stay
// private.
bool names_sensitive_revoker(const PKT_signature *sig) {
  for (int i = 0; i < sig->numrevkeys; i++) {
    if (sig->revkey[i] && (sig->revkey[i]->rclass & 0x40)) {
      return true;
    }
  }
  return false;
}

[[nodiscard]] int write_node(IOBUF out, KBNODE node) {
  if (build_packet(out, node->pkt)) {
    k27_log_error("build_packet(%d) failed: %s\n", node->pkt->pkttype, k27_errstr(K27ERR_FILE_WRITE_ERROR));
    return K27ERR_FILE_WRITE_ERROR;
  }
  return 0;
}

// A secret subkey written without its passphrase: a copy is unprotected and
// written in its place; the stored key stays as it is. *unprotected tells
// whether secret parts went out in the clear.
int write_unprotected_subkey(IOBUF out, KBNODE node, bool *unprotected) {
  k27_log_info(_("about to export an unprotected subkey\n"));
  PKT_secret_key *stored = node->pkt->pkt.secret_key;
  PKT_secret_key *copy = copy_secret_key(nullptr, stored);
  int rc = 0;
  // -1 gives up with an error, while 0, -2 and -3 need no passphrase. With anything else
  // check_secret_key works on the copy, and its failure stops the write.
  const int protection = is_secret_key_protected(copy);
  switch (protection) {
    case -1:
      rc = K27ERR_UNKNOWN_PUBKEY_ALGORITHM;
      break;
    case 0:
    case -2:
    case -3:
      // Unprotected already, or no secret parts here to unprotect.
      break;
    default:
      rc = check_secret_key(copy, 0);
      break;
  }
  *unprotected = protection >= 0;
  if (rc) {
    free_secret_key(copy);
    k27_log_error(_("failed to unprotect the subkey: %s\n"), k27_errstr(rc));
    return rc;
  }
  // write_node takes the key from the node, so the copy stands in for the stored one during the
  // call. The pointer is put back before the copy is freed and before rc is passed on, so the key
  // block is whole after a failed write too.
  node->pkt->pkt.secret_key = copy;
  rc = write_node(out, node);
  node->pkt->pkt.secret_key = stored;
  free_secret_key(copy);
  return rc;
}

bool is_unprotected_secret(KBNODE node) {
  const int type = node->pkt->pkttype;
  return (type == PKT_SECRET_KEY || type == PKT_SECRET_SUBKEY) && !node->pkt->pkt.secret_key->is_protected;
}

// The walk over one key block: writes what may leave the keyring.
struct block_writer {
  IOBUF out;
  int secret;
  unsigned options;
  // The search descriptors of this export; descindex is the one that found this block.
  KEYDB_SEARCH_DESC *desc;
  size_t ndesc;
  size_t descindex;
  // Points to the caller's list head, so the memory of written subkeys lasts from one key block to
  // the next.
  subkey_list_t *subkey_list;
  bool unprotected_seen;  // an unprotected secret key was written

  // Takes the nodes in order and writes each that no rule drops. Signatures belong to the key or
  // user ID before them, so two flags carry a drop forward: skip_until_subkey up to the next
  // subkey, skip_attribute_sigs over the signatures that follow at once. The first failed write
  // ends the walk, with the earlier packets already in out.
  int write(KBNODE keyblock, u32 *primary_kid) {
    bool skip_until_subkey = false;
    bool skip_attribute_sigs = false;
    bool sha1_warned = false;
    KBNODE kbctx = nullptr;
    KBNODE node;
    while ((node = walk_kbnode(keyblock, &kbctx, 0))) {
      const int type = node->pkt->pkttype;
      // The subkey that ends a skip is itself still tested below. If subkeys A and B follow each
      // other and only B is named, A sets the flag, A's binding signature is dropped, and B clears
      // the flag and is written.
      if (skip_until_subkey) {
        if (!is_subkey_node(node)) {
          continue;
        }
        skip_until_subkey = false;
      }
      if (skip_attribute_sigs) {
        if (type == PKT_SIGNATURE) {
          continue;
        }
        skip_attribute_sigs = false;
      }
      if (type == PKT_OLD_COMMENT || type == PKT_RING_TRUST) {
        continue;
      }
      if (secret == kPublic && type == PKT_SECRET_SUBKEY) {
        // A public export never carries secret parts, whatever the keyring
        // holds: the subkey goes, and its binding signatures with it.
        char primary[20];
        std::snprintf(primary, sizeof primary, "%s", keystr(primary_kid));
        k27_log_info(_("key %s: secret subkey %s in a public key - skipped\n"), primary,
                     keystr_from_sk(node->pkt->pkt.secret_key));
        skip_until_subkey = true;
        continue;
      }
      if (desc[descindex].exact && is_subkey_node(node)) {
        // With "A!" and "B!" naming two subkeys of one key, the block found through A carries B as
        // well: B fails the first test, but another descriptor wants it and it is not in the list
        // yet. An exact name of the primary key matches no subkey, so then only subkeys named
        // elsewhere go out.
        if (!desc_names_key(&desc[descindex], node) && !wanted_by_another(node)) {
          skip_until_subkey = true;
          continue;
        }
        // Entered even when the block's own descriptor named the subkey, so that a later hit does
        // not write it again for another descriptor.
        subkey_list_t item = new_subkey_list_item(node);
        item->next = *subkey_list;
        *subkey_list = item;
      }
      if (type == PKT_SIGNATURE) {
        const PKT_signature *sig = node->pkt->pkt.signature;
        if (!sig->flags.exportable && !(options & EXPORT_LOCAL_SIGS)) {
          continue;
        }
        if (names_sensitive_revoker(sig) && !(options & EXPORT_SENSITIVE_REVKEYS)) {
          continue;
        }
      }
      if (type == PKT_USER_ID && node->pkt->pkt.user_id->attrib_data && !(options & EXPORT_ATTRIBUTES)) {
        // Without their user ID these signatures would appear to belong to the user ID or key
        // before it.
        skip_attribute_sigs = true;
        continue;
      }

      int rc;
      if (secret == kSecretSubkeys && type == PKT_SECRET_KEY) {
        // The primary key goes out without its secret parts.
        PKT_secret_key *sk = node->pkt->pkt.secret_key;
        // The mode alone turns the packet into a stub, so it is changed for one write and put back
        // before rc is checked; the key block in memory keeps its secret parts.
        const int save_mode = sk->protect.s2k.mode;
        sk->protect.s2k.mode = S2K_MODE_NO_SECRET_PARTS;
        rc = write_node(out, node);
        sk->protect.s2k.mode = save_mode;
      } else if (secret == kSecretSubkeys && type == PKT_SECRET_SUBKEY &&
                 (opt.export_options & EXPORT_RESET_SUBKEY_PASSWD)) {
        // This option is taken from opt, not from options, since export_secsubkeys passes 0 there.
        bool clear = false;
        rc = write_unprotected_subkey(out, node, &clear);
        unprotected_seen |= clear;
      } else {
        if (opt.simple_sk_checksum && !sha1_warned && (type == PKT_SECRET_KEY || type == PKT_SECRET_SUBKEY) &&
            node->pkt->pkt.secret_key->protect.sha1chk) {
          k27_log_info(_("WARNING: secret key %s does not have a simple SK checksum\n"), keystr(primary_kid));
          sha1_warned = true;
        }
        rc = write_node(out, node);
        unprotected_seen |= is_unprotected_secret(node);
      }
      if (rc) {
        return rc;
      }
    }
    return 0;
  }

  // Another exact specification of this export names the subkey, and it
  // has not been written yet.
  bool wanted_by_another(KBNODE node) const {
    for (size_t j = 0; j < ndesc; j++) {
      if (j != descindex && desc[j].exact && desc_names_key(&desc[j], node)) {
        return !subkey_in_list_p(*subkey_list, node);
      }
    }
    return false;
  }
};

// Whether a key block of kind 2 cannot be exported; says why.
bool skip_for_subkey_export(PKT_secret_key *sk, u32 *kid) {
  // A stub primary key is expressed in the passphrase protection fields, which an unprotected key
  // packet does not have.
  if (!sk->is_protected) {
    k27_log_info(_("key %s: not protected - skipped\n"), keystr(kid));
    return true;
  }
  if (sk->version == 3) {
    k27_log_info(_("key %s: PGP 2.x style key - skipped\n"), keystr(kid));
    return true;
  }
  if (sk->protect.s2k.mode == S2K_MODE_ON_CARD) {
    k27_log_info(_("key %s: key material on-card - skipped\n"), keystr(kid));
    return true;
  }
  return false;
}

// Repeats the search until it runs dry and writes the blocks it finds. *any counts the blocks
// written, and 0 is returned even when there were none, so callers must look at both. With
// keyblock_out set, it stops after the first written block and hands that block to the caller, who
// then has to release it.
int do_export_stream(IOBUF out, STRLIST users, int secret, KBNODE *keyblock_out, unsigned int options, int *any,
                     bool *unprotected) {
  *any = 0;
  *unprotected = false;
  keydb_ptr kdbhd(keydb_new(secret ? 1 : 0));

  size_t ndesc = 0;
  KEYDB_SEARCH_DESC *desc;
  if (!users) {
    ndesc = 1;
    desc = static_cast<KEYDB_SEARCH_DESC *>(xmalloc_clear(sizeof(KEYDB_SEARCH_DESC)));
    desc[0].mode = KEYDB_SEARCH_MODE_FIRST;
  } else {
    size_t n = 0;
    for (STRLIST sl = users; sl; sl = sl->next) {
      n++;
    }
    desc = static_cast<KEYDB_SEARCH_DESC *>(xmalloc_clear(n * sizeof(KEYDB_SEARCH_DESC)));
    for (STRLIST sl = users; sl; sl = sl->next) {
      // A name that cannot be parsed is reported but does not fail the export; its place is used
      // by the next. Three names with a bad second one give ndesc 2.
      if (classify_user_id(sl->d, &desc[ndesc])) {
        ndesc++;
      } else {
        k27_log_error(_("key \"%s\" not found: %s\n"), sl->d, k27_errstr(K27ERR_MALFORMED_USER_ID));
      }
    }
  }

  subkey_list_t subkey_list = nullptr;
  KBNODE keyblock = nullptr;
  int rc = 0;
  size_t descindex = 0;
  // Nothing to search for when no name could be understood.
  while (ndesc && !(rc = keydb_search2(kdbhd.get(), desc, ndesc, &descindex))) {
    if (!users) {
      desc[0].mode = KEYDB_SEARCH_MODE_NEXT;
    }
    release_kbnode(keyblock);
    keyblock = nullptr;
    rc = keydb_get_keyblock(kdbhd.get(), &keyblock);
    if (rc) {
      k27_log_error(_("error reading keyblock: %s\n"), k27_errstr(rc));
      break;
    }

    u32 primary_kid[2] = {0, 0};
    if (KBNODE node = find_kbnode(keyblock, PKT_SECRET_KEY)) {
      PKT_secret_key *sk = node->pkt->pkt.secret_key;
      keyid_from_sk(sk, primary_kid);
      if (secret == kPublic) {
        k27_log_info(_("key %s: secret key in a public keyring - skipped\n"), keystr(primary_kid));
        continue;
      }
      if (secret == kSecretSubkeys && skip_for_subkey_export(sk, primary_kid)) {
        continue;
      }
    } else if (keyblock->pkt->pkttype == PKT_PUBLIC_KEY) {
      keyid_from_pk(keyblock->pkt->pkt.public_key, primary_kid);
      if (options & EXPORT_CLEAN) {
        // Cleaning touches only the user IDs' certifications.
        clean_key(keyblock, opt.verbose, (options & EXPORT_MINIMAL) ? 1 : 0, nullptr, nullptr);
      }
    }

    block_writer w{out, secret, options, desc, ndesc, descindex, &subkey_list, false};
    rc = w.write(keyblock, primary_kid);
    *unprotected |= w.unprotected_seen;
    if (rc) {
      break;
    }
    ++*any;
    if (keyblock_out) {
      *keyblock_out = keyblock;
      // Ownership has passed on, so the release at the end must find null.
      keyblock = nullptr;
      break;
    }
  }
  // -1 is the search reporting that no further key matches, the normal way out of the loop.
  if (rc == -1) {
    rc = 0;
  }

  release_subkey_list(subkey_list);
  xfree(desc);
  release_kbnode(keyblock);
  if (!*any) {
    k27_log_info(_("WARNING: nothing exported\n"));
  }
  return rc;
}

// Whether the output is a file of our own naming (not standard output or a
// device), which the secret keys may stay in.
bool output_is_named_file(IOBUF out, struct stat *st) {
  return iobuf_get_real_fname(out) && !::fstat(iobuf_get_fd(out), st) && S_ISREG(st->st_mode);
}

int do_export(STRLIST users, int secret, unsigned int options) {
  IOBUF out = nullptr;
  // Secret keys go to a file that only their owner may read.
  int rc = secret ? open_private_outfile(nullptr, 0, &out) : open_outfile(nullptr, 0, &out);
  if (rc) {
    return rc;
  }
  struct stat st;
  // Asked now because the answer is needed after iobuf_close, when out is gone.
  const bool to_file = output_is_named_file(out, &st);

  armor_filter_context_t *afx = nullptr;
  // Both filter contexts must outlive the stream, since closing it calls the filters a last time.
  // zfx has no release function, so nothing tries to free it from the stack.
  compress_filter_context_t zfx{};
  if (opt.armor) {
    afx = new_armor_context();
    afx->what = secret ? ARMOR_PRIVATE_KEY : ARMOR_PUBLIC_KEY;
    rc = push_armor_filter(afx, out);
  }
  // Pushed after the armor filter and so reached first: the keys are compressed, then armored.
  if (!rc && opt.compress_keys) {
    rc = push_compress_filter(out, &zfx, default_compress_algo());
  }
  int any = 0;
  bool unprotected = false;
  if (!rc) {
    rc = do_export_stream(out, users, secret, nullptr, options, &any, &unprotected);
  }
  if (rc || !any) {
    (void)iobuf_cancel(out);
  } else {
    const char *real = iobuf_get_real_fname(out);
    // The name is needed for messages after the close, so it is copied while the stream still
    // exists.
    char *name = real ? xstrdup(real) : nullptr;
    rc = iobuf_close(out);
    // The close writes what the filters still hold, so a full disk may show only here.
    if (rc) {
      k27_log_error(_("error writing `%s': %s\n"), name ? name : "[stdout]", k27_errstr(rc));
      if (name) {
        ::unlink(name);
      }
    } else if (unprotected && to_file) {
      k27_log_info(_("WARNING: secret keys without passphrase protection were written to `%s'\n"), name);
    }
    xfree(name);
  }
  release_armor_context(afx);
  return rc;
}

}  // namespace

// The node must be a key or subkey; types other than the public ones are read as secret keys. The
// first switch computes only what the mode needs, the second compares. A mode that stands for
// neither a key ID nor a fingerprint, such as KEYDB_SEARCH_MODE_FIRST, never matches.
bool desc_names_key(const KEYDB_SEARCH_DESC *desc, KBNODE node) {
  const int type = node->pkt->pkttype;
  const bool is_public = type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY;
  u32 kid[2];
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t fprlen = 0;
  switch (desc->mode) {
    case KEYDB_SEARCH_MODE_SHORT_KID:
    case KEYDB_SEARCH_MODE_LONG_KID:
      if (is_public) {
        keyid_from_pk(node->pkt->pkt.public_key, kid);
      } else {
        keyid_from_sk(node->pkt->pkt.secret_key, kid);
      }
      break;
    case KEYDB_SEARCH_MODE_FPR16:
    case KEYDB_SEARCH_MODE_FPR20:
    case KEYDB_SEARCH_MODE_FPR:
      if (is_public) {
        fingerprint_from_pk(node->pkt->pkt.public_key, fpr, &fprlen);
      } else {
        fingerprint_from_sk(node->pkt->pkt.secret_key, fpr, &fprlen);
      }
      break;
    default:
      return false;
  }
  switch (desc->mode) {
    case KEYDB_SEARCH_MODE_SHORT_KID:
      // Low word only: the short ID 89ABCDEF matches 0123456789ABCDEF and any other key ID ending
      // in the same eight digits.
      return desc->u.kid[1] == kid[1];
    case KEYDB_SEARCH_MODE_LONG_KID:
      return desc->u.kid[0] == kid[0] && desc->u.kid[1] == kid[1];
    case KEYDB_SEARCH_MODE_FPR16:
      return fprlen >= 16 && !std::memcmp(desc->u.fpr, fpr, 16);
    default:
      return fprlen == 20 && !std::memcmp(desc->u.fpr, fpr, 20);
  }
}

int parse_export_options(char *str, unsigned int *options, int noisy) {
  struct parse_options export_opts[] = {
      {"export-local-sigs", EXPORT_LOCAL_SIGS, nullptr, N_("export signatures that are marked as local-only")},
      {"export-attributes", EXPORT_ATTRIBUTES, nullptr, N_("export attribute user IDs (generally photo IDs)")},
      {"export-sensitive-revkeys", EXPORT_SENSITIVE_REVKEYS, nullptr,
       N_("export revocation keys marked as \"sensitive\"")},
      {"export-reset-subkey-passwd", EXPORT_RESET_SUBKEY_PASSWD, nullptr,
       N_("remove the passphrase from exported subkeys")},
      {"export-clean", EXPORT_CLEAN, nullptr, N_("remove unusable parts from key during export")},
      {"export-minimal", EXPORT_CLEAN | EXPORT_MINIMAL, nullptr,
       N_("remove as much as possible from key during export")},
      // Aliases and names kept for old options files.
      {"include-local-sigs", EXPORT_LOCAL_SIGS, nullptr, nullptr},
      {"include-attributes", EXPORT_ATTRIBUTES, nullptr, nullptr},
      {"include-sensitive-revkeys", EXPORT_SENSITIVE_REVKEYS, nullptr, nullptr},
      {"export-unusable-sigs", 0, nullptr, nullptr},
      {"export-clean-sigs", 0, nullptr, nullptr},
      {"export-clean-uids", 0, nullptr, nullptr},
      {nullptr, 0, nullptr, nullptr},
  };
  // An entry with value 0 is recognized but adds no bit. export-minimal sets the bit of
  // export-clean as well, which do_export_stream needs, as it looks at EXPORT_MINIMAL only while
  // cleaning.
  return parse_options(str, options, export_opts, noisy);
}

int export_pubkeys(STRLIST users, unsigned int options) { return do_export(users, kPublic, options); }

// Options of 0 leave local signatures, attribute IDs and sensitive revokers out of secret exports.
int export_seckeys(STRLIST users) { return do_export(users, kSecret, 0); }

int export_secsubkeys(STRLIST users) { return do_export(users, kSecretSubkeys, 0); }

// Leaves out open for the caller. The result is -1 when nothing was exported without an error,
// which do_export_stream itself reports as 0.
int export_pubkeys_stream(IOBUF out, STRLIST users, KBNODE *keyblock_out, unsigned int options) {
  int any;
  bool unprotected;
  const int rc = do_export_stream(out, users, kPublic, keyblock_out, options, &any, &unprotected);
  return !rc && !any ? -1 : rc;
}
