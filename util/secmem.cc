// The secure pool: regions locked into RAM, from which secret material is
// allocated. Free space is a list of blocks in address order: a request
// takes the first block large enough, split when the rest makes a block of
// its own, and a freed block, overwritten four times, merges with free
// neighbours in its region. So the pool does not wear out into pieces too
// small for the next key, however blocks of different sizes come and go.
//
// The pool starts as one region of the size asked for. When no free block
// fits, it grows by a further region of locked pages, at least as large as
// all before it, so that a key with many large subkeys stays usable; pages
// that cannot be locked bring the insecure-memory warning, as the first
// region's do. The regions together never exceed kMaxPoolTotal.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "util.h"

namespace {

constexpr size_t MIN_POOL_SIZE = 16384;
constexpr size_t BLOCK_ALIGN = 32;
constexpr size_t BLOCK_OVERHEAD = 16;  // the size word plus padding, in the size rule
constexpr size_t AREA_OFFSET = 8;      // the caller's area starts at the next 8-byte boundary
// Regions the pool can have: each new one is at least as large as all
// before it, so a few double the pool many times.
constexpr int kMaxRegions = 16;
// All regions together: holds the secret parts of thousands of RSA-4096
// keys at once, and keeps a keyring of absurdly many secret keys from
// locking unbounded amounts of memory.
constexpr size_t kMaxPoolTotal = 16u << 20;

struct memblock_struct {
  size_t size;  // whole block, header included
  union {
    memblock_struct *next;
    PROPERLY_ALIGNED_TYPE aligned;
  } u;
};
typedef memblock_struct MEMBLOCK;
static_assert(offsetof(MEMBLOCK, u) == AREA_OFFSET);

// One mapping of the pool. poollen is the part of it handed out so far
// (the high-water mark; it never decreases until termination).
struct region {
  byte *start;
  size_t size;
  size_t poollen;
  int is_mmapped;
};

// Read by the fatal-signal handler too: a region is filled in before the
// count that makes it visible grows.
region regions[kMaxRegions];
volatile int n_regions;
size_t poolsize;  // all regions together
volatile int pool_okay;
int disable_secmem;
int show_warning;
int warning_due_once;  // a region of this pool was not locked: later ones do not warn again
int no_warning;
int suspend_warning;
int locked_only;  // a further region that cannot be locked is not taken (flag bit 2)
MEMBLOCK *unused_blocks;  // free blocks in address order
unsigned cur_alloced, max_alloced;
unsigned cur_blocks, max_blocks;
long page_size;

// The region that holds p, or null.
region *region_of(const void *p) {
  const byte *b = static_cast<const byte *>(p);
  for (int i = 0; i < n_regions; i++) {
    if (b >= regions[i].start && b < regions[i].start + regions[i].size) {
      return &regions[i];
    }
  }
  return nullptr;
}

void print_warn() {
  if (!no_warning) {
    k27_log_info(_("WARNING: using insecure memory!\n"));
    k27_log_info(_("please see %s for more information\n"), "\"Secure memory\" in " ORVIX_DOCDIR "/README.md");
  }
}

// Requires that the real and effective user ids agree and that root cannot
// be regained.
bool drop_to_real_uid(uid_t uid) {
  return ::setuid(uid) == 0 && ::getuid() == ::geteuid() && ::setuid(0) != 0;
}

// Locks the first region and gives up the raised privileges of a
// set-user-id installation, which locking was the one step to need.
void lock_pool(void *p, size_t n) {
  uid_t uid = ::getuid();
  int err = ::mlock(p, n);
  if (err && errno) {
    err = errno;
  }
  if (uid && !::geteuid()) {
    if (!drop_to_real_uid(uid)) {
      k27_log_fatal("failed to reset uid: %s\n", std::strerror(errno));
    }
  }
  if (err) {
    if (errno != EPERM && errno != EAGAIN && errno != ENOSYS && errno != ENOMEM) {
      k27_log_error("can't lock memory: %s\n", std::strerror(err));
    }
    show_warning = 1;
    warning_due_once = 1;
  }
}

// Locks a further region: one that cannot be locked makes the warning due
// unless an earlier region did, or is not taken at all when only locked
// memory may hold secrets.
bool lock_further_region(void *p, size_t n) {
  if (!::mlock(p, n)) {
    return true;
  }
  if (locked_only) {
    return false;
  }
  if (!warning_due_once) {
    warning_due_once = 1;
    show_warning = 1;
  }
  return true;
}

void release_block(MEMBLOCK *mb);

// Maps a region of n bytes (a multiple of the page size), locks it and
// makes all of it one free block; the first region falls back to the heap
// when no mapping can be made. False when there is no room for a region.
bool add_region(size_t n, bool first) {
  if (n_regions == kMaxRegions) {
    return false;
  }
  region r = {};
  r.size = n;
  void *p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) {
    r.is_mmapped = 1;
  } else if (!first) {
    return false;
  } else {
    k27_log_info("can't mmap pool of %u bytes: %s - using malloc\n", (unsigned)n, std::strerror(errno));
    p = std::malloc(n);
    if (!p) {
      k27_log_fatal("can't allocate memory pool of %u bytes\n", (unsigned)n);
    }
  }
  r.start = static_cast<byte *>(p);
  if (first) {
    lock_pool(p, n);
  } else if (!lock_further_region(p, n)) {
    ::munmap(p, n);
    return false;
  }
  regions[n_regions] = r;
  // The signal handler's wipe reads the regions up to the count: the new
  // one is filled in before the count takes it in.
  std::atomic_signal_fence(std::memory_order_release);
  n_regions = n_regions + 1;
  poolsize += n;
  MEMBLOCK *mb = reinterpret_cast<MEMBLOCK *>(r.start);
  mb->size = n;
  release_block(mb);
  return true;
}

