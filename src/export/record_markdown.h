// The Markdown block of one board record in a case file's backup, by the record's kind, and the
// readings it rests on: the entries inside a record (to-do items, sign-up slots and claims, pins,
// votes) in their display order, a poll's counts as the web client counts them, and the plain
// text of a record's own markup. Pure functions: no file, no document, no clock.
//
// A record arrives as the backup reads it: a JSON object of the record's keys plus "id" (its
// key on the board); numbers without fraction as JSON integers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/export/export_helpers.h"
#include "src/export/media_copy.h"

namespace pavlet {

// What a block needs beyond its record.
struct RecordMarkdownContext {
  // The media copied for the case file: media links name the copied originals. Without it a
  // link names the bare media id.
  const CopiedMedia* media = nullptr;
  // The plain text of each text note whose rich-text body has any content, by record id; such a
  // note's block shows this text instead of its "content".
  const std::map<std::string, std::string, std::less<>>* note_texts = nullptr;
};

// Appends the block of `record` to `out`. Values that are not objects, records without a known
// "type" (a board link among them) append nothing. Never fails.
void render_record_markdown(const ExportJson& record, std::string& out,
                            const RecordMarkdownContext& context = {});

// (id, value) of every key of `record` that begins with `prefix` and holds an object, in
// ascending byte order of the keys; the bare prefix gives the empty id.
std::vector<std::pair<std::string, const ExportJson*>> collect_prefixed_entries(
    const ExportJson& record, std::string_view prefix);

// (key, value) of every "item:" key holding an object, in ascending byte order of the keys.
std::vector<std::pair<std::string, const ExportJson*>> collect_todo_items(const ExportJson& record);

// The text elements of a JSON array, in order; anything else gives none.
std::vector<std::string> collect_string_array(const ExportJson& array);

// Per option of a poll (its "options" texts, in order): how many voters chose it. Votes are the
// "vote:" entries laid over the earlier "votes" field; a "vote:" entry without a valid index
// withdraws its voter, also from "votes".
std::vector<std::pair<std::string, std::uint64_t>> poll_counts(const ExportJson& record);

// A record's own markup as plain text: a tag ("<" up to the next ">") is dropped, the entities
// &amp; &lt; &gt; &quot; &apos; &nbsp; are decoded; everything else stays as typed: a "<" with no
// ">" after it, an "&" that does not start a name of at most 8 bytes closed by ";", and unknown
// or numeric entities. Tags add no line break, so paragraphs run together.
std::string strip_markup(std::string_view text);

}  // namespace pavlet
