// Changing keyring files: one key block replaced, appended or removed, and
// the signature cache of a whole public keyring rebuilt. Every change copies
// the keyring into "<name>.tmp" and renames that file over the keyring, so
// that a failure leaves the old keyring and readers always see a complete
// file; a public keyring keeps its previous content as "<name>~". The
// temporary file is created exclusively, never through a link; a keyring
// that is a link is changed where it points, and the link stays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "keyring-local.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "sig-check.h"
#include "util.h"

namespace {

enum copy_mode { kInsert = 1, kDelete = 2, kUpdate = 3 };

struct xstr_free {
  void operator()(char *p) const noexcept { xfree(p); }
};
using xstr_ptr = std::unique_ptr<char, xstr_free>;

// The ring-trust packet that caches a signature's check result: 0 not
// checked, 1 checked and bad, 3 checked and good.
int write_sigcache(IOBUF out, const PKT_signature *sig) {
  const byte cache = sig->flags.checked ? (sig->flags.valid ? 3 : 1) : 0;
  const byte rt[4] = {0xb0, 0x02, 0x00, cache};
  if (iobuf_write(out, rt, sizeof rt)) {
    k27_log_error("writing sigcache packet failed\n");
    return K27ERR_FILE_WRITE_ERROR;
  }
  return 0;
}

// Writes the nodes not marked deleted; with sigcache, a fresh ring-trust
// packet after each signature (ring-trust nodes themselves are dropped).
int write_nodes(IOBUF out, KBNODE keyblock, bool sigcache) {
  KBNODE ctx = nullptr, node;
  while ((node = walk_kbnode(keyblock, &ctx, 0))) {
    const int type = node->pkt->pkttype;
    if (type == PKT_RING_TRUST) {
      continue;
    }
    int rc = build_packet(out, node->pkt);
    if (rc) {
      k27_log_error("build_packet(%d) failed: %s\n", type, k27_errstr(rc));
      return rc;
    }
    if (sigcache && type == PKT_SIGNATURE && (rc = write_sigcache(out, node->pkt->pkt.signature))) {
      return rc;
    }
  }
  return 0;
}

// A new file only its owner may read, created where nothing has its name:
// never through a link planted there.
IOBUF create_private(const char *fname) {
  if (is_secured_filename(fname)) {
    errno = EPERM;
    return nullptr;
  }
  return iobuf_create_new(fname, S_IRUSR | S_IWUSR);
}

// The temporary file of a change: a stale one (left by a change that was
// cut short, or planted, perhaps as a link) is removed first, which never
// touches what a link points to. Changes hold the keyring's lock, so no
// other change is writing it.
IOBUF create_tmp_file(const char *tmpfname) {
  if (::unlink(tmpfname) && errno != ENOENT) {
    return nullptr;
  }
  return create_private(tmpfname);
}

// The file a change of the keyring fname writes: fname itself, or, when
// fname is a symbolic link (into a vault, say), the file it points to, so
// that the change reaches that file and the link stays a link.
char *write_target(const char *fname) {
  struct stat st;
  if (!::lstat(fname, &st) && S_ISLNK(st.st_mode)) {
    if (char *real = ::realpath(fname, nullptr)) {
      char *target = xstrdup(real);
      std::free(real);
      return target;
    }
  }
  return xstrdup(fname);
}

// Copies a file byte for byte, for file systems without hard links.
int copy_file(const char *from, const char *to) {
  const int in = ::open(from, O_RDONLY);
  if (in < 0) {
    return -1;
  }
  const int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    errno = e;
    return -1;
  }
  struct stat st;
  int rc = ::fstat(in, &st) || ::fchmod(out, st.st_mode & 07777) ? -1 : 0;
  byte buf[8192];
  ssize_t n;
  while (!rc && (n = ::read(in, buf, sizeof buf)) != 0) {
    if (n < 0) {
      rc = errno == EINTR ? 0 : -1;
      continue;
    }
    for (ssize_t done = 0; !rc && done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w > 0) {
        done += w;
      } else if (w < 0 && errno != EINTR) {
        rc = -1;
      }
    }
  }
  const int e = errno;
  ::close(in);
  if (::close(out) && !rc) {
    rc = -1;
  } else {
    errno = e;
  }
  return rc;
}

