/*
 * Advances a per-thread 64-bit state by a fixed odd step and folds both halves of a 128-bit
 * product into each result.
 */
#include "crdt/random.h"

#include <random>

namespace crdt {
namespace {

uint64_t seed_once() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

}  // namespace

uint64_t fast_random() {
  thread_local uint64_t state = seed_once();
  state += 0xa0761d6478bd642full;
  __uint128_t product = static_cast<__uint128_t>(state) * (state ^ 0xe7037ed1a0b428dbull);
  return static_cast<uint64_t>(product >> 64) ^ static_cast<uint64_t>(product);
}

}  // namespace crdt
