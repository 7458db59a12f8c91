// Symmetric encryption and --store: the literal packet, optionally
// compressed and encrypted with a passphrase key, written through the
// filter stack to the output file; and the MDC decision.
#include "encode.h"
#include "encode-local.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "cipher.h"
#include "filter/encr-data.h"
#include "filter/filter.h"
#include "keylists.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "session-key.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// Block size of --no-literal copies.
constexpr size_t kCopyBlock = 4096;

// Files of this size and more get partial lengths: a u32 length field
// cannot hold the literal packet around them.
constexpr std::int64_t kMaxDefiniteSize = 4294901759LL;

}  // namespace

IOBUF open_message_input(const char *filename) {
  IOBUF inp = iobuf_open(filename);
  if (inp) {
    iobuf_ioctl(inp, 3, 1, nullptr);
  }
  if (inp && is_secured_file(iobuf_get_fd(inp))) {
    (void)iobuf_close(inp);
    inp = nullptr;
    // Set after the close, which may itself change errno. The message below then reports a refused
    // file like one that could not be opened.
    errno = EPERM;
  }
  if (!inp) {
    k27_log_error(_("can't open `%s': %s\n"), filename ? filename : "[stdin]", std::strerror(errno));
  }
  return inp;
}

u32 literal_size(const char *filename, IOBUF inp, int textmode) {
  // The file length does not help here: a pipe has none, and the text filter can change the number
  // of bytes. The value of set_filesize is used instead, and 0 there leads to partial lengths.
  if (!filename || !*filename || iobuf_is_pipe_filename(filename) || textmode) {
    return static_cast<u32>(opt.set_filesize);
  }
  int overflow;
  const std::int64_t size = iobuf_get_filelength(inp, &overflow);
  if (!size && !overflow && opt.verbose) {
    k27_log_info(_("WARNING: `%s' is an empty file\n"), filename);
  }
  // A size of 4294901758 still gets a definite length, which leaves 65537 bytes below the u32
  // maximum of 4294967295 for the packet's other fields. One byte more gives 0.
  if (overflow || size >= kMaxDefiniteSize) {
    return 0;
  }
  // An empty file yields 0 too, the same value as an unknown length, and so is written the same
  // way.
  return static_cast<u32>(size);
}

PKT_plaintext *new_literal(const char *filename, IOBUF inp, u32 size, u32 timestamp, int textmode) {
  PKT_plaintext *pt = setup_plaintext_name(filename, inp);
  pt->timestamp = timestamp;
  pt->mode = textmode ? 't' : 'b';
  pt->len = size;
  // Partial lengths exist only in the new packet format, so an unknown length needs it. RFC 1991
  // knows only the old format.
  pt->new_ctb = !pt->len && !rfc1991_style();
  // Borrowed, not owned: the caller must set buf back to null before free_packet and close the
  // stream itself.
  pt->buf = inp;
  return pt;
}

int write_symkey_packet(IOBUF out, int cipher_algo, const STRING2KEY *s2k, const byte *seskey, size_t seskeylen) {
  const size_t size = sizeof(PKT_symkey_enc) + seskeylen;
  auto *enc = static_cast<PKT_symkey_enc *>(xmalloc_clear(size));
  enc->version = 4;
  enc->cipher_algo = static_cast<byte>(cipher_algo);
  enc->s2k = *s2k;
  // The length field is one byte, so seskeylen must stay below 256. It counts the algorithm byte
  // as well as the key.
  enc->seskeylen = static_cast<byte>(seskeylen);
  // Without a session key the pointer is not read, and the key derived from the passphrase
  // encrypts the data directly.
  if (seskeylen) {
    std::memcpy(enc->seskey, seskey, seskeylen);
  }
  PACKET pkt;
  init_packet(&pkt);
  pkt.pkttype = PKT_SYMKEY_ENC;
  pkt.pkt.symkey_enc = enc;
  const int rc = build_packet(out, &pkt);
  wipememory(enc, size);
  xfree(enc);
  return rc;
}

int copy_input(IOBUF inp, IOBUF out) {
  byte buffer[kCopyBlock];
  int rc = 0;
  int n;
  // If each read fills the buffer, 10000 bytes are copied as 4096, 4096 and 1808; the write uses
  // the count read, not the buffer size.
  while ((n = iobuf_read(inp, buffer, sizeof buffer)) != -1) {
    if (iobuf_write(out, buffer, static_cast<size_t>(n))) {
      rc = K27ERR_FILE_WRITE_ERROR;
      k27_log_error(_("copying input to output failed: %s\n"), k27_errstr(rc));
      break;
    }
  }
  wipememory(buffer, sizeof buffer);
  return rc;
}

