// The import driver: key material read from files, standard input or an
// open stream (armored, binary or compressed), cut into key blocks and
// handed to the importer of each kind; the import options, the statistics
// of a run with their summary, and the import status lines.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filter/filter.h"
#include "import-local.h"
#include "import.h"
#include "keydb/keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/owners.h"
#include "packet/packet.h"
#include "runtime/status.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// A key block holds at most this many packets: real keys stay far below,
// and the bound keeps the memory of one hostile block in check.
constexpr unsigned kMaxBlockPackets = 100000;
// Compressed packets nest at most this deep in one input: each level keeps
// a decompressor, and a self-reproducing compressed packet would nest
// without end.
constexpr unsigned kMaxCompressDepth = 32;

struct stats_s *as_stats(void *hd) { return static_cast<struct stats_s *>(hd); }

// Drops a packet that was read but is not kept.
void drop_packet(PACKET *pkt) {
  free_packet(pkt);
  init_packet(pkt);
}

// Reads one key block into *ret_root: 0, -1 at the end of the input, or an
// error code. *pending carries a key packet read ahead into the next call;
// *depth counts the decompressors pushed on the input.
int read_block(IOBUF a, PACKET **pending, unsigned *depth, KBNODE *ret_root) {
  kb_ptr root;
  KBNODE tail = nullptr;  // appending at the tail keeps long blocks linear
  bool in_cert = false;
  unsigned n_packets = 0;
  if (*pending) {
    root.reset(tail = new_kbnode(*pending));
    *pending = nullptr;
    in_cert = true;
    n_packets = 1;
  }

  auto *pkt = static_cast<PACKET *>(xmalloc(sizeof(PACKET)));
  init_packet(pkt);
  int rc;
  while ((rc = parse_packet(a, pkt)) != -1) {
    if (rc) {
      if (rc == K27ERR_UNKNOWN_PACKET_TYPE) {
        drop_packet(pkt);
        continue;
      }
      k27_log_error("read_block: read error: %s\n", k27_errstr(rc));
      rc = K27ERR_INVALID_KEYRING;
      break;
    }

    if (!root && pkt->pkttype == PKT_SIGNATURE && pkt->pkt.signature->sig_class == 0x20) {
      // A lone revocation certificate is a block of its own.
      *ret_root = new_kbnode(pkt);
      return 0;
    }

    bool keep = false;
    switch (pkt->pkttype) {
      case PKT_COMPRESSED: {
        if (check_compress_algo(pkt->pkt.compressed->algorithm)) {
          rc = K27ERR_UNKNOWN_COMPRESS_ALGORITHM;
          break;
        }
        if (++*depth > kMaxCompressDepth) {
          k27_log_error(_("compressed packets nested too deeply\n"));
          pkt->pkt.compressed->buf = nullptr;
          rc = K27ERR_INVALID_KEYRING;
          break;
        }
        // The packets inside are read next from the same stream; the
        // filter owns its context.
        auto *cfx =
            static_cast<compress_filter_context_t *>(xmalloc_clear(sizeof(compress_filter_context_t)));
        cfx->release = release_context;
        if (pkt->pkt.compressed->algorithm == COMPRESS_ALGO_NONE) {
          release_context(cfx);
        } else if ((rc = push_compress_filter2(a, cfx, pkt->pkt.compressed->algorithm, 0))) {
          release_context(cfx);
          k27_log_error("read_block: read error: %s\n", k27_errstr(rc));
          rc = K27ERR_INVALID_KEYRING;
        }
        // Its data are the stream now: releasing must not drain them.
        pkt->pkt.compressed->buf = nullptr;
        break;
      }
      case PKT_RING_TRUST:
        break;
      case PKT_PUBLIC_KEY:
      case PKT_SECRET_KEY:
        if (in_cert) {
          *pending = pkt;
          *ret_root = root.release();
          return 0;
        }
        in_cert = true;
        keep = true;
        break;
      default:
        keep = in_cert;
        break;
    }
    if (rc) {
      break;
    }
    if (!keep) {
      drop_packet(pkt);
      continue;
    }
    if (++n_packets > kMaxBlockPackets) {
      k27_log_error(_("key block with more than %u packets - import stopped\n"), kMaxBlockPackets);
      rc = K27ERR_INVALID_KEYRING;
      break;
    }
    KBNODE node = new_kbnode(pkt);
    if (!root) {
      root.reset(node);
    } else {
      tail->next = node;
    }
    tail = node;
    pkt = static_cast<PACKET *>(xmalloc(sizeof(PACKET)));
    init_packet(pkt);
  }
  free_packet(pkt);
  xfree(pkt);
  if (rc == -1 && root) {
    rc = 0;
  }
  if (!rc) {
    *ret_root = root.release();
  }
  return rc;
}

