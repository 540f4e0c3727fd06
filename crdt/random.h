// A fast, non-cryptographic generator per thread (wyrand), seeded once per thread from the
// system's random source. Client ids, guids and subscription keys come from it; nothing about it
// is shared between threads.
#pragma once

#include <cstdint>

namespace crdt {

uint64_t fast_random();

}  // namespace crdt
