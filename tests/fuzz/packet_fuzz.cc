// The packet parser over hostile bytes: every packet is parsed in list mode,
// its key IDs, fingerprints, subpackets and copies are computed, unread data
// are released; then the same stream is searched for keys and copied. A
// garbled length ends ovx with status 2: here that exit returns to the
// fuzzer instead, as an expected outcome.
#include <fcntl.h>

#include <csetjmp>
#include <cstdio>

#include "fuzz_exit.h"
#include "fuzz_input.h"
#include "iobuf.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "util.h"

namespace {

// The streams of the running round, closed here when a garbled length
// jumped out of it.
IOBUF g_in, g_out;

void close_streams() {
  (void)iobuf_close(g_out);
  (void)iobuf_close(g_in);
  g_in = g_out = nullptr;
}

void exercise_key(PKT_public_key *pk) {
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t n;
  keyid_from_pk(pk, nullptr);
  fingerprint_from_pk(pk, fpr, &n);
  nbits_from_pk(pk);
  keystr_from_pk(pk);
  PKT_public_key *copy = copy_public_key(nullptr, pk);
  if (cmp_public_keys(pk, copy) && pubkey_get_npkey(pk->pubkey_algo) && pk->pkey[0]) {
    bool complete = true;
    for (int i = 0; i < pubkey_get_npkey(pk->pubkey_algo); i++) {
      complete = complete && pk->pkey[i];
    }
    if (complete) {
      __builtin_trap();  // a key always equals its copy
    }
  }
  free_public_key(copy);
}

void exercise_secret_key(PKT_secret_key *sk) {
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t n;
  keyid_from_sk(sk, nullptr);
  fingerprint_from_sk(sk, fpr, &n);
  PKT_secret_key *copy = copy_secret_key(nullptr, sk);
  cmp_secret_keys(sk, copy);
  free_secret_key(copy);
}

void exercise_signature(PKT_signature *sig) {
  for (int type = 0; type < 128; type++) {
    size_t n;
    parse_sig_subpkt2(sig, static_cast<sigsubpkttype_t>(type), &n);
  }
  int seq = 0;
  size_t n;
  while (enum_sig_subpkt(sig->hashed, SIGSUBPKT_NOTATION, &n, &seq, nullptr)) {
  }
  PKT_signature *copy = copy_signature(nullptr, sig);
  if (copy->numrevkeys != sig->numrevkeys) {
    __builtin_trap();
  }
  cmp_signatures(sig, copy);
  free_seckey_enc(copy);
}

void exercise(PACKET *pkt) {
  switch (pkt->pkttype) {
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
      exercise_key(pkt->pkt.public_key);
      break;
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY:
      exercise_secret_key(pkt->pkt.secret_key);
      break;
    case PKT_SIGNATURE:
      exercise_signature(pkt->pkt.signature);
      break;
    case PKT_USER_ID:
      namehash_from_uid(pkt->pkt.user_id);
      cmp_user_ids(pkt->pkt.user_id, pkt->pkt.user_id);
      if (pkt->pkt.user_id->attrib_data) {
        parse_attribute_subpkts(pkt->pkt.user_id);
      }
      break;
    case PKT_PLAINTEXT: {
      // Read a little of the data; the release drains the rest.
      PKT_plaintext *pt = pkt->pkt.plaintext;
      byte buf[16];
      int got = iobuf_read(pt->buf, buf, sizeof buf);
      if (got > 0 && !pt->is_partial) {
        pt->len = static_cast<u32>(got) > pt->len ? 0 : pt->len - static_cast<u32>(got);
      }
      break;
    }
    default:
      break;
  }
}

void parse_all(const byte *data, size_t size) {
  IOBUF a = g_in = fuzz_mem_input(data, size);
  PACKET pkt;
  init_packet(&pkt);
  int rc;
  size_t rounds = 0;
  while ((rc = parse_packet(a, &pkt)) != -1) {
    if (++rounds > size + 1) {
      __builtin_trap();  // each round consumes input: the loop must end
    }
    if (!rc && pkt.pkt.generic) {
      exercise(&pkt);
    }
    free_packet(&pkt);
    init_packet(&pkt);
  }
  free_packet(&pkt);
  close_streams();
}

void search_and_copy(const byte *data, size_t size) {
  IOBUF a = g_in = fuzz_mem_input(data, size);
  PACKET pkt;
  init_packet(&pkt);
  off_t pos;
  size_t rounds = 0;
  while (search_packet(a, &pkt, &pos, 1) != -1 && ++rounds <= size + 1) {
    free_packet(&pkt);
    init_packet(&pkt);
  }
  free_packet(&pkt);
  close_streams();

  a = g_in = fuzz_mem_input(data, size);
  g_out = iobuf_temp();
  copy_all_packets(a, g_out);
  close_streams();
}

}  // namespace

// ovx's way out (k27_exit in fuzz_exit.h); only the garbled length takes it during a parse.

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!fuzz_quiet_start(32768, true)) {
    return 1;
  }
  opt.list_packets = 2;
  set_packet_list_mode(1);
  opt.verbose = 1;
  return 0;
}

// A garbled length is met before a body is allocated, so only the streams
// are left to close after the jump.
extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  return fuzz_exit_round(
      data, size, kFuzzMaxMessage,
      [](const byte *d, size_t n) {
        parse_all(d, n);
        search_and_copy(d, n);
      },
      close_streams);
}