// The previous keyring as "<name>~": a second name for the same file, so
// the keyring's own name never disappears; a copy where links are refused.
int make_backup(const char *fname, const char *bakfname) {
  if (::unlink(bakfname) && errno != ENOENT) {
    return -1;
  }
  if (!::link(fname, bakfname) || errno == ENOENT) {
    return 0;  // done, or the keyring itself is gone: nothing to keep
  }
  return copy_file(fname, bakfname);
}

// Puts the complete temporary file in place of the keyring: forced to disk
// with the permissions of the keyring it replaces (0600 for a secret keyring
// unless permissions are preserved), then renamed over the keyring in one
// step. A write or close failure removes the temporary file.
int install_tmp_file(IOBUF newfp, const char *tmpfname, const char *bakfname, const char *fname,
                     int secret) {
  struct stat st;
  const bool have_old = !::stat(fname, &st);
  mode_t mode = 0600;
  int perm_errno = 0;
  if (!secret || opt.preserve_permissions) {
    if (have_old) {
      mode = st.st_mode & 07777;
    } else {
      perm_errno = errno;
    }
  }
  const int fd = iobuf_get_fd(newfp);
  if (iobuf_flush(newfp) || ::fsync(fd)) {
    k27_log_error(_("%s: write error: %s\n"), tmpfname, std::strerror(errno));
    iobuf_cancel(newfp);
    return K27ERR_FILE_WRITE_ERROR;
  }
  if (::fchmod(fd, mode) && !perm_errno) {
    perm_errno = errno;
  }
  if (iobuf_close(newfp)) {
    k27_log_error(_("%s: close failed: %s\n"), tmpfname, std::strerror(errno));
    ::unlink(tmpfname);
    return K27ERR_FILE_CLOSE_ERROR;
  }

  iobuf_ioctl(nullptr, 2, 0, const_cast<char *>(tmpfname));
  iobuf_ioctl(nullptr, 2, 0, const_cast<char *>(bakfname));
  iobuf_ioctl(nullptr, 2, 0, const_cast<char *>(fname));

  if (!secret && make_backup(fname, bakfname)) {
    k27_log_error(_("can't make backup `%s': %s\n"), bakfname, std::strerror(errno));
    return K27ERR_FILE_RENAME_ERROR;
  }
  if (::rename(tmpfname, fname)) {
    k27_log_error(_("renaming `%s' to `%s' failed: %s\n"), tmpfname, fname, std::strerror(errno));
    if (secret) {
      k27_log_info(_("WARNING: 2 files with confidential information exists.\n"));
      k27_log_info(_("%s is the unchanged one\n"), fname);
      k27_log_info(_("%s is the new one\n"), tmpfname);
      k27_log_info(_("Please fix this possible security flaw\n"));
    }
    return K27ERR_FILE_RENAME_ERROR;
  }
  if (perm_errno) {
    k27_log_error(_("WARNING: unable to restore permissions to `%s': %s"), fname, std::strerror(perm_errno));
  }
  return 0;
}

// Whether the key-ID table holds every key ID of what the open stream fp
// of kr's file reads.
bool table_covers_stream(KR_NAME kr, IOBUF fp) {
  struct stat st;
  return fp && !::fstat(iobuf_get_fd(fp), &st) && keyring_table_covers(kr, keyring_stamp_of(st));
}

// After this process replaced kr's file: a change of content the key-ID
// table held every key ID of leaves the new file covered too, as the
// caller notes the key IDs of what it wrote; any other leaves it not.
void carry_table(KR_NAME kr, bool covered) {
  struct stat st;
  if (covered && !::stat(kr->fname, &st)) {
    const keyring_stamp now = keyring_stamp_of(st);
    keyring_note_covered(kr, &now);
  } else {
    keyring_note_covered(kr, nullptr);
  }
}

