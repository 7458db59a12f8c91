// Creating, growing, copying and freeing big integers in ordinary or secure
// memory, and opaque MPIs that carry a byte string.
#include <cstring>

#include "mpi-internal.h"

namespace {

constexpr unsigned FLAG_SECURE = 1;
constexpr unsigned FLAG_OPAQUE = 4;

// Limbs are 32 bits wide, so three limbs take 12 bytes.
size_t limb_bytes(unsigned nlimbs) { return static_cast<size_t>(nlimbs) * sizeof(mpi_limb_t); }

// Zero limbs give a null d with alloced 0, the state in which mpi_resize allocates afresh instead
// of reallocating. The new value is zero because nlimbs is 0; the limb array itself is not cleared
// here, so its contents mean nothing until they are written.
MPI alloc_record(unsigned nlimbs, int secure) {
  MPI a = static_cast<MPI>(xmalloc(sizeof *a));
  a->d = nlimbs ? mpi_alloc_limb_space(nlimbs, secure) : nullptr;
  a->alloced = static_cast<int>(nlimbs);
  a->nlimbs = 0;
  a->sign = 0;
  a->flags = secure ? FLAG_SECURE : 0;
  a->nbits = 0;
  return a;
}

// A new opaque MPI holding a copy of a's bytes, secure when a's are.
MPI copy_opaque(MPI a) {
  // In an opaque MPI nbits is a length in bytes, so it serves directly as the allocation size.
  // Where the old bytes lie decides the kind of memory, because mpi_set_opaque leaves FLAG_SECURE
  // unset and the flags cannot tell.
  void *p = m_is_secure(a->d) ? xmalloc_secure(a->nbits) : xmalloc(a->nbits);
  if (a->nbits) {
    std::memcpy(p, a->d, a->nbits);
  }
  return mpi_set_opaque(nullptr, p, a->nbits);
}

}  // namespace

MPI mpi_alloc(unsigned nlimbs) {
  if (memory_debug_mode) {
    k27_log_debug("mpi_alloc(%u)\n", nlimbs * BITS_PER_MPI_LIMB);
  }
  return alloc_record(nlimbs, 0);
}

MPI mpi_alloc_secure(unsigned nlimbs) {
  if (memory_debug_mode) {
    k27_log_debug("mpi_alloc_secure(%u)\n", nlimbs * BITS_PER_MPI_LIMB);
  }
  return alloc_record(nlimbs, 1);
}

mpi_ptr_t mpi_alloc_limb_space(unsigned nlimbs, int secure) {
  if (memory_debug_mode) {
    k27_log_debug("mpi_alloc_limb_space(%u)\n", nlimbs * BITS_PER_MPI_LIMB);
  }
  size_t len = limb_bytes(nlimbs);
  return static_cast<mpi_ptr_t>(secure ? xmalloc_secure(len) : xmalloc(len));
}

// Null is accepted, so callers can pass the d of a record that never had an array.
void mpi_free_limb_space(mpi_ptr_t a) {
  if (!a) {
    return;
  }
  if (memory_debug_mode) {
    k27_log_debug("mpi_free_limb_space of size %lu\n", static_cast<unsigned long>(m_size(a) * 8));
  }
  xfree(a);
}

// Takes ownership of ap and frees the old array first, so ap must not be a->d itself. nlimbs is
// the new capacity; a->nlimbs and the limbs are the caller's business, and a value to be kept must
// already be copied into ap.
void mpi_assign_limb_space(MPI a, mpi_ptr_t ap, unsigned nlimbs) {
  mpi_free_limb_space(a->d);
  a->d = ap;
  a->alloced = static_cast<int>(nlimbs);
}

// Only grows: with alloced 4, a request for 3 changes nothing and one for 6 reallocates to 24
// bytes. The value's length stays as it was, but the array may move, so a copy of a->d taken
// earlier must be read again.
void mpi_resize(MPI a, unsigned nlimbs) {
  if (nlimbs <= static_cast<unsigned>(a->alloced)) {
    return;
  }
  if (a->d) {
    a->d = static_cast<mpi_ptr_t>(xrealloc(a->d, limb_bytes(nlimbs)));
  } else {
    size_t len = limb_bytes(nlimbs);
    a->d = static_cast<mpi_ptr_t>((a->flags & FLAG_SECURE) ? xmalloc_secure_clear(len) : xmalloc_clear(len));
  }
  a->alloced = static_cast<int>(nlimbs);
}

// The array and its capacity stay with the record for the next value.
void mpi_clear(MPI a) {
  a->nlimbs = 0;
  a->nbits = 0;
  a->flags = 0;
}

