// Thread counts of one benchmark. A ThreadScope sets libtorch's intra-op threads, OpenMP's and
// OpenBLAS's to one count for its lifetime and restores what they were; every benchmark that uses
// more than the process's defaults opens one on both sides of its pair, before its fixture runs any
// work. Main thread only (OpenMP's count is per thread).
#pragma once

namespace omb::bench {

struct ThreadCounts {
  int intra_op = 0;  // at::get_num_threads()
  int openmp = 0;    // omp_get_max_threads()
  int openblas = 0;  // openblas_get_num_threads(); 0 when OpenBLAS is not loaded
};

// The counts now in force.
ThreadCounts current_threads();
// Puts `counts` back in force.
void restore_threads(const ThreadCounts& counts);

class ThreadScope {
 public:
  explicit ThreadScope(int threads);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  ThreadCounts before_;
};

}  // namespace omb::bench
