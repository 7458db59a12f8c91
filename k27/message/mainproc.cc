// The packet loop of the driver: one packet after another, dispatched by
// the mode of the run, with the packets of one message collected in a node
// list and handed to the tree processor when the message is complete; and
// the run of pipe mode, one driver run per stream.
#include "mainproc.h"

#include <cerrno>
#include <cstring>

#include "cipher.h"
#include "filter/filter.h"
#include "filter/pipemode.h"
#include "mainproc-local.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "runtime/status.h"
#include "util.h"

int literals_seen;

namespace {

// Appends node to the list, or starts the list with it.
void append_node(CTX c, KBNODE node) {
  if (c->list) {
    add_kbnode(c->list, node);
  } else {
    c->list = node;
  }
}

int add_onepass_sig(CTX c, PACKET *pkt) {
  append_node(c, new_kbnode(pkt));
  return 1;
}

int add_signature(CTX c, PACKET *pkt) {
  c->any_sig_seen = 1;
  append_node(c, new_kbnode(pkt));
  return 1;
}

// Subkeys, ring trust and user IDs belong to a key that came first.
int add_to_key(CTX c, PACKET *pkt, const char *orphan_text) {
  if (!c->list) {
    k27_log_error("%s", orphan_text);
    return 0;
  }
  add_kbnode(c->list, new_kbnode(pkt));
  return 1;
}

void pipemode_control(CTX c, PKT_ovx_control *ctrl) {
  if (ctrl->datalen < 2) {
    k27_log_fatal("invalid pipemode control packet length\n");
  }
  const byte *data = reinterpret_cast<const byte *>(ctrl->data);
  switch (data[0]) {
    case 1:  // a unit begins
      k27_assert(!c->list);
      k27_assert(!c->pipemode.op);
      c->pipemode.op = data[1];
      break;
    case 2:  // the signature data follow
      k27_assert(c->pipemode.op == 'B');
      break;
    case 3:  // the unit ends
      k27_assert(c->pipemode.op == 'B');
      release_list(c);
      c->pipemode.stop_now = 1;
      break;
    default:
      k27_log_fatal("invalid pipemode control packet code\n");
  }
}

int add_ovx_control(CTX c, PACKET *pkt) {
  PKT_ovx_control *ctrl = pkt->pkt.ovx_control;
  if (ctrl->control == CTRLPKT_CLEARSIGN_START) {
    // A new clear-signed message: the one before it is complete.
    release_list(c);
  } else if (ctrl->control == CTRLPKT_PIPEMODE) {
    pipemode_control(c, ctrl);
    return 0;
  }
  append_node(c, new_kbnode(pkt));
  return 1;
}

void proc_compressed(CTX c, PACKET *pkt) {
  PKT_compressed *zd = pkt->pkt.compressed;
  int rc;
  if (nested_too_deeply(c)) {
    rc = K27ERR_UNEXPECTED_DATA;
  } else if (!zd->algorithm) {
    rc = K27ERR_UNKNOWN_COMPRESS_ALGORITHM;
  } else if (c->sigs_only) {
    rc = handle_compressed(zd, proc_compressed_cb, c);
  } else if (c->encrypt_only) {
    rc = handle_compressed(zd, proc_encrypt_cb, c);
  } else {
    rc = handle_compressed(zd, proc_packets_cb, c);
  }
  if (rc == -1) {
    // Not a single packet inside: no message, and no end of input here.
    rc = K27ERR_NO_DATA;
  }
  if (rc) {
    k27_log_error("uncompressing failed: %s\n", k27_errstr(rc));
    record_failure(c, rc);
  }
  free_packet(pkt);
  c->last_was_session_key = 0;
}

// The digests the literal data must feed: those the message announces, or
// for a message that announces none the three that old messages used (put
// off when they may be, the data being hashed).
void setup_digests(CTX c, int *clearsig, bool may_defer) {
  free_md_filter_context(&c->mfx);
  drop_deferred_digests(c);
  c->mfx.md = md_open(0, 0);
  bool any = false;
  for (KBNODE n = c->list; n; n = n->next) {
    const PACKET *p = n->pkt;
    if (p->pkttype == PKT_ONEPASS_SIG) {
      if (p->pkt.onepass_sig->digest_algo) {
        md_enable(c->mfx.md, p->pkt.onepass_sig->digest_algo);
        any = true;
      }
    } else if (p->pkttype == PKT_OVX_CONTROL && p->pkt.ovx_control->control == CTRLPKT_CLEARSIGN_START) {
      const PKT_ovx_control *ctrl = p->pkt.ovx_control;
      if (ctrl->datalen < 2) {
        k27_log_fatal("invalid control packet CTRLPKT_CLEARSIGN_START\n");
      }
      const byte *data = reinterpret_cast<const byte *>(ctrl->data);
      *clearsig = data[0] == 1;
      for (size_t i = 1; i < ctrl->datalen; i++) {
        md_enable(c->mfx.md, data[i]);
      }
      any = true;
      break;
    } else if (p->pkttype == PKT_SIGNATURE) {
      md_enable(c->mfx.md, p->pkt.signature->digest_algo);
      any = true;
    }
  }
  if (!any && !opt.skip_verify && !(may_defer && defer_speculative_digests(c))) {
    enable_speculative_digests(c->mfx.md);
  }

  // Text signatures of PGP 2 hash the text with MD5 in a second form.
  if (opt.pgp2_workarounds && !opt.skip_verify) {
    int md5_onepass = 0;
    bool other = false;
    bool sig_before = false;
    bool seen_sig = false;
    for (KBNODE n = c->list; n; n = n->next) {
      const PACKET *p = n->pkt;
      if (p->pkttype == PKT_SIGNATURE) {
        seen_sig = true;
      } else if (p->pkttype == PKT_ONEPASS_SIG) {
        const PKT_onepass_sig *ops = p->pkt.onepass_sig;
        if (ops->sig_class != 0x01) {
          other = true;
        }
        if (ops->digest_algo) {
          if (ops->digest_algo == DIGEST_ALGO_MD5 && !md5_onepass) {
            sig_before = seen_sig;
          } else {
            other = true;
          }
          md5_onepass++;
        }
      }
    }
    if (md5_onepass == 1 && !other && !sig_before) {
      c->mfx.md2 = md_open(DIGEST_ALGO_MD5, 0);
    }
  }
  // A text signature covers the data with CR LF line ends, also when the
  // packet holds them otherwise: its digests run over that form as well.
  if (!*clearsig && !opt.skip_verify) {
    for (KBNODE n = c->list; n; n = n->next) {
      const PACKET *p = n->pkt;
      int algo = 0;
      if (p->pkttype == PKT_ONEPASS_SIG && p->pkt.onepass_sig->sig_class == 0x01) {
        algo = p->pkt.onepass_sig->digest_algo;
      } else if (p->pkttype == PKT_SIGNATURE && p->pkt.signature->sig_class == 0x01) {
        algo = p->pkt.signature->digest_algo;
      }
      if (algo) {
        if (!c->mfx.md2) {
          c->mfx.md2 = md_open(0, 0);
        }
        md_enable(c->mfx.md2, algo);
      }
    }
  }
  if (opt.debug & DBG_HASHING_VALUE) {
    md_start_debug(c->mfx.md, "verify");
    if (c->mfx.md2) {
      md_start_debug(c->mfx.md2, "verify2");
    }
  }
}

void proc_plaintext(CTX c, PACKET *pkt) {
  PKT_plaintext *pt = pkt->pkt.plaintext;
  literals_seen++;
  if (pt->namelen == 8 && !std::memcmp(pt->name, "_CONSOLE", 8)) {
    k27_log_info(_("NOTE: sender requested \"for-your-eyes-only\"\n"));
  } else if (opt.verbose) {
    // The sender's bytes: escaped, so that they can neither drive the
    // terminal nor start a line of their own.
    char *shown = make_printable_string(reinterpret_cast<const byte *>(pt->name), static_cast<size_t>(pt->namelen), 0);
    k27_log_info(_("original file name='%s'\n"), shown);
    xfree(shown);
  }
  int clearsig = 0;
  const bool refused = literals_seen > 1 && !opt.flags.allow_multiple_messages;
  setup_digests(c, &clearsig, !refused);

  int rc = 0;
  if (literals_seen > 1) {
    k27_log_info(_("WARNING: multiple plaintexts seen\n"));
    if (refused) {
      write_status_text(STATUS_ERROR, "proc_pkt.plaintext 89_BAD_DATA");
      log_inc_errorcount();
      rc = K27ERR_UNEXPECTED_DATA;
      // A message of two: what was written of it cannot be trusted.
      record_failure(c, rc);
    }
  }
  if (!rc) {
    if (c->pipemode.op == 'B') {
      rc = handle_plaintext(pt, &c->mfx, 1, 0);
    } else {
      rc = handle_plaintext(pt, &c->mfx, c->sigs_only, clearsig);
      if ((rc == K27ERR_FILE_CREATE_ERROR || rc == K27ERR_FILE_EXISTS) && !c->sigs_only) {
        // Without an output the data are still hashed, so that a signature
        // over them can be checked; the data asked for were not written,
        // which is no success.
        record_failure(c, rc);
        rc = handle_plaintext(pt, &c->mfx, 1, clearsig);
      }
    }
    if (rc) {
      k27_log_error("handle plaintext failed: %s\n", k27_errstr(rc));
      record_failure(c, rc);
      // Not all of the data were hashed: no second reading stands in for them.
      abandon_deferred_digests(c, rc);
    }
  }
  free_packet(pkt);
  c->last_was_session_key = 0;
  // The tree processor finds where the literal data stood by this mark.
  append_node(c, new_kbnode(create_ovx_control(CTRLPKT_PLAINTEXT_MARK, nullptr, 0)));
}

// What a packet of a given type does in one mode.
enum class action { reject, drop, add_sig, add_onepass, add_control, add_key_part, new_key, handle };

action action_for(const CTX c, int type) {
  if (opt.list_packets) {
    switch (type) {
      case PKT_PUBKEY_ENC:
      case PKT_SYMKEY_ENC:
      case PKT_ENCRYPTED:
      case PKT_ENCRYPTED_MDC:
      case PKT_COMPRESSED:
        return action::handle;
      default:
        return action::drop;
    }
  }
  const bool sigs = c->sigs_only;
  const bool enc = !sigs && c->encrypt_only;
  switch (type) {
    case PKT_PUBKEY_ENC:
    case PKT_SYMKEY_ENC:
    case PKT_ENCRYPTED:
    case PKT_ENCRYPTED_MDC:
      return sigs ? action::reject : action::handle;
    case PKT_SIGNATURE:
      return action::add_sig;
    case PKT_ONEPASS_SIG:
      return action::add_onepass;
    case PKT_PUBLIC_KEY:
    case PKT_SECRET_KEY:
      return sigs || enc ? action::reject : action::new_key;
    case PKT_PUBLIC_SUBKEY:
    case PKT_SECRET_SUBKEY:
    case PKT_RING_TRUST:
      return sigs || enc ? action::drop : action::add_key_part;
    case PKT_USER_ID:
      return sigs || enc ? action::reject : action::add_key_part;
    case PKT_COMPRESSED:
    case PKT_PLAINTEXT:
      return action::handle;
    case PKT_OVX_CONTROL:
      return action::add_control;
    default:
      return action::drop;
  }
}

// Runs the handler of a transforming packet, which consumes it.
void handle_packet(CTX c, PACKET *pkt) {
  switch (pkt->pkttype) {
    case PKT_PUBKEY_ENC:
      proc_pubkey_enc(c, pkt);
      break;
    case PKT_SYMKEY_ENC:
      proc_symkey_enc(c, pkt);
      break;
    case PKT_ENCRYPTED:
    case PKT_ENCRYPTED_MDC:
      proc_encrypted(c, pkt);
      break;
    case PKT_PLAINTEXT:
      proc_plaintext(c, pkt);
      break;
    case PKT_COMPRESSED:
      proc_compressed(c, pkt);
      break;
    default:
      BUG();
  }
}

// Stores or frees one packet of a collecting action; 1 when it was stored.
int collect(CTX c, action act, PACKET *pkt) {
  switch (act) {
    case action::add_sig:
      return add_signature(c, pkt);
    case action::add_onepass:
      return add_onepass_sig(c, pkt);
    case action::add_control:
      return add_ovx_control(c, pkt);
    case action::new_key:
      release_list(c);
      c->list = new_kbnode(pkt);
      return 1;
    case action::add_key_part:
      switch (pkt->pkttype) {
        case PKT_PUBLIC_SUBKEY:
        case PKT_SECRET_SUBKEY:
          return add_to_key(c, pkt, "subkey w/o mainkey\n");
        case PKT_RING_TRUST:
          return add_to_key(c, pkt, "ring trust w/o key\n");
        default:
          return add_to_key(c, pkt, "orphaned user ID\n");
      }
    default:
      return 0;
  }
}

void free_pkenc_list(CTX c) {
  while (c->pkenc_list) {
    kidlist_item *next = c->pkenc_list->next;
    xfree(c->pkenc_list);
    c->pkenc_list = next;
  }
}

int do_proc_packets(CTX c, IOBUF a) {
  PACKET *pkt = static_cast<PACKET *>(xmalloc(sizeof *pkt));
  int rc;
  bool any_data = false;
  c->iobuf = a;
  c->start_pos = iobuf_tell(a);
  open_replay_source(c, a);
  init_packet(pkt);
  for (;;) {
    c->pkt_pos = iobuf_tell(a);
    if ((rc = parse_packet(a, pkt)) == -1) {
      break;
    }
    any_data = true;
    if (rc) {
      free_packet(pkt);
      if (rc == K27ERR_INVALID_PACKET && opt.list_packets != 2) {
        break;
      }
      continue;
    }
    const int type = pkt->pkttype;
    c->pkt_type = type;
    const action act = action_for(c, type);
    if (act == action::reject) {
      write_status_text(STATUS_UNEXPECTED, "0");
      rc = K27ERR_UNEXPECTED_DATA;
      break;
    }
    if (act == action::handle) {
      handle_packet(c, pkt);
      if (type != PKT_PUBKEY_ENC && type != PKT_SYMKEY_ENC) {
        c->data_seen = 1;
      }
    } else if (collect(c, act, pkt)) {
      pkt = static_cast<PACKET *>(xmalloc(sizeof *pkt));
    } else {
      free_packet(pkt);
    }
    init_packet(pkt);
    if (type != PKT_SIGNATURE && type != PKT_MDC) {
      c->have_data = type == PKT_PLAINTEXT;
    }
    if (c->pipemode.stop_now) {
      rc = -1;
      break;
    }
  }
  if (rc == K27ERR_UNEXPECTED_DATA || rc == K27ERR_INVALID_PACKET) {
    record_failure(c, rc);
  }
  if (c->last_was_session_key && !opt.list_packets) {
    // Session keys for encrypted data that never came: the message was cut
    // off, and nothing of it was decrypted.
    write_status_text(STATUS_NODATA, "2");
    write_status(STATUS_DECRYPTION_FAILED);
    k27_log_error(_("decryption failed: %s\n"), _("no encrypted data after the session key"));
    record_failure(c, K27ERR_NO_DATA);
  }
  if (rc != K27ERR_UNEXPECTED_DATA) {
    if (rc == K27ERR_INVALID_PACKET) {
      write_status_text(STATUS_NODATA, "3");
    }
    if (any_data) {
      rc = 0;
    } else if (rc == -1) {
      write_status_text(STATUS_NODATA, "2");
    }
  }
  release_list(c);
  release_dek(c->dek);
  c->dek = nullptr;
  free_packet(pkt);
  xfree(pkt);
  free_md_filter_context(&c->mfx);
  drop_deferred_digests(c);
  close_replay_source(c);
  return rc;
}

CTX new_context(void *anchor) {
  CTX c = static_cast<CTX>(xmalloc_clear(sizeof *c));
  c->anchor = static_cast<CTX>(anchor);
  c->depth = c->anchor ? c->anchor->depth + 1 : 0;
  return c;
}

// Ends a run: a failure inside a nested stream is a failure of the packet
// that holds it, so the enclosing run learns of it.
void release_context(CTX c) {
  if (c->anchor && c->failed) {
    record_failure(c->anchor, c->failed);
  }
  free_pkenc_list(c);
  xfree(c);
}

}  // namespace

