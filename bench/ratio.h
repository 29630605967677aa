// Benchmarks come in pairs measured in the same run: "BM_<name>" (the engine's code) and
// "BM_<name>_Baseline" (what it is compared with). bench_main prints, after the run, one line per pair:
//   ratio BM_<name>: <x>
// where x is the candidate's throughput over the baseline's (items per second when both report items,
// otherwise the inverse ratio of their times per iteration). Above 1 means the candidate is faster.
#pragma once
