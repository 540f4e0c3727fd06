// Running a short external command and capturing what it prints: a fixed argument list handed
// straight to exec (never a shell, so nothing in an argument can change what runs), standard
// input empty, standard error discarded, and a time limit after which the command and every
// process it started are killed.
//
// Blocking: callers on the async runtime run it through rt::run_blocking.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "src/base/result.h"

namespace pavlet {

struct ProcessOutput {
  // The exit status; none when a signal ended the command.
  std::optional<int> exit_code;
  // Standard output, at most `ProcessOptions::max_output` bytes of it.
  std::string out;
};

struct ProcessError {
  enum class Kind {
    kNotStarted,  // not found on the search path, not executable, or the spawn failed
    kTimedOut,    // killed at the time limit
    kFailed,      // a pipe or wait failed
  };
  Kind kind;
  std::string message;
};

struct ProcessOptions {
  std::chrono::milliseconds timeout{2000};
  // Output beyond this is read and dropped, so a chatty command cannot block on a full pipe.
  std::size_t max_output = 64 * 1024;
};

// Runs `program` (looked up on PATH when it holds no "/") with `args` as argv[1..] and waits for
// it to end, or kills it (its whole process group) once `options.timeout` has passed.
Result<ProcessOutput, ProcessError> run_process(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& options = {});

}  // namespace pavlet
