// The index of people in a backup: every card of the office's index with its contact lines, as
// "index.md" or "index.json" in the backup's root, and the index's media copied flat into
// "index-media". Failing here never fails the backup: the caller logs the text and goes on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/base/result.h"
#include "src/board/board_server.h"
#include "src/export/export_helpers.h"
#include "src/export/media_copy.h"

namespace pavlet {

enum class ExportFormat { kMarkdown, kJson };

inline constexpr std::string_view kIndexMarkdownName = "index.md";
inline constexpr std::string_view kIndexJsonName = "index.json";
inline constexpr std::string_view kIndexMediaName = "index-media";

// The card as the backup writes it (an `ExportCard`): "createdAt", "id", "lines", "name",
// "note", "org", "photoPath", "role", "updatedAt". Texts that are missing or not texts are "";
// times that are not non-negative integers are 0; the lines sorted by by_created_at_then_id.
ExportJson make_export_card(std::string_view id, const ExportJson& card);

// The card's contact lines: a copy of every object under a "line:" key, in key order, with "id"
// set to the rest of the key.
std::vector<ExportJson> collect_card_lines(const ExportJson& card);

// The card order: the name with the full Unicode lower-case mapping (untrimmed), compared as
// UTF-8 bytes; then "createdAt" (not a non-negative integer: 0).
bool by_name_then_created_at(const ExportJson& a, const ExportJson& b);
// The contact-line order: "createdAt" (else 0), then "id" (else ""), bytewise.
bool by_created_at_then_id(const ExportJson& a, const ExportJson& b);

// `text` with the full Unicode lower-case mapping of the root locale ("İ" becomes "i̇", "ẞ"
// becomes "ß"); bytes that are not UTF-8 read as U+FFFD.
std::string full_lower_case(std::string_view text);

// Sorts cards by by_name_then_created_at, keeping the order of cards equal in both.
void sort_export_cards(std::vector<ExportJson>& cards);

// The text of "index.md": the title, the export line with `timestamp` and the office's name,
// and a block per card. The Photograph line names the copied original when `media` knows it.
std::string render_index_markdown(std::string_view office_name,
                                  const std::vector<ExportJson>& cards, std::string_view timestamp,
                                  const CopiedMedia* media = nullptr);

// What one index step needs.
struct IndexExport {
  std::string office_id;
  std::string office_name;
  std::filesystem::path export_root;
  std::filesystem::path office_dir;
  ExportFormat format = ExportFormat::kMarkdown;
  WallClock clock;
};

// Writes the index (see the top of this file) from a snapshot of the index room, taken only
// while `server` serves the job's office, and gives the path of the file written. Errors: "Failed
// to snapshot the index: {}", "Failed to decode index snapshot: {}", "Failed to apply index
// snapshot: {}", "Failed to render JSON: {}", "Failed to write JSON: {}", "Failed to write
// Markdown: {}", "Failed to create index media dir: {}" and the texts of the media copy.
asio::awaitable<Result<std::filesystem::path, std::string>> export_index(IndexExport job,
                                                                         BoardServer& server);

}  // namespace pavlet
