// threads.h - how many threads the libraries use.
//
// One policy for the search, the maps and the automatic fitter: a count
// asked for in an option struct wins; without one, WELLGRID_THREADS when it
// holds a positive whole number (anything else is ignored); without that, the
// processors this process may run on (its affinity mask: taskset and
// container limits count). The count never changes a result, only the time.
// A thread that the system refuses to start is done without: the work runs
// on the threads that did start, at worst on the caller's alone.
#ifndef VELMSTRUCTS_THREADS_H
#define VELMSTRUCTS_THREADS_H

namespace Velmstructs {

// The thread count for `requested` (0 or below: not asked for), between 1
// and kMaxThreads.
int threadCount(int requested);
constexpr int kMaxThreads = 256;

}  // namespace Velmstructs

#endif  // VELMSTRUCTS_THREADS_H
