/*
 * Turns the text of the list into sorted records and back, and runs a change as one locked round
 * trip through the file. Parsing and serialising work on memory alone; the read and write
 * coroutines wrap them with blocking file work and turn exceptions into error values. A change
 * takes the lock, reads, lets the callback edit a local vector, then sorts and replaces the file.
 * Since the vector is dropped after each operation, an edit that is not written leaves no trace.
 */
#include "src/api/folder.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "src/async/blocking.h"
#include "src/base/json_reader.h"
#include "src/base/utf8.h"

namespace pavlet {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

FolderFileError invalid_data(std::string message) {
  return FolderFileError{FolderFileError::Kind::kInvalidData, IoError::custom(std::move(message))};
}

// JSON's own escapes and \u00xx for the other control characters; everything else, the slash
// and DEL included, as it is. Text that is not UTF-8 (it never comes from a parsed file or
// request) is repaired first so the file always parses again.
void append_string(std::string& out, std::string_view text) {
  // Declared outside the branch because the view is pointed at it and is still read by the loop
  // below.
  std::string repaired;
  if (!utf8::valid(text)) {
    repaired = utf8::lossy(text);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // The unsigned cast keeps UTF-8 bytes out of the control-character branch: 0xC3 is 195 here,
    // while as a signed char it would be -61 and pass the test for less than 0x20.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// An absent key answers false, but an explicit null is refused like any other non-boolean. The
// value must already be known to be an object.
Result<bool, std::string> flag(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (!it->is_boolean()) {
    return Err{"invalid type for `" + std::string(key) + "`: " + it->type_name() +
               ", expected a boolean"};
  }
  return it->get<bool>();
}

Result<Folder, std::string> folder_from(const json::Value& value) {
  // This shape check comes first because the two flags are looked up directly on the raw value
  // further down.
  PAVLET_TRY_ASSIGN(auto fields, json::Fields::of(value, "a case file"));
  Folder f;
  PAVLET_TRY_ASSIGN(f.id, fields.text("id"));
  PAVLET_TRY_ASSIGN(f.name, fields.text("name"));
  PAVLET_TRY_ASSIGN(f.color, fields.text("color"));
  PAVLET_TRY_ASSIGN(f.created_at, fields.u64("createdAt"));
  PAVLET_TRY_ASSIGN(f.archived, flag(value, "archived"));
  PAVLET_TRY_ASSIGN(f.is_template, flag(value, "isTemplate"));
  return f;
}

}  // namespace

void sort_folders(std::vector<Folder>& folders) {
  // Creation times 5, 3, 5 become 3, first 5, second 5. An unstable sort could swap the equal pair
  // and change the file's bytes without any edit.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Folder& a, const Folder& b) { return a.created_at < b.created_at; });
}

// The two forms differ only in the opening, separator and closing strings, so both share one key
// order and one value format. The record is appended to what the text already holds, and the
// caller puts the commas between records.
void serialize_folder(std::string& out, const Folder& folder, FolderForm form) {
  const bool file = form == FolderForm::kFile;
  const char* open = file ? "  {\n    " : "{";
  const char* next = file ? ",\n    " : ",";
  const char* sep = file ? ": " : ":";
  out += open;
  out += "\"id\"";
  out += sep;
  append_string(out, folder.id);
  out += next;
  out += "\"name\"";
  out += sep;
  append_string(out, folder.name);
  out += next;
  out += "\"color\"";
  out += sep;
  append_string(out, folder.color);
  out += next;
  out += "\"createdAt\"";
  out += sep;
  out += std::to_string(folder.created_at);
  out += next;
  out += "\"archived\"";
  out += sep;
  out += folder.archived ? "true" : "false";
  out += next;
  out += "\"isTemplate\"";
  out += sep;
  out += folder.is_template ? "true" : "false";
  out += file ? "\n  }" : "}";
}

std::string serialize_folders(const std::vector<Folder>& folders, FolderForm form) {
  // Without this return the file form of an empty list would be two brackets with a blank line
  // between them.
  if (folders.empty()) return "[]";
  const bool file = form == FolderForm::kFile;
  std::string out = file ? "[\n" : "[";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) out += file ? ",\n" : ",";
    serialize_folder(out, folders[i], form);
  }
  out += file ? "\n]" : "]";
  return out;
}

std::string folder_json(const Folder& folder) {
  std::string out;
  serialize_folder(out, folder, FolderForm::kCompact);
  return out;
}