int finish_output(IOBUF out) {
  // The name belongs to the stream, so it is copied before the close. It is still needed
  // afterwards for the message and for removing the file.
  const char *real = iobuf_get_real_fname(out);
  char *name = real ? xstrdup(real) : nullptr;
  int rc = iobuf_close(out);
  if (rc) {
    k27_log_error(_("error writing `%s': %s\n"), name ? name : "[stdout]", k27_errstr(rc));
    if (name) {
      ::unlink(name);
    }
  }
  xfree(name);
  return rc;
}

// The modification detection code goes with every cipher and recipient:
// without it the data are not authenticated. Only --disable-mdc and the
// compliance modes whose standards predate it leave it out.
int use_mdc(PK_LIST, int) {
  if (rfc1991_style() || rfc2440_mode()) {
    return 0;
  }
  // Tested after the compliance modes, which force_mdc therefore cannot override, and before
  // disable_mdc, which it beats.
  if (opt.force_mdc) {
    return 1;
  }
  return !opt.disable_mdc;
}

// Encrypts a session key under the passphrase key dek. A null *seskey is filled with a new key
// that the caller must release; an existing one is used as it is. enckey needs room for the key
// and one more byte, at most 33.
void encode_seskey(DEK *dek, DEK **seskey, byte *enckey) {
  k27_assert(dek->keylen <= 32);
  if (!*seskey) {
    *seskey = static_cast<DEK *>(xmalloc_clear(sizeof(DEK)));
    (*seskey)->algo = dek->algo;
    (*seskey)->keylen = dek->keylen;
    make_session_key(*seskey);
  }
  byte buf[33];
  // One algorithm byte precedes the key, telling the reader which cipher the data use. A 16-byte
  // key gives 17 bytes, a 32-byte key fills buf with 33.
  const size_t n = static_cast<size_t>((*seskey)->keylen) + 1;
  buf[0] = static_cast<byte>((*seskey)->algo);
  std::memcpy(buf + 1, (*seskey)->key, n - 1);
  CIPHER_HANDLE hd = cipher_open(dek->algo, CIPHER_MODE_CFB, 1);
  // A weak passphrase key is installed all the same.
  (void)cipher_setkey(hd, dek->key, static_cast<unsigned>(dek->keylen));
  cipher_setiv(hd, nullptr, 0);
  cipher_encrypt(hd, buf, buf, static_cast<unsigned>(n));
  cipher_close(hd);
  std::memcpy(enckey, buf, n);
  wipememory(buf, sizeof buf);
}

