// The secure pool: one region, locked into RAM, from which secret material is
// allocated. Free space is a list of blocks in address order: a request
// takes the first block large enough, split when the rest makes a block of
// its own, and a freed block, overwritten four times, merges with free
// neighbours. So the pool does not wear out into pieces too small for the
// next key, however blocks of different sizes come and go.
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

struct memblock_struct {
  size_t size;  // whole block, header included
  union {
    memblock_struct *next;
    PROPERLY_ALIGNED_TYPE aligned;
  } u;
};
typedef memblock_struct MEMBLOCK;
static_assert(offsetof(MEMBLOCK, u) == AREA_OFFSET);

void *pool;
size_t poolsize;
size_t poollen;
volatile int pool_okay;
volatile int pool_is_mmapped;
int disable_secmem;
int show_warning;
int no_warning;
int suspend_warning;
MEMBLOCK *unused_blocks;  // free blocks in address order
unsigned cur_alloced, max_alloced;
unsigned cur_blocks, max_blocks;

bool ptr_into_pool_p(const void *p) {
  const byte *b = static_cast<const byte *>(p);
  const byte *start = static_cast<const byte *>(pool);
  return b >= start && b < start + poolsize;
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
  }
}

void init_pool(size_t n) {
  if (disable_secmem) {
    k27_log_bug("secure memory is disabled");
  }
  long pgsize = ::sysconf(_SC_PAGESIZE);
  if (pgsize < 1) {
    pgsize = 4096;
  }
  poolsize = (n + pgsize - 1) / pgsize * pgsize;
  void *p = ::mmap(nullptr, poolsize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    k27_log_info("can't mmap pool of %u bytes: %s - using malloc\n", (unsigned)poolsize,
                 std::strerror(errno));
    p = std::malloc(poolsize);
    if (!p) {
      k27_log_fatal("can't allocate memory pool of %u bytes\n", (unsigned)poolsize);
    }
    pool_is_mmapped = 0;
  } else {
    pool_is_mmapped = 1;
  }
  pool = p;
  pool_okay = 1;
  lock_pool(pool, poolsize);
  poollen = 0;
  // All of it is one free block, carved from its start.
  unused_blocks = static_cast<MEMBLOCK *>(pool);
  unused_blocks->size = poolsize;
  unused_blocks->u.next = nullptr;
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
    const size_t end = static_cast<size_t>(end_of(mb) - static_cast<byte *>(pool));
    if (end > poollen) {
      poollen = end;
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
  if (next && end_of(mb) == reinterpret_cast<byte *>(next)) {
    absorb(mb, next);
  }
  if (prev && end_of(prev) == reinterpret_cast<byte *>(mb)) {
    absorb(prev, mb);
  }
}

MEMBLOCK *block_of(void *p) {
  return reinterpret_cast<MEMBLOCK *>(static_cast<byte *>(p) - AREA_OFFSET);
}

}  // namespace

int m_is_secure(const void *p) { return pool_okay && ptr_into_pool_p(p); }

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
  no_warning = flags & 1;
  suspend_warning = flags & 2;
  if (was_susp && !suspend_warning && show_warning) {
    show_warning = 0;
    print_warn();
  }
}

unsigned secmem_get_flags(void) { return (no_warning ? 1 : 0) | (suspend_warning ? 2 : 0); }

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
  if (size > poolsize) {
    return nullptr;
  }
  size = (size + BLOCK_OVERHEAD + BLOCK_ALIGN - 1) / BLOCK_ALIGN * BLOCK_ALIGN;
  MEMBLOCK *mb = take_block(size);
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
  wipememory_4pass(pool, poolsize);
  if (pool_is_mmapped) {
    ::munmap(pool, poolsize);
  }
  pool = nullptr;
  pool_okay = 0;
  poolsize = 0;
  poollen = 0;
  unused_blocks = nullptr;
}

void secmem_dump_stats(void) {
  if (disable_secmem) {
    return;
  }
  std::fprintf(stderr, "secmem usage: %u/%u bytes in %u/%u blocks of pool %lu/%lu\n", cur_alloced,
               max_alloced, cur_blocks, max_blocks, (unsigned long)poollen,
               (unsigned long)poolsize);
}

void secmem_wipe_on_signal(void) {
  if (pool_okay) {
    wipememory_4pass(pool, poolsize);
  }
}