// ---- Shared with the handlers -----------------------------------------------------

bool nested_too_deeply(CTX c) {
  if (c->depth < kMaxNestingDepth) {
    return false;
  }
  k27_log_error(_("packets nested too deeply\n"));
  return true;
}

CTX outermost_decryption(CTX c) {
  CTX found = nullptr;
  for (; c; c = c->anchor) {
    if (c->decrypting) {
      found = c;
    }
  }
  return found;
}

void record_failure(CTX c, int rc) {
  if (!c->failed) {
    c->failed = rc;
  }
}

void release_dek(DEK *dek) {
  if (dek) {
    wipememory(dek, sizeof *dek);
    xfree(dek);
  }
}

void release_list(CTX c) {
  if (!c->list) {
    return;
  }
  proc_tree(c, c->list);
  release_kbnode(c->list);
  free_pkenc_list(c);
  c->list = nullptr;
  c->have_data = 0;
  c->last_was_session_key = 0;
  c->pipemode.op = 0;
  c->pipemode.stop_now = 0;
  release_dek(c->dek);
  c->dek = nullptr;
}

int proc_compressed_cb(IOBUF a, void *info) {
  CTX c = static_cast<CTX>(info);
  return proc_signature_packets(info, a, c->signed_data, c->sigfilename);
}

