// How the video host's thread pools wait, settled before the run starts. libtorch's OpenMP team and
// OpenBLAS's own threads both busy-wait for their next piece of work by default (OpenMP spins,
// OpenBLAS spins calling sched_yield): on a processor that other programs, or the other pool, also
// keep busy, the waiting threads take the cores the working ones need. Unless the user has chosen
// otherwise, the host has OpenMP's idle threads sleep (OMP_WAIT_POLICY=PASSIVE) and OpenBLAS's go
// to sleep at once after their work (OPENBLAS_THREAD_TIMEOUT=4, its shortest). Thread counts stay as
// they are, and with them every result. Both are read when the libraries load, before main runs:
// the host sets them and starts itself again, once.
// Main thread, first thing in main.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace braxen_host {

// The variables to set, given the environment's lookup (null for an unset variable): none that the
// user has set, nor one whose meaning a variable the user set already decides (GOMP_SPINCOUNT for
// OpenMP's wait policy, GOTO_THREAD_TIMEOUT for OpenBLAS's).
std::vector<std::pair<std::string, std::string>> thread_pool_settings(
    const std::function<const char*(const char*)>& lookup);

// Sets thread_pool_settings(getenv) and starts this program again with the same arguments. Returns
// when there is nothing to set or the new start failed (the run then goes on as it is).
void settle_thread_pools(char** argv);

}  // namespace braxen_host
