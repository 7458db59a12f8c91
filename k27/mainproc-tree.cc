// The tree processor: what is done with one collected message once it is
// complete. Literal data have already been written; key blocks are listed
// and signatures reported by the modules that own those reports.
#include "cipher.h"
#include "mainproc-local.h"
#include "options.h"
#include "packet.h"
#include "services.h"
#include "util.h"

namespace {

bool is_plaintext_mark(KBNODE node) {
  return node->pkt->pkttype == PKT_OVX_CONTROL && node->pkt->pkt.ovx_control->control == CTRLPKT_PLAINTEXT_MARK;
}

void report_signatures(CTX c, KBNODE list) {
  for (KBNODE n = list; n; n = n->next) {
    if (n->pkt->pkttype == PKT_SIGNATURE) {
      check_sig_and_print(c, n);
    }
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
      list_node(c, node);
      break;
    case PKT_ONEPASS_SIG:
    case PKT_SIGNATURE:
      report_signatures(c, node);
      break;
    case PKT_OVX_CONTROL:
      if (first->pkt.ovx_control->control == CTRLPKT_CLEARSIGN_START) {
        report_signatures(c, node);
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
