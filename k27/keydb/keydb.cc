// The key resources: the process-wide registry of keyring files and the
// database handles that search all public (or all secret) keyrings as one
// database, read the block found, change it, insert new blocks and rebuild
// the signature caches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keydb.h"
#include "keyring.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "util.h"

namespace {

struct resource_item {
  KeydbResourceType type;
  union {
    KEYRING_HANDLE kr;
  } u;
  void *token;
  int secret;
};

resource_item all_resources[MAX_KEYDB_RESOURCES];
int used_resources;
void *primary_keyring;
bool any_public, any_secret;
int active_handles;

// The magic number of another kind of resource file, refused as a keyring
// (in either byte order).
constexpr byte kRefusedMagic[4] = {0x13, 0x57, 0x9A, 0xCE};
constexpr byte kRefusedMagicSwapped[4] = {0xCE, 0x9A, 0x57, 0x13};

// Creates a missing keyring file, empty, under its lock file.
int maybe_create_keyring(char *filename, bool force) {
  if (!::access(filename, F_OK)) {
    return 0;
  }
  if (!force) {
    return K27ERR_FILE_OPEN_ERROR;
  }
  char *last_slash = std::strrchr(filename, '/');
  if (last_slash) {
    *last_slash = 0;
    if (::access(filename, F_OK)) {
      static bool tried;
      if (!tried) {
        tried = true;
        try_make_homedir(filename);
      }
      if (::access(filename, F_OK)) {
        *last_slash = '/';
        return K27ERR_FILE_OPEN_ERROR;
      }
    }
    *last_slash = '/';
  }

  DOTLOCK lockhd = create_dotlock(filename);
  if (!lockhd) {
    if (opt.verbose) {
      k27_log_info("can't allocate lock for `%s'\n", filename);
    }
    return K27ERR_GENERAL_ERROR;
  }
  int rc = 0;
  if (make_dotlock(lockhd, -1)) {
    k27_log_info("can't lock `%s'\n", filename);
    rc = K27ERR_GENERAL_ERROR;
  } else if (::access(filename, F_OK)) {
    // Still missing: nobody made it while we waited for the lock.
    const mode_t oldmask = ::umask(077);
    IOBUF iobuf = nullptr;
    if (is_secured_filename(filename)) {
      errno = EPERM;
    } else {
      iobuf = iobuf_create(filename);
    }
    ::umask(oldmask);
    if (!iobuf || iobuf_close(iobuf)) {
      k27_log_error(_("error creating keyring `%s': %s\n"), filename, std::strerror(errno));
      rc = K27ERR_FILE_OPEN_ERROR;
    } else {
      if (!opt.quiet) {
        k27_log_info(_("keyring `%s' created\n"), filename);
      }
      iobuf_ioctl(nullptr, 2, 0, filename);
    }
  }
  release_dotlock(lockhd);
  destroy_dotlock(lockhd);
  return rc;
}

// The first n bytes of a file in buf; false when it is shorter or cannot
// be read (or is not a regular file: nothing here waits on a FIFO).
bool read_start(const char *filename, byte *buf, size_t n) {
  const int fd = open_regular_file(filename, O_RDONLY);
  if (fd == -1) {
    return false;
  }
  const bool all = ::read(fd, buf, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return all;
}

// Whether the file begins with the refused magic number; a file that cannot
// be read (or is shorter than four bytes) is a keyring.
bool has_refused_magic(const char *filename) {
  byte magic[4];
  return read_start(filename, magic, sizeof magic) &&
         (!std::memcmp(magic, kRefusedMagic, 4) || !std::memcmp(magic, kRefusedMagicSwapped, 4));
}

// An armor line starts with five dashes; a packet never does.
bool is_armored(const char *filename) {
  byte start[5];
  return read_start(filename, start, sizeof start) && !std::memcmp(start, "-----", sizeof start);
}

// Why a keyring could not be used: for one that could not be opened, the
// reason given, the system's reason, or that its directory (the home
// directory, mostly) does not exist. info: only noted (the default secret
// keyring may be missing).
void report_resource_failure(const char *name, int rc, int open_errno, const char *reason, bool info) {
  void (*report)(const char *, ...) = info ? k27_log_info : k27_log_error;
  if (reason) {
    report(_("keyblock resource `%s': %s: %s\n"), name, k27_errstr(rc), _(reason));
    return;
  }
  if (rc != K27ERR_FILE_OPEN_ERROR || !open_errno) {
    report(_("keyblock resource `%s': %s\n"), name, k27_errstr(rc));
    return;
  }
  char *dir = make_dirname(name);
  if (::access(dir, F_OK)) {
    report(_("keyblock resource `%s': %s: the directory `%s' does not exist\n"), name, k27_errstr(rc), dir);
  } else {
    report(_("keyblock resource `%s': %s: %s\n"), name, k27_errstr(rc), std::strerror(open_errno));
  }
  xfree(dir);
}

}  // namespace

struct keydb_handle {
  int locked;
  int found;    // slot of the last match, -1 for none
  int current;  // slot being searched
  int used;
  resource_item active[MAX_KEYDB_RESOURCES];
};

namespace {

bool found_in_range(KEYDB_HANDLE hd) { return hd->found >= 0 && hd->found < hd->used; }

// The slot an insert goes to: the last match, else the resource being
// searched (as keydb_locate_writable leaves it); -1 for none.
int insert_slot(KEYDB_HANDLE hd) {
  if (found_in_range(hd)) {
    return hd->found;
  }
  if (hd->current >= 0 && hd->current < hd->used) {
    return hd->current;
  }
  return -1;
}

// The handle whose write locks keydb_hold_locks holds, null when none.
KEYDB_HANDLE lock_holder;

int lock_all(KEYDB_HANDLE hd) {
  int rc = 0;
  int i;
  for (i = 0; !rc && i < hd->used; i++) {
    if (hd->active[i].type == KEYDB_RESOURCE_TYPE_KEYRING) {
      rc = keyring_lock(hd->active[i].u.kr, 1);
    }
  }
  if (rc) {
    // Undo what was taken, from the failing slot down to the first.
    for (i--; i >= 0; i--) {
      if (hd->active[i].type == KEYDB_RESOURCE_TYPE_KEYRING) {
        keyring_lock(hd->active[i].u.kr, 0);
      }
    }
  } else {
    hd->locked = 1;
  }
  return rc;
}

void drop_locks(KEYDB_HANDLE hd) {
  for (int i = hd->used - 1; i >= 0; i--) {
    if (hd->active[i].type == KEYDB_RESOURCE_TYPE_KEYRING) {
      keyring_lock(hd->active[i].u.kr, 0);
    }
  }
}

void unlock_all(KEYDB_HANDLE hd) {
  if (!hd->locked) {
    return;
  }
  drop_locks(hd);
  hd->locked = 0;
}

// One change of the database under the write locks; a handle that holds
// them already (keydb_lock) keeps them.
template <typename Op>
int change_locked(KEYDB_HANDLE hd, int slot, Op op) {
  const bool held = hd->locked;
  int rc = held ? 0 : lock_all(hd);
  if (rc) {
    return rc;
  }
  rc = hd->active[slot].type == KEYDB_RESOURCE_TYPE_KEYRING ? op(hd->active[slot].u.kr) : K27ERR_GENERAL_ERROR;
  if (!held) {
    unlock_all(hd);
  }
  return rc;
}

// A change of the block the last search found: -1 when none was found,
// nothing done with --dry-run.
template <typename Op>
int change_found(KEYDB_HANDLE hd, Op op) {
  if (!hd) {
    return K27ERR_INVALID_ARGUMENT;
  }
  if (!found_in_range(hd)) {
    return -1;
  }
  if (opt.dry_run) {
    return 0;
  }
  return change_locked(hd, hd->found, op);
}

int search_one(KEYDB_HANDLE hd, KeydbSearchMode mode, const u32 *kid, const byte *fpr) {
  KEYDB_SEARCH_DESC desc;
  std::memset(&desc, 0, sizeof desc);
  desc.mode = mode;
  if (kid) {
    desc.u.kid[0] = kid[0];
    desc.u.kid[1] = kid[1];
  }
  if (fpr) {
    std::memcpy(desc.u.fpr, fpr, MAX_FINGERPRINT_LEN);
  }
  return keydb_search(hd, &desc, 1);
}

}  // namespace

// ---- Registration -------------------------------------------------------------------

int keydb_add_resource(const char *url, int flags, int secret) {
  const char *resname = url;
  bool force = flags & KEYDB_RESOURCE_FLAG_FORCE;
  const bool readonly = flags & KEYDB_RESOURCE_FLAG_READONLY;
  if (readonly) {
    force = false;
  }
  KeydbResourceType rt = KEYDB_RESOURCE_TYPE_NONE;
  char *filename = nullptr;
  int rc = 0;
  int open_errno = 0;
  const char *not_regular = nullptr;

  // A prefix names the kind of resource; only names longer than the prefix
  // can have one.
  static constexpr char kPrefix[] = "orvix-ring:";
  constexpr size_t kPrefixLen = sizeof kPrefix - 1;
  if (std::strlen(resname) > kPrefixLen) {
    if (!std::strncmp(resname, kPrefix, kPrefixLen)) {
      rt = KEYDB_RESOURCE_TYPE_KEYRING;
      resname += kPrefixLen;
    } else if (std::strchr(resname, ':')) {
      k27_log_error("invalid key resource URL `%s'\n", url);
      rc = K27ERR_GENERAL_ERROR;
    }
  }

  if (!rc) {
    if (*resname == '/') {
      filename = xstrdup(resname);
    } else if (std::strchr(resname, '/')) {
      filename = make_filename(resname, nullptr);
    } else {
      filename = make_filename(opt.homedir ? opt.homedir : ".", resname, nullptr);
    }
    if (!force && !readonly) {
      force = secret ? !any_secret : !any_public;
    }
    // A directory, FIFO or device in the keyring's place is refused before
    // anything is opened or created beside it: reading a FIFO would wait
    // for ever, and a change would leave its temporary file behind.
    not_regular = not_regular_file_text(filename);
    if (!not_regular && rt == KEYDB_RESOURCE_TYPE_NONE && !has_refused_magic(filename)) {
      rt = KEYDB_RESOURCE_TYPE_KEYRING;
    }
    if (not_regular) {
      rc = K27ERR_FILE_OPEN_ERROR;  // reported below, with the reason
    } else if (rt == KEYDB_RESOURCE_TYPE_NONE) {
      k27_log_error("unknown type of key resource `%s'\n", url);
      rc = K27ERR_GENERAL_ERROR;
    } else if (is_armored(filename)) {
      k27_log_error(_("keyring `%s' is ASCII armored, but keyrings are binary: `ovx --dearmor %s' writes the "
                      "binary form to `%s.ovx'\n"),
                    filename, filename, filename);
      rc = K27ERR_INVALID_KEYRING;
    } else if ((rc = maybe_create_keyring(filename, force))) {
      open_errno = errno;
    } else {
      void *token;
      if (keyring_register_filename(filename, secret, &token)) {
        if (used_resources >= MAX_KEYDB_RESOURCES) {
          rc = K27ERR_RESOURCE_LIMIT;
        } else {
          if (flags & KEYDB_RESOURCE_FLAG_PRIMARY) {
            primary_keyring = token;
          }
          resource_item &r = all_resources[used_resources++];
          r.type = KEYDB_RESOURCE_TYPE_KEYRING;
          r.u.kr = nullptr;
          r.token = token;
          r.secret = !!secret;
        }
      } else if (flags & KEYDB_RESOURCE_FLAG_PRIMARY) {
        primary_keyring = token;
      }
    }
  }

  if (rc) {
    // A file in the way is an error even where a missing one is not.
    report_resource_failure(filename ? filename : url, rc, open_errno, not_regular,
                            (flags & KEYDB_RESOURCE_FLAG_DEFAULT) && secret && !not_regular);
  } else if (secret) {
    any_secret = true;
  } else {
    any_public = true;
  }
  xfree(filename);
  return rc;
}

// ---- Handles -----------------------------------------------------------------------

KEYDB_HANDLE keydb_new(int secret) {
  KEYDB_HANDLE hd = static_cast<KEYDB_HANDLE>(xmalloc_clear(sizeof(*hd)));
  hd->found = -1;
  k27_assert(used_resources <= MAX_KEYDB_RESOURCES);
  int j = 0;
  for (int i = 0; i < used_resources; i++) {
    if (!all_resources[i].secret != !secret || all_resources[i].type != KEYDB_RESOURCE_TYPE_KEYRING) {
      continue;
    }
    hd->active[j] = all_resources[i];
    hd->active[j].u.kr = keyring_new(all_resources[i].token, secret);
    j++;
  }
  hd->used = j;
  active_handles++;
  return hd;
}

void keydb_release(KEYDB_HANDLE hd) {
  if (!hd) {
    return;
  }
  k27_assert(active_handles > 0);
  active_handles--;
  if (hd == lock_holder) {
    lock_holder = nullptr;
  }
  unlock_all(hd);
  for (int i = 0; i < hd->used; i++) {
    if (hd->active[i].type == KEYDB_RESOURCE_TYPE_KEYRING) {
      keyring_release(hd->active[i].u.kr);
    }
  }
  xfree(hd);
}

const char *keydb_get_resource_name(KEYDB_HANDLE hd) {
  if (!hd) {
    return "";
  }
  int idx = hd->found;
  if (idx < 0 || idx >= hd->used) {
    idx = hd->current;
  }
  if (idx < 0 || idx >= hd->used) {
    idx = 0;
  }
  const char *s = nullptr;
  if (idx < hd->used && hd->active[idx].type == KEYDB_RESOURCE_TYPE_KEYRING) {
    s = keyring_get_resource_name(hd->active[idx].u.kr);
  }
  return s ? s : "";
}

// ---- Reading and changing ------------------------------------------------------------

namespace {

// The keyring of the last match: 0 with *kr, -1 when nothing was found, or
// an error code.
int found_keyring(KEYDB_HANDLE hd, KEYRING_HANDLE *kr) {
  if (!hd) {
    return K27ERR_INVALID_ARGUMENT;
  }
  if (!found_in_range(hd)) {
    return -1;
  }
  if (hd->active[hd->found].type != KEYDB_RESOURCE_TYPE_KEYRING) {
    return K27ERR_GENERAL_ERROR;
  }
  *kr = hd->active[hd->found].u.kr;
  return 0;
}

}  // namespace

int keydb_get_keyblock(KEYDB_HANDLE hd, KBNODE *ret_kb) {
  KEYRING_HANDLE kr;
  const int rc = found_keyring(hd, &kr);
  return rc ? rc : keyring_get_keyblock(kr, ret_kb);
}

int keydb_update_keyblock(KEYDB_HANDLE hd, KBNODE kb) {
  return change_found(hd, [kb](KEYRING_HANDLE kr) { return keyring_update_keyblock(kr, kb); });
}

int keydb_insert_keyblock(KEYDB_HANDLE hd, KBNODE kb) {
  if (!hd) {
    return K27ERR_INVALID_ARGUMENT;
  }
  if (opt.dry_run) {
    return 0;
  }
  const int idx = insert_slot(hd);
  if (idx < 0) {
    return K27ERR_GENERAL_ERROR;
  }
  return change_locked(hd, idx, [kb](KEYRING_HANDLE kr) { return keyring_insert_keyblock(kr, kb); });
}

int keydb_lock(KEYDB_HANDLE hd) {
  if (!hd) {
    return K27ERR_INVALID_ARGUMENT;
  }
  if (opt.dry_run || hd->locked) {
    return 0;
  }
  return lock_all(hd);
}

void keydb_unlock(KEYDB_HANDLE hd) {
  if (hd) {
    unlock_all(hd);
  }
}

int keydb_found_changed(KEYDB_HANDLE hd, KBNODE *ret_read, KBNODE *ret_stored) {
  *ret_read = *ret_stored = nullptr;
  KEYRING_HANDLE kr;
  const int rc = found_keyring(hd, &kr);
  return rc ? rc : keyring_found_changed(kr, ret_read, ret_stored);
}

int keydb_found_rebase(KEYDB_HANDLE hd) {
  KEYRING_HANDLE kr;
  const int rc = found_keyring(hd, &kr);
  if (!rc) {
    keyring_found_rebase(kr);
  }
  return rc;
}

int keydb_insert_batch_begin(KEYDB_HANDLE hd, struct keyring_batch **ret_batch) {
  *ret_batch = nullptr;
  if (!hd) {
    return K27ERR_INVALID_ARGUMENT;
  }
  if (opt.dry_run) {
    return 0;
  }
  const int idx = insert_slot(hd);
  if (idx < 0 || hd->active[idx].type != KEYDB_RESOURCE_TYPE_KEYRING) {
    return K27ERR_GENERAL_ERROR;
  }
  int rc = lock_all(hd);
  if (!rc && (rc = keyring_batch_begin(hd->active[idx].u.kr, ret_batch))) {
    unlock_all(hd);
  }
  return rc;
}

int keydb_insert_batch_add(struct keyring_batch *batch, KBNODE kb) {
  return batch ? keyring_batch_add(batch, kb) : 0;
}

int keydb_insert_batch_end(KEYDB_HANDLE hd, struct keyring_batch *batch, int commit) {
  int rc = 0;
  if (batch && commit) {
    rc = keyring_batch_commit(batch);
  } else if (batch) {
    keyring_batch_cancel(batch);
  }
  if (hd) {
    unlock_all(hd);
  }
  return rc;
}

// The locks nest (keyring_lock counts them), so every change made while
// they are held leaves them held; the hold only remembers its handle, so
// that whoever stores the last key can end it.
int keydb_hold_locks(KEYDB_HANDLE hd) {
  if (!hd) {
    return K27ERR_INVALID_ARGUMENT;
  }
  if (lock_holder) {
    return 0;
  }
  const int rc = keydb_lock(hd);
  if (!rc && hd->locked) {
    lock_holder = hd;
  }
  return rc;
}

void keydb_release_locks(KEYDB_HANDLE) {
  if (lock_holder) {
    keydb_unlock(lock_holder);
    lock_holder = nullptr;
  }
}

int keydb_delete_keyblock(KEYDB_HANDLE hd) {
  return change_found(hd, [](KEYRING_HANDLE kr) { return keyring_delete_keyblock(kr); });
}

int keydb_locate_writable(KEYDB_HANDLE hd, const char *) {
  if (!hd) {
    return K27ERR_INVALID_ARGUMENT;
  }
  int rc = keydb_search_reset(hd);
  if (rc) {
    return rc;
  }
  if (primary_keyring) {
    for (; hd->current >= 0 && hd->current < hd->used; hd->current++) {
      if (hd->active[hd->current].token == primary_keyring) {
        if (keyring_is_writable(primary_keyring)) {
          return 0;
        }
        // A read-only primary keyring is given up for good.
        primary_keyring = nullptr;
        break;
      }
    }
    if ((rc = keydb_search_reset(hd))) {
      return rc;
    }
  }
  for (; hd->current >= 0 && hd->current < hd->used; hd->current++) {
    if (hd->active[hd->current].type == KEYDB_RESOURCE_TYPE_KEYRING &&
        keyring_is_writable(hd->active[hd->current].token)) {
      return 0;
    }
  }
  return -1;
}

void keydb_report_not_writable(const char *fmt, int rc) {
  const char *home = opt.homedir ? opt.homedir : ".";
  char *why = rc != -1              ? xstrdup(k27_errstr(rc))
              : ::access(home, F_OK) ? xasprintf(_("the home directory `%s' does not exist"), home)
                                     : xstrdup(_("none of the keyrings could be opened"));
  k27_log_error(fmt, why);
  xfree(why);
}

void keydb_rebuild_caches(int noisy) {
  for (int i = 0; i < used_resources; i++) {
    if (all_resources[i].secret || all_resources[i].type != KEYDB_RESOURCE_TYPE_KEYRING) {
      continue;
    }
    const int rc = keyring_rebuild_cache(all_resources[i].token, noisy);
    if (rc) {
      k27_log_error(_("failed to rebuild keyring cache: %s\n"), k27_errstr(rc));
    }
  }
}

// ---- Searching ------------------------------------------------------------------------

int keydb_search_reset(KEYDB_HANDLE hd) {
  if (!hd) {
    return K27ERR_INVALID_ARGUMENT;
  }
  hd->current = 0;
  hd->found = -1;
  int rc = 0;
  for (int i = 0; i < hd->used; i++) {
    if (hd->active[i].type == KEYDB_RESOURCE_TYPE_KEYRING) {
      const int r = keyring_search_reset(hd->active[i].u.kr);
      if (!rc) {
        rc = r;
      }
    }
  }
  return rc;
}

int keydb_search2(KEYDB_HANDLE hd, KEYDB_SEARCH_DESC *desc, size_t ndesc, size_t *descindex) {
  if (!hd) {
    return K27ERR_INVALID_ARGUMENT;
  }
  int rc = -1;
  while (rc == -1 && hd->current >= 0 && hd->current < hd->used) {
    switch (hd->active[hd->current].type) {
      case KEYDB_RESOURCE_TYPE_KEYRING:
        rc = keyring_search(hd->active[hd->current].u.kr, desc, ndesc, descindex);
        break;
      default:
        BUG();
    }
    if (rc == -1) {
      hd->current++;
    } else if (!rc) {
      hd->found = hd->current;
    }
  }
  return rc;
}

int keydb_search_first(KEYDB_HANDLE hd) { return search_one(hd, KEYDB_SEARCH_MODE_FIRST, nullptr, nullptr); }

int keydb_search_next(KEYDB_HANDLE hd) { return search_one(hd, KEYDB_SEARCH_MODE_NEXT, nullptr, nullptr); }

int keydb_search_kid(KEYDB_HANDLE hd, u32 *kid) { return search_one(hd, KEYDB_SEARCH_MODE_LONG_KID, kid, nullptr); }

int keydb_search_fpr(KEYDB_HANDLE hd, const byte *fpr) {
  return search_one(hd, KEYDB_SEARCH_MODE_FPR, nullptr, fpr);
}
