/*
 * Turns a checked folder id into a room's database directory and the text keys stored there. Ids
 * are checked where they arrive as plain text, so functions taking a RoomKey don't check again.
 * Keys build on each other: room text, then suffix or infix, then time and random digits.
 */
#include "src/board/room_key.h"

#include <fmt/format.h>

#include "src/base/fsx.h"
#include "src/base/ids.h"
#include "src/board/room_format.h"

namespace pavlet {

bool is_folder_id(std::string_view id) {
  return is_segment_id(id);
}

std::optional<RoomKey> RoomKey::board(std::string_view folder_id) {
  // An empty id let through here would equal the index's key.
  if (!is_folder_id(folder_id)) return std::nullopt;
  return RoomKey(std::string(folder_id));
}

std::string fmt_room_key(const RoomKey& key) {
  if (key.is_index()) return std::string(kIndexRoomName);
  return fmt::format("{}{}", kBoardRoomPrefix, key.folder_id());
}

Result<std::filesystem::path, std::string> board_crdt_dir(const std::filesystem::path& office_dir,
                                                          std::string_view folder_id) {
  if (!is_folder_id(folder_id)) return Err{std::string(kNotAFolderId)};
  return office_dir / kBoardsDirName / folder_id / kCrdtDirName;
}

std::filesystem::path room_db_dir(const std::filesystem::path& office_dir, const RoomKey& key) {
  if (key.is_index()) return office_dir / kIndexDirName / kCrdtDirName;
  return office_dir / kBoardsDirName / key.folder_id() / kCrdtDirName;
}

std::string snapshot_key(const RoomKey& key) {
  return fmt::format("{}{}", fmt_room_key(key), kSnapshotKeySuffix);
}

std::string update_prefix(const RoomKey& key) {
  return fmt::format("{}{}", fmt_room_key(key), kUpdateKeyInfix);
}

std::string update_key(const RoomKey& key, std::uint64_t millis, std::uint32_t random) {
  // Zero padding makes byte order follow time; unpadded, 9 would sort after 10.
  return fmt::format("{}{:0{}}|{:0{}}", update_prefix(key), millis, kUpdateTimeDigits, random,
                     kUpdateRandomDigits);
}

std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  std::string bound(prefix);
  // 0xFF cannot be raised without wrapping to 0, so the byte before it is raised instead: "a" plus
  // 0xFF gives "b", and "index|u|" gives "index|u}".
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF)
    bound.pop_back();
  if (bound.empty()) return std::nullopt;
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return bound;
}

}  // namespace pavlet
