// worker_threads.h - how many threads the library uses, and a plain
// parallel loop over index ranges. Internal to the library.
//
// The thread count never changes a result: work is split so that every
// value is computed exactly as on one thread, and every running sum is added
// afterwards in its fixed order on one thread.
#ifndef VELMSTRUCTS_WORKER_THREADS_H
#define VELMSTRUCTS_WORKER_THREADS_H

#include <functional>

#include "velmstructs/threads.h"

namespace Velmstructs {
namespace detail {

// The public policy (velmstructs/threads.h), under its older internal name.
inline int resolveThreadCount(int requested) {
  return threadCount(requested);
}
using Velmstructs::kMaxThreads;

// Runs body(begin, end) over [0, count) split into contiguous chunks of at
// least `grain` indices, on up to `threads` threads (the caller's included).
// Falls back to fewer threads when the system refuses to start one.
void parallelRanges(long count, long grain, int threads, const std::function<void(long, long)>& body);

}  // namespace detail
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_WORKER_THREADS_H
