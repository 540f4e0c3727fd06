// A buffer that is about to be filled whole is mapped in one call rather than page by page: each
// first touch of a fresh page is a trap, which costs about 10 µs on a virtual machine, and a
// stored document's block list spans dozens of pages. Loading one in a fresh process is where
// this shows.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <sys/mman.h>
#endif

namespace crdt {

// Maps the whole pages inside [start, start + bytes) now. Below a few pages, or where the system
// cannot do it (an older kernel refuses the request), the pages are left to come on first touch.
inline void map_ahead([[maybe_unused]] void* start, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__) && defined(MADV_POPULATE_WRITE)
  constexpr size_t kPage = 4096;
  constexpr size_t kWorthIt = 16 * kPage;
  if (bytes < kWorthIt) return;
  const auto first = (reinterpret_cast<uintptr_t>(start) + kPage - 1) & ~uintptr_t{kPage - 1};
  const auto last = (reinterpret_cast<uintptr_t>(start) + bytes) & ~uintptr_t{kPage - 1};
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
}

}  // namespace crdt
