// Throughput of the I/O buffers against `cat FILE > OUT` on the same file in
// the same run: a copy through three pass-through filters, and a write plus
// read-back of the whole file as an OpenPGP partial-length body. Each
// iteration times cat and the stream copy back to back; the counter
// ratio_vs_cat is cat's time over ours (goals: at least 0.5 for the copy,
// 0.33 for the partial-length pair). For scale, ratio_8k_loop is the same
// ratio for a bare read/write loop doing the same file I/O in 8192-byte
// system calls, the size the file layer uses, and user_ms and sys_ms split
// our time per iteration into user and kernel CPU time.
// ORVIX_BENCH_IOBUF_MB sets the file size (default 1024).
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "iobuf-filters.h"
#include "iobuf.h"
#include "util.h"

namespace {

using iobuf_test::copy_filter;

struct Files {
  std::string dir, in, mid, out;
  size_t size;
};

const Files &files() {
  static Files f = [] {
    Files r;
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-iobuf-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::abort();
    }
    r.dir = tmpl;
    r.in = r.dir + "/in";
    r.mid = r.dir + "/mid";
    r.out = r.dir + "/out";
    const char *mb = std::getenv("ORVIX_BENCH_IOBUF_MB");
    r.size = static_cast<size_t>(mb && *mb ? std::atol(mb) : 1024) << 20;
    std::vector<byte> block(1 << 20);
    std::mt19937 rng(1);
    for (byte &b : block) {
      b = static_cast<byte>(rng());
    }
    int fd = ::open(r.in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t done = 0; fd >= 0 && done < r.size; done += block.size()) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        std::abort();
      }
    }
    ::close(fd);
    // The handler runs after the static f is destroyed, so it works on a
    // copy of the names that is never freed.
    static const Files *made = new Files(r);
    std::atexit([] {
      for (const std::string *name : {&made->in, &made->mid, &made->out}) {
        ::unlink(name->c_str());
      }
      ::rmdir(made->dir.c_str());
    });
    return r;
  }();
  return f;
}

// Times f, starting with no dirty pages so that neither side pays for the
// other's write-back.
double seconds_of(auto f) {
  ::sync();
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double cat_seconds() {
  std::string cmd = "cat '" + files().in + "' > '" + files().out + "'";
  return seconds_of([&] {
    if (std::system(cmd.c_str())) {
      std::abort();
    }
  });
}

// Copies everything readable from in to out in default-sized blocks.
void copy_stream(IOBUF in, IOBUF out) {
  static byte buf[IOBUF_BUFFER_SIZE];
  int n;
  while ((n = iobuf_read(in, buf, sizeof buf)) > 0) {
    if (iobuf_write(out, buf, static_cast<size_t>(n))) {
      std::abort();
    }
  }
}

void filtered_copy() {
  IOBUF in = iobuf_open(files().in.c_str());
  IOBUF out = iobuf_create(files().out.c_str());
  if (!in || !out) {
    std::abort();
  }
  for (int i = 0; i < 3; i++) {
    if (iobuf_push_filter(in, copy_filter, nullptr)) {
      std::abort();
    }
  }
  copy_stream(in, out);
  if (iobuf_close(in) || iobuf_close(out)) {
    std::abort();
  }
}

void partial_roundtrip() {
  IOBUF in = iobuf_open(files().in.c_str());
  IOBUF mid = iobuf_create(files().mid.c_str());
  if (!in || !mid || iobuf_set_partial_block_mode(mid, OP_MIN_PARTIAL_CHUNK)) {
    std::abort();
  }
  copy_stream(in, mid);
  if (iobuf_set_partial_block_mode(mid, 0) || iobuf_close(mid) || iobuf_close(in)) {
    std::abort();
  }
  in = iobuf_open(files().mid.c_str());
  IOBUF out = iobuf_create(files().out.c_str());
  if (!in || !out || iobuf_set_partial_block_mode(in, static_cast<size_t>(iobuf_get_byte(in)))) {
    std::abort();
  }
  copy_stream(in, out);
  if (iobuf_close(in) || iobuf_close(out)) {
    std::abort();
  }
}

// Copies from to to with bare 8192-byte read and write calls.
void loop_copy(const std::string &from, const std::string &to) {
  static byte buf[IOBUF_BUFFER_SIZE];
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) {
    std::abort();
  }
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    if (::write(out, buf, static_cast<size_t>(n)) != n) {
      std::abort();
    }
  }
  if (n < 0 || ::close(in) || ::close(out)) {
    std::abort();
  }
}

void loop_filtered_copy() { loop_copy(files().in, files().out); }

void loop_partial_roundtrip() {
  loop_copy(files().in, files().mid);
  loop_copy(files().mid, files().out);
}

// User and system CPU seconds of this process so far.
void cpu_seconds(double &user, double &sys) {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  user = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) * 1e-6;
  sys = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) * 1e-6;
}

void run_against_cat(benchmark::State &state, void (*job)(), void (*loop)()) {
  cat_seconds();  // warm the page cache
  double cat_total = 0;
  double ours_total = 0;
  double loop_total = 0;
  double user_total = 0;
  double sys_total = 0;
  for (auto _ : state) {
    cat_total += cat_seconds();
    double user0, sys0, user1, sys1;
    cpu_seconds(user0, sys0);
    double t = seconds_of(job);
    cpu_seconds(user1, sys1);
    ours_total += t;
    user_total += user1 - user0;
    sys_total += sys1 - sys0;
    state.SetIterationTime(t);
    state.PauseTiming();
    loop_total += seconds_of(loop);
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files().size));
  state.counters["ratio_vs_cat"] = cat_total / ours_total;
  state.counters["ratio_8k_loop"] = cat_total / loop_total;
  state.counters["user_ms"] = user_total * 1000 / iterations;
  state.counters["sys_ms"] = sys_total * 1000 / iterations;
}

void BM_FilteredCopy(benchmark::State &state) { run_against_cat(state, filtered_copy, loop_filtered_copy); }
void BM_PartialLengthWriteAndRead(benchmark::State &state) {
  run_against_cat(state, partial_roundtrip, loop_partial_roundtrip);
}

}  // namespace

BENCHMARK(BM_FilteredCopy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartialLengthWriteAndRead)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
