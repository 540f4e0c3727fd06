// The process-wide limit of open descriptors.
#pragma once

#include <cstdint>

namespace pavlet {

// Raises the soft limit of open descriptors to the hard limit. Every open room holds about six
// descriptors (ten more at most for its table files), and the statistics of an office open every
// board at once: the usual soft limit of 1024 would run out at a few hundred case files. The
// start-up of the first office calls it; it gives the limit in force afterwards.
std::uint64_t raise_open_file_limit();

}  // namespace pavlet