// The keyring copied with one block inserted, deleted or replaced.
int do_copy(copy_mode mode, KR_NAME kr, KBNODE root, int secret, off_t start_offset, unsigned n_packets) {
  xstr_ptr target(write_target(kr->fname));
  const char *fname = target.get();
  if (::access(fname, W_OK)) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  iobuf_ptr fp(keyring_open_stream(fname));
  if (mode == kInsert && !fp && errno == ENOENT) {
    // The keyring disappeared: the block becomes the whole new file.
    IOBUF newfp = create_private(fname);
    if (!newfp) {
      k27_log_error(_("can't create `%s': %s\n"), fname, std::strerror(errno));
      return K27ERR_FILE_OPEN_ERROR;
    }
    if (!opt.quiet) {
      k27_log_info(_("%s: keyring created\n"), fname);
    }
    if (write_nodes(newfp, root, false)) {
      iobuf_cancel(newfp);
      return K27ERR_FILE_WRITE_ERROR;
    }
    if (iobuf_flush(newfp) || ::fsync(iobuf_get_fd(newfp)) || iobuf_close(newfp)) {
      k27_log_error(_("%s: close failed: %s\n"), fname, std::strerror(errno));
      return K27ERR_FILE_CLOSE_ERROR;
    }
    carry_table(kr, false);
    return 0;
  }
  if (!fp) {
    k27_log_error(_("can't open `%s': %s\n"), fname, std::strerror(errno));
    return K27ERR_FILE_OPEN_ERROR;
  }

  const bool covered = table_covers_stream(kr, fp.get());
  xstr_ptr tmpfname(xstrconcat(fname, ".tmp", nullptr));
  xstr_ptr bakfname(xstrconcat(fname, "~", nullptr));
  IOBUF newfp = create_tmp_file(tmpfname.get());
  if (!newfp) {
    k27_log_error(_("can't create `%s': %s\n"), tmpfname.get(), std::strerror(errno));
    return K27ERR_FILE_OPEN_ERROR;
  }

  int rc = 0;
  if (mode == kDelete || mode == kUpdate) {
    rc = copy_some_packets(fp.get(), newfp, start_offset);
    if (rc) {
      k27_log_error("%s: copy to `%s' failed: %s\n", fname, tmpfname.get(), k27_errstr(rc));
    } else {
      k27_assert(n_packets);
      rc = skip_some_packets(fp.get(), n_packets);
      if (rc) {
        k27_log_error("%s: skipping %u packets failed: %s\n", fname, n_packets, k27_errstr(rc));
      }
    }
  }
  if (!rc && (mode == kInsert || mode == kUpdate)) {
    if (mode == kInsert) {
      rc = copy_all_packets(fp.get(), newfp);
      if (rc != -1) {
        k27_log_error("%s: copy to `%s' failed: %s\n", fname, tmpfname.get(), k27_errstr(rc));
      } else {
        rc = 0;
      }
    }
    if (!rc) {
      rc = write_nodes(newfp, root, true);
    }
  }
  if (!rc && (mode == kDelete || mode == kUpdate)) {
    rc = copy_all_packets(fp.get(), newfp);
    if (rc != -1) {
      k27_log_error("%s: copy to `%s' failed: %s\n", fname, tmpfname.get(), k27_errstr(rc));
    } else {
      rc = 0;
    }
  }
  if (rc) {
    iobuf_cancel(newfp);
    return rc;
  }
  if (iobuf_close(fp.release())) {
    k27_log_error(_("%s: close failed: %s\n"), fname, std::strerror(errno));
    iobuf_cancel(newfp);
    return K27ERR_FILE_CLOSE_ERROR;
  }
  rc = install_tmp_file(newfp, tmpfname.get(), bakfname.get(), fname, secret);
  if (!rc) {
    carry_table(kr, covered);
  }
  return rc;
}

// The found block's packet count, read once when a search did not read it.
int count_found_block(KEYRING_HANDLE hd) {
  if (hd->found.n_packets) {
    return 0;
  }
  const int rc = keyring_get_keyblock(hd, nullptr);
  if (rc) {
    k27_log_error("re-reading keyblock failed: %s\n", k27_errstr(rc));
    return rc;
  }
  k27_assert(hd->found.n_packets);
  return 0;
}

