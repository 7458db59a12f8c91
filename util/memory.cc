// The ordinary heap behind the x* allocators: allocations never return null
// to their callers; exhausted memory ends the program with status 2.
#include <cstdlib>
#include <cstring>

#include "util.h"

void out_of_core(size_t n, int secure) {
  k27_log_error("out of %s memory while allocating %u bytes\n", secure ? "secure" : "", (unsigned)n);
  if (secure) {
    k27_log_info("(this may be caused by too many secret keys used simultaneously "
                 "or due to excessive large key sizes)\n");
  }
  ::exit(2);
}

void *xtrymalloc(size_t n) { return std::malloc(n ? n : 1); }

namespace {

// One allocation from the ordinary heap or the secure pool; exhausted
// memory ends the program. A zero size counts as one byte.
void *alloc_or_die(void *(*alloc)(size_t), size_t n, int secure) {
  if (!n) {
    n = 1;
  }
  void *p = alloc(n);
  if (!p) {
    out_of_core(n, secure);
  }
  return p;
}

// n * m, ending the program when the product does not fit.
size_t array_size_or_die(size_t n, size_t m, int secure) {
  const size_t nbytes = n * m;
  if (m && nbytes / m != n) {
    out_of_core(nbytes, secure);
  }
  return nbytes;
}

}  // namespace

void *xmalloc(size_t n) { return alloc_or_die(std::malloc, n, 0); }

void *xmalloc_aligned(size_t n) {
  constexpr size_t kPage = 4096;
  void *p = nullptr;
  if (::posix_memalign(&p, kPage, n ? n : 1)) {
    out_of_core(n, 0);
  }
  return p;
}

void *xmalloc_clear(size_t n) {
  void *p = xmalloc(n);
  std::memset(p, 0, n);
  return p;
}

void *xcalloc(size_t n, size_t m) { return xmalloc_clear(array_size_or_die(n, m, 0)); }

void *xmalloc_secure(size_t n) { return alloc_or_die(secmem_malloc, n, 1); }

void *xmalloc_secure_clear(size_t n) {
  void *p = xmalloc_secure(n);
  std::memset(p, 0, n);
  return p;
}

void *xcalloc_secure(size_t n, size_t m) { return xmalloc_secure_clear(array_size_or_die(n, m, 1)); }

void *xrealloc(void *a, size_t n) {
  if (m_is_secure(a)) {
    void *b = secmexrealloc(a, n);
    if (!b) {
      out_of_core(n, 1);
    }
    return b;
  }
  void *b = std::realloc(a, n ? n : 1);
  if (!b) {
    out_of_core(n, 0);
  }
  return b;
}

void xfree(void *a) {
  if (!a) {
    return;
  }
  if (m_is_secure(a)) {
    secmem_free(a);
  } else {
    std::free(a);
  }
}

char *xstrdup(const char *s) {
  size_t n = std::strlen(s) + 1;
  char *p = static_cast<char *>(xmalloc(n));
  std::memcpy(p, s, n);
  return p;
}

char *xtrystrdup(const char *s) {
  size_t n = std::strlen(s) + 1;
  char *p = static_cast<char *>(xtrymalloc(n));
  if (p) {
    std::memcpy(p, s, n);
  }
  return p;
}

void wipememory(void *p, size_t len) {
  volatile byte *v = static_cast<volatile byte *>(p);
  while (len--) {
    *v++ = 0;
  }
}

void wipememory_4pass(void *p, size_t len) {
  static constexpr byte passes[] = {0xff, 0xaa, 0x55, 0x00};
  for (byte c : passes) {
    volatile byte *v = static_cast<volatile byte *>(p);
    for (size_t i = 0; i < len; i++) {
      v[i] = c;
    }
  }
}

// Debug hooks kept for callers; the allocator keeps no per-block table.
void m_check(const void *) {}
void m_print_stats(const char *) {}
void m_dump_table(const char *prefix) { m_print_stats(prefix); }
size_t m_size(const void *) {
  k27_log_debug("dummy m_size called\n");
  return 0;
}