// Imports every block of one input stream that filter (or null) takes.
int import(IOBUF inp, const char *fname, struct stats_s *stats, unsigned char **fpr, size_t *fpr_len,
           unsigned int options, const struct import_filter *filter) {
  getkey_disable_caches();

  if (!opt.no_armor) {
    armor_filter_context_t *afx = new_armor_context();
    afx->only_keyblocks = 1;
    const int prc = push_armor_filter(afx, inp);
    release_armor_context(afx);
    if (prc) {
      k27_log_error("error reading `%s': %s\n", fname, k27_errstr(prc));
      return prc;
    }
  }

  // New keys are written together, except where the trace of a run shows
  // each key's steps in turn, and where a missing revoker's key may be
  // fetched (an import inside the import).
  import_batch_enable(!opt.verbose && !opt.interactive &&
                      !(opt.keyserver && (opt.keyserver_options.options & KEYSERVER_AUTO_KEY_RETRIEVE)));
  PACKET *pending = nullptr;
  unsigned depth = 0;
  KBNODE keyblock = nullptr;
  int rc;
  // Only a failure of the input is a read error: the keyring writes report
  // their own.
  bool input_failed = false;
  for (;;) {
    if ((rc = read_block(inp, &pending, &depth, &keyblock))) {
      input_failed = rc != -1;
      break;
    }
    switch (keyblock->pkt->pkttype) {
      case PKT_PUBLIC_KEY:
        rc = import_one(fname, keyblock, stats, fpr, fpr_len, options, 0, filter);
        break;
      case PKT_SECRET_KEY:
        if (filter) {
          // No keyserver holds secret keys: one in a reply was planted.
          k27_log_error(_("key %s: secret key in a keyserver reply - skipped\n"),
                        keystr_from_sk(keyblock->pkt->pkt.secret_key));
          stats->not_imported++;
        } else if (!(rc = import_batch_flush(stats, fpr, fpr_len))) {
          rc = import_secret_one(fname, keyblock, stats, options);
        }
        break;
      case PKT_SIGNATURE:
        if (keyblock->pkt->pkt.signature->sig_class == 0x20) {
          if (!(rc = import_batch_flush(stats, fpr, fpr_len))) {
            rc = import_revoke_cert(fname, keyblock, stats);
          }
          break;
        }
        [[fallthrough]];
      default:
        k27_log_info(_("skipping block of type %d\n"), keyblock->pkt->pkttype);
        break;
    }
    release_kbnode(keyblock);
    keyblock = nullptr;
    if (rc) {
      break;
    }
    if (!(++stats->count % 100) && !opt.quiet) {
      k27_log_info(_("%lu keys processed so far\n"), stats->count);
    }
  }
  if (pending) {
    free_packet(pending);
    xfree(pending);
  }
  const int frc = import_batch_flush(stats, fpr, fpr_len);
  import_batch_enable(0);
  if (rc == -1) {
    rc = 0;
  }
  if (!rc) {
    rc = frc;
  }
  if (rc && input_failed && rc != K27ERR_INVALID_KEYRING) {
    k27_log_error(_("error reading `%s': %s\n"), fname, k27_errstr(rc));
  }
  return rc;
}

