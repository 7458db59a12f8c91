// The tree processor: what is done with one collected message once it is
// complete. Literal data have already been written and hashed; detached
// data are hashed here, then each signature is checked and reported, or a
// key block met in the input is listed.
#include <cstring>

#include "cipher.h"
#include "filter/filter.h"
#include "keydb/keydb.h"
#include "mainproc-local.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "keydb/sig-check.h"
#include "runtime/status.h"
#include "util.h"

namespace {

bool is_plaintext_mark(KBNODE node) {
  return node->pkt->pkttype == PKT_OVX_CONTROL && node->pkt->pkt.ovx_control->control == CTRLPKT_PLAINTEXT_MARK;
}

bool is_key_signature_class(int cls) {
  return (cls >= 0x10 && cls <= 0x13) || cls == 0x18 || cls == 0x1f || cls == 0x20 || cls == 0x28 || cls == 0x30;
}

void report_signatures(CTX c, KBNODE list) {
  for (KBNODE n = list; n; n = n->next) {
    if (n->pkt->pkttype == PKT_SIGNATURE) {
      check_sig_and_print(c, n);
    }
  }
}

// Starts fresh digest contexts for detached data: md2 (optional) is the
// second form of PGP 2 text signatures.
void open_detached_digests(CTX c, int algo, bool md2_md5, bool md2_sha1) {
  free_md_filter_context(&c->mfx);
  drop_deferred_digests(c);
  c->mfx.md = md_open(algo, 0);
  if (md2_md5) {
    c->mfx.md2 = md_open(DIGEST_ALGO_MD5, 0);
  } else if (md2_sha1) {
    c->mfx.md2 = md_open(DIGEST_ALGO_SHA1, 0);
  }
  if (opt.debug & DBG_HASHING_VALUE) {
    md_start_debug(c->mfx.md, "verify");
    if (c->mfx.md2) {
      md_start_debug(c->mfx.md2, "verify2");
    }
  }
}

// Hashes the detached data: the named files (or the one named after the
// signature file) when verifying, else the file the user names.
bool hash_detached(CTX c, int textmode) {
  int rc;
  if (c->sigs_only) {
    rc = hash_datafiles(c->mfx.md, c->mfx.md2, c->signed_data, c->sigfilename, textmode);
  } else {
    rc = ask_for_detached_datafile(c->mfx.md, c->mfx.md2, iobuf_get_real_fname(c->iobuf), textmode);
  }
  if (rc) {
    k27_log_error(_("can't hash datafile: %s\n"), k27_errstr(rc));
    return false;
  }
  return true;
}

bool has_signature(KBNODE list) {
  for (KBNODE n = list; n; n = n->next) {
    if (n->pkt->pkttype == PKT_SIGNATURE) {
      return true;
    }
  }
  return false;
}

// Signatures were announced and never came: the data went out unverified,
// which is no success, whatever the command. Said here once for the
// message; the run then reports no absence of its own.
void report_missing_signatures(CTX c, const char *text) {
  write_status_text(STATUS_NODATA, "4");
  k27_log_error("%s", text);
  c->any_sig_seen = 1;
}

void proc_onepass_tree(CTX c, KBNODE node) {
  if (!has_signature(node)) {
    // The data may have swallowed them.
    report_missing_signatures(c, _("WARNING: the signatures announced by one-pass signature packets are missing\n"));
    return;
  }
  if (!c->have_data) {
    free_md_filter_context(&c->mfx);
    drop_deferred_digests(c);
    c->mfx.md = md_open(0, 0);
    for (KBNODE n = node; n; n = n->next) {
      if (n->pkt->pkttype == PKT_SIGNATURE) {
        md_enable(c->mfx.md, n->pkt->pkt.signature->digest_algo);
      }
    }
    if (!hash_detached(c, node->pkt->pkt.onepass_sig->sig_class == 0x01)) {
      return;
    }
  } else if (c->signed_data) {
    k27_log_error(_("not a detached signature\n"));
    return;
  }
  report_signatures(c, node);
}

void proc_clearsig_tree(CTX c, KBNODE node) {
  if (!c->have_data) {
    k27_log_error(_("cleartext signature without data\n"));
    return;
  }
  if (c->signed_data) {
    k27_log_error(_("not a detached signature\n"));
    return;
  }
  if (!has_signature(node)) {
    // An empty signature block, or none at all.
    report_missing_signatures(c, _("no signature found\n"));
    return;
  }
  report_signatures(c, node);
}

// A signature-first message, an old message with its signature after the
// data, or a detached signature.
void proc_signature_tree(CTX c, KBNODE node) {
  PKT_signature *sig = node->pkt->pkt.signature;
  bool only_first = false;
  for (KBNODE n = node->next; n; n = n->next) {
    if (n->pkt->pkttype == PKT_SIGNATURE && (n->pkt->pkt.signature->sig_class != sig->sig_class ||
                                             n->pkt->pkt.signature->digest_algo != sig->digest_algo)) {
      only_first = true;
    }
  }
  if (only_first) {
    k27_log_info(_("WARNING: multiple signatures detected.  Only the first will be checked.\n"));
  }
  if (sig->sig_class != 0x00 && sig->sig_class != 0x01) {
    k27_log_info(_("standalone signature of class 0x%02x\n"), sig->sig_class);
  } else if (!c->have_data) {
    const bool rsa = sig->pubkey_algo == PUBKEY_ALGO_RSA || sig->pubkey_algo == PUBKEY_ALGO_RSA_E ||
                     sig->pubkey_algo == PUBKEY_ALGO_RSA_S;
    const bool md5_form = opt.pgp2_workarounds && sig->digest_algo == DIGEST_ALGO_MD5 && rsa;
    const bool sha1_form = opt.pgp2_workarounds && sig->digest_algo == DIGEST_ALGO_SHA1 &&
                           sig->pubkey_algo == PUBKEY_ALGO_DSA && sig->sig_class == 0x01;
    open_detached_digests(c, sig->digest_algo, md5_form, sha1_form);
    if (!hash_detached(c, sig->sig_class == 0x01)) {
      return;
    }
  } else if (c->signed_data) {
    k27_log_error(_("not a detached signature\n"));
    return;
  } else if (!opt.quiet && c->pipemode.op != 'B') {
    k27_log_info(_("old style (PGP 2.x) signature\n"));
  }
  if (only_first) {
    check_sig_and_print(c, node);
  } else {
    report_signatures(c, node);
  }
}

}  // namespace

