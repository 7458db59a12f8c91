// The digest registry and the hash handle: several digests over one byte
// stream, an inline byte buffer, copies, and optional debug copies of the data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algorithms.h"
#include "cipher.h"
#include "md-frame.h"
#include "test-hooks.h"

namespace {

// Head of the registry, shared by the whole process. Its records serve as templates: lookup finds
// one, enable_descriptor copies its fields into a handle, and from then on init, write, final and
// read work on the copy's own context.
struct md_digest_list_s *digest_list;

// The inline buffer holds this many bytes in a secure / an ordinary handle.
constexpr int kSecureBufsize = 485;
constexpr int kBufsize = 997;

// The byte buffer is the tail of the handle and runs past its declared size, so buffer has to stay
// the last member.
size_t handle_size(int bufsize) {
  return offsetof(struct qerb_md_context, buffer) + static_cast<size_t>(bufsize);
}

// Bytes of a digest record that carries contextsize bytes of context.
size_t record_size(const struct md_digest_list_s *r) {
  // The declared context member is only a placeholder, so its size is taken off before the real
  // one is added. Allocation, copying and wiping all have to use this same figure.
  return sizeof(*r) - sizeof(r->context) + r->contextsize;
}

void *alloc(size_t n, int secure) { return secure ? xmalloc_secure(n) : xmalloc(n); }

struct md_digest_list_s *find_in_list(int algo) {
  for (struct md_digest_list_s *r = digest_list; r; r = r->next) {
    if (r->algo == algo) {
      return r;
    }
  }
  return nullptr;
}

// Registry entry for algo, building the registry on the first miss.
struct md_digest_list_s *lookup(int algo) {
  struct md_digest_list_s *r = find_in_list(algo);
  // The loader returns 1 only on the call that fills the registry, so later misses cost a single
  // search.
  if (!r && load_digest_module()) {
    r = find_in_list(algo);
  }
  return r;
}

struct md_digest_list_s *find_enabled(MD_HANDLE h, int algo) {
  for (struct md_digest_list_s *r = h->list; r; r = r->next) {
    if (r->algo == algo) {
      return r;
    }
  }
  return nullptr;
}

// The digest that md_read and md_digest work on: the first for algo 0.
struct md_digest_list_s *pick(MD_HANDLE h, int algo, const char *caller) {
  if (!algo) {
    // Several digests with algo 0 is only logged; the head of the list is used.
    if (h->list && h->list->next) {
      k27_log_debug("more than algorithm in %s(0)\n", caller);
    }
    if (h->list) {
      return h->list;
    }
  } else if (struct md_digest_list_s *r = find_enabled(h, algo)) {
    return r;
  }
  // Reached when algo is not enabled, or is 0 on a handle without digests. No value is returned
  // here, so BUG() must not come back.
  BUG();
}

void drain(MD_HANDLE h) {
  if (h->bufcount) {
    md_write(h, nullptr, 0);
  }
}

// Number of debug files opened by this process.
int debug_counter;

}  // namespace

struct md_digest_list_s *new_list_item(int algo, md_get_info_fn *get_info) {
  auto *r = static_cast<struct md_digest_list_s *>(xmalloc_clear(sizeof(struct md_digest_list_s)));
  r->algo = algo;
  // get_info returns null for an identifier that is not its own; the record is then freed and the
  // registry stays as it was.
  r->name = get_info(algo, &r->contextsize, &r->asnoid, &r->asnlen, &r->mdlen, &r->init,
                     &r->write, &r->final, &r->read);
  if (!r->name) {
    xfree(r);
    return nullptr;
  }
  r->next = digest_list;
  digest_list = r;
  return r;
}

int load_digest_module(void) {
  static int initialized;
  if (initialized) {
    return 0;
  }
  initialized = 1;
  // Prepended, so the list runs SHA1, RIPEMD160, MD5, SHA224, SHA256, SHA384, SHA512.
  static const struct {
    int algo;
    md_get_info_fn *get_info;
  } modules[] = {
      {DIGEST_ALGO_SHA512, sha512_get_info}, {DIGEST_ALGO_SHA384, sha384_get_info},
      {DIGEST_ALGO_SHA256, sha256_get_info}, {DIGEST_ALGO_SHA224, sha224_get_info},
      {DIGEST_ALGO_MD5, md5_get_info},       {DIGEST_ALGO_RMD160, rmd160_get_info},
      {DIGEST_ALGO_SHA1, sha1_get_info},
  };
  for (const auto &m : modules) {
    if (!new_list_item(m.algo, m.get_info)) {
      BUG();
    }
  }
  return 1;
}