int import_keys_internal(IOBUF inp, char **fnames, int nnames, void *stats_handle, unsigned char **fpr,
                         size_t *fpr_len, unsigned int options, const struct import_filter *filter) {
  struct stats_s *stats = as_stats(stats_handle ? stats_handle : import_new_stats_handle());
  int rc = 0;
  if (inp) {
    rc = import(inp, "[stream]", stats, fpr, fpr_len, options, filter);
  } else {
    char *nameless = nullptr;
    if (!fnames && !nnames) {
      nnames = 1;
      fnames = &nameless;
    }
    for (int i = 0; i < nnames; i++) {
      const char *fname = fnames[i];
      IOBUF inp2 = iobuf_open(fname);
      if (!fname) {
        fname = "[stdin]";
      }
      if (!inp2) {
        k27_log_error(_("can't open `%s': %s\n"), fname, std::strerror(errno));
        continue;
      }
      rc = import(inp2, fname, stats, fpr, fpr_len, options, nullptr);
      static_cast<void>(iobuf_close(inp2));
      // The name may be opened again later in the run: forget its descriptor.
      iobuf_ioctl(nullptr, 2, 0, const_cast<char *>(fname));
      if (rc) {
        k27_log_error("import from `%s' failed: %s\n", fname, k27_errstr(rc));
      }
    }
  }
  if (!stats_handle) {
    import_print_stats(stats);
    import_release_stats_handle(stats);
  }
  if (!(options & IMPORT_FAST)) {
    trustdb_check_or_update();
  }
  return rc;
}

}  // namespace

int parse_import_options(char *str, unsigned int *options, int noisy) {
  struct parse_options import_opts[] = {
      {"import-local-sigs", IMPORT_LOCAL_SIGS, nullptr, N_("import signatures that are marked as local-only")},
      {"repair-pks-subkey-bug", IMPORT_REPAIR_PKS_SUBKEY_BUG, nullptr,
       N_("repair damage from the pks keyserver during import")},
      {"fast-import", IMPORT_FAST, nullptr, N_("do not update the trustdb after import")},
      {"convert-sk-to-pk", IMPORT_SK2PK, nullptr, N_("create a public key when importing a secret key")},
      {"merge-only", IMPORT_MERGE_ONLY, nullptr, N_("only accept updates to existing keys")},
      {"import-clean", IMPORT_CLEAN, nullptr, N_("remove unusable parts from key after import")},
      {"import-minimal", IMPORT_CLEAN | IMPORT_MINIMAL, nullptr,
       N_("remove as much as possible from key after import")},
      // Aliases and names kept for old options files.
      {"allow-local-sigs", IMPORT_LOCAL_SIGS, nullptr, nullptr},
      {"repair-hkp-subkey-bug", IMPORT_REPAIR_PKS_SUBKEY_BUG, nullptr, nullptr},
      {"import-unusable-sigs", 0, nullptr, nullptr},
      {"import-clean-sigs", 0, nullptr, nullptr},
      {"import-clean-uids", 0, nullptr, nullptr},
      {nullptr, 0, nullptr, nullptr},
  };
  return parse_options(str, options, import_opts, noisy);
}

void *import_new_stats_handle(void) { return xmalloc_clear(sizeof(struct stats_s)); }

void import_release_stats_handle(void *hd) { xfree(hd); }

void import_keys(char **fnames, int nnames, void *stats_handle, unsigned int options) {
  import_keys_internal(nullptr, fnames, nnames, stats_handle, nullptr, nullptr, options, nullptr);
}

int import_keys_stream(IOBUF inp, void *stats_handle, unsigned char **fpr, size_t *fpr_len,
                       unsigned int options) {
  return import_keys_internal(inp, nullptr, 0, stats_handle, fpr, fpr_len, options, nullptr);
}

int import_keyserver_reply(IOBUF inp, void *stats_handle, unsigned char **fpr, size_t *fpr_len, unsigned int options,
                           const KEYDB_SEARCH_DESC *desc, int ndesc) {
  const struct import_filter filter = {desc, desc ? ndesc : 0};
  return import_keys_internal(inp, nullptr, 0, stats_handle, fpr, fpr_len, options, &filter);
}

