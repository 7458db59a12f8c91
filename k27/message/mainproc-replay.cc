// The digests of a literal packet that announces no signature, put off.
//
// Old messages put their signature after the data, with nothing before the
// data to say so, so a literal packet that no one-pass or signature packet
// announces is hashed with RIPEMD-160, SHA-1 and MD5 in case a signature
// follows.  Those digests cost several times the decryption itself, and
// almost every such message ends without a signature.  When the message
// lies in a regular file, the data are hashed instead with the keyed check
// alone (a small fraction of the cost), and only when a signature does
// turn up is the file read a second time, along the same packets (with the
// session keys still held by the enclosing runs), to hash the data with the
// three digests.  The second reading counts only when its keyed check
// equals the first's: a file that changed in between, or that a hostile
// file system serves differently, is never verified in place of what was
// written out.  A pipe cannot be read again: its data are hashed as they
// come, as before.
#include <cstring>

#include "cipher.h"
#include "filter/encr-data.h"
#include "filter/filter.h"
#include "mainproc-local.h"
#include "packet/packet.h"
#include "runtime/options.h"
#include "util.h"

struct literal_replay {
  std::int64_t pos;  // where the literal packet began, from the start of its run
  int rc;            // after the second reading: 0, or why its digests are not to be used
  int done;          // the second reading was made
};

namespace {

// One packet on the way down to the literal data: where it began (from the
// start of its run), its type, and for an encrypted packet the key.
struct step {
  std::int64_t pos;
  int type;
  DEK *dek;
};

struct walk {
  const step *steps;
  md_filter_context_t *mfx;
  bool reached;  // the literal packet was found where it was before
};

// Reads the packet that begins pos bytes after start, skipping those
// before it unparsed; 0 when it is there and of the type it had.
int packet_at(IOBUF in, std::int64_t start, const step &s, PACKET *pkt) {
  const std::int64_t pos = start + s.pos;
  while (iobuf_tell(in) < pos) {
    if (skip_some_packets(in, 1)) {
      return K27ERR_FILE_READ_ERROR;
    }
  }
  if (iobuf_tell(in) != pos) {
    return K27ERR_FILE_READ_ERROR;
  }
  const int rc = parse_packet(in, pkt);
  if (rc) {
    return rc == -1 ? K27ERR_FILE_READ_ERROR : rc;
  }
  return pkt->pkttype == s.type ? 0 : K27ERR_FILE_READ_ERROR;
}

// One level: the packet of this step, then the level it opens.
int walk_level(IOBUF in, void *arg) {
  walk *w = static_cast<walk *>(arg);
  const step &s = w->steps[0];
  const std::int64_t start = iobuf_tell(in);
  PACKET pkt;
  init_packet(&pkt);
  int rc = packet_at(in, start, s, &pkt);
  if (!rc) {
    walk next = {w->steps + 1, w->mfx, false};
    switch (s.type) {
      case PKT_PLAINTEXT:
        w->reached = true;
        rc = handle_plaintext(pkt.pkt.plaintext, w->mfx, 1, 0);
        break;
      case PKT_COMPRESSED:
        rc = handle_compressed(pkt.pkt.compressed, walk_level, &next);
        break;
      default:
        // The first reading judged the MDC; this one is bound to it by the
        // keyed check.
        (void)decrypt_data(pkt.pkt.encrypted, s.dek, walk_level, &next);
        break;
    }
    w->reached = w->reached || next.reached;
  }
  free_packet(&pkt);
  return rc;
}

CTX root_of(CTX c) {
  while (c->anchor) {
    c = c->anchor;
  }
  return c;
}

// Reads the literal data of c's last literal packet again, from the top of
// the file, hashing them into mfx; true when the packet was found where it
// was before.
bool read_again(CTX c, md_filter_context_t *mfx) {
  step steps[kMaxNestingDepth + 2];
  int n = 0;
  for (CTX x = c; x->anchor; x = x->anchor) {
    n++;
  }
  steps[n] = {c->replay->pos, PKT_PLAINTEXT, nullptr};
  CTX x = c->anchor;
  for (int i = n - 1; i >= 0; i--, x = x->anchor) {
    steps[i] = {x->pkt_pos - x->start_pos, x->pkt_type, x->dek};
  }
  CTX root = root_of(c);
  IOBUF in = iobuf_reread(root->source);
  if (!in) {
    return false;
  }
  armor_filter_context_t *afx = nullptr;
  if (root->source_armored) {
    afx = new_armor_context();
    if (push_armor_filter(afx, in)) {
      release_armor_context(afx);
      (void)iobuf_close(in);
      return false;
    }
  }
  // What the first reading said (notes, packet listings) is not said twice.
  const int verbose = opt.verbose;
  opt.verbose = 0;
  const int list_mode = set_packet_list_mode(0);
  walk w = {steps, mfx, false};
  (void)walk_level(in, &w);
  set_packet_list_mode(list_mode);
  opt.verbose = verbose;
  (void)iobuf_close(in);  // an input stream: nothing to lose
  release_armor_context(afx);
  return w.reached;
}

bool same_check(MD_HANDLE a, MD_HANDLE b) {
  byte x[16], y[16];
  return md_digest(a, MD_ALGO_KEYED_CHECK, x, sizeof x) == sizeof x &&
         md_digest(b, MD_ALGO_KEYED_CHECK, y, sizeof y) == sizeof y && !std::memcmp(x, y, sizeof x);
}

}  // namespace