void proc_tree(CTX c, KBNODE node) {
  if (opt.list_packets || opt.list_only) {
    return;
  }
  while (node && is_plaintext_mark(node)) {
    node = node->next;
  }
  if (!node) {
    return;
  }
  c->trustletter = ' ';
  const PACKET *first = node->pkt;
  switch (first->pkttype) {
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
    case PKT_SECRET_KEY:
      merge_keys_and_selfsig(node);
      list_node(c, node);
      break;
    case PKT_ONEPASS_SIG:
      proc_onepass_tree(c, node);
      break;
    case PKT_SIGNATURE:
      proc_signature_tree(c, node);
      break;
    case PKT_OVX_CONTROL:
      if (first->pkt.ovx_control->control == CTRLPKT_CLEARSIGN_START) {
        proc_clearsig_tree(c, node);
        break;
      }
      [[fallthrough]];
    default:
      dump_kbnode(c->list);
      k27_log_error("invalid root packet detected in proc_tree()\n");
      dump_kbnode(node);
      break;
  }
}

int do_check_sig(CTX c, KBNODE node, int *is_selfsig, int *is_expkey, int *is_revkey) {
  k27_assert(node->pkt->pkttype == PKT_SIGNATURE);
  if (is_selfsig) {
    *is_selfsig = 0;
  }
  PKT_signature *sig = node->pkt->pkt.signature;
  int rc = check_digest_algo(sig->digest_algo);
  if (rc) {
    return rc;
  }
  MD_HANDLE md = nullptr;
  MD_HANDLE md2 = nullptr;
  if ((sig->sig_class == 0x00 || sig->sig_class == 0x01) && (rc = resolve_deferred_digests(c))) {
    return rc;
  }
  if (sig->sig_class == 0x00) {
    md = c->mfx.md ? md_copy(c->mfx.md) : md_open(0, 0);
  } else if (sig->sig_class == 0x01) {
    if (c->mfx.md) {
      md = md_copy(c->mfx.md);
      if (c->mfx.md2) {
        md2 = md_copy(c->mfx.md2);
      }
    } else {
      k27_log_debug("Do we really need this here?");
      md = md_open(0, 0);
      md2 = md_open(0, 0);
    }
  } else if (is_key_signature_class(sig->sig_class)) {
    // Only a key block that begins with its primary key can be checked.
    if (c->list->pkt->pkttype == PKT_PUBLIC_KEY) {
      return check_key_signature(c->list, node, is_selfsig);
    }
    if (sig->sig_class == 0x20) {
      k27_log_error(_("standalone revocation - use \"ovx --import\" to apply\n"));
      return K27ERR_NOT_PROCESSED;
    }
    k27_log_error("invalid root packet for sigclass %02x\n", sig->sig_class);
    return K27ERR_UNKNOWN_SIGNATURE_CLASS;
  } else {
    return K27ERR_UNKNOWN_SIGNATURE_CLASS;
  }
  rc = signature_check2(sig, md, nullptr, is_expkey, is_revkey, nullptr);
  if (rc == K27ERR_BAD_SIGNATURE && md2) {
    rc = signature_check2(sig, md2, nullptr, is_expkey, is_revkey, nullptr);
  }
  md_close(md);
  md_close(md2);
  return rc;
}
