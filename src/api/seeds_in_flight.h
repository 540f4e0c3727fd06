// The case files being seeded now, process-wide, by office directory and id: a seed holds its id
// from its first look at the case-file list until its request ends (registered or rolled back),
// so two requests for one new id never work on the same board directory, and a reader such as
// the WebSocket side can tell a board being seeded from one that no case file lists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pavlet {

class SeedInFlight {
 public:
  // Holds `id` of `office_dir` as being seeded; none when another seed holds it already.
  static std::optional<SeedInFlight> enter(const std::filesystem::path& office_dir,
                                           std::string_view id);

  SeedInFlight(SeedInFlight&& other) noexcept;
  SeedInFlight& operator=(SeedInFlight&& other) noexcept;
  SeedInFlight(const SeedInFlight&) = delete;
  SeedInFlight& operator=(const SeedInFlight&) = delete;
  ~SeedInFlight() { leave(); }

  // Lets the id go now; the destructor does it otherwise.
  void leave();

 private:
  explicit SeedInFlight(std::string key) : key_(std::move(key)) {}
  std::string key_;  // empty once left
};

// Whether a seed holds `id` of `office_dir` now.
bool is_being_seeded(const std::filesystem::path& office_dir, std::string_view id);

}  // namespace pavlet
