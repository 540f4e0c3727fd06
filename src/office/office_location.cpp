/*
 * Compares office paths and checks places on disk. Paths are split into a root flag and names, so
 * comparisons go name by name and not by raw text. The resolving walk asks the system about ever
 * shorter leading parts, and the overlap and cloud-sync checks work on its result. The plain
 * comparisons resolve no links, so two routes to one directory match only after both are
 * canonicalized. Nothing is cached: an answer describes the disk at the moment of the call.
 */
#include "src/office/office_location.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/utf8.h"
#include "src/office/office_register.h"

namespace pavlet {
namespace fs = std::filesystem;
namespace {

// A path as its root and names: empty names (repeated or trailing separators) and "." are left
// out; ".." stays a name of its own. A relative path that starts with "." remembers it: that
// start can still be resolved (to the working directory) once every name is gone.
struct Components {
  bool absolute = false;
  bool leading_dot = false;
  std::vector<std::string> names;

  fs::path join() const {
    fs::path p = absolute ? fs::path("/") : fs::path();
    for (const auto& n : names)
      p /= n;
    return p;
  }
  // The path to ask the system about; empty when nothing is left to resolve.
  std::string resolvable() const {
    // "./" with no names left still resolves to the working directory, while a plain relative path
    // such as "a" shrinks to an empty string, which ends the walk in `lenient_canonicalize`.
    std::string s = absolute ? "/" : leading_dot ? "./" : "";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) s += '/';
      s += names[i];
    }
    return s;
  }
  // `leading_dot` is left out on purpose, so "./a" equals "a".
  bool same_as(const Components& o) const { return absolute == o.absolute && names == o.names; }
};

// "/a//b/./c/" becomes absolute with the names a, b, c. After the last name `i` is one past the
// size, which ends the loop.
Components components(const fs::path& path) {
  Components c;
  const std::string& s = path.native();
  c.absolute = !s.empty() && s.front() == '/';
  c.leading_dot = !c.absolute && (s == "." || s.starts_with("./"));
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view name(s.data() + i, j - i);
    if (!name.empty() && name != ".") c.names.emplace_back(name);
    i = j + 1;
  }
  return c;
}

std::optional<fs::path> real_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct Free {
    void operator()(char* p) const { ::free(p); }
  };
  // Given a null buffer, realpath allocates the result with malloc, so it must go back through
  // free, not delete.
  std::unique_ptr<char, Free> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

}  // namespace

// If only "/a" exists and links to "/b", "/a/x/y" is tried as "/a/x/y", "/a/x" and "/a". That
// collects y, then x, and appending them in reverse gives "/b/x/y".
fs::path lenient_canonicalize(const fs::path& path) {
  Components current = components(path);
  std::vector<std::string> missing;  // innermost last
  for (;;) {
    if (auto resolved = real_path(current.resolvable())) {
      fs::path out = *resolved;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        out /= *it;
      return out;
    }
    // A ".." cannot be peeled off like a name: cutting "x/.." to "x" would resolve a different
    // directory. The walk gives up instead.
    if (current.names.empty() || current.names.back() == "..") break;
    missing.push_back(std::move(current.names.back()));
    current.names.pop_back();
  }
  // `current` has lost names by now, so the path is split afresh.
  return components(path).join();
}

bool same_path(const fs::path& a, const fs::path& b) {
  return components(a).same_as(components(b));
}

bool path_starts_with(const fs::path& inner, const fs::path& outer) {
  Components in = components(inner);
  Components out = components(outer);
  // The size test also keeps the indexing below in range. Whole names are compared, so "/a/bc"
  // does not lie inside "/a/b", while "/" holds every absolute path.
  if (in.absolute != out.absolute || in.names.size() < out.names.size()) return false;
  for (std::size_t i = 0; i < out.names.size(); ++i) {
    if (in.names[i] != out.names[i]) return false;
  }
  return true;
}

std::vector<fs::path> known_office_paths(const std::vector<OfficeEntry>& entries,
                                         const fs::path& data_dir) {
  std::vector<fs::path> known;
  bool has_data_dir = false;
  for (const auto& entry : entries) {
    known.push_back(entry.path);
    has_data_dir = has_data_dir || same_path(entry.path, data_dir);
  }
  if (!has_data_dir) known.push_back(data_dir);
  return known;
}

std::optional<fs::path> find_overlapping_office(const fs::path& candidate,
                                                const std::vector<fs::path>& known) {
  const fs::path normal = lenient_canonicalize(candidate);
  for (const auto& office : known) {
    fs::path other = lenient_canonicalize(office);
    // This must come before the overlap test, which is true in both directions for equal paths.
    if (same_path(other, normal)) continue;
    if (path_starts_with(normal, other) || path_starts_with(other, normal)) return other;
  }
  return std::nullopt;
}

bool dir_has_entries(const fs::path& dir) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) return false;
  for (;;) {
    // readdir returns null both at the end and on an error, and sets errno only for the error, so
    // it is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) return errno != 0;  // an entry that cannot be read is still an entry
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return true;
  }
}

// Names are checked from the root down and the first match wins. Only ASCII letters are lowered.
// "OneDrive - Work" matches by its prefix, whereas "dropbox" must be the whole name.
std::optional<std::string> cloud_sync_provider(const fs::path& dir) {
  bool seen_library = false;
  for (const auto& raw : components(lenient_canonicalize(dir)).names) {
    if (raw == "..") continue;
    std::string name = utf8::lossy(raw);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // "Mobile Documents" counts only below a "Library" folder, so the flag has to be set by an
    // earlier name on the path.
    if (name == "library") {
      seen_library = true;
      continue;
    }
    if (name == "dropbox") return "Dropbox";
    if (name == "mobile documents" && seen_library) return "iCloud Drive";
    if (name.starts_with("onedrive")) return "OneDrive";
    if (name == "my drive" || name == "googledrive" || name == "google drive") {
      return "Google Drive";
    }
    if (name == "icloud drive" || name.starts_with("com~apple~clouddocs")) return "iCloud Drive";
  }
  return std::nullopt;
}

}  // namespace pavlet
