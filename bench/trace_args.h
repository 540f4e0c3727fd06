// What the text benchmarks share before they measure: their arguments (the trace's path,
// --utf16, --cpu-time and options of their own) and reading the trace.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "bench/editing_trace.h"
#include "bench/measure.h"
#include "crdt/doc_options.h"

namespace trace_args {

struct Args {
  std::string path;
  crdt::OffsetKind unit = crdt::OffsetKind::Bytes;
};

// Reads --utf16 and --cpu-time (which switches `measure` to processor time), hands an option and
// the argument after it to `option`, which says whether it took them, and takes anything else
// as the trace's path (the last one wins). An option with nothing after it is taken as a path.
inline Args read(int argc, char** argv,
                 const std::function<bool(const std::string&, const char*)>& option) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--utf16") {
      args.unit = crdt::OffsetKind::Utf16;
    } else if (arg == "--cpu-time") {
      measure::use_processor_time();
    } else if (i + 1 < argc && option(arg, argv[i + 1])) {
      ++i;
    } else {
      args.path = arg;
    }
  }
  return args;
}

// The trace at `path`, or nothing after saying on stderr why it cannot be read.
inline std::optional<editing_trace::Trace> load(const std::string& path) {
  std::string error;
  std::optional<std::string> json = editing_trace::read_gzip_file(path, &error);
  if (!json) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return std::nullopt;
  }
  std::optional<editing_trace::Trace> trace = editing_trace::parse_trace(*json);
  if (!trace) std::fprintf(stderr, "%s is not an editing trace\n", path.c_str());
  return trace;
}

}  // namespace trace_args