void import_print_stats(void *hd) {
  const struct stats_s *stats = as_stats(hd);
  if (!opt.quiet) {
    k27_log_info(_("Total number processed: %lu\n"), stats->count);
    if (stats->skipped_new_keys) {
      k27_log_info(_("      skipped new keys: %lu\n"), stats->skipped_new_keys);
    }
    if (stats->no_user_id) {
      k27_log_info(_("          w/o user IDs: %lu\n"), stats->no_user_id);
    }
    if (stats->imported || stats->imported_rsa) {
      k27_log_info(_("              imported: %lu"), stats->imported);
      if (stats->imported_rsa) {
        std::fprintf(stderr, "  (RSA: %lu)", stats->imported_rsa);
      }
      std::putc('\n', stderr);
    }
    if (stats->unchanged) {
      k27_log_info(_("             unchanged: %lu\n"), stats->unchanged);
    }
    if (stats->n_uids) {
      k27_log_info(_("          new user IDs: %lu\n"), stats->n_uids);
    }
    if (stats->n_subk) {
      k27_log_info(_("           new subkeys: %lu\n"), stats->n_subk);
    }
    if (stats->n_sigs) {
      k27_log_info(_("        new signatures: %lu\n"), stats->n_sigs);
    }
    if (stats->n_revoc) {
      k27_log_info(_("   new key revocations: %lu\n"), stats->n_revoc);
    }
    if (stats->secret_read) {
      k27_log_info(_("      secret keys read: %lu\n"), stats->secret_read);
    }
    if (stats->secret_imported) {
      k27_log_info(_("  secret keys imported: %lu\n"), stats->secret_imported);
    }
    if (stats->secret_dups) {
      k27_log_info(_(" secret keys unchanged: %lu\n"), stats->secret_dups);
    }
    if (stats->not_imported) {
      k27_log_info(_("          not imported: %lu\n"), stats->not_imported);
    }
    if (stats->n_sigs_cleaned) {
      k27_log_info(_("    signatures cleaned: %lu\n"), stats->n_sigs_cleaned);
    }
    if (stats->n_uids_cleaned) {
      k27_log_info(_("      user IDs cleaned: %lu\n"), stats->n_uids_cleaned);
    }
  }

  if (is_status_enabled()) {
    char buf[14 * 20 + 1];
    std::snprintf(buf, sizeof buf, "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu", stats->count,
                  stats->no_user_id, stats->imported, stats->imported_rsa, stats->unchanged, stats->n_uids,
                  stats->n_subk, stats->n_sigs, stats->n_revoc, stats->secret_read, stats->secret_imported,
                  stats->secret_dups, stats->skipped_new_keys, stats->not_imported);
    write_status_text(STATUS_IMPORT_RES, buf);
  }
}

void print_import_ok(PKT_public_key *pk, PKT_secret_key *sk, unsigned int reason) {
  byte array[MAX_FINGERPRINT_LEN];
  size_t n = 0;
  if (pk) {
    fingerprint_from_pk(pk, array, &n);
  } else {
    fingerprint_from_sk(sk, array, &n);
  }
  char buf[70];
  int len = std::snprintf(buf, sizeof buf, "%u ", reason);
  for (size_t i = 0; i < n && len + 3 <= static_cast<int>(sizeof buf); i++) {
    len += std::snprintf(buf + len, sizeof buf - len, "%02X", array[i]);
  }
  write_status_text(STATUS_IMPORT_OK, buf);
}

void print_import_check(PKT_public_key *pk, PKT_user_id *id) {
  u32 keyid[2];
  keyid_from_pk(pk, keyid);
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t n = 0;
  fingerprint_from_pk(pk, fpr, &n);
  const size_t size = static_cast<size_t>(id->len) + 90;
  char *buf = static_cast<char *>(xmalloc(size));
  int len = std::snprintf(buf, size, "%08X%08X ", keyid[0], keyid[1]);
  for (size_t i = 0; i < n; i++) {
    len += std::snprintf(buf + len, size - len, "%02X", fpr[i]);
  }
  buf[len++] = ' ';
  std::memcpy(buf + len, id->name, id->len);
  buf[len + id->len] = 0;
  write_status_text(STATUS_IMPORT_CHECK, buf);
  xfree(buf);
}
