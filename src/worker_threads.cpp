// Thread counts and a parallel loop over ranges.
#include "worker_threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace Velmstructs {
namespace detail {
namespace {

int processorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

}  // namespace detail

int threadCount(int requested) {
  int n = requested;
  if (n <= 0) {
    const char* env = std::getenv("WELLGRID_THREADS");
    if (env && *env) {
      char* end = nullptr;
      const long value = std::strtol(env, &end, 10);
      if (end && *end == '\0' && value > 0) n = static_cast<int>(std::min<long>(value, kMaxThreads));
    }
  }
  if (n <= 0) n = detail::processorsAvailable();
  return std::max(1, std::min(n, kMaxThreads));
}

namespace detail {

void parallelRanges(long count, long grain, int threads, const std::function<void(long, long)>& body) {
  if (count <= 0) return;
  if (grain < 1) grain = 1;
  const long chunks = (count + grain - 1) / grain;
  const int workers = static_cast<int>(std::max<long>(1, std::min<long>(threads, chunks)));
  if (workers == 1) {
    body(0, count);
    return;
  }
  // Chunks are handed out one at a time, so threads that start late or run
  // slowly take fewer of them.
  std::atomic<long> nextChunk(0);
  auto run = [&] {
    for (;;) {
      const long c = nextChunk.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      const long begin = c * grain;
      body(begin, std::min(count, begin + grain));
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (int t = 1; t < workers; ++t) {
    try {
      pool.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // the caller's thread does the rest
    }
  }
  run();
  for (std::thread& t : pool) t.join();
}

}  // namespace detail
}  // namespace Velmstructs