// The found block's position made good for the file as it is now. When the
// file was replaced since the block was read (by another process, or by a
// signature-cache rebuild of this one, as a validity check may start while
// the key editor holds a block), its offset and packet count describe some
// other content: the block is looked up again by its primary key's
// fingerprint and read anew. *same tells whether it is then still what was
// read, and *as_read keeps the read copy of what was read then. Changes
// run under the keyring locks, so the file cannot change again before the
// copy. -1 when the handle has no found block.
int locate_found_block(KEYRING_HANDLE hd, bool *same, std::vector<byte> *as_read) {
  if (!hd->found.kr) {
    return -1;
  }
  *same = true;
  int rc = count_found_block(hd);
  if (rc) {
    return rc;
  }
  struct stat st;
  if (!::stat(hd->found.kr->fname, &st) && keyring_stamp_of(st) == hd->found.stamp) {
    return 0;
  }
  as_read->clear();
  if (hd->found.raw) {
    as_read->swap(*hd->found.raw);
  }
  KEYDB_SEARCH_DESC desc;
  std::memset(&desc, 0, sizeof desc);
  desc.mode = KEYDB_SEARCH_MODE_FPR;
  std::memcpy(desc.u.fpr, hd->found.fpr, MAX_FINGERPRINT_LEN);
  const char *fname = hd->found.kr->fname;
  keyring_search_reset(hd);
  // A subkey with that fingerprint is not the block.
  while (!(rc = keyring_search(hd, &desc, 1, nullptr)) && hd->found.pk_no != 1) {
  }
  if (rc == -1) {
    k27_log_error(_("key block not found anymore in `%s'\n"), fname);
    return hd->secret ? K27ERR_SECRET_KEY_NOT_AVAILABLE : K27ERR_PUBLIC_KEY_NOT_FOUND;
  }
  if (rc || (rc = count_found_block(hd))) {
    return rc;
  }
  *same = hd->found.raw && *hd->found.raw == *as_read;
  return 0;
}

// The file an insert goes to: the last match's, the one being searched, or
// the handle's own resource; null for none.
KR_NAME insert_target(KEYRING_HANDLE hd) {
  if (hd->found.kr) {
    return hd->found.kr;
  }
  if (hd->current.kr) {
    return hd->current.kr;
  }
  return hd->resource;
}

// Changes close the handle's search stream: the handle must be reset before
// it searches again.
void close_search_stream(KEYRING_HANDLE hd) {
  (void)iobuf_close(hd->current.iobuf);
  hd->current.iobuf = nullptr;
  keyring_index_drop(hd->current.index);
  hd->current.index = nullptr;
}

// Writes the file anew with kb in the found block's place (kUpdate) or
// without it (kDelete); the handle has no found block afterwards.
int rewrite_found(KEYRING_HANDLE hd, copy_mode mode, KBNODE kb) {
  close_search_stream(hd);
  const int rc = do_copy(mode, hd->found.kr, kb, hd->secret, hd->found.offset, hd->found.n_packets);
  if (!rc && kb && !hd->secret) {
    keyring_note_keyids(kb);
  }
  hd->found.kr = nullptr;
  hd->found.offset = 0;
  return rc;
}

// After locate_found_block found the block changed: the handle keeps
// what was read, and a stamp no file has, so that every later look
// compares the stored block with it again and a change made from the read
// copy stays refused.
void keep_as_read(KEYRING_HANDLE hd, std::vector<byte> &&as_read) {
  *hd->found.raw = std::move(as_read);
  hd->found.stamp = keyring_stamp{};
}

}  // namespace

int keyring_update_keyblock(KEYRING_HANDLE hd, KBNODE kb) {
  bool same;
  std::vector<byte> as_read;
  int rc = locate_found_block(hd, &same, &as_read);
  if (rc) {
    return rc;
  }
  if (!same) {
    // What kb was made from is no longer what is stored: writing it would
    // undo another writer's change. The caller makes its change on the
    // block as stored (keyring_found_changed).
    keep_as_read(hd, std::move(as_read));
    k27_log_error(_("key block in `%s' was changed by another process since it was read - not written\n"),
                  hd->found.kr->fname);
    return K27ERR_GENERAL_ERROR;
  }
  return rewrite_found(hd, kUpdate, kb);
}

int keyring_found_changed(KEYRING_HANDLE hd, KBNODE *ret_read, KBNODE *ret_stored) {
  *ret_read = *ret_stored = nullptr;
  bool same;
  std::vector<byte> as_read;
  int rc = locate_found_block(hd, &same, &as_read);
  if (rc || same) {
    return rc;
  }
  if (!hd->secret && !as_read.empty() && keyring_parse_read_copy(as_read, ret_read)) {
    return K27ERR_INVALID_KEYRING;
  }
  if ((rc = keyring_get_keyblock(hd, ret_stored))) {
    release_kbnode(*ret_read);
    *ret_read = nullptr;
    return rc;
  }
  // The block as stored is set aside for keyring_found_rebase: until the
  // caller has joined its change with it, the handle stays on what was read.
  if (!hd->found.stored_raw) {
    hd->found.stored_raw = new std::vector<byte>;
  }
  hd->found.stored_raw->swap(*hd->found.raw);
  hd->found.stored_stamp = hd->found.stamp;
  keep_as_read(hd, std::move(as_read));
  hd->found.rebase_ready = true;
  return 1;
}

