// The signing commands: a signed message (optionally encrypted to public
// keys and a passphrase), a detached signature over one or more files,
// clear-signed text, and a signed message encrypted with a passphrase. The
// signers' passphrases are asked before any output exists; the data are
// hashed on their way in, and the signatures follow them.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cipher.h"
#include "encode-local.h"
#include "encode.h"
#include "filter/encr-data.h"
#include "filter/filter.h"
#include "keylists.h"
#include "runtime/expire.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "sign-local.h"
#include "sign.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// How long new signatures are valid: asked with --ask-sig-expire, else
// --default-sig-expire; never for version 3 signatures.
u32 signature_duration(u32 create_time) {
  if (opt.force_v3_sigs || rfc1991_style()) {
    return 0;
  }
  if (opt.ask_sig_expire && !opt.batch) {
    return ask_expire_interval(create_time, 1, opt.def_sig_expire);
  }
  return parse_expire_string(create_time, opt.def_sig_expire);
}

// --output names the file directly; otherwise it is named after the input.
int open_sig_output(const char *outfile, const char *fname, int mode, IOBUF *out) {
  if (!outfile) {
    return open_outfile(fname, mode, out);
  }
  *out = nullptr;
  if (is_secured_filename(outfile)) {
    errno = EPERM;
  } else {
    *out = iobuf_create(outfile);
  }
  if (!*out) {
    k27_log_error(_("can't create `%s': %s\n"), outfile, std::strerror(errno));
    return K27ERR_FILE_CREATE_ERROR;
  }
  if (opt.verbose) {
    k27_log_info(_("writing to `%s'\n"), outfile);
  }
  return 0;
}

// A digest context with the digest of every signer.
MD_HANDLE open_signer_digests(SK_LIST sk_list, const char *debug_name) {
  MD_HANDLE md = md_open(0, 0);
  if (opt.debug & DBG_HASHING_VALUE) {
    md_start_debug(md, debug_name);
  }
  for (SK_LIST r = sk_list; r; r = r->next) {
    md_enable(md, hash_for(r->sk));
  }
  return md;
}

// The compression algorithm of a signed message: --compress-algo, else what
// the recipients accept, else the default; 0 for none.
int choose_compression(PK_LIST pk_list) {
  int algo = opt.compress_algo;
  if (algo == -1) {
    algo = select_algo_from_prefs(pk_list, PREFTYPE_ZIP, -1, nullptr);
    return algo == -1 ? default_compress_algo() : algo;
  }
  if (pk_list && !opt.expert && select_algo_from_prefs(pk_list, PREFTYPE_ZIP, algo, nullptr) != algo) {
    k27_log_info(_("WARNING: forcing compression algorithm %s (%d) violates recipient preferences\n"),
                 compress_algo_to_string(algo), algo);
  }
  return algo;
}

// The digest of a signed and encrypted message: --digest-algo, else what
// the recipients accept that the DSA signers can use.
void choose_recipient_digest(SK_LIST sk_list, PK_LIST pk_list) {
  if (opt.def_digest_algo) {
    if (!opt.expert &&
        select_algo_from_prefs(pk_list, PREFTYPE_HASH, opt.def_digest_algo, nullptr) != opt.def_digest_algo) {
      k27_log_info(_("WARNING: forcing digest algorithm %s (%d) violates recipient preferences\n"),
                   digest_algo_to_string(opt.def_digest_algo), opt.def_digest_algo);
    }
    return;
  }
  int hashlen = 0;
  bool smartcard = false;
  for (SK_LIST r = sk_list; r; r = r->next) {
    PKT_secret_key *sk = r->sk;
    if (sk->pubkey_algo == PUBKEY_ALGO_DSA && sk->skey[1]) {
      const int len = static_cast<int>((mpi_get_nbits(sk->skey[1]) + 7) / 8);
      if (len > hashlen) {
        hashlen = len;
      }
    }
    if (sk->is_protected && sk->protect.s2k.mode == S2K_MODE_ON_CARD && !card_signs_sha2(sk)) {
      smartcard = true;
    }
  }
  // A card of the first version signs only 20-byte digests.
  if (smartcard && hashlen != 20) {
    return;
  }
  struct pref_hint hint = {hashlen};
  const int algo = select_algo_from_prefs(pk_list, PREFTYPE_HASH, -1, &hint);
  if (algo > 0) {
    recipient_digest_algo = algo;
  }
}

