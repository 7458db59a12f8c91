// The input of a fuzz target as a memory stream, able to take the
// partial-length filter (a plain memory stream cannot). Filters pushed on
// it get blocks of the stream's buffer size: min_block gives room to those
// that need large blocks (the armor filter takes at least 513 bytes).
#ifndef ORVIX_TESTS_FUZZ_FUZZ_INPUT_H
#define ORVIX_TESTS_FUZZ_FUZZ_INPUT_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "iobuf.h"
#include "util.h"

// The libFuzzer programs (clang, AddressSanitizer) note what their rounds
// allocate; the replays of the g++ builds run without leak detection and
// note nothing.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_ROUND_NOTES 1
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#endif
#endif

inline IOBUF fuzz_mem_input(const byte *data, size_t size, size_t min_block = 1) {
  IOBUF a = iobuf_alloc(1, size > min_block ? size : min_block);
  std::memcpy(a->d.buf, data, size);
  a->d.len = size;
  return a;
}

// The secure pool of a target whose rounds may end by one of ovx's exits:
// such a round cannot free what it held there, and the pool cannot be
// renewed under the blocks that live across rounds (the passphrase slots,
// RSA's blinding pairs), so it is made large enough for a long campaign.
constexpr size_t kFuzzSecurePool = 64u << 20;

// The quiet start of a target: a secure pool of the given size, the log
// (and, with quiet_stdout, standard output) sent to /dev/null. False when
// standard output cannot be redirected.
inline bool fuzz_quiet_start(size_t secure_pool, bool quiet_stdout) {
  secmem_init(secure_pool);
  const int null = ::open("/dev/null", O_WRONLY);
  log_set_logfile(nullptr, null);
  return !quiet_stdout || std::freopen("/dev/null", "w", stdout);
}

// A fresh directory of the target's own (its home, or where it writes each
// input), removed with all it holds at exit. Traps when none can be made:
// the target cannot run without it.
inline const std::string &fuzz_home_dir() {
  static std::string dir;
  if (dir.empty()) {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovx-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      __builtin_trap();
    }
    dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  return dir;
}

// Writes size bytes of data (none: an empty file) to the file path; traps
// aborts when it cannot, as the target cannot go on without the file.
inline void fuzz_put_file(const std::string &path, const byte *data, size_t size) {
  FILE *fp = std::fopen(path.c_str(), "wb");
  if (!fp || (size && std::fwrite(data, 1, size, fp) != size) || std::fclose(fp)) {
    std::abort();
  }
}

// The path of a file named name in that directory.
inline std::string fuzz_scratch_file(const char *name) { return fuzz_home_dir() + "/" + name; }

// Rounds that end by one of ovx's exits. The harness leaves such a round by
// a jump past the frames that would have freed what it held, as the
// process exit would; those blocks are no leak. The allocator's hooks note
// every block a round allocates and has not freed, and the exit hands them
// to the leak checker as known, so that leak detection stays on for every
// other block. The notes live in fixed tables (the hooks must not allocate),
// emptied for each round by a new round number. The tables are mapped on
// their own, outside the globals that every one of libFuzzer's leak checks
// scans: they hold no pointer, and scanning their 36 MiB at every check
// took the verify target from 52 inputs a second down to 37.
namespace fuzz_round {

#ifdef FUZZ_ROUND_NOTES
// Room for the blocks a round holds at once (its live blocks, not all it
// allocates: a freed block's slot is taken again).
constexpr size_t kSlots = size_t{1} << 21;
constexpr size_t kMaxNotes = size_t{1} << 20;
constexpr uintptr_t kFreed = 1;

// The table holds each block's address inverted: should the leak checker
// ever read this memory, a plain address here would keep every block a
// round allocated reachable, leaked or not. No block lies at address ~1.
inline uintptr_t hidden(uintptr_t p) { return ~p; }

struct slot {
  uintptr_t block;  // hidden(address), or kFreed
  unsigned round;
};
struct note_tables {
  slot table[kSlots];
  uint32_t notes[kMaxNotes];  // the slots filled in this round
};
inline note_tables *tables;  // mapped by the first round
inline size_t nnotes;
inline bool too_many_notes;  // then the exit looks through the whole table
inline unsigned round_no;
inline bool tracking;

inline size_t home_slot(uintptr_t p) { return static_cast<size_t>(((p >> 4) * 0x9E3779B97F4A7C15ull) >> 43); }
static_assert(kSlots == size_t{1} << (64 - 43));

inline void on_malloc(const volatile void *ptr, size_t) {
  const auto p = reinterpret_cast<uintptr_t>(ptr);
  if (!tracking || !p) {
    return;
  }
  for (size_t n = 0, i = home_slot(p); n < kSlots; n++, i = (i + 1) & (kSlots - 1)) {
    slot &s = tables->table[i];
    if (s.round != round_no || s.block == kFreed) {
      s = {hidden(p), round_no};
      if (nnotes < kMaxNotes) {
        tables->notes[nnotes++] = static_cast<uint32_t>(i);
      } else {
        too_many_notes = true;
      }
      return;
    }
  }
}

inline void on_free(const volatile void *ptr) {
  const auto p = reinterpret_cast<uintptr_t>(ptr);
  if (!tracking || !p) {
    return;
  }
  for (size_t n = 0, i = home_slot(p); n < kSlots && tables->table[i].round == round_no;
       n++, i = (i + 1) & (kSlots - 1)) {
    if (tables->table[i].block == hidden(p)) {
      tables->table[i].block = kFreed;
      return;
    }
  }
}

// A round begins: nothing of it is noted yet.
inline void begin() {
  if (!tables) {
    void *m = ::mmap(nullptr, sizeof(note_tables), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      __builtin_trap();  // the target cannot tell its exits' blocks from leaks
    }
    tables = static_cast<note_tables *>(m);
  }
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  (void)hooked;
  round_no++;
  nnotes = 0;
  too_many_notes = false;
  tracking = true;
}

// The round ended normally.
inline void end() { tracking = false; }

// One of ovx's exits ends the round, or the part of it that the harness
// runs under one jump target (called before the jump): what it still holds
// is known to the leak checker from now on, and noting starts afresh for
// what the round does after the jump.
inline void exited() {
  const bool was_tracking = tracking;
  tracking = false;
  const auto known = [](const slot &s) {
    if (s.round == round_no && s.block != kFreed) {
      __lsan_ignore_object(reinterpret_cast<const void *>(hidden(s.block)));
    }
  };
  if (too_many_notes) {
    for (const slot &s : tables->table) {
      known(s);
    }
  } else {
    for (size_t n = 0; n < nnotes; n++) {
      known(tables->table[tables->notes[n]]);
    }
  }
  round_no++;
  nnotes = 0;
  too_many_notes = false;
  tracking = was_tracking;
}
#else
inline void begin() {}
inline void end() {}
inline void exited() {}
#endif

// Begins a round for the scope of a target's input and ends it there.
struct scope {
  scope() { begin(); }
  ~scope() { end(); }
  scope(const scope &) = delete;
  scope &operator=(const scope &) = delete;
};

}  // namespace fuzz_round

#endif