void keyring_found_rebase(KEYRING_HANDLE hd) {
  if (!hd->found.kr || !hd->found.rebase_ready) {
    return;
  }
  hd->found.raw->swap(*hd->found.stored_raw);
  hd->found.stored_raw->clear();
  hd->found.stamp = hd->found.stored_stamp;
  hd->found.rebase_ready = false;
}

int keyring_insert_keyblock(KEYRING_HANDLE hd, KBNODE kb) {
  KR_NAME kr = insert_target(hd);
  if (!kr) {
    return K27ERR_GENERAL_ERROR;
  }
  close_search_stream(hd);
  const int rc = do_copy(kInsert, kr, kb, hd->secret, 0, 0);
  if (!rc && !hd->secret) {
    keyring_note_keyids(kb);
  }
  return rc;
}

struct keyring_batch {
  IOBUF newfp;
  KR_NAME kr;
  bool covered;  // the key-ID table covers the content copied
  xstr_ptr fname;
  xstr_ptr tmpfname;
  xstr_ptr bakfname;
  int secret;
};

int keyring_batch_begin(KEYRING_HANDLE hd, struct keyring_batch **ret_batch) {
  *ret_batch = nullptr;
  KR_NAME kr = insert_target(hd);
  if (!kr) {
    return K27ERR_GENERAL_ERROR;
  }
  const char *fname = kr->fname;
  close_search_stream(hd);
  if (::access(fname, W_OK) && errno != ENOENT) {
    return K27ERR_FILE_WRITE_ERROR;
  }
  auto batch = std::make_unique<keyring_batch>();
  batch->kr = kr;
  batch->fname.reset(write_target(fname));
  fname = batch->fname.get();
  batch->tmpfname.reset(xstrconcat(fname, ".tmp", nullptr));
  batch->bakfname.reset(xstrconcat(fname, "~", nullptr));
  batch->secret = hd->secret;
  iobuf_ptr fp(keyring_open_stream(fname));
  if (!fp && errno != ENOENT) {
    k27_log_error(_("can't open `%s': %s\n"), fname, std::strerror(errno));
    return K27ERR_FILE_OPEN_ERROR;
  }
  batch->covered = table_covers_stream(kr, fp.get());
  batch->newfp = create_tmp_file(batch->tmpfname.get());
  if (!batch->newfp) {
    k27_log_error(_("can't create `%s': %s\n"), batch->tmpfname.get(), std::strerror(errno));
    return K27ERR_FILE_OPEN_ERROR;
  }
  if (fp) {
    int rc = copy_all_packets(fp.get(), batch->newfp);
    if (rc != -1) {
      k27_log_error("%s: copy to `%s' failed: %s\n", fname, batch->tmpfname.get(), k27_errstr(rc));
      iobuf_cancel(batch->newfp);
      return rc ? rc : K27ERR_FILE_WRITE_ERROR;
    }
  }
  *ret_batch = batch.release();
  return 0;
}

int keyring_batch_add(struct keyring_batch *batch, KBNODE kb) {
  const int rc = write_nodes(batch->newfp, kb, true);
  if (!rc && !batch->secret) {
    keyring_note_keyids(kb);
  }
  return rc;
}

int keyring_batch_commit(struct keyring_batch *batch) {
  std::unique_ptr<keyring_batch> owner(batch);
  const int rc = install_tmp_file(batch->newfp, batch->tmpfname.get(), batch->bakfname.get(),
                                  batch->fname.get(), batch->secret);
  if (!rc) {
    carry_table(batch->kr, batch->covered);
  }
  return rc;
}

void keyring_batch_cancel(struct keyring_batch *batch) {
  std::unique_ptr<keyring_batch> owner(batch);
  iobuf_cancel(batch->newfp);
}

int keyring_delete_keyblock(KEYRING_HANDLE hd) {
  // A key asked to be deleted goes, whatever was added to it meanwhile.
  bool same;
  std::vector<byte> as_read;
  int rc = locate_found_block(hd, &same, &as_read);
  if (rc) {
    return rc;
  }
  return rewrite_found(hd, kDelete, nullptr);
}

