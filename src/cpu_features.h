// cpu_features.h - whether the vector kernels may run on this processor.
//
// Internal to the library. The AVX2 kernels give the same bits as the scalar
// ones (separate multiplies and adds, sums in the original order); they run
// when the processor has AVX2, unless WELLGRID_KERNEL=scalar asks for the
// scalar ones (for tests and benchmarks).
#ifndef VELMSTRUCTS_CPU_FEATURES_H
#define VELMSTRUCTS_CPU_FEATURES_H

#include <cstdlib>
#include <cstring>

namespace Velmstructs {
namespace detail {

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
inline bool avx2KernelsAllowed() {
  const char* env = std::getenv("WELLGRID_KERNEL");
  if (env && std::strcmp(env, "scalar") == 0) return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
inline bool avx2KernelsAllowed() {
  return false;
}
#endif

}  // namespace detail
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_CPU_FEATURES_H
