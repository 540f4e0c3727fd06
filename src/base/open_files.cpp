/*
 * Lifts the soft descriptor limit to the hard one; gives 0 if it cannot be read, the old limit if
 * raising fails.
 */
#include "src/base/open_files.h"

#include <sys/resource.h>

namespace pavlet {

std::uint64_t raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

}  // namespace pavlet