void enable_speculative_digests(MD_HANDLE md) {
  md_enable(md, DIGEST_ALGO_RMD160);
  md_enable(md, DIGEST_ALGO_SHA1);
  md_enable(md, DIGEST_ALGO_MD5);
}

void open_replay_source(CTX c, IOBUF a) {
  if (c->anchor || opt.skip_verify || opt.list_packets || (opt.debug & DBG_HASHING_VALUE)) {
    return;
  }
  // Only the layers that the second reading can rebuild: armor and the
  // progress report (which is left out) over the file.
  bool armored = false;
  for (IOBUF layer = a; layer->chain; layer = layer->chain) {
    if (layer->filter == armor_filter) {
      armored = true;
    } else if (layer->filter != progress_filter) {
      return;
    }
  }
  c->source = iobuf_reread(a);
  c->source_armored = armored;
}

void close_replay_source(CTX c) {
  if (c->source) {
    (void)iobuf_close(c->source);  // never read
    c->source = nullptr;
  }
}

bool defer_speculative_digests(CTX c) {
  if (c->pipemode.op || c->data_seen || !root_of(c)->source) {
    return false;
  }
  for (CTX x = c->anchor; x; x = x->anchor) {
    const bool encrypted = x->pkt_type == PKT_ENCRYPTED || x->pkt_type == PKT_ENCRYPTED_MDC;
    if ((!encrypted && x->pkt_type != PKT_COMPRESSED) || (encrypted && !x->dek) || x->data_seen) {
      return false;
    }
  }
  drop_deferred_digests(c);
  c->replay = static_cast<literal_replay *>(xmalloc_clear(sizeof(literal_replay)));
  c->replay->pos = c->pkt_pos - c->start_pos;
  md_enable_keyed_check(c->mfx.md);
  return true;
}

void drop_deferred_digests(CTX c) {
  xfree(c->replay);
  c->replay = nullptr;
}

void abandon_deferred_digests(CTX c, int rc) {
  if (c->replay) {
    c->replay->done = 1;
    c->replay->rc = rc;
  }
}

int resolve_deferred_digests(CTX c) {
  literal_replay *r = c->replay;
  if (!r || r->done) {
    return r ? r->rc : 0;
  }
  r->done = 1;
  MD_HANDLE md = md_open(0, 0);
  md_enable_keyed_check(md);
  enable_speculative_digests(md);
  md_filter_context_t mfx = {md, nullptr, 0};
  if (read_again(c, &mfx) && same_check(md, c->mfx.md)) {
    md_close(c->mfx.md);
    c->mfx.md = md;
    return 0;
  }
  md_close(md);
  k27_log_error(_("the signed data read differently the second time\n"));
  r->rc = K27ERR_FILE_READ_ERROR;
  return r->rc;
}