int encode_simple(const char *filename, int mode, int use_seskey) {
  int do_compress = !rfc1991_style() && default_compress_algo();

  IOBUF inp = open_message_input(filename);
  if (!inp) {
    return K27ERR_FILE_OPEN_ERROR;
  }
  progress_filter_context_t pfx{};
  handle_progress(&pfx, inp, filename);
  text_filter_context_t tfx{};
  if (opt.textmode && iobuf_push_filter(inp, text_filter, &tfx)) {
    (void)iobuf_close(inp);
    return K27ERR_GENERAL_ERROR;
  }
  // RFC 1991 output gets no symmetric-key packet, so nothing could carry a separate session key.
  if (rfc1991_style()) {
    use_seskey = 0;
  }

  cipher_filter_context_t cfx{};
  STRING2KEY s2k{};
  byte enckey[33];
  int seskeylen = 0;
  if (mode) {
    // With no packet to describe the S2K to the reader, RFC 1991 style has to use the fixed mode
    // 0.
    s2k.mode = rfc1991_style() ? 0 : opt.s2k_mode;
    s2k.hash_algo = static_cast<byte>(opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1);
    cfx.dek = passphrase_to_dek(nullptr, 0, default_cipher_algo(), &s2k, 2, nullptr, nullptr);
    // A key of length 0 counts as a failure like a null one. The output is not open yet, so only
    // the input and the key need releasing.
    if (!cfx.dek || !cfx.dek->keylen) {
      const int rc = K27ERR_INVALID_PASSPHRASE;
      release_dek(cfx.dek);
      (void)iobuf_close(inp);
      k27_log_error(_("error creating passphrase: %s\n"), k27_errstr(rc));
      return rc;
    }
    // Modes 1 and 3 are the salted ones. encode_seskey passes no IV, so without a salt the same
    // passphrase would encrypt every session key from the same starting state.
    if (use_seskey && s2k.mode != 1 && s2k.mode != 3) {
      use_seskey = 0;
      k27_log_info(_("can't use a symmetric ESK packet due to the S2K mode\n"));
    }
    if (use_seskey) {
      DEK *dek = nullptr;
      seskeylen = static_cast<int>(cipher_get_keylen(default_cipher_algo()) / 8);
      encode_seskey(cfx.dek, &dek, enckey);
      // The passphrase key has done its work once enckey is filled. From here on cfx.dek is the
      // session key, which encrypts the data.
      release_dek(cfx.dek);
      cfx.dek = dek;
    }
    if (opt.verbose) {
      k27_log_info(_("using cipher %s\n"), cipher_algo_to_string(cfx.dek->algo));
    }
    cfx.dek->use_mdc = use_mdc(nullptr, cfx.dek->algo);
  }

  int rc = 0;
  // In store mode cfx.dek is null, which ends the test early: stored files are compressed without
  // a look at their contents.
  if (do_compress && cfx.dek && cfx.dek->use_mdc && is_file_compressed(filename, &rc)) {
    if (opt.verbose) {
      k27_log_info(_("`%s' already compressed\n"), filename);
    }
    do_compress = 0;
  }
  IOBUF out = nullptr;
  if (!rc) {
    rc = open_outfile(filename, opt.armor ? 1 : 0, &out);
  }
  if (rc) {
    (void)iobuf_close(inp);
    release_dek(cfx.dek);
    return rc;
  }

  armor_filter_context_t *afx = nullptr;
  if (opt.armor) {
    afx = new_armor_context();
    rc = push_armor_filter(afx, out);
  }

  PACKET pkt;
  init_packet(&pkt);
  // From the armor step on, errors no longer return at once. Each later step is skipped when rc is
  // set, so that the single cleanup at the end handles every case.
  if (!rc && mode && !rfc1991_style()) {
    // seskeylen leaves out the algorithm byte, so a 32-byte key gives 33 here. A size of 0 writes
    // the packet without a session key.
    const size_t n = use_seskey && seskeylen ? static_cast<size_t>(seskeylen) + 1 : 0;
    if ((rc = write_symkey_packet(out, cfx.dek->algo, &s2k, enckey, n))) {
      k27_log_error(_("build symkey packet failed: %s\n"), k27_errstr(rc));
    }
  }
  wipememory(enckey, sizeof enckey);

  PKT_plaintext *pt = nullptr;
  compress_filter_context_t zfx{};
  if (!rc) {
    const u32 filesize = literal_size(filename, inp, opt.textmode);
    if (!opt.no_literal) {
      pt = new_literal(filename, inp, filesize, make_timestamp(), opt.textmode);
      pkt.pkttype = PKT_PLAINTEXT;
      pkt.pkt.plaintext = pt;
      cfx.datalen = filesize && !do_compress ? calc_packet_length(&pkt) : 0;
    } else {
      cfx.datalen = filesize && !do_compress ? filesize : 0;
    }
    // Pushed after the symmetric-key packet, which must stay readable, and before compression, so
    // that data are compressed first and encrypted second.
    if (mode) {
      rc = iobuf_push_filter(out, cipher_filter, &cfx);
    }
    if (!rc && do_compress) {
      rc = push_compress_filter(out, &zfx, default_compress_algo());
    }
  }
  if (!rc) {
    if (pt) {
      if ((rc = build_packet(out, &pkt))) {
        k27_log_error(_("build_packet failed: %s\n"), k27_errstr(rc));
      }
    } else {
      rc = copy_input(inp, out);
    }
  }
  if (pt) {
    // inp is closed separately below, so the packet must let go of it first.
    pt->buf = nullptr;
    free_packet(&pkt);
  }

  (void)iobuf_close(inp);  // an input stream: nothing is lost
  if (rc) {
    (void)iobuf_cancel(out);  // the partial output is removed
  } else {
    rc = finish_output(out);
    if (!rc && mode) {
      write_status(STATUS_END_ENCRYPTION);
    }
  }
  // The armor context and the key are released only after the output is closed or cancelled,
  // because its filters use them until then.
  release_armor_context(afx);
  release_dek(cfx.dek);
  return rc;
}

// With use_seskey 0 the passphrase key itself encrypts the data.
int encode_symmetric(const char *filename) { return encode_simple(filename, 1, 0); }

int encode_store(const char *filename) { return encode_simple(filename, 0, 0); }
