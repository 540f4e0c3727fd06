// The clock of the stand-alone benchmarks: wall time, or with `use_processor_time` the process's
// processor time, which a machine busy with other work inflates far less (a benchmark that runs
// on one thread reads the same figure either way on an idle machine).
#pragma once

#include <time.h>

namespace stopwatch {

inline bool& processor_time() {
  static bool on = false;
  return on;
}

inline void use_processor_time() {
  processor_time() = true;
}

// Milliseconds from an arbitrary start; only differences mean anything.
inline double now_ms() {
  timespec t{};
  clock_gettime(processor_time() ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

inline const char* name() {
  return processor_time() ? "processor" : "wall";
}

}  // namespace stopwatch
