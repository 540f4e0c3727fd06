// Checks of a place before an office is opened or created there, and the normal form in which
// office paths are compared everywhere. None of them fails: a file-system error counts as "no".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pavlet {

struct OfficeEntry;

// The canonical absolute form of `path` (symbolic links, "." and ".." resolved) for the longest
// leading part that exists, with the names after it that do not exist appended as they are.
// When nothing can be resolved, `path` itself without its "." components.
std::filesystem::path lenient_canonicalize(const std::filesystem::path& path);

// Whether `a` and `b` are the same path component by component: repeated or trailing
// separators and "." make no difference; nothing is resolved against the file system.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `inner` starts with every component of `outer` (a path lies inside itself).
bool path_starts_with(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The office directories the host knows: every register entry's path in register order, then
// the data directory (the default office) unless an entry already names it.
std::vector<std::filesystem::path> known_office_paths(const std::vector<OfficeEntry>& entries,
                                                      const std::filesystem::path& data_dir);

// The first known office (in normalised form) that lies inside `candidate` or holds it. An
// office at exactly the candidate is no overlap.
std::optional<std::filesystem::path> find_overlapping_office(
    const std::filesystem::path& candidate, const std::vector<std::filesystem::path>& known);

// Whether `dir` can be listed and holds at least one entry (an unreadable one counts).
bool dir_has_entries(const std::filesystem::path& dir);

// The cloud-sync service whose folder holds `dir` ("Dropbox", "OneDrive", "Google Drive",
// "iCloud Drive"), judged by the names on its canonical path.
std::optional<std::string> cloud_sync_provider(const std::filesystem::path& dir);

}  // namespace pavlet
