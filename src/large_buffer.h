// large_buffer.h - memory for the per-pixel tables. Internal to the library.
//
// A table of a whole picture spans many megabytes and is read column by
// column, a page or more apart at every step. In 4 KiB pages that costs a
// page fault for every 4 KiB on the first touch and, once the table exceeds
// what the translation buffers hold, a page walk at every column. Buffers
// of 2 MiB and more are therefore aligned to 2 MiB and offered to the kernel
// for huge pages (Linux; elsewhere, and where the kernel declines, they are
// plain memory). The contents are never initialised here.
#ifndef VELMSTRUCTS_LARGE_BUFFER_H
#define VELMSTRUCTS_LARGE_BUFFER_H

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace Velmstructs {
namespace detail {

struct LargeBufferFree {
  void operator()(void* p) const { std::free(p); }
};

template <class T>
using LargeBuffer = std::unique_ptr<T[], LargeBufferFree>;

// Room for `count` values of T; throws std::bad_alloc when there is none.
template <class T>
LargeBuffer<T> allocateLarge(std::size_t count) {
  constexpr std::size_t kHugePage = std::size_t(1) << 21;
  if (count > static_cast<std::size_t>(-1) / sizeof(T) - kHugePage) throw std::bad_alloc();
  const std::size_t bytes = count * sizeof(T);
  void* p = nullptr;
  if (bytes >= kHugePage) {
    // aligned_alloc wants a multiple of the alignment.
    p = std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p) madvise(p, bytes, MADV_HUGEPAGE);
#endif
  } else {
    p = std::malloc(bytes > 0 ? bytes : 1);
  }
  if (!p) throw std::bad_alloc();
  return LargeBuffer<T>(static_cast<T*>(p));
}

}  // namespace detail
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_LARGE_BUFFER_H
