// The changes the office API makes to the case-file list: create, patch and delete, each one
// whole read-change-write of "folders.json" under the store's lock, and the request bodies they
// take. The HTTP routes of "/api/folders" are thin wrappers around these.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "src/api/folder.h"
#include "src/base/fsx.h"
#include "src/base/json_reader.h"
#include "src/base/result.h"
#include "src/board/board_rooms.h"

namespace pavlet {

struct CreateFolderRequest {
  std::string name;
  std::string color;
};

// Absent and null both leave a field as it is.
struct PatchFolderRequest {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<bool> archived;
  std::optional<bool> is_template;  // "isTemplate"
};

struct DeleteFolderRequest {
  std::string id;
};

// The request bodies from their JSON: the listed keys with their types, other keys ignored. The
// error says what is wrong with the body.
Result<CreateFolderRequest, std::string> parse_create_folder_request(const json::Value& body);
Result<PatchFolderRequest, std::string> parse_patch_folder_request(const json::Value& body);
Result<DeleteFolderRequest, std::string> parse_delete_folder_request(const json::Value& body);

// Why a change was refused or failed.
struct FolderApiError {
  enum class Kind { kInvalidId, kNotFound, kFailed };
  Kind kind;
  IoError cause;  // for kFailed: what could not be read or written

  static FolderApiError failed(IoError cause) { return {Kind::kFailed, std::move(cause)}; }
};

// A new case file (new id, now as createdAt, not archived, no template) with the name and
// colour exactly as given, appended to the list. The id and time are made before the lock is
// taken, so creations that wait for each other are filed in the order they arrived.
boost::asio::awaitable<Result<Folder, FolderApiError>> create_folder_record(
    FolderStore& store, CreateFolderRequest request);

// Changes the given fields of the first record with the id (id and createdAt never change) and
// answers it as changed. A request that changes nothing still rewrites the file.
boost::asio::awaitable<Result<Folder, FolderApiError>> patch_folder_record(
    FolderStore& store, PatchFolderRequest request);

// Removes every record with the id (1 to 64 characters of [a-z0-9], else kInvalidId), then,
// with the list's lock released, closes the board's room through `rooms` (its peers are
// disconnected and it stays closed) and removes "boards/<id>" under `office_dir` (through the
// store's Env); a directory that cannot be removed is left as it is, the deletion stands, and the
// leftover is logged with its path (target "app_lib::http_server"). When the list cannot be
// written, the room and the directory are not touched.
boost::asio::awaitable<Status<FolderApiError>> delete_folder_record(
    FolderStore& store, BoardRooms& rooms, std::filesystem::path office_dir,
    DeleteFolderRequest request);

}  // namespace pavlet