void init_pool(size_t n) {
  if (disable_secmem) {
    k27_log_bug("secure memory is disabled");
  }
  page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size < 1) {
    page_size = 4096;
  }
  const size_t pgsize = static_cast<size_t>(page_size);
  add_region((n + pgsize - 1) / pgsize * pgsize, true);
  pool_okay = 1;
}

// A further region for a block of size bytes: as large as the pool so
// far, or larger when the block needs it, within kMaxPoolTotal.
bool grow_pool(size_t size) {
  const size_t pgsize = static_cast<size_t>(page_size);
  const size_t need = (size + pgsize - 1) / pgsize * pgsize;
  if (poolsize >= kMaxPoolTotal || need > kMaxPoolTotal - poolsize) {
    return false;
  }
  size_t n = need > poolsize ? need : poolsize;
  if (n > kMaxPoolTotal - poolsize) {
    n = need;
  }
  return add_region(n, false);
}

byte *end_of(MEMBLOCK *mb) { return reinterpret_cast<byte *>(mb) + mb->size; }

// The first free block of at least size bytes, unlinked; a rest that makes
// a block of its own stays free in its place.
MEMBLOCK *take_block(size_t size) {
  for (MEMBLOCK **pp = &unused_blocks; *pp; pp = &(*pp)->u.next) {
    MEMBLOCK *mb = *pp;
    if (mb->size < size) {
      continue;
    }
    if (mb->size - size >= BLOCK_ALIGN) {
      MEMBLOCK *rest = reinterpret_cast<MEMBLOCK *>(reinterpret_cast<byte *>(mb) + size);
      rest->size = mb->size - size;
      rest->u.next = mb->u.next;
      mb->size = size;
      *pp = rest;
    } else {
      *pp = mb->u.next;
    }
    region *r = region_of(mb);
    const size_t end = static_cast<size_t>(end_of(mb) - r->start);
    if (end > r->poollen) {
      r->poollen = end;
    }
    return mb;
  }
  return nullptr;
}

// Folds the free block next into mb, which ends where next begins; the
// header of next, now inside mb, is cleared like the rest of free space.
void absorb(MEMBLOCK *mb, MEMBLOCK *next) {
  mb->size += next->size;
  mb->u.next = next->u.next;
  std::memset(next, 0, BLOCK_OVERHEAD);
}

// Whether free block b directly follows a in the same region: two
// mappings that happen to lie side by side stay apart.
bool adjacent(MEMBLOCK *a, MEMBLOCK *b) {
  return end_of(a) == reinterpret_cast<byte *>(b) && region_of(a) == region_of(b);
}

// Puts a wiped block into the free list at its address, merged with the
// free blocks right before and after it.
void release_block(MEMBLOCK *mb) {
  MEMBLOCK *prev = nullptr;
  MEMBLOCK *next = unused_blocks;
  while (next && next < mb) {
    prev = next;
    next = next->u.next;
  }
  mb->u.next = next;
  if (prev) {
    prev->u.next = mb;
  } else {
    unused_blocks = mb;
  }
  if (next && adjacent(mb, next)) {
    absorb(mb, next);
  }
  if (prev && adjacent(prev, mb)) {
    absorb(prev, mb);
  }
}

MEMBLOCK *block_of(void *p) {
  return reinterpret_cast<MEMBLOCK *>(static_cast<byte *>(p) - AREA_OFFSET);
}

}  // namespace

int m_is_secure(const void *p) { return pool_okay && region_of(p); }