int string_to_digest_algo(const char *string) {
  const auto by_name = [string] {
    for (const struct md_digest_list_s *r = digest_list; r; r = r->next) {
      if (!ascii_strcasecmp(r->name, string)) {
        return r->algo;
      }
    }
    return 0;
  };
  int algo = by_name();
  if (!algo && load_digest_module()) {
    algo = by_name();
  }
  if (algo) {
    return algo;
  }
  // "H" followed by a registered identifier in decimal.
  if ((string[0] == 'H' || string[0] == 'h') && string[1]) {
    char *end;
    const long val = std::strtol(string + 1, &end, 10);
    // "H" plus digits must be used up entirely: "H2x" and "H-1" give 0, and "H2" gives 2 only if 2
    // is registered. The INT_MAX test comes before the cast, which could otherwise turn a large
    // number into a different identifier.
    if (!*end && val > 0 && val <= INT_MAX && !check_digest_algo(static_cast<int>(val))) {
      return static_cast<int>(val);
    }
  }
  return 0;
}

const char *digest_algo_to_string(int algo) {
  const struct md_digest_list_s *r = lookup(algo);
  return r ? r->name : nullptr;
}

int check_digest_algo(int algo) { return lookup(algo) ? 0 : K27ERR_UNKNOWN_DIGEST_ALGORITHM; }

int md_digest_length(int algo) {
  const struct md_digest_list_s *r = lookup(algo);
  if (!r) {
    k27_log_error("WARNING: no length for md algo %d\n", algo);
    return 0;
  }
  return r->mdlen;
}

const byte *md_asn_oid(int algo, size_t *asnlen, size_t *mdlen) {
  const struct md_digest_list_s *r = lookup(algo);
  if (!r) {
    // r is dereferenced below, so this relies on k27_log_bug not returning.
    k27_log_bug("no asn for md algo %d\n", algo);
  }
  if (asnlen) {
    *asnlen = static_cast<size_t>(r->asnlen);
  }
  if (mdlen) {
    *mdlen = static_cast<size_t>(r->mdlen);
  }
  return r->asnoid;
}

MD_HANDLE md_open(int algo, int secure) {
  const int bufsize = secure ? kSecureBufsize : kBufsize;
  const size_t n = handle_size(bufsize);
  // The cleared memory supplies the empty list, the zero bufcount and finalized, and the null
  // debug file. An algo that is 0 or unknown still yields a handle, just without a digest.
  auto *h = static_cast<MD_HANDLE>(secure ? xmalloc_secure_clear(n) : xmalloc_clear(n));
  h->bufsize = bufsize;
  h->secure = secure;
  if (algo) {
    md_enable(h, algo);
  }
  fast_random_poll();
  return h;
}

namespace {

// Adds a private copy of the descriptor r, with its own context, to the
// head of the handle's list.
void enable_descriptor(MD_HANDLE h, const struct md_digest_list_s *r) {
  auto *ac = static_cast<struct md_digest_list_s *>(alloc(record_size(r), h->secure));
  // Copies everything but the context, which stays uninitialised until init runs below. The copied
  // next still points into the registry and has to be replaced.
  std::memcpy(ac, r, sizeof(*ac) - sizeof(ac->context));
  ac->next = h->list;
  h->list = ac;
  ac->init(&ac->context);
}

}  // namespace

void md_enable(MD_HANDLE h, int algo) {
  // Enabling a digest twice keeps its running state. One enabled after md_write misses the bytes
  // already hashed.
  if (find_enabled(h, algo)) {
    return;
  }
  const struct md_digest_list_s *r = lookup(algo);
  if (!r) {
    k27_log_error("md_enable: algorithm %d not available\n", algo);
    return;
  }
  enable_descriptor(h, r);
}

void md_enable_keyed_check(MD_HANDLE h) {
  if (!find_enabled(h, MD_ALGO_KEYED_CHECK)) {
    // Takes the descriptor directly rather than through lookup, so the check needs no registry
    // entry.
    enable_descriptor(h, keyed_check_descriptor());
  }
}

MD_HANDLE md_copy(MD_HANDLE h) {
  // Moves pending bytes into the digest states first, so that both handles continue from the same
  // point with an empty buffer.
  drain(h);
  const size_t n = handle_size(h->bufsize);
  auto *b = static_cast<MD_HANDLE>(alloc(n, h->secure));
  std::memcpy(b, h, n);
  // memcpy brought over the original's pointers; keeping them would make both handles free the
  // same records and close the same file.
  b->list = nullptr;
  b->debug = nullptr;
  for (const struct md_digest_list_s *ar = h->list; ar; ar = ar->next) {
    const size_t rn = record_size(ar);
    auto *br = static_cast<struct md_digest_list_s *>(alloc(rn, h->secure));
    std::memcpy(br, ar, rn);
    // Prepending reverses the order: a list of A, B is copied as B, A.
    br->next = b->list;
    b->list = br;
  }
  if (h->debug) {
    md_start_debug(b, "unknown");
  }
  return b;
}

