/*
 * Makes identifiers by mapping 64-bit draws to 36 characters, and checks those that come from
 * outside. Each thread seeds its own generator on first use, so drawing needs no lock. The loop
 * takes its source of numbers as a parameter, so fixed draws give a predictable identifier.
 */
#include "src/base/ids.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace pavlet {

namespace {

constexpr std::string_view kIdAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kIdLength = 10;

// xoshiro256**: fast and of good quality; identifiers need uniqueness, not secrecy.
class Xoshiro256 {
 public:
  explicit Xoshiro256(std::uint64_t seed) {
    // Each call advances `seed`, and splitmix() gives different results for different states, so
    // the four words differ. They can thus not all be zero, a state in which the generator would
    // return zero forever.
    for (auto& word : s_)
      word = splitmix(seed);
  }
  std::uint64_t operator()() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t s_[4];
};

Xoshiro256& thread_generator() {
  thread_local Xoshiro256 generator([] {
    auto ticks =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    auto thread =
        static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    // The thread's hash helps to keep apart the seeds of threads that start on the same clock
    // tick.
    return ticks ^ (thread * 0x9E3779B97F4A7C15ULL);
  }());
  return generator;
}

}  // namespace

std::string id_from_draws(const std::function<std::uint64_t()>& next) {
  // The largest multiple of 36 that fits: draws at or above it would make the low characters
  // more likely, so they are drawn again.
  constexpr std::uint64_t kLimit = UINT64_MAX - UINT64_MAX % kIdAlphabet.size();
  std::string id;
  id.reserve(kIdLength);
  while (id.size() < kIdLength) {
    std::uint64_t draw = next();
    // UINT64_MAX % 36 is 15, so only the top 16 values are drawn again. A draw of 37 is kept and
    // gives index 1, the character "1".
    if (draw >= kLimit) continue;
    id.push_back(kIdAlphabet[draw % kIdAlphabet.size()]);
  }
  return id;
}

std::string new_id() {
  auto& generator = thread_generator();
  return id_from_draws([&generator] { return generator(); });
}

bool is_segment_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace pavlet