int secmem_init(size_t n) {
  if (!n) {
    uid_t uid = ::getuid();
    disable_secmem = 1;
    if (uid != ::geteuid()) {
      if (!drop_to_real_uid(uid)) {
        k27_log_fatal("failed to drop setuid\n");
      }
    }
  } else if (pool_okay) {
    k27_log_error("Oops, secure memory pool already initialized\n");
  } else {
    init_pool(n < MIN_POOL_SIZE ? MIN_POOL_SIZE : n);
  }
  return !show_warning;
}

void secmem_set_flags(unsigned flags) {
  int was_susp = suspend_warning;
  no_warning = flags & SECMEM_NO_WARNING;
  suspend_warning = flags & SECMEM_SUSPEND_WARNING;
  locked_only = flags & SECMEM_LOCKED_ONLY;
  if (was_susp && !suspend_warning && show_warning) {
    show_warning = 0;
    print_warn();
  }
}

unsigned secmem_get_flags(void) {
  return (no_warning ? SECMEM_NO_WARNING : 0) | (suspend_warning ? SECMEM_SUSPEND_WARNING : 0) |
         (locked_only ? SECMEM_LOCKED_ONLY : 0);
}

void *secmem_malloc(size_t size) {
  if (!pool_okay) {
    k27_log_info(_("operation is not possible without initialized secure memory\n"));
    k27_log_info(_("(you may have used the wrong program for this task)\n"));
    ::exit(2);
  }
  if (show_warning && !suspend_warning) {
    show_warning = 0;
    print_warn();
  }
  if (size > kMaxPoolTotal && size > poolsize) {
    return nullptr;  // fits in no region, nor in a new one
  }
  size = (size + BLOCK_OVERHEAD + BLOCK_ALIGN - 1) / BLOCK_ALIGN * BLOCK_ALIGN;
  MEMBLOCK *mb = take_block(size);
  if (!mb && grow_pool(size)) {
    if (show_warning && !suspend_warning) {
      show_warning = 0;
      print_warn();
    }
    mb = take_block(size);
  }
  if (!mb) {
    return nullptr;
  }
  cur_alloced += static_cast<unsigned>(mb->size);
  cur_blocks++;
  if (cur_alloced > max_alloced) {
    max_alloced = cur_alloced;
  }
  if (cur_blocks > max_blocks) {
    max_blocks = cur_blocks;
  }
  return &mb->u.aligned;
}

void *secmexrealloc(void *p, size_t newsize) {
  MEMBLOCK *mb = block_of(p);
  if (mb->size < BLOCK_OVERHEAD) {
    k27_log_bug("secure memory corrupted at block %p\n", (void *)mb);
  }
  size_t usable = mb->size - AREA_OFFSET;
  if (newsize <= usable) {
    return p;
  }
  void *a = secmem_malloc(newsize);
  if (a) {
    std::memcpy(a, p, usable);
    std::memset(static_cast<byte *>(a) + usable, 0, newsize - usable);
    secmem_free(p);
  }
  return a;
}

void secmem_free(void *p) {
  if (!p) {
    return;
  }
  MEMBLOCK *mb = block_of(p);
  const size_t size = mb->size;
  wipememory_4pass(mb, size);
  mb->size = size;
  cur_blocks--;
  cur_alloced -= static_cast<unsigned>(size);
  release_block(mb);
}

void secmem_term(void) {
  if (!pool_okay) {
    return;
  }
  // The signal handler's wipe must never reach a region that is gone: the
  // pool is closed to it before the first region goes, and the regions are
  // wiped and unmapped from a copy.
  const int n = n_regions;
  region gone[kMaxRegions];
  std::memcpy(gone, regions, sizeof(region) * static_cast<size_t>(n));
  pool_okay = 0;
  n_regions = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  for (int i = 0; i < n; i++) {
    wipememory_4pass(gone[i].start, gone[i].size);
    if (gone[i].is_mmapped) {
      ::munmap(gone[i].start, gone[i].size);
    }
  }
  poolsize = 0;
  warning_due_once = 0;
  unused_blocks = nullptr;
}

void secmem_dump_stats(void) {
  if (disable_secmem) {
    return;
  }
  size_t poollen = 0;
  for (int i = 0; i < n_regions; i++) {
    poollen += regions[i].poollen;
  }
  std::fprintf(stderr, "secmem usage: %u/%u bytes in %u/%u blocks of pool %lu/%lu\n", cur_alloced,
               max_alloced, cur_blocks, max_blocks, (unsigned long)poollen,
               (unsigned long)poolsize);
}

void secmem_wipe_on_signal(void) {
  if (pool_okay) {
    for (int i = 0; i < n_regions; i++) {
      wipememory_4pass(regions[i].start, regions[i].size);
    }
  }
}