// The resources of one signing run, released whatever the outcome.
struct sign_run {
  // The time of the literal packet and of every signature.
  const u32 create_time = make_timestamp();
  u32 duration = 0;
  SK_LIST sk_list = nullptr;
  PK_LIST pk_list = nullptr;
  IOBUF inp = nullptr;
  IOBUF out = nullptr;
  md_filter_context_t mfx{};
  progress_filter_context_t pfx{};
  text_filter_context_t tfx{};
  compress_filter_context_t zfx{};
  armor_filter_context_t *afx = nullptr;
  encrypt_filter_context_t efx{};
  cipher_filter_context_t cfx{};
  bool encrypted = false;  // END_ENCRYPTION after a good close

  // Closes the output (cancelled on error, so that no partial file
  // remains) and releases everything; returns the final result.
  int finish(int rc) {
    if (out) {
      if (rc) {
        (void)iobuf_cancel(out);
      } else if (!(rc = finish_output(out)) && encrypted) {
        write_status(STATUS_END_ENCRYPTION);
      }
      out = nullptr;
    }
    return rc;
  }

  ~sign_run() {
    (void)finish(K27ERR_GENERAL_ERROR);
    (void)iobuf_close(inp);  // an input stream: nothing is lost
    free_md_filter_context(&mfx);
    release_armor_context(afx);
    release_dek(efx.cfx.dek);
    release_dek(efx.symkey_dek);
    xfree(efx.symkey_s2k);
    release_dek(cfx.dek);
    release_sk_list(sk_list);
    release_pk_list(pk_list);
    recipient_digest_algo = 0;
  }
};

// The duration of the new signatures and the signers, unprotected; their
// passphrases are asked here, before any output exists.
int prepare_signers(sign_run &run, STRLIST locusr) {
  run.duration = signature_duration(run.create_time);
  return build_sk_list(locusr, &run.sk_list, 1, USAGE_SIGN);
}

int push_armor(sign_run &run, int what) {
  run.afx = new_armor_context();
  run.afx->what = what;
  return push_armor_filter(run.afx, run.out);
}

// Hashes the data files of a detached signature in the order the user
// named them, the order in which --verify reads them. The list runs last
// name first.
int hash_detached_files(sign_run &run, STRLIST filenames, bool text) {
  if (opt.verbose) {
    k27_log_info(_("signing:"));
  }
  int count = 0;
  for (STRLIST sl = filenames; sl; sl = sl->next) {
    count++;
  }
  int rc = 0;
  for (; count && !rc; count--) {
    STRLIST sl = filenames;
    for (int i = 1; i < count; i++) {
      sl = sl->next;
    }
    IOBUF inp = open_message_input(sl->d);
    if (!inp) {
      rc = K27ERR_FILE_OPEN_ERROR;
      break;
    }
    if (opt.verbose) {
      std::fprintf(stderr, " `%s'", sl->d);
    }
    progress_filter_context_t pfx{};
    handle_progress(&pfx, inp, sl->d);
    rc = do_hash(run.mfx.md, nullptr, inp, text);
    (void)iobuf_close(inp);  // an input stream: nothing is lost
  }
  if (opt.verbose) {
    std::putc('\n', stderr);
  }
  return rc;
}

