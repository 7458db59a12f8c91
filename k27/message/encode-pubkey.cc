// Encryption to public keys (--encrypt, alone or with --symmetric, and
// --encrypt-files): the recipient list, the cipher and compression their
// preferences accept, one session-key packet per recipient, then the
// literal data, compressed and encrypted on their way to the output.
#include <cstring>

#include "cipher.h"
#include "encode-local.h"
#include "encode.h"
#include "filter/encr-data.h"
#include "filter/filter.h"
#include "keylists.h"
#include "runtime/main.h"
#include "mainproc.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "session-key.h"
#include "runtime/status.h"
#include "util.h"

namespace {

bool is_rsa(int algo) {
  return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S;
}

// PGP 2 reads only RSA keys of up to 2048 bits.
void check_pgp2_recipients(PK_LIST pk_list) {
  // The first key that does not fit ends the loop, so the message appears once however many keys
  // fail. The caller gets no result from this check.
  for (PK_LIST r = pk_list; r; r = r->next) {
    if (!is_rsa(r->pk->pubkey_algo) || nbits_from_pk(r->pk) > 2048) {
      k27_log_info(_("you can only encrypt to RSA keys of 2048 bits or less in --pgp2 mode\n"));
      compliance_failure();
      return;
    }
  }
}

// --cipher-algo when given, else what the recipients accept, else 3DES.
int choose_cipher(PK_LIST pk_list) {
  // A forced cipher is used whatever the recipients accept. The selection returns the requested
  // algorithm only if all of them accept it and it is available, so any other result, -1 included,
  // means a conflict and brings the warning.
  if (opt.def_cipher_algo) {
    if (!opt.expert &&
        select_algo_from_prefs(pk_list, PREFTYPE_SYM, opt.def_cipher_algo, nullptr) != opt.def_cipher_algo) {
      k27_log_info(_("WARNING: forcing symmetric cipher %s (%d) violates recipient preferences\n"),
                   cipher_algo_to_string(opt.def_cipher_algo), opt.def_cipher_algo);
    }
    return opt.def_cipher_algo;
  }
  // A request of -1 matches nothing, so personal preferences decide, or without them the lowest
  // sum of ranks. If one key ranks cipher A first and B second, and another ranks B first and A
  // third, A scores 4 and B scores 3, so B is chosen. A tie goes to the lower identifier.
  const int algo = select_algo_from_prefs(pk_list, PREFTYPE_SYM, -1, nullptr);
  if (algo != -1) {
    return algo;
  }
  if (pgp2_mode()) {
    k27_log_info(_("unable to use the IDEA cipher for all of the keys you are encrypting to.\n"));
    compliance_failure();
  }
  // Outside PGP 2 mode the selection counts 3DES as accepted by every listed recipient, named or
  // not, so this fallback stays within their preferences.
  return CIPHER_ALGO_TRIPLEDES;
}

// --compress-algo when given, else what the recipients accept, else ZIP;
// 0 means no compression.
int choose_compression(PK_LIST pk_list) {
  // Here -1 means that no algorithm was set. An explicit 0 does not get this far, because
  // write_message tests for it first.
  if (opt.compress_algo == -1) {
    const int algo = select_algo_from_prefs(pk_list, PREFTYPE_ZIP, -1, nullptr);
    return algo == -1 ? COMPRESS_ALGO_ZIP : algo;
  }
  if (!opt.expert &&
      select_algo_from_prefs(pk_list, PREFTYPE_ZIP, opt.compress_algo, nullptr) != opt.compress_algo) {
    k27_log_info(_("WARNING: forcing compression algorithm %s (%d) violates recipient preferences\n"),
                 compress_algo_to_string(opt.compress_algo), opt.compress_algo);
  }
  return opt.compress_algo;
}

// Everything of one run that must be released, whatever the outcome.
struct crypt_run {
  PK_LIST pk_list = nullptr;
  STRING2KEY *symkey_s2k = nullptr;
  DEK *symkey_dek = nullptr;
  IOBUF inp = nullptr;
  // The destructor leaves this stream alone. encode_crypt takes it back after write_message and
  // closes or cancels it while afx, cfx and zfx, which its filters use, still exist.
  IOBUF out = nullptr;
  armor_filter_context_t *afx = nullptr;
  cipher_filter_context_t cfx{};
  compress_filter_context_t zfx{};
  text_filter_context_t tfx{};
  progress_filter_context_t pfx{};