int keyring_rebuild_cache(void *token, int noisy) {
  KEYRING_HANDLE hd = keyring_new(token, 0);
  if (!keyring_is_writable(token)) {
    // Not ours to replace (nor to lock): its signatures are checked when
    // they are used.
    if (noisy && !opt.quiet) {
      k27_log_info(_("keyring `%s' is not writable - not cached\n"), keyring_get_resource_name(hd));
    }
    keyring_release(hd);
    return 0;
  }
  KEYDB_SEARCH_DESC desc;
  std::memset(&desc, 0, sizeof desc);
  desc.mode = KEYDB_SEARCH_MODE_FIRST;
  KBNODE keyblock = nullptr;
  IOBUF tmpfp = nullptr;
  xstr_ptr tmpfname, bakfname, resname;
  unsigned long count = 0, sigcount = 0;

  int rc = keyring_lock(hd, 1);
  while (!rc) {
    if ((rc = keyring_search(hd, &desc, 1, nullptr))) {
      if (rc != -1) {
        k27_log_error("keyring_search failed: %s\n", k27_errstr(rc));
      }
      break;
    }
    desc.mode = KEYDB_SEARCH_MODE_NEXT;
    if (!tmpfp) {
      if (noisy && !opt.quiet) {
        k27_log_info(_("caching keyring `%s'\n"), keyring_get_resource_name(hd));
      }
      resname.reset(write_target(keyring_get_resource_name(hd)));
      tmpfname.reset(xstrconcat(resname.get(), ".tmp", nullptr));
      bakfname.reset(xstrconcat(resname.get(), "~", nullptr));
      if (!(tmpfp = create_tmp_file(tmpfname.get()))) {
        k27_log_error(_("can't create `%s': %s\n"), tmpfname.get(), std::strerror(errno));
        rc = K27ERR_FILE_OPEN_ERROR;
        break;
      }
    }
    release_kbnode(keyblock);
    if ((rc = keyring_get_keyblock(hd, &keyblock))) {
      k27_log_error("keyring_get_keyblock failed: %s\n", k27_errstr(rc));
      break;
    }
    if (keyblock->pkt->pkttype != PKT_PUBLIC_KEY) {
      k27_log_error("unexpected keyblock found (pkttype=%d)%s\n", keyblock->pkt->pkttype,
                    noisy ? " - deleted" : "");
      if (noisy) {
        continue;  // left out of the rewritten keyring
      }
      k27_log_info("Hint: backup your keys and try running `%s'\n", "ovx --rebuild-keydb-caches");
      rc = K27ERR_INVALID_KEYRING;
      break;
    }
    for (KBNODE node = keyblock; node; node = node->next) {
      if (node->pkt->pkttype != PKT_SIGNATURE) {
        continue;
      }
      PKT_signature *sig = node->pkt->pkt.signature;
      if (!opt.no_sig_cache && sig->flags.checked && sig->flags.valid &&
          (check_digest_algo(sig->digest_algo) || check_pubkey_algo(sig->pubkey_algo))) {
        // A good result that can no longer be confirmed is dropped.
        sig->flags.checked = sig->flags.valid = 0;
      } else {
        check_key_signature(keyblock, node, nullptr);
      }
      sigcount++;
    }
    if ((rc = write_nodes(tmpfp, keyblock, true))) {
      break;
    }
    if (!(++count % 50) && noisy && !opt.quiet) {
      k27_log_info(_("%lu keys cached so far (%lu signatures)\n"), count, sigcount);
    }
  }
  if (rc == -1) {
    rc = 0;
    if (noisy || opt.verbose) {
      k27_log_info(_("%lu keys cached (%lu signatures)\n"), count, sigcount);
    }
    if (tmpfp) {
      // The search stream reads the old file: close it before the rename.
      keyring_search_reset(hd);
      rc = install_tmp_file(tmpfp, tmpfname.get(), bakfname.get(), resname.get(), 0);
      tmpfp = nullptr;
    }
  }
  if (tmpfp) {
    iobuf_cancel(tmpfp);
  }
  release_kbnode(keyblock);
  keyring_lock(hd, 0);
  keyring_release(hd);
  return rc;
}
