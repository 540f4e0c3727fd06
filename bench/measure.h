// What the stand-alone benchmarks measure besides their own figures: time, and the peak resident
// memory of the process.
//
// Time is wall time, or with `use_processor_time` the process's processor time, which a machine
// busy with other work inflates far less (a benchmark that runs on one thread reads the same
// figure either way on an idle machine).
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <fstream>
#include <string>

namespace measure {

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

inline double ms_since(double start) {
  return now_ms() - start;
}

// "processor" or "wall", for the benchmark's output.
inline const char* clock_name() {
  return processor_time() ? "processor" : "wall";
}

// Starts the peak resident memory count anew (Linux: clear_refs 5), so that what the trace file
// and its parsing took before does not count. False when the system does not allow it.
inline bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

inline long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace measure