// The part of sign_file after the signers and recipients are known.
int write_signed(sign_run &run, STRLIST filenames, int detached, int encryptflag, const char *outfile) {
  const char *fname = filenames ? filenames->d : nullptr;
  const bool multifile = filenames && filenames->next;
  int rc;
  if (!multifile) {
    if (!(run.inp = open_message_input(fname))) {
      return K27ERR_FILE_OPEN_ERROR;
    }
    handle_progress(&run.pfx, run.inp, fname);
  }
  if ((rc = open_sig_output(outfile, fname, opt.armor ? 1 : detached ? 2 : 0, &run.out))) {
    return rc;
  }
  const bool text = opt.textmode && !outfile;
  if (text && !multifile && (rc = iobuf_push_filter(run.inp, text_filter, &run.tfx))) {
    return rc;
  }
  if (encryptflag) {
    choose_recipient_digest(run.sk_list, run.pk_list);
  }
  run.mfx.md = open_signer_digests(run.sk_list, "sign");
  // The data of a detached signature are only hashed: read in large
  // blocks (do_hash) rather than through the digest filter.
  if (!detached && (rc = iobuf_push_filter(run.inp, md_filter, &run.mfx))) {
    return rc;
  }
  if (opt.armor && !outfile) {
    const bool sig_armor = detached && !encryptflag && !rfc1991_style();
    if ((rc = push_armor(run, sig_armor ? ARMOR_SIGNATURE : ARMOR_MESSAGE))) {
      return rc;
    }
  }
  if (encryptflag) {
    run.efx.pk_list = run.pk_list;
    run.encrypted = true;
    if ((rc = iobuf_push_filter(run.out, encrypt_filter, &run.efx))) {
      return rc;
    }
  }
  if (opt.compress_algo && !outfile && (!detached || opt.compress_sigs)) {
    const int compr_algo = choose_compression(run.pk_list);
    if (compr_algo && (rc = push_compress_filter(run.out, &run.zfx, compr_algo))) {
      return rc;
    }
  }
  const int sigclass = text ? 0x01 : 0x00;
  if (!detached && !rfc1991_style() && (rc = write_onepass_sig_packets(run.sk_list, run.out, sigclass))) {
    return rc;
  }
  write_status(STATUS_BEGIN_SIGNING);
  if (detached) {
    if (multifile) {
      rc = hash_detached_files(run, filenames, text);
    } else {
      rc = do_hash(run.mfx.md, nullptr, run.inp, 0);  // the text filter, if any, is pushed
    }
  } else {
    rc = write_plaintext_packet(run.out, run.inp, fname, text ? 't' : 'b', run.create_time);
  }
  if (!rc) {
    rc = write_signature_packets(run.sk_list, run.out, run.mfx.md, sigclass, run.create_time, run.duration,
                                 detached ? 'D' : 'S');
  }
  return rc;
}

}  // namespace

int sign_file(STRLIST filenames, int detached, STRLIST locusr, int encryptflag, STRLIST remusr,
              const char *outfile) {
  if (filenames && filenames->next && (!detached || encryptflag)) {
    k27_log_bug("multiple files can only be detached signed");
  }
  sign_run run;
  int rc;
  if (encryptflag == 2 && (rc = setup_symkey(&run.efx.symkey_s2k, &run.efx.symkey_dek))) {
    return rc;
  }
  if ((rc = prepare_signers(run, locusr))) {
    return rc;
  }
  if (pgp2_mode() && !only_old_style(run.sk_list)) {
    k27_log_info(_("you can only detach-sign with PGP 2.x style keys while in --pgp2 mode\n"));
    compliance_failure();
  }
  if (encryptflag && (rc = build_pk_list(remusr, &run.pk_list, USAGE_ENCRYPT))) {
    return rc;
  }
  rc = write_signed(run, filenames, detached, encryptflag, outfile);
  return run.finish(rc);
}

int clearsign_file(const char *fname, STRLIST locusr, const char *outfile) {
  sign_run run;
  int rc = prepare_signers(run, locusr);
  if (rc) {
    return rc;
  }
  const bool old_style = rfc1991_style() || (!run.duration && only_old_style(run.sk_list));
  if (pgp2_mode() && !old_style) {
    k27_log_info(_("you can only clearsign with PGP 2.x style keys while in --pgp2 mode\n"));
    compliance_failure();
  }
  if (!(run.inp = open_message_input(fname))) {
    return K27ERR_FILE_OPEN_ERROR;
  }
  handle_progress(&run.pfx, run.inp, fname);
  if ((rc = open_sig_output(outfile, fname, 1, &run.out))) {
    return rc;
  }

  bool only_md5 = true;
  for (SK_LIST r = run.sk_list; r; r = r->next) {
    if (hash_for(r->sk) != DIGEST_ALGO_MD5) {
      only_md5 = false;
    }
  }
  IOBUF out = run.out;
  bool werr = iobuf_writestr(out, "-----BEGIN PGP SIGNED MESSAGE-----\n");
  if (!(old_style && only_md5)) {
    // Each digest named once, in the order of the signers.
    bool seen[256] = {};
    bool any = false;
    werr = werr || iobuf_writestr(out, "Hash: ");
    for (SK_LIST r = run.sk_list; r; r = r->next) {
      const int algo = hash_for(r->sk);
      const char *name = digest_algo_to_string(algo);
      if (seen[algo & 0xff] || !name) {
        continue;
      }
      seen[algo & 0xff] = true;
      werr = werr || (any && iobuf_put(out, ',')) || iobuf_writestr(out, name);
      any = true;
    }
    k27_assert(any);
    werr = werr || iobuf_writestr(out, "\n");
  }
  if (opt.not_dash_escaped) {
    werr = werr || iobuf_writestr(out, "NotDashEscaped: You need Orvix to verify this message\n");
  }
  werr = werr || iobuf_writestr(out, "\n");
  if (werr) {
    return run.finish(K27ERR_FILE_WRITE_ERROR);
  }

  run.mfx.md = open_signer_digests(run.sk_list, "clearsign");
  rc = copy_clearsig_text(out, run.inp, run.mfx.md, !opt.not_dash_escaped, opt.escape_from, old_style && only_md5);
  if (!rc) {
    rc = push_armor(run, ARMOR_SIGNATURE);
  }
  if (!rc) {
    rc = write_signature_packets(run.sk_list, out, run.mfx.md, 0x01, run.create_time, run.duration, 'C');
  }
  return run.finish(rc);
}

