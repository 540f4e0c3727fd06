/*
 * Walks a sequence's linked blocks from left to right and a map's entries in table order, handing
 * out only live values. All sequence reads end in array_read_up_to, which moves the cursor;
 * array_read_range makes such a read all or nothing by restoring a saved cursor, and array_next is
 * a range of one. The cursor keeps its place inside a block, so a read may stop in the middle of
 * one and the next goes on from there.
 */
#include "crdt/cursor.h"

#include <algorithm>

#include "crdt/utf8.h"

namespace crdt {

namespace {

// Live, countable blocks hold elements; deleted ones and formatting marks are passed over.
bool holds_elements(const ItemBlock& block) {
  return block.counts();
}

}  // namespace

uint32_t array_read_up_to(ArrayCursor& cursor, const ReadAccess&, uint32_t n,
                          std::vector<SharedValue>& out) {
  uint32_t read = 0;
  while (read < n && cursor.next_ != nullptr) {
    const ItemBlock& block = *cursor.next_;
    bool used_up = true;
    if (holds_elements(block)) {
      const BlockContent& content = block.content;
      if (content.is(ContentKind::String)) {
        std::string_view text = content.text().view();
        // offset_ counts characters while byte_offset_ finds the next one without decoding from
        // the start: after "é" in "éa" they are 1 and 2.
        size_t at = cursor.byte_offset_;
        while (read < n && at < text.size()) {
          size_t len = decode_utf8_at(text, at).length;
          out.emplace_back(DocValue::string(std::string(text.substr(at, len))));
          at += len;
          ++read;
          ++cursor.offset_;
        }
        cursor.byte_offset_ = static_cast<uint32_t>(at);
        used_up = at >= text.size();
      } else {
        const uint32_t count = content_element_count(content);
        // The inner min keeps the unsigned subtraction from wrapping. With 5 elements, 3 already
        // read and 4 wanted, this takes 2 and the loop goes on in the next block.
        const uint32_t take = std::min(count - std::min(cursor.offset_, count), n - read);
        if (take > 0) {
          content_read(content, cursor.offset_, out, take);
          read += take;
          cursor.offset_ += take;
        }
        used_up = cursor.offset_ >= count;
      }
    }
    // Both offsets belong to next_, so they restart with each block. Passed-over blocks arrive
    // here with used_up still true.
    if (used_up) {
      cursor.next_ = block.right;
      cursor.offset_ = 0;
      cursor.byte_offset_ = 0;
    }
  }
  if (cursor.next_ == nullptr) cursor.finished_ = true;
  cursor.index_ += read;
  return read;
}

uint32_t array_read_range(ArrayCursor& cursor, const ReadAccess& txn,
                          std::span<SharedValue> slots) {
  const auto n = static_cast<uint32_t>(slots.size());
  // No sequence holds more elements than clock units (a character counts one or two units), so
  // most reads past the end are refused before any walk.
  if (n == 0 || uint64_t{cursor.index()} + n > cursor.type().clock_len) return 0;
  // A short read has already moved the cursor and filled values, so the copy undoes the move and
  // slots stay untouched until success is certain.
  const ArrayCursor start = cursor;
  std::vector<SharedValue> values;
  values.reserve(n);
  if (array_read_up_to(cursor, txn, n, values) < n) {
    cursor = start;
    return 0;
  }
  for (uint32_t i = 0; i < n; ++i)
    slots[i] = std::move(values[i]);
  return n;
}

std::optional<SharedValue> array_next(ArrayCursor& cursor, const ReadAccess& txn) {
  SharedValue slot;
  if (array_read_range(cursor, txn, std::span<SharedValue>(&slot, 1)) == 0) return std::nullopt;
  return slot;
}

uint32_t array_length(const ReadAccess&, const SharedType& type) {
  uint32_t n = 0;
  for (const ItemBlock* block = type.first_child; block != nullptr; block = block->right) {
    if (!holds_elements(*block)) continue;
    const BlockContent& content = block->content;
    // A text of one byte per unit is ASCII: one character per unit.
    if (content.is(ContentKind::String) && content.text().size() == block->len) {
      // Other texts must count characters: an emoji of 4 bytes and 2 units is one element.
      n += block->len;
    } else {
      n += content_element_count(content);
    }
  }
  return n;
}

std::optional<MapEntry> map_entries_next(MapCursor& cursor, const ReadAccess&) {
  while (cursor.it_ != cursor.end_) {
    const SharedText& key = cursor.it_->first;
    const ItemBlock* block = cursor.it_->second;
    ++cursor.it_;
    // Counted before the liveness checks, so skipped entries leave left() too.
    --cursor.left_;
    if (block == nullptr || block->is_deleted()) continue;
    std::optional<SharedValue> value = content_last_value(block->content);
    if (!value) continue;
    return MapEntry{key.view(), std::move(*value), block};
  }
  return std::nullopt;
}

}  // namespace crdt