FolderResult<std::vector<Folder>> parse_folders(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) {
    const auto kind = parsed.error().eof ? FolderFileError::Kind::kUnexpectedEof
                                         : FolderFileError::Kind::kInvalidData;
    return Err{FolderFileError{kind, IoError::custom(parsed.error().message)}};
  }
  const json::Value& root = *parsed;
  if (!root.is_array()) return Err{invalid_data("invalid type: expected a list of case files")};
  std::vector<Folder> folders;
  folders.reserve(root.size());
  for (const json::Value& element : root) {
    auto folder = folder_from(element);
    // One bad record refuses the whole list. Skipping it would make the next change write the list
    // back without it and lose the record for good.
    if (!folder) return Err{invalid_data(std::move(folder).error())};
    folders.push_back(std::move(folder).value());
  }
  sort_folders(folders);
  return folders;
}

asio::awaitable<FolderResult<std::vector<Folder>>> read_folders(fs::path path, Env& env) {
  // Filled exactly once, either with the task's answer or in the handler, before it is moved out
  // at the end.
  std::optional<FolderResult<std::vector<Folder>>> out;
  try {
    out.emplace(co_await rt::run_blocking([&]() -> FolderResult<std::vector<Folder>> {
      auto bytes = env.read_file(path);
      if (!bytes) {
        // A missing file counts as an empty list, so the first written change creates it. Other
        // read errors must stay errors: answering an empty list for them would let the next change
        // replace the existing records.
        if (bytes.error().not_found()) return std::vector<Folder>{};
        return Err{FolderFileError{FolderFileError::Kind::kIo, std::move(bytes).error()}};
      }
      return parse_folders(*bytes);
    }));
  } catch (const std::exception&) {
    out.emplace(Err{
        FolderFileError{FolderFileError::Kind::kIo, IoError::custom("background task failed")}});
  }
  co_return std::move(*out);
}

asio::awaitable<Status<FolderFileError>> write_json_file(fs::path path, std::vector<Folder> folders,
                                                         Env& env) {
  // The text is built before the blocking task starts. Path and text live in this coroutine's
  // frame, so the task can use them by reference while the coroutine waits for it.
  std::string bytes = serialize_folders(folders, FolderForm::kFile);
  std::optional<Status<FolderFileError>> out;
  try {
    IoStatus written =
        co_await rt::run_blocking([&] { return write_file_atomic(path, bytes, env); });
    if (written) {
      out.emplace(Unit{});
    } else {
      out.emplace(Err{FolderFileError{FolderFileError::Kind::kIo, std::move(written).error()}});
    }
  } catch (const std::exception& e) {
    out.emplace(
        Err{FolderFileError{FolderFileError::Kind::kIo,
                            IoError::custom(std::string("background task failed: ") + e.what())}});
  }
  co_return std::move(*out);
}

// Only the path is built here; the file is neither opened nor created until the first list or
// change.
FolderStore::FolderStore(const fs::path& office_dir, Env& env)
    : path_(office_dir / kFoldersFileName), env_(&env) {}

asio::awaitable<FolderResult<std::vector<Folder>>> list_folders(FolderStore& store) {
  // The guard is a local of this coroutine, so the lock is let go only after the awaited read has
  // delivered its result.
  rt::MutexGuard guard = co_await store.lock();
  co_return co_await read_folders(store.path(), store.env());
}

asio::awaitable<FolderResult<FolderChange>> change_folders(
    FolderStore& store, std::function<FolderChange(std::vector<Folder>&)> change) {
  // The lock must be taken before the read. If two creations both read three records, each would
  // write four, and the later write would drop the other's record.
  rt::MutexGuard guard = co_await store.lock();
  auto read = co_await read_folders(store.path(), store.env());
  if (!read) co_return Err{std::move(read).error()};
  std::vector<Folder> folders = std::move(read).value();
  // Edits the callback made before answering kKeep are discarded with the local vector.
  if (change(folders) == FolderChange::kKeep) co_return FolderChange::kKeep;
  // Needed because a callback may append out of order: a record stamped 100 that got the lock
  // after one stamped 101 was written is moved in front of it here.
  sort_folders(folders);
  auto written = co_await write_json_file(store.path(), std::move(folders), store.env());
  if (!written) co_return Err{std::move(written).error()};
  co_return FolderChange::kWrite;
}

}  // namespace pavlet