int sign_symencrypt_file(const char *fname, STRLIST locusr) {
  sign_run run;
  int rc = prepare_signers(run, locusr);
  if (rc) {
    return rc;
  }
  if (!(run.inp = open_message_input(fname))) {
    return K27ERR_FILE_OPEN_ERROR;
  }
  handle_progress(&run.pfx, run.inp, fname);

  STRING2KEY s2k{};
  s2k.mode = rfc1991_style() ? 0 : opt.s2k_mode;
  s2k.hash_algo = static_cast<byte>(opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1);
  const int algo = default_cipher_algo();
  if (!opt.quiet || !opt.batch) {
    k27_log_info(_("%s encryption will be used\n"), cipher_algo_to_string(algo));
  }
  run.cfx.dek = passphrase_to_dek(nullptr, 0, algo, &s2k, 2, nullptr, nullptr);
  if (!run.cfx.dek || !run.cfx.dek->keylen) {
    rc = K27ERR_INVALID_PASSPHRASE;
    k27_log_error(_("error creating passphrase: %s\n"), k27_errstr(rc));
    return rc;
  }
  // Integrity protection as a passphrase message alone gets it.
  run.cfx.dek->use_mdc = use_mdc(nullptr, algo);

  if ((rc = open_outfile(fname, opt.armor ? 1 : 0, &run.out))) {
    return rc;
  }
  if (opt.textmode && (rc = iobuf_push_filter(run.inp, text_filter, &run.tfx))) {
    return rc;
  }
  run.mfx.md = open_signer_digests(run.sk_list, "symc-sign");
  if ((rc = iobuf_push_filter(run.inp, md_filter, &run.mfx))) {
    return rc;
  }
  if (opt.armor && (rc = push_armor(run, ARMOR_MESSAGE))) {
    return rc;
  }
  run.encrypted = true;
  if (!rfc1991_style() && (rc = write_symkey_packet(run.out, algo, &s2k, nullptr, 0))) {
    k27_log_error(_("build symkey packet failed: %s\n"), k27_errstr(rc));
    return run.finish(rc);
  }
  if ((rc = iobuf_push_filter(run.out, cipher_filter, &run.cfx))) {
    return run.finish(rc);
  }
  if (default_compress_algo() && (rc = push_compress_filter(run.out, &run.zfx, default_compress_algo()))) {
    return run.finish(rc);
  }
  const int sigclass = opt.textmode ? 0x01 : 0x00;
  if (!rfc1991_style() && (rc = write_onepass_sig_packets(run.sk_list, run.out, sigclass))) {
    return run.finish(rc);
  }
  write_status(STATUS_BEGIN_SIGNING);
  rc = write_plaintext_packet(run.out, run.inp, fname, opt.textmode ? 't' : 'b', run.create_time);
  if (!rc) {
    rc = write_signature_packets(run.sk_list, run.out, run.mfx.md, sigclass, run.create_time, run.duration, 'S');
  }
  return run.finish(rc);
}
