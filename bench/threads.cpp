// Thread counts of the benchmarks.
#include "bench/threads.h"

#include <ATen/Parallel.h>
#include <omp.h>

// OpenBLAS's own thread count (libtorch's float32 products run on it), when the library is loaded.
extern "C" void openblas_set_num_threads(int threads) __attribute__((weak));
extern "C" int openblas_get_num_threads() __attribute__((weak));

namespace omb::bench {
namespace {

bool have_openblas() { return openblas_set_num_threads != nullptr && openblas_get_num_threads != nullptr; }

void set_all(int intra_op, int openmp, int openblas) {
  at::set_num_threads(intra_op);  // with libtorch's OpenMP backend this sets OpenMP's count too
  omp_set_num_threads(openmp);
  if (openblas > 0 && have_openblas()) openblas_set_num_threads(openblas);
}

}  // namespace

ThreadCounts current_threads() {
  ThreadCounts c;
  c.intra_op = at::get_num_threads();
  c.openmp = omp_get_max_threads();
  c.openblas = have_openblas() ? openblas_get_num_threads() : 0;
  return c;
}

void restore_threads(const ThreadCounts& counts) { set_all(counts.intra_op, counts.openmp, counts.openblas); }

ThreadScope::ThreadScope(int threads) : before_(current_threads()) { set_all(threads, threads, threads); }

ThreadScope::~ThreadScope() { restore_threads(before_); }

}  // namespace omb::bench
