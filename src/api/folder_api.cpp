/*
 * Checks request bodies and carries out the changes they ask for on the case-file list. Each
 * change passes a callback to change_folders, which runs it under the store's lock; the callback
 * reports what it found through captured locals, and these are read after the await. A list
 * failure is answered before those locals are looked at, so a change that was made in memory but
 * not written is never reported as done. Deleting goes further: once the shortened list is
 * written, it closes the board's room and then removes the board's directory, in that order.
 */
#include "src/api/folder_api.h"

#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "src/async/blocking.h"
#include "src/base/clock.h"
#include "src/base/ids.h"
#include "src/base/log.h"

namespace pavlet {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Three outcomes: absent or null gives an empty optional, a string gives its value, and other
// types give an error. An empty string is a value, so it replaces the old text rather than leaving
// it.
Result<std::optional<std::string>, std::string> optional_string(const json::Value& body,
                                                                std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return Err{"invalid type for `" + std::string(key) + "`: " + it->type_name() +
               ", expected a string"};
  }
  return std::optional<std::string>(it->get<std::string>());
}

// Here null means no change, whereas the same key with null in the stored file is refused by the
// list's own reader.
Result<std::optional<bool>, std::string> optional_bool(const json::Value& body,
                                                       std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) {
    return Err{"invalid type for `" + std::string(key) + "`: " + it->type_name() +
               ", expected a boolean"};
  }
  return std::optional<bool>(it->get<bool>());
}

// Only the I/O cause is carried on; whether the file was unreadable, malformed or cut short is no
// longer told apart by kind, just by the message.
FolderApiError failed(FolderFileError error) {
  return FolderApiError::failed(std::move(error.error));
}

}  // namespace

Result<CreateFolderRequest, std::string> parse_create_folder_request(const json::Value& body) {
  PAVLET_TRY_ASSIGN(auto fields, json::Fields::of(body, "a case file to create"));
  CreateFolderRequest r;
  PAVLET_TRY_ASSIGN(r.name, fields.text("name"));
  PAVLET_TRY_ASSIGN(r.color, fields.text("color"));
  return r;
}

Result<PatchFolderRequest, std::string> parse_patch_folder_request(const json::Value& body) {
  // The object check must precede the optional lookups, which search the body directly instead of
  // going through the checked fields.
  PAVLET_TRY_ASSIGN(auto fields, json::Fields::of(body, "a case-file change"));
  PatchFolderRequest r;
  PAVLET_TRY_ASSIGN(r.id, fields.text("id"));
  PAVLET_TRY_ASSIGN(r.name, optional_string(body, "name"));
  PAVLET_TRY_ASSIGN(r.color, optional_string(body, "color"));
  PAVLET_TRY_ASSIGN(r.archived, optional_bool(body, "archived"));
  PAVLET_TRY_ASSIGN(r.is_template, optional_bool(body, "isTemplate"));
  return r;
}

Result<DeleteFolderRequest, std::string> parse_delete_folder_request(const json::Value& body) {
  PAVLET_TRY_ASSIGN(auto fields, json::Fields::of(body, "a case file to delete"));
  DeleteFolderRequest r;
  PAVLET_TRY_ASSIGN(r.id, fields.text("id"));
  return r;
}

asio::awaitable<Result<Folder, FolderApiError>> create_folder_record(FolderStore& store,
                                                                     CreateFolderRequest request) {
  // The values follow the field order of Folder: id, name, colour, creation time, then archived
  // and template, both false.
  Folder folder{new_id(), std::move(request.name), std::move(request.color), now_millis(), false,
                false};
  auto changed = co_await change_folders(store, [&folder](std::vector<Folder>& list) {
    // Copied rather than moved, because the same record is answered once the write has succeeded.
    list.push_back(folder);
    return FolderChange::kWrite;
  });
  if (!changed) co_return Err{failed(std::move(changed).error())};
  co_return folder;
}

asio::awaitable<Result<Folder, FolderApiError>> patch_folder_record(FolderStore& store,
                                                                    PatchFolderRequest request) {
  // Set only when a record matches, so an empty value after a successful call means the id was not
  // found.
  std::optional<Folder> patched;
  auto changed = co_await change_folders(store, [&](std::vector<Folder>& list) {
    for (Folder& f : list) {
      if (f.id != request.id) continue;
      // Only fields that are present overwrite: a body with an id and archived set to true leaves
      // name, colour and template flag alone.
      if (request.name) f.name = *request.name;
      if (request.color) f.color = *request.color;
      if (request.archived) f.archived = *request.archived;
      if (request.is_template) f.is_template = *request.is_template;
      // The copy is taken after the edits, and the return stops at the first match, so a later
      // record with the same id stays unchanged.
      patched = f;
      return FolderChange::kWrite;
    }
    return FolderChange::kKeep;
  });
  if (!changed) co_return Err{failed(std::move(changed).error())};
  if (!patched) co_return Err{FolderApiError{FolderApiError::Kind::kNotFound, {}}};
  co_return std::move(*patched);
}

asio::awaitable<Status<FolderApiError>> delete_folder_record(FolderStore& store, BoardRooms& rooms,
                                                             fs::path office_dir,
                                                             DeleteFolderRequest request) {
  // The id becomes a directory name below, so it is checked before anything else happens. An id of
  // two dots, for example, would make the removal path point at the office directory itself. The
  // check also comes before the lookup, so a malformed id is answered as invalid even if the list
  // holds it.
  if (!is_segment_id(request.id)) {
    co_return Err{FolderApiError{FolderApiError::Kind::kInvalidId, {}}};
  }
  bool removed = false;
  auto changed = co_await change_folders(store, [&](std::vector<Folder>& list) {
    auto before = list.size();
    std::erase_if(list, [&](const Folder& f) { return f.id == request.id; });
    // The size comparison tells whether anything went: three records with one match become two and
    // are written, while an unchanged size avoids rewriting the file.
    removed = list.size() != before;
    return removed ? FolderChange::kWrite : FolderChange::kKeep;
  });
  if (!changed) co_return Err{failed(std::move(changed).error())};
  // Past this point the shortened list is on disk. An unlisted id ends here, so its room and
  // directory are not touched.
  if (!removed) co_return Err{FolderApiError{FolderApiError::Kind::kNotFound, {}}};

  // The room goes first and stays closed while its files go: an open database under a removed
  // directory would fail its writes and mark the whole host's persistence degraded.
  BoardClosure closed = co_await rooms.close_room(request.id);
  const fs::path board_dir = office_dir / "boards" / request.id;
  // The list no longer holds the case file, so the deletion stands whatever happens here; what
  // could not be removed is named in the log.
  std::string failure;
  try {
    Env* env = &store.env();
    // This result shadows the flag above and concerns the directory alone. Its error goes to the
    // log text, not to the caller.
    auto removed =
        co_await rt::run_blocking([env, &board_dir] { return env->remove_all(board_dir); });
    if (!removed) failure = removed.error().message;
  } catch (const std::exception& e) {
    failure = e.what();  // the blocking pool stopped: the host is going down
  }
  if (!failure.empty()) {
    log::module("http_server")
        ->error("Case file {} deleted, but its directory {} could not be removed: {}", request.id,
                board_dir.string(), failure);
  }
  co_return Unit{};
}

}  // namespace pavlet