int proc_encrypt_cb(IOBUF a, void *info) { return proc_encryption_packets(info, a); }

int proc_packets_cb(IOBUF a, void *info) { return proc_packets(info, a); }

// ---- Entry points -------------------------------------------------------------------

void reset_literals_seen(void) { literals_seen = 0; }

int proc_packets(void *anchor, IOBUF a) {
  CTX c = new_context(anchor);
  const int rc = do_proc_packets(c, a);
  release_context(c);
  return rc;
}

int proc_signature_packets(void *anchor, IOBUF a, STRLIST signedfiles, const char *sigfilename) {
  CTX c = new_context(anchor);
  c->sigs_only = 1;
  c->signed_data = signedfiles;
  c->sigfilename = sigfilename;
  int rc = do_proc_packets(c, a);
  if (rc) {
    // The run was refused or held nothing: no verdict about signatures.
  } else if (c->anchor) {
    // A stream inside another (a compressed packet): the outermost run
    // says once whether the whole input held a signature.
    if (c->any_sig_seen) {
      c->anchor->any_sig_seen = 1;
    }
  } else if (!c->any_sig_seen) {
    write_status_text(STATUS_NODATA, "4");
    k27_log_error(_("no signature found\n"));
    rc = K27ERR_NO_DATA;
  }
  release_context(c);
  return rc;
}

int proc_encryption_packets(void *anchor, IOBUF a) {
  CTX c = new_context(anchor);
  c->encrypt_only = 1;
  const int rc = do_proc_packets(c, a);
  release_context(c);
  return rc;
}

void run_in_pipemode(void) {
  IOBUF fp = iobuf_open("-");
  if (!fp) {
    k27_log_error(_("can't open `%s': %s\n"), "[stdin]", std::strerror(errno));
    return;
  }
  pipemode_context_s pmctx{};
  if (iobuf_push_filter(fp, pipemode_filter, &pmctx)) {
    (void)iobuf_close(fp);
    return;
  }
  do {
    // Each stream is an operation of its own: its literal data are not a
    // second message after the last stream's.
    reset_literals_seen();
    write_status(STATUS_BEGIN_STREAM);
    (void)proc_packets(nullptr, fp);  // every stream reports on its own
    write_status(STATUS_END_STREAM);
  } while (!pmctx.stop);
  (void)iobuf_close(fp);  // an input stream: nothing is lost
}
