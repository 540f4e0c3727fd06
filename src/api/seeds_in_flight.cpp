#include "src/api/seeds_in_flight.h"

#include <mutex>
#include <unordered_set>
#include <utility>

namespace pavlet {
namespace {

struct InFlight {
  std::mutex mu;
  std::unordered_set<std::string> keys;  // guarded by mu
};

InFlight& in_flight() {
  static InFlight table;
  return table;
}

// The office directory as written (lexically normal, so "a/b/" and "a/./b" are one office) and
// the id, apart from each other by a NUL, which neither holds.
std::string key_of(const std::filesystem::path& office_dir, std::string_view id) {
  std::string key = office_dir.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/')
    key.pop_back();
  key.push_back('\0');
  key.append(id);
  return key;
}

}  // namespace

std::optional<SeedInFlight> SeedInFlight::enter(const std::filesystem::path& office_dir,
                                                std::string_view id) {
  std::string key = key_of(office_dir, id);
  auto& table = in_flight();
  std::lock_guard lock(table.mu);
  if (!table.keys.insert(key).second) return std::nullopt;
  return SeedInFlight(std::move(key));
}

SeedInFlight::SeedInFlight(SeedInFlight&& other) noexcept : key_(std::exchange(other.key_, {})) {}

SeedInFlight& SeedInFlight::operator=(SeedInFlight&& other) noexcept {
  if (this != &other) {
    leave();
    key_ = std::exchange(other.key_, {});
  }
  return *this;
}

void SeedInFlight::leave() {
  if (key_.empty()) return;
  auto& table = in_flight();
  std::lock_guard lock(table.mu);
  table.keys.erase(std::exchange(key_, {}));
}

bool is_being_seeded(const std::filesystem::path& office_dir, std::string_view id) {
  auto& table = in_flight();
  std::lock_guard lock(table.mu);
  return table.keys.count(key_of(office_dir, id)) != 0;
}

}  // namespace pavlet
