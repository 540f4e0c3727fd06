/*
 * Converts the register of offices to and from JSON and replaces its file on disk. Loading turns
 * every failure into an empty register, and the parse error's `eof` flag decides whether the file
 * is moved. Both writing entry points take the file's write guard themselves and hand it to one
 * shared helper, which therefore takes none. An update holds that guard from the read to the end
 * of the write.
 */
#include "src/office/office_register.h"

#include <string>
#include <utility>

#include "src/base/clock.h"
#include "src/base/log.h"
#include "src/base/utf8.h"
#include "src/office/office_format.h"

namespace pavlet {
namespace fs = std::filesystem;
namespace {

Result<OfficeEntry, std::string> parse_entry(const json::Value& v) {
  PAVLET_TRY_ASSIGN(json::Fields f, json::Fields::of(v, "an office entry object"));
  OfficeEntry e;
  PAVLET_TRY_ASSIGN(e.id, f.text("id"));
  PAVLET_TRY_ASSIGN(std::string path, f.text("path"));
  e.path = fs::path(std::move(path));
  PAVLET_TRY_ASSIGN(e.last_opened_at, f.u64("lastOpenedAt"));
  return e;
}

Result<OfficeRegister, std::string> register_from(const json::Value& v) {
  PAVLET_TRY_ASSIGN(json::Fields f, json::Fields::of(v, "the office register object"));
  OfficeRegister reg;
  PAVLET_TRY_ASSIGN(reg.version, f.u32("version"));
  PAVLET_TRY_ASSIGN(reg.last_opened_id, f.optional_text("lastOpenedId"));
  PAVLET_TRY_ASSIGN(const json::Value* offices, f.array("offices"));
  for (const auto& item : *offices) {
    // One bad entry fails the whole register; it is not skipped, since the next write would then
    // silently drop that office.
    PAVLET_TRY_ASSIGN(OfficeEntry entry, parse_entry(item));
    reg.offices.push_back(std::move(entry));
  }
  return reg;
}

}  // namespace

Result<OfficeRegister, json::ParseError> parse_register(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return Err{std::move(parsed).error()};
  auto reg = register_from(*parsed);
  // The text was complete JSON of the wrong shape, so `eof` is false and `load_register` moves the
  // file aside instead of treating it as cut short.
  if (!reg) return Err{json::ParseError{false, std::move(reg).error()}};
  return std::move(reg).value();
}

Result<std::string, std::string> register_json(const OfficeRegister& reg) {
  json::Value v = json::Value::object();
  v["version"] = reg.version;
  v["lastOpenedId"] = reg.last_opened_id ? json::Value(*reg.last_opened_id) : json::Value(nullptr);
  json::Value offices = json::Value::array();
  for (const auto& e : reg.offices) {
    // A POSIX path may hold any bytes, but JSON text must be UTF-8. Refusing here keeps a changed
    // path from being recorded; one such entry stops the whole register from being written.
    if (!utf8::valid(e.path.native())) {
      return Err{std::string("path contains invalid UTF-8 characters")};
    }
    json::Value entry = json::Value::object();
    entry["id"] = e.id;
    entry["path"] = e.path.native();
    entry["lastOpenedAt"] = e.last_opened_at;
    offices.push_back(std::move(entry));
  }
  v["offices"] = std::move(offices);
  return json::pretty(v);
}

fs::path moved_aside_path(const fs::path& register_path) {
  fs::path aside = register_path;
  // The constant has no leading dot because `replace_extension` adds it. Only the final ".json" is
  // replaced.
  aside.replace_extension(kMovedAsideExtension);
  return aside;
}

OfficeRegister load_register(const fs::path& register_path, Env& env) {
  auto log = log::module("office");
  auto text = env.read_file(register_path);
  if (!text) {
    // A missing file is the normal state before the first write, so it is not logged.
    if (!text.error().not_found()) {
      log->error("Cannot read {}: {}", display_path(register_path), text.error().message);
    }
    return OfficeRegister{};
  }
  auto reg = parse_register(*text);
  if (reg) return std::move(reg).value();

  const json::ParseError& error = reg.error();
  if (error.eof) {
    // Most likely cut short by a crash or a full disk while something else wrote it; the next
    // successful write replaces it, so there is nothing to keep aside.
    log->error("Cannot read {}: {}", display_path(register_path), error.message);
    return OfficeRegister{};
  }
  const fs::path aside = moved_aside_path(register_path);
  log->error("{} does not parse ({}); moved to {}", display_path(register_path), error.message,
             display_path(aside));
  (void)env.rename(register_path, aside);
  return OfficeRegister{};
}

// The path is stored as given, so the caller normalises it first. An updated entry keeps its
// position; recency shows only in its time and in `last_opened_id`.
void touch_register(OfficeRegister& reg, std::string_view id, const fs::path& path) {
  const std::uint64_t now = now_millis();
  bool found = false;
  for (auto& entry : reg.offices) {
    if (entry.id == id) {
      entry.path = path;
      entry.last_opened_at = now;
      found = true;
      break;
    }
  }
  if (!found) reg.offices.push_back(OfficeEntry{std::string(id), path, now});
  reg.last_opened_id = std::string(id);
}

namespace {

// The caller must already hold the guard for this same `path`.
Status<std::string> write_register_guarded(const FileWriteGuard& guard, const fs::path& path,
                                           const OfficeRegister& reg, Env& env) {
  auto fail = [](const std::string& why) -> Status<std::string> {
    return Err{"Cannot write the office register: " + why};
  };
  // A bare file name has an empty parent, and there is no directory to create for it.
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = env.create_directories(parent); !made) return fail(made.error().message);
  }
  // The text is built in full before the file is touched, so a register that cannot be expressed
  // leaves the old content in place.
  auto bytes = register_json(reg);
  if (!bytes) return fail(bytes.error());
  if (auto written = write_file_atomic(guard, path, *bytes, env); !written) {
    return fail(written.error().message);
  }
  return Unit{};
}

}  // namespace

Status<std::string> write_register(const std::optional<fs::path>& register_path,
                                   const OfficeRegister& reg, Env& env) {
  if (!register_path) return Err{std::string(kHostNotReady)};
  FileWriteGuard guard(*register_path);
  return write_register_guarded(guard, *register_path, reg, env);
}

Status<std::string> update_register(const std::optional<fs::path>& register_path,
                                    const std::function<void(OfficeRegister&)>& change, Env& env) {
  if (!register_path) return Err{std::string(kHostNotReady)};
  FileWriteGuard guard(*register_path);
  // The read has to happen under the guard. Otherwise two updates that each add an office could
  // start from the same list, and the second write would drop the first one's entry.
  OfficeRegister reg = load_register(*register_path, env);
  change(reg);
  return write_register_guarded(guard, *register_path, reg, env);
}

}  // namespace pavlet
