// Hashing on helper threads: the digests of a handle, each on a thread of
// its own, take the blocks the caller fills, in order, while the caller
// reads or writes the next ones. The work is the same, the digests are the
// same; the time is that of the slowest digest or of the reading, whichever
// is longer, instead of their sum. The threads touch nothing but the
// digests' contexts and the blocks, and every message and status line
// stays with the caller's thread.
#include "hash-ahead-local.h"

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util.h"

namespace {

// Blocks in the ring: a thread may hash one while the caller fills another.
constexpr int kBlocks = 4;

}  // namespace

struct hash_ahead {
  byte *block[kBlocks] = {};
  size_t len[kBlocks] = {};
  unsigned long long submitted = 0;  // blocks handed over so far
  std::vector<unsigned long long> done;  // per thread: blocks hashed
  std::vector<hash_sink> sinks;
  std::vector<std::thread> threads;
  bool ending = false;
  std::mutex m;
  std::condition_variable more;   // a block was submitted, or the end
  std::condition_variable freed;  // a thread finished a block

  unsigned long long slowest() const {
    unsigned long long low = submitted;
    for (unsigned long long d : done) {
      low = d < low ? d : low;
    }
    return low;
  }

  void run(size_t t) {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      more.wait(lock, [&] { return done[t] < submitted || ending; });
      if (done[t] == submitted) {
        return;
      }
      const int slot = static_cast<int>(done[t] % kBlocks);
      lock.unlock();
      sinks[t].write(sinks[t].arg, block[slot], len[slot]);
      lock.lock();
      done[t]++;
      freed.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(m);
      ending = true;
    }
    more.notify_all();
    for (std::thread &t : threads) {
      t.join();
    }
    // The blocks held decrypted data.
    for (byte *b : block) {
      ::explicit_bzero(b, kHashAheadBlock);
      xfree(b);
    }
  }
};

namespace {

void write_digest(void *arg, const byte *p, size_t n) {
  auto *r = static_cast<md_digest_list_s *>(arg);
  r->write(&r->context, p, n);
}

}  // namespace

hash_ahead *hash_ahead_start(MD_HANDLE md, hash_sink extra) {
  if (md && md->debug) {
    return nullptr;
  }
  std::vector<hash_sink> sinks;
  for (md_digest_list_s *r = md ? md->list : nullptr; r; r = r->next) {
    sinks.push_back({write_digest, r});
  }
  if (extra.write) {
    sinks.push_back(extra);
  }
  // With one digest there is nothing to run side by side: a thread would
  // only add a hand-off per block to the same work.
  if (sinks.size() < 2) {
    return nullptr;
  }
  if (md && md->bufcount) {
    md_write(md, nullptr, 0);
  }
  auto *ha = new hash_ahead;
  ha->sinks = std::move(sinks);
  ha->done.assign(ha->sinks.size(), 0);
  for (byte *&b : ha->block) {
    // On page boundaries: the file layer reads a data file straight into them.
    b = static_cast<byte *>(xmalloc_aligned(kHashAheadBlock));
  }
  try {
    for (size_t t = 0; t < ha->sinks.size(); t++) {
      ha->threads.emplace_back(&hash_ahead::run, ha, t);
    }
  } catch (const std::system_error &) {
    // Fewer threads than digests: those started end at once, untouched.
    ha->stop();
    delete ha;
    return nullptr;
  }
  return ha;
}

byte *hash_ahead_block(hash_ahead *ha) {
  std::unique_lock<std::mutex> lock(ha->m);
  ha->freed.wait(lock, [ha] { return ha->submitted - ha->slowest() < kBlocks; });
  return ha->block[ha->submitted % kBlocks];
}

void hash_ahead_submit(hash_ahead *ha, size_t n) {
  {
    std::lock_guard<std::mutex> lock(ha->m);
    ha->len[ha->submitted % kBlocks] = n;
    ha->submitted++;
  }
  ha->more.notify_all();
}

void hash_ahead_finish(hash_ahead *ha) {
  ha->stop();
  delete ha;
}
