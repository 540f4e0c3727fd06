// The register of known offices, "offices.json" in the data directory: every office directory
// opened on this machine, when it was last opened, and which one was opened last. Reading never
// fails; a file that does not parse is moved aside so the next write starts clean.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/fsx.h"
#include "src/base/json_reader.h"
#include "src/base/result.h"

namespace pavlet {

// Every office operation's answer until the application paths are known.
inline constexpr std::string_view kHostNotReady = "Host not ready.";

struct OfficeEntry {
  std::string id;
  std::filesystem::path path;        // the normalised directory it was opened at
  std::uint64_t last_opened_at = 0;  // "lastOpenedAt", ms since the Unix epoch

  friend bool operator==(const OfficeEntry&, const OfficeEntry&) = default;
};

struct OfficeRegister {
  std::uint32_t version = 1;  // written back as read
  std::optional<std::string> last_opened_id;
  std::vector<OfficeEntry> offices;  // in the order first recorded

  friend bool operator==(const OfficeRegister&, const OfficeRegister&) = default;
};

// Reads the text of "offices.json": "version" and "offices" required, "lastOpenedId" a string,
// null or missing; every entry needs "id", "path", "lastOpenedAt"; unknown keys ignored, a key
// given twice in one object refused.
Result<OfficeRegister, json::ParseError> parse_register(std::string_view text);

// "offices.json" as written: two-space indentation, "lastOpenedId" always present (null when
// none). Fails with "path contains invalid UTF-8 characters" for an entry path that is not UTF-8.
Result<std::string, std::string> register_json(const OfficeRegister& reg);

// Where a register that does not parse is moved: its extension replaced by "json.bad".
std::filesystem::path moved_aside_path(const std::filesystem::path& register_path);

// The register at `register_path`. Missing: empty. Unreadable, empty or cut short: logged and
// empty, the file left alone. Anything else that does not parse: logged, moved aside, empty.
OfficeRegister load_register(const std::filesystem::path& register_path, Env& env = Env::real());

// Records that the office `id` was opened at `path` now: its first entry is updated in place,
// or a new entry is appended; it becomes the last opened office.
void touch_register(OfficeRegister& reg, std::string_view id, const std::filesystem::path& path);

// Replaces the register file whole, creating its directory when missing. `register_path` is
// none until the application paths are known ("Host not ready."); any other failure is
// "Cannot write the office register: {}" and the file keeps its previous content.
Status<std::string> write_register(const std::optional<std::filesystem::path>& register_path,
                                   const OfficeRegister& reg, Env& env = Env::real());

// Loads the register, applies `change` and writes it back, with every other writer of the
// register in this process kept out in between so that no change is lost. Fails as
// `write_register` does. `change` must not write the register itself (it would wait for itself).
Status<std::string> update_register(const std::optional<std::filesystem::path>& register_path,
                                    const std::function<void(OfficeRegister&)>& change,
                                    Env& env = Env::real());

}  // namespace pavlet