  // Members are destroyed only after this body has run, so tfx and pfx are still there when the
  // input they are attached to is closed.
  ~crypt_run() {
    (void)iobuf_close(inp);  // an input stream: nothing is lost
    release_armor_context(afx);
    release_dek(cfx.dek);
    release_dek(symkey_dek);
    xfree(symkey_s2k);
    release_pk_list(pk_list);
  }
};

// Writes the message of an opened run; on error the caller cancels the
// output.
int write_message(crypt_run &run, const char *filename, int use_symkey) {
  // Must start at 0: it is tested after the compression check even when is_file_compressed was not
  // called.
  int rc = 0;
  // Armor goes on before the first packet is written, so the session-key packets are armored as
  // well.
  if (opt.armor) {
    run.afx = new_armor_context();
    if ((rc = push_armor_filter(run.afx, run.out))) {
      return rc;
    }
  }
  DEK *dek = static_cast<DEK *>(xmalloc_secure_clear(sizeof(DEK)));
  // Handed to run at once, so that each early return below still wipes and frees the key.
  run.cfx.dek = dek;
  dek->algo = choose_cipher(run.pk_list);
  dek->use_mdc = use_mdc(run.pk_list, dek->algo);

  int compr_algo = opt.compress_algo && !rfc1991_style() ? choose_compression(run.pk_list) : 0;
  // Compressing compressed data again only costs time.
  if (compr_algo && dek->use_mdc && is_file_compressed(filename, &rc)) {
    if (opt.verbose) {
      k27_log_info(_("`%s' already compressed\n"), filename);
    }
    compr_algo = 0;
  }
  if (rc) {
    return rc;
  }

  make_session_key(dek);
  // The session-key packets must be written before the cipher filter is pushed. Behind it they
  // would be encrypted with the very key they deliver.
  if ((rc = write_pubkey_enc_from_list(run.pk_list, dek, run.out))) {
    return rc;
  }
  if (use_symkey && (rc = write_symkey_enc(run.symkey_s2k, run.symkey_dek, dek, run.out))) {
    return rc;
  }

  const u32 filesize = literal_size(filename, run.inp, opt.textmode);
  PACKET pkt;
  init_packet(&pkt);
  PKT_plaintext *pt = nullptr;
  if (!opt.no_literal) {
    pt = new_literal(filename, run.inp, filesize, make_timestamp(), opt.textmode);
    pkt.pkttype = PKT_PLAINTEXT;
    pkt.pkt.plaintext = pt;
    // The length is known in advance only for a definite size without compression; otherwise it is
    // 0. For a file of 1000 bytes a bare copy counts 1000, while a literal packet counts more, as
    // its header and name are included.
    run.cfx.datalen = filesize && !compr_algo ? calc_packet_length(&pkt) : 0;
  } else {
    run.cfx.datalen = filesize && !compr_algo ? filesize : 0;
  }
  // The filter pushed last sees the data first. Compression therefore goes on after the cipher:
  // data are compressed, then encrypted, then armored.
  rc = iobuf_push_filter(run.out, cipher_filter, &run.cfx);
  if (!rc && compr_algo) {
    rc = push_compress_filter(run.out, &run.zfx, compr_algo);
  }
  if (!rc) {
    if (pt) {
      if ((rc = build_packet(run.out, &pkt))) {
        k27_log_error(_("build_packet failed: %s\n"), k27_errstr(rc));
      }
    } else {
      rc = copy_input(run.inp, run.out);
    }
  }
  if (pt) {
    // The stream is only borrowed from run, which closes it. Clearing the pointer keeps
    // free_packet away from it.
    pt->buf = nullptr;
    free_packet(&pkt);
  }
  return rc;
}

void encrypt_one_file(const char *name, STRLIST remusr) {
  print_file_status(STATUS_FILE_START, name, 2);
  // A failure is logged and not returned, so the remaining files are still processed.
  const int rc = encode_crypt(name, remusr, 0);
  if (rc) {
    k27_log_error(_("encryption of `%s' failed: %s\n"), print_fname_stdin(name), k27_errstr(rc));
  }
  write_status(STATUS_FILE_DONE);
  iobuf_ioctl(nullptr, 2, 0, nullptr);  // the next file may have the same name
}

}  // namespace

int encode_crypt(const char *filename, STRLIST remusr, int use_symkey) {
  crypt_run run;
  int rc;
  if (use_symkey && (rc = setup_symkey(&run.symkey_s2k, &run.symkey_dek))) {
    return rc;
  }
  if ((rc = build_pk_list(remusr, &run.pk_list, USAGE_ENCRYPT))) {
    return rc;
  }
  if (pgp2_mode()) {
    check_pgp2_recipients(run.pk_list);
  }

  if (!(run.inp = open_message_input(filename))) {
    return K27ERR_FILE_OPEN_ERROR;
  }
  if (opt.verbose) {
    k27_log_info(_("reading from `%s'\n"), filename ? filename : "[stdin]");
  }
  handle_progress(&run.pfx, run.inp, filename);
  if (opt.textmode && (rc = iobuf_push_filter(run.inp, text_filter, &run.tfx))) {
    return rc;
  }
  // The output is opened last. Until here an early return, for a bad recipient or an unreadable
  // input, leaves no partial output to remove.
  if ((rc = open_outfile(filename, opt.armor ? 1 : 0, &run.out))) {
    return rc;
  }

  rc = write_message(run, filename, use_symkey);
  IOBUF out = run.out;
  run.out = nullptr;
  if (rc) {
    (void)iobuf_cancel(out);  // the partial output is removed
    return rc;
  }
  // Closing pushes the last data through the filters and can still fail, so the end of encryption
  // is reported only after it succeeds.
  if (!(rc = finish_output(out))) {
    write_status(STATUS_END_ENCRYPTION);
  }
  return rc;
}

void encode_crypt_files(int nfiles, char **files, STRLIST remusr) {
  if (opt.outfile) {
    k27_log_error(_("--output doesn't work for this command\n"));
    return;
  }
  // Fixed before the loop, because next_list_name counts nfiles down. Testing nfiles each time
  // would turn to standard input once the arguments ran out.
  const bool from_stdin = !nfiles;
  unsigned lno = 0;
  char line[kFileListLine];
  bool bad_line;
  while (const char *name = next_list_name(&nfiles, &files, from_stdin, &lno, line, &bad_line)) {
    encrypt_one_file(name, remusr);
  }
}