void md_reset(MD_HANDLE h) {
  h->finalized = 0;
  // Buffered bytes not yet hashed are discarded, while the enabled digests stay.
  h->bufcount = 0;
  for (struct md_digest_list_s *r = h->list; r; r = r->next) {
    std::memset(&r->context, 0, r->contextsize);
    r->init(&r->context);
  }
}

// The digest states and the buffered input are as secret as the data
// hashed (a passphrase, decrypted text): wiped before they are freed.
void md_close(MD_HANDLE h) {
  if (!h) {
    return;
  }
  // Must come first: stopping drains the buffer through the digests, which still have to exist.
  if (h->debug) {
    md_stop_debug(h);
  }
  for (struct md_digest_list_s *r = h->list; r;) {
    // Read before the wipe, which clears the link as well.
    struct md_digest_list_s *next = r->next;
    wipememory(r, record_size(r));
    xfree(r);
    r = next;
  }
  wipememory(h, handle_size(h->bufsize));
  xfree(h);
}

void md_write(MD_HANDLE h, const byte *inbuf, size_t inlen) {
  if (h->debug) {
    const size_t n = static_cast<size_t>(h->bufcount);
    if (n && std::fwrite(h->buffer, n, 1, h->debug) != 1) {
      BUG();
    }
    if (inbuf && inlen && std::fwrite(inbuf, inlen, 1, h->debug) != 1) {
      BUG();
    }
  }
  for (struct md_digest_list_s *r = h->list; r; r = r->next) {
    // Buffered bytes are older than inbuf and go first. Since all digests read the same buffer,
    // bufcount is cleared only after the loop. A null inbuf makes the call a plain flush.
    r->write(&r->context, h->buffer, static_cast<size_t>(h->bufcount));
    r->write(&r->context, inbuf, inlen);
  }
  h->bufcount = 0;
}

void md_final(MD_HANDLE h) {
  // A second call must not pad the finished states again.
  if (h->finalized) {
    return;
  }
  drain(h);
  for (struct md_digest_list_s *r = h->list; r; r = r->next) {
    r->final(&r->context);
  }
  h->finalized = 1;
}

byte *md_read(MD_HANDLE h, int algo) {
  struct md_digest_list_s *r = pick(h, algo, "md_read");
  // Does not finalize; md_final has to come first. The pointer may lead into the digest's context,
  // so use it before md_reset or md_close.
  return r->read(&r->context);
}

int md_digest(MD_HANDLE h, int algo, byte *buffer, int buflen) {
  drain(h);
  const struct md_digest_list_s *r = pick(h, algo, "md_digest");
  if (!buffer) {
    return r->mdlen;
  }
  // Finalizes a scratch copy, so the handle can go on hashing and be asked again.
  const xmalloc_ptr<void> context(alloc(r->contextsize, h->secure));
  std::memcpy(context.get(), &r->context, r->contextsize);
  r->final(context.get());
  // The result is cut to the buffer: with an mdlen of 20, a buflen of 16 gives 16 bytes, 64 gives
  // 20 and a negative one gives 0.
  const int n = buflen < 0 ? 0 : buflen < r->mdlen ? buflen : r->mdlen;
  std::memcpy(buffer, r->read(context.get()), static_cast<size_t>(n));
  wipememory(context.get(), r->contextsize);
  return n;
}

void md_test_start_blocks(u64 nblocks) { mdframe::test_start_blocks = nblocks; }

int md_get_algo(MD_HANDLE h) {
  if (!h->list) {
    return 0;
  }
  if (h->list->next) {
    k27_log_error("WARNING: more than algorithm in md_get_algo()\n");
  }
  return h->list->algo;
}

int md_algo_present(MD_HANDLE h, int algo) { return find_enabled(h, algo) ? 1 : 0; }

void md_start_debug(MD_HANDLE h, const char *suffix) {
  if (h->debug) {
    k27_log_debug("Oops: md debug already started\n");
    return;
  }
  // Counted even if opening fails, so names are not reused within the process. The first, with
  // suffix "unknown", is dbgmd-00001.unknown.
  debug_counter++;
  char name[64];
  std::snprintf(name, sizeof name, "dbgmd-%05d.%.10s", debug_counter, suffix);
  // The copy holds every hashed byte, decrypted plaintext included: owner only,
  // also when an earlier run left a file of that name behind.
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd != -1) {
    // The mode given to open applies only to a file it creates, so a leftover file is restricted
    // here.
    if (!::fchmod(fd, 0600)) {
      h->debug = ::fdopen(fd, "wb");
    }
    // After a successful fdopen the stream owns the descriptor; it is closed here only if that did
    // not happen.
    if (!h->debug) {
      ::close(fd);
    }
  }
  if (!h->debug) {
    k27_log_debug("md debug: can't open %s\n", name);
  }
}

void md_stop_debug(MD_HANDLE h) {
  if (!h->debug) {
    return;
  }
  // Pending bytes reach the file through md_write, so this must precede fclose.
  drain(h);
  std::fclose(h->debug);
  h->debug = nullptr;
}