void mpi_free(MPI a) {
  if (!a) {
    return;
  }
  if (memory_debug_mode) {
    k27_log_debug("mpi_free\n");
  }
  if (a->flags & FLAG_OPAQUE) {
    xfree(a->d);
  } else {
    mpi_free_limb_space(a->d);
  }
  // Only the three low bits may be set, so a flags word of 8, for example, is reported before the
  // record is released.
  if (a->flags & ~7u) {
    k27_log_bug("invalid flag value in mpi\n");
  }
  xfree(a);
}

void mpi_set_secure(MPI a) {
  if (a->flags & FLAG_SECURE) {
    return;
  }
  a->flags |= FLAG_SECURE;
  if (!a->nlimbs) {
    // No value to move: drop the ordinary array, the next growth takes
    // secure memory.
    mpi_free_limb_space(a->d);
    a->d = nullptr;
    a->alloced = 0;
    return;
  }
  // The limbs are copied before mpi_assign_limb_space frees the old array. Capacity shrinks to the
  // limbs in use: alloced 8 with nlimbs 3 becomes alloced 3.
  mpi_ptr_t bp = mpi_alloc_limb_space(static_cast<unsigned>(a->nlimbs), 1);
  MPN_COPY(bp, a->d, a->nlimbs);
  mpi_assign_limb_space(a, bp, static_cast<unsigned>(a->nlimbs));
}

MPI mpi_copy(MPI a) {
  if (!a) {
    return nullptr;
  }
  if (a->flags & FLAG_OPAQUE) {
    return copy_opaque(a);
  }
  // The copy gets room for the limbs in use, not for the spare capacity of a.
  MPI b = alloc_record(static_cast<unsigned>(a->nlimbs), (a->flags & FLAG_SECURE) != 0);
  b->nlimbs = a->nlimbs;
  b->sign = a->sign;
  b->flags = a->flags;
  b->nbits = a->nbits;
  MPN_COPY(b->d, a->d, a->nlimbs);
  return b;
}

// An ordinary MPI yields a zero value with room for as many limbs as a uses, but an opaque one is
// copied whole, bytes included.
MPI mpi_alloc_like(MPI a) {
  if (!a) {
    return nullptr;
  }
  if (a->flags & FLAG_OPAQUE) {
    return copy_opaque(a);
  }
  MPI b = alloc_record(static_cast<unsigned>(a->nlimbs), (a->flags & FLAG_SECURE) != 0);
  b->flags = a->flags;
  return b;
}

void mpi_set(MPI w, MPI u) {
  if (w == u) {
    return;
  }
  // Growth comes first because it may replace w->d, which the copy then writes to.
  RESIZE_IF_NEEDED(w, u->nlimbs);
  MPN_COPY(w->d, u->d, u->nlimbs);
  w->nlimbs = u->nlimbs;
  w->nbits = u->nbits;
  w->flags = u->flags;
  w->sign = u->sign;
}

void mpi_set_ui(MPI w, unsigned long u) {
  RESIZE_IF_NEEDED(w, 1);
  w->d[0] = static_cast<mpi_limb_t>(u);
  // Zero is stored as nlimbs 0, yet limb 0 is written in either case, which is why room for one
  // limb is needed even then.
  w->nlimbs = u ? 1 : 0;
  w->sign = 0;
  w->nbits = 0;
  w->flags = 0;
}

MPI mpi_alloc_set_ui(unsigned long u) {
  MPI w = mpi_alloc(1);
  w->d[0] = static_cast<mpi_limb_t>(u);
  w->nlimbs = u ? 1 : 0;
  return w;
}

// Exchanges the whole records, array pointers included, so no limb moves and each array changes
// owner.
void mpi_swap(MPI a, MPI b) {
  struct qerb_mpi tmp = *a;
  *a = *b;
  *b = tmp;
}

// Takes ownership of p, which a later mpi_free releases. The old contents are freed first, so p
// must not be the pointer a already holds. With a null a the new record is known only through the
// return value.
MPI mpi_set_opaque(MPI a, void *p, unsigned len) {
  if (!a) {
    a = mpi_alloc(0);
  }
  if (a->flags & FLAG_OPAQUE) {
    xfree(a->d);
  } else {
    mpi_free_limb_space(a->d);
  }
  a->d = static_cast<mpi_ptr_t>(p);
  a->alloced = 0;
  a->nlimbs = 0;
  a->nbits = len;
  a->flags = FLAG_OPAQUE;
  return a;
}

// The pointer returned still belongs to a and must not be freed by the caller; len may be null
// when the length is not wanted.
void *mpi_get_opaque(MPI a, unsigned *len) {
  if (!(a->flags & FLAG_OPAQUE)) {
    k27_log_bug("mpi_get_opaque on normal mpi\n");
  }
  if (len) {
    *len = a->nbits;
  }
  return a->d;
}

void mpi_m_check(MPI a) {
  m_check(a);
  m_check(a->d);
}
