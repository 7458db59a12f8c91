// The random pool: entropy is XORed into a 600-byte pool that is stirred
// with RIPEMD-160's compression; callers get bytes from a key pool derived
// afresh from it for every extraction, so the pool itself never leaves.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"
#include "cipher.h"
#include "rmd.h"
#include "rndpool.h"
#include "test-hooks.h"

namespace {

constexpr size_t POOLSIZE = 600;  // also the size of the seed file
constexpr size_t BLOCKLEN = 20;   // one RIPEMD-160 chaining state
constexpr size_t POOLBLOCKS = POOLSIZE / BLOCKLEN;
constexpr size_t MIXLEN = 64;     // scratch block behind each pool
constexpr size_t POOLWORDS = POOLSIZE / sizeof(u32);
constexpr size_t SLOWPOLL_BYTES = 120;
constexpr size_t LEVEL2_MIN_SEEDING = 300;

byte *rndpool;  // POOLSIZE pool bytes, then MIXLEN scratch
byte *keypool;  // same shape
int is_initialized;
size_t pool_writepos;
size_t pool_readpos;
int pool_filled;
long pool_balance;
int just_mixed;
int did_initial_extra_seeding;
int secure_alloc;
int quick_test;
int no_seed_file_locking;
char *seed_file_name;
int allow_seed_file_update;
random_stats rndstats;
random_gather_fn gather_fnc;

void initialize() {
  if (secure_alloc) {
    rndpool = static_cast<byte *>(xmalloc_secure_clear(POOLSIZE + MIXLEN));
    keypool = static_cast<byte *>(xmalloc_secure_clear(POOLSIZE + MIXLEN));
  } else {
    rndpool = static_cast<byte *>(xmalloc_clear(POOLSIZE + MIXLEN));
    keypool = static_cast<byte *>(xmalloc_clear(POOLSIZE + MIXLEN));
  }
  is_initialized = 1;
}

void ensure_initialized() {
  if (!is_initialized) {
    initialize();
  }
}

// Stirs one pool: each 20-byte block becomes the chaining state of one
// compression over the block before it and the 44 bytes after it, all 30
// compressions chained through one context.
void mix_pool(byte *pool) {
  RMD160_CONTEXT md;
  byte *hashbuf = pool + POOLSIZE;

  rmd160_init(&md);
  std::memcpy(hashbuf, pool + POOLSIZE - BLOCKLEN, BLOCKLEN);
  std::memcpy(hashbuf + BLOCKLEN, pool, MIXLEN - BLOCKLEN);
  rmd160_mixblock(&md, hashbuf);
  std::memcpy(pool, hashbuf, BLOCKLEN);

  for (size_t n = 1; n < POOLBLOCKS; n++) {
    byte *block = pool + n * BLOCKLEN;
    std::memcpy(hashbuf, block - BLOCKLEN, BLOCKLEN);
    size_t off = (n + 1) * BLOCKLEN % POOLSIZE;
    size_t first = POOLSIZE - off < MIXLEN - BLOCKLEN ? POOLSIZE - off : MIXLEN - BLOCKLEN;
    std::memcpy(hashbuf + BLOCKLEN, pool + off, first);
    std::memcpy(hashbuf + BLOCKLEN + first, pool, MIXLEN - BLOCKLEN - first);
    rmd160_mixblock(&md, hashbuf);
    std::memcpy(block, hashbuf, BLOCKLEN);
  }
  wipememory(&md, sizeof md);
  burn_stack(384);
}

void add_randomness(const void *buffer, size_t length, int source) {
  const byte *p = static_cast<const byte *>(buffer);

  ensure_initialized();
  rndstats.addbytes += length;
  rndstats.naddbytes++;
  while (length) {
    size_t n = POOLSIZE - pool_writepos < length ? POOLSIZE - pool_writepos : length;
    byte *dst = rndpool + pool_writepos;
    for (size_t i = 0; i < n; i++) {
      dst[i] ^= p[i];
    }
    p += n;
    length -= n;
    pool_writepos += n;
    if (pool_writepos == POOLSIZE) {
      if (source > RND_SOURCE_FASTPOLL) {
        pool_filled = 1;
      }
      pool_writepos = 0;
      mix_pool(rndpool);
      rndstats.mixrnd++;
      just_mixed = !length;
    }
  }
}

// The key pool is the random pool plus a constant, then both are stirred;
// words are taken in the machine's byte order, as nothing stored depends on it.
void derive_keypool() {
  for (size_t i = 0; i < POOLWORDS; i++) {
    u32 w;
    std::memcpy(&w, rndpool + i * sizeof w, sizeof w);
    w += 0xa5a5a5a5;
    std::memcpy(keypool + i * sizeof w, &w, sizeof w);
  }
  mix_pool(rndpool);
  rndstats.mixrnd++;
  mix_pool(keypool);
  rndstats.mixkey++;
}

void read_random_source(int requester, size_t length, int level) {
  static int chosen;
  if (!chosen) {
    ensure_initialized();
    chosen = 1;
    if (!gather_fnc) {
      gather_fnc = rndlinux_gather_random;
    }
    if (!requester && !length && !level) {
      return;
    }
  }
  if (gather_fnc(add_randomness, requester, length, level) < 0) {
    k27_log_fatal("No way to gather entropy for the RNG\n");
  }
}

void random_poll() {
  rndstats.slowpolls++;
  read_random_source(RND_SOURCE_SLOWPOLL, SLOWPOLL_BYTES, 1);
}

// Sleeps SECS seconds and MSECS milliseconds.
void sleep_for(unsigned secs, unsigned msecs) {
  struct timeval tv;
  tv.tv_sec = secs;
  tv.tv_usec = msecs * 1000;
  ::select(0, nullptr, nullptr, nullptr, &tv);
}

// Takes a whole-file record lock, waiting as long as another process holds it.
int lock_seed_file(int fd, const char *fname, int for_write) {
  if (no_seed_file_locking) {
    return 0;
  }
  struct flock lck;
  std::memset(&lck, 0, sizeof lck);
  lck.l_type = for_write ? F_WRLCK : F_RDLCK;
  lck.l_whence = SEEK_SET;

  unsigned i = 0;
  while (::fcntl(fd, F_SETLK, &lck) == -1) {
    if (errno != EAGAIN && errno != EACCES) {
      k27_log_info(_("can't lock `%s': %s\n"), fname, std::strerror(errno));
      return -1;
    }
    if (i > 2) {
      k27_log_info(_("waiting for lock on `%s'...\n"), fname);
    }
    sleep_for(i, 250);
    if (i < 10) {
      i++;
    }
  }
  return 0;
}

// Adds the process id, the time and the processor time as source 0.
void add_process_stamp() {
  u32 x = static_cast<u32>(::getpid());
  add_randomness(&x, sizeof x, RND_SOURCE_SEED);
  x = static_cast<u32>(std::time(nullptr));
  add_randomness(&x, sizeof x, RND_SOURCE_SEED);
  x = static_cast<u32>(std::clock());
  add_randomness(&x, sizeof x, RND_SOURCE_SEED);
}

// Seeds the pool from the seed file; returns 1 when the file was used.
int read_seed_file() {
  if (!seed_file_name) {
    return 0;
  }
  const unique_fd fd(::open(seed_file_name, O_RDONLY));
  if (!fd) {
    if (errno == ENOENT) {
      allow_seed_file_update = 1;
    } else {
      k27_log_info(_("can't open `%s': %s\n"), seed_file_name, std::strerror(errno));
    }
    return 0;
  }
  if (lock_seed_file(fd.get(), seed_file_name, 0)) {
    return 0;
  }
  struct stat sb;
  if (::fstat(fd.get(), &sb)) {
    k27_log_info(_("can't stat `%s': %s\n"), seed_file_name, std::strerror(errno));
    return 0;
  }
  if (!S_ISREG(sb.st_mode)) {
    k27_log_info(_("`%s' is not a regular file - ignored\n"), seed_file_name);
    return 0;
  }
  if (!sb.st_size) {
    k27_log_info(_("note: random_seed file is empty\n"));
    allow_seed_file_update = 1;
    return 0;
  }
  if (sb.st_size != static_cast<off_t>(POOLSIZE)) {
    k27_log_info(_("WARNING: invalid size of random_seed file - not used\n"));
    return 0;
  }

  byte buffer[POOLSIZE];
  size_t got = 0;
  while (got < POOLSIZE) {
    ssize_t n = ::read(fd.get(), buffer + got, POOLSIZE - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got != POOLSIZE) {
    k27_log_fatal(_("can't read `%s': %s\n"), seed_file_name, std::strerror(errno));
  }

  add_randomness(buffer, POOLSIZE, RND_SOURCE_SEED);
  wipememory(buffer, sizeof buffer);
  add_process_stamp();
  read_random_source(RND_SOURCE_SEED, 16, 0);
  allow_seed_file_update = 1;
  return 1;
}

// One extraction of at most POOLSIZE bytes.
void read_pool(byte *buffer, size_t length, int level) {
  if (length > POOLSIZE) {
    k27_log_bug("too many random bits requested\n");
  }
  if (!pool_filled && read_seed_file()) {
    pool_filled = 1;
  }

  if (level == 2 && !did_initial_extra_seeding) {
    pool_balance = 0;
    size_t needed = length < LEVEL2_MIN_SEEDING ? LEVEL2_MIN_SEEDING : length;
    read_random_source(RND_SOURCE_LEVEL2, needed, 2);
    pool_balance += static_cast<long>(needed);
    did_initial_extra_seeding = 1;
  }
  if (level == 2 && pool_balance < static_cast<long>(length)) {
    size_t needed = length - static_cast<size_t>(pool_balance > 0 ? pool_balance : 0);
    read_random_source(RND_SOURCE_LEVEL2, needed, 2);
    pool_balance += static_cast<long>(needed);
  }

  while (!pool_filled) {
    random_poll();
  }
  fast_random_poll();

  if (!level) {
    derive_keypool();
    std::memcpy(buffer, keypool, length);
    return;
  }

  if (!just_mixed) {
    mix_pool(rndpool);
    rndstats.mixrnd++;
  }
  derive_keypool();
  for (size_t i = 0; i < length; i++) {
    buffer[i] = keypool[pool_readpos];
    if (++pool_readpos == POOLSIZE) {
      pool_readpos = 0;
    }
    pool_balance--;
  }
  if (pool_balance < 0) {
    pool_balance = 0;
  }
  wipememory(keypool, POOLSIZE);
}

// Writes the whole of BUF to FD, repeating interrupted writes.
int write_all(int fd, const byte *buf, size_t len) {
  while (len) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return -1;
    }
    if (!n) {
      errno = ENOSPC;
      return -1;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Writes the key pool into a new file beside the seed file and renames it
// into place, so that a failed or short write never leaves a seed file of
// the wrong size that later runs would reject and never replace.
void write_seed_replacement() {
  const size_t namelen = std::strlen(seed_file_name);
  const xmalloc_ptr<char> tmpname(static_cast<char *>(xmalloc(namelen + 8)));
  std::memcpy(tmpname.get(), seed_file_name, namelen);
  std::memcpy(tmpname.get() + namelen, ".XXXXXX", 8);

  unique_fd fd(::mkstemp(tmpname.get()));
  if (!fd) {
    k27_log_info(_("can't create `%s': %s\n"), tmpname.get(), std::strerror(errno));
    return;
  }
  bool ok = !write_all(fd.get(), keypool, POOLSIZE);
  if (!ok) {
    k27_log_info(_("can't write `%s': %s\n"), seed_file_name, std::strerror(errno));
  }
  if (fd.close() && ok) {
    k27_log_info(_("can't close `%s': %s\n"), seed_file_name, std::strerror(errno));
    ok = false;
  }
  if (ok && ::rename(tmpname.get(), seed_file_name)) {
    k27_log_info(_("can't write `%s': %s\n"), seed_file_name, std::strerror(errno));
    ok = false;
  }
  if (!ok) {
    ::unlink(tmpname.get());
  }
}

// The lock on the current file keeps readers and writers in step; the new
// contents then arrive by rename.
void write_seed_file() {
  const unique_fd fd(::open(seed_file_name, O_WRONLY | O_CREAT, S_IRUSR | S_IWUSR));
  if (!fd) {
    k27_log_info(_("can't create `%s': %s\n"), seed_file_name, std::strerror(errno));
    return;
  }
  if (!lock_seed_file(fd.get(), seed_file_name, 1)) {
    write_seed_replacement();
  }
}

}  // namespace

void secure_randoxmalloc(void) { secure_alloc = 1; }

int quick_random_gen(int onoff) {
  read_random_source(0, 0, 0);
  int last = quick_test;
  if (onoff != -1) {
    quick_test = onoff;
  }
  return last;
}

int random_is_faked(void) {
  ensure_initialized();
  return quick_test;
}

void random_disable_locking(void) { no_seed_file_locking = 1; }

void set_random_seed_file(const char *name) {
  if (seed_file_name) {
    BUG();
  }
  seed_file_name = xstrdup(name);
}

byte *get_random_bits(size_t nbits, int level, int secure) {
  size_t nbytes = (nbits + 7) / 8;

  if (quick_test && level > 1) {
    level = 1;
  }
  if (level > 2) {
    level = 2;
  } else if (level < 0) {
    level = 0;
  }
  if (level == 1) {
    rndstats.getbytes1 += nbytes;
    rndstats.ngetbytes1++;
  } else if (level == 2) {
    rndstats.getbytes2 += nbytes;
    rndstats.ngetbytes2++;
  }

  byte *buf = static_cast<byte *>(secure && secure_alloc ? xmalloc_secure(nbytes) : xmalloc(nbytes));
  for (size_t done = 0; done < nbytes;) {
    size_t n = nbytes - done > POOLSIZE ? POOLSIZE : nbytes - done;
    read_pool(buf + done, n, level);
    done += n;
  }
  return buf;
}

void randomize_buffer(byte *buffer, size_t length, int level) {
  const xmalloc_ptr<byte> p(get_random_bits(length * 8, level, 1));
  std::memcpy(buffer, p.get(), length);
}

void fast_random_poll(void) {
  rndstats.fastpolls++;
  ensure_initialized();

  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  u64 nsec = static_cast<u64>(ts.tv_sec) * 1000000000u + static_cast<u64>(ts.tv_nsec);
  add_randomness(&nsec, sizeof nsec, RND_SOURCE_FASTPOLL);

  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  add_randomness(&usage, sizeof usage, RND_SOURCE_FASTPOLL);
  wipememory(&usage, sizeof usage);

  std::time_t t = std::time(nullptr);
  add_randomness(&t, sizeof t, RND_SOURCE_FASTPOLL);
  std::clock_t c = std::clock();
  add_randomness(&c, sizeof c, RND_SOURCE_FASTPOLL);
}

void update_random_seed_file(void) {
  if (!seed_file_name || !is_initialized || !pool_filled) {
    return;
  }
  if (!allow_seed_file_update) {
    k27_log_info(_("note: random_seed file not updated\n"));
    return;
  }
  derive_keypool();
  write_seed_file();
  wipememory(keypool, POOLSIZE);
}

void random_dump_stats(void) {
  std::fprintf(stderr,
               "random usage: poolsize=%d mixed=%lu polls=%lu/%lu added=%lu/%lu\n"
               "              outmix=%lu getlvl1=%lu/%lu getlvl2=%lu/%lu\n",
               static_cast<int>(POOLSIZE), rndstats.mixrnd, rndstats.slowpolls, rndstats.fastpolls,
               rndstats.naddbytes, rndstats.addbytes, rndstats.mixkey, rndstats.ngetbytes1,
               rndstats.getbytes1, rndstats.ngetbytes2, rndstats.getbytes2);
}

void random_get_stats(struct random_stats *out) { *out = rndstats; }

void random_set_gatherer(random_gather_fn fnc) { gather_fnc = fnc; }
