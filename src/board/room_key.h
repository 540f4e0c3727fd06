// The identity of a room inside one office (`RoomKey`), its text form, where its database lies
// and the keys of that database.
//
// A board's key can only be made from a folder id of 1 to 64 characters of [a-z0-9], so every
// path and database key built from a RoomKey stays inside its office and its own key range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/office_layout.h"
#include "src/base/result.h"

namespace pavlet {

bool is_folder_id(std::string_view id);

class RoomKey {
 public:
  // The office's index of people.
  static RoomKey index() { return RoomKey(std::string()); }
  // The board of one case file; none for a malformed folder id.
  static std::optional<RoomKey> board(std::string_view folder_id);

  bool is_index() const { return folder_id_.empty(); }
  // Empty for the index.
  const std::string& folder_id() const { return folder_id_; }

  friend bool operator==(const RoomKey&, const RoomKey&) = default;

 private:
  explicit RoomKey(std::string folder_id) : folder_id_(std::move(folder_id)) {}
  std::string folder_id_;
};

struct RoomKeyHash {
  std::size_t operator()(const RoomKey& key) const {
    return std::hash<std::string>{}(key.folder_id()) ^ (key.is_index() ? 0x9e3779b9u : 0u);
  }
};

// "index", or "board:" followed by the folder id: names the room in log lines and begins every
// key of its database.
std::string fmt_room_key(const RoomKey& key);

// <office_dir>/boards/<folder id>/crdt; "not a folder id" for anything else than 1 to 64
// characters of [a-z0-9] (a path part such as ".." must never reach the file system).
Result<std::filesystem::path, std::string> board_crdt_dir(const std::filesystem::path& office_dir,
                                                          std::string_view folder_id);

// The room's database directory: board_crdt_dir for a board, <office_dir>/index/crdt for the
// index.
std::filesystem::path room_db_dir(const std::filesystem::path& office_dir, const RoomKey& key);

// "<room>|snapshot".
std::string snapshot_key(const RoomKey& key);
// "<room>|u|": what every update key of the room begins with.
std::string update_prefix(const RoomKey& key);
// "<room>|u|<T>|<N>": T the write time in milliseconds since the epoch as 16 digits, N the
// random part as at least 8 digits. Keys sort by write time.
std::string update_key(const RoomKey& key, std::uint64_t millis, std::uint32_t random);
// The exclusive upper bound of a scan over every key that begins with `prefix`: the prefix with
// its trailing 0xFF bytes removed and its last byte raised by one; none when nothing is left.
std::optional<std::string> prefix_upper_bound(std::string_view prefix);

}  // namespace pavlet
