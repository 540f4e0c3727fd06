/*
 * Builds, moves, grows and cuts texts whose bytes sit in the object itself or in a heap block
 * headed by its capacity. The length alone tells which of the two the union holds, so a change of
 * size_ must leave the union matching it. Setting size_ to 0 lets go of a block without freeing
 * it, which is how a move hands one over.
 */
#include "crdt/internal/short_text.h"

#include <algorithm>
#include <utility>

#include "crdt/utf8.h"

namespace crdt {

ShortText::ShortText(std::string_view first, std::string_view second)
    : size_(first.size() + second.size()) {
  char* out = inline_;
  if (!is_inline()) {
    heap_ = allocate(size_);
    out = heap_ + kHeader;
  }
  if (!first.empty()) std::memcpy(out, first.data(), first.size());
  if (!second.empty()) std::memcpy(out + first.size(), second.data(), second.size());
}

ShortText::ShortText(ShortText&& other) noexcept : size_(other.size_) {
  if (is_inline()) {
    std::memcpy(inline_, other.inline_, kInlineBytes);
  } else {
    heap_ = other.heap_;
  }
  other.size_ = 0;
}

ShortText& ShortText::operator=(const ShortText& other) {
  if (this != &other) *this = ShortText(other.view());
  return *this;
}

ShortText& ShortText::operator=(ShortText&& other) noexcept {
  if (this != &other) {
    release();
    size_ = other.size_;
    if (is_inline()) {
      std::memcpy(inline_, other.inline_, kInlineBytes);
    } else {
      heap_ = other.heap_;
    }
    other.size_ = 0;
  }
  return *this;
}

char* ShortText::allocate(size_t capacity) {
  char* block = new char[kHeader + capacity];
  std::memcpy(block, &capacity, kHeader);
  return block;
}

size_t ShortText::capacity() const {
  if (is_inline()) return kInlineBytes;
  size_t capacity;
  std::memcpy(&capacity, heap_, kHeader);
  return capacity;
}

void ShortText::append(std::string_view more) {
  if (more.empty()) return;
  size_t grown = size_ + more.size();
  if (grown <= capacity()) {
    std::memcpy(const_cast<char*>(data()) + size_, more.data(), more.size());
    size_ = grown;
    return;
  }
  // 6 inline bytes and 5 more make 11, over the 8 that fit, so the block gets max(11, 12) = 12.
  char* block = allocate(std::max(grown, 2 * size_));
  // The old bytes, and `more` if it points into them, are read before release() frees them.
  std::memcpy(block + kHeader, data(), size_);
  std::memcpy(block + kHeader + size_, more.data(), more.size());
  release();
  heap_ = block;
  size_ = grown;
}

void ShortText::release() {
  if (!is_inline()) delete[] heap_;
  size_ = 0;
}

// "a", a character above U+FFFF and "b", cut at 2, give "a" with U+FFFD and U+FFFD with "b", 2
// units each.
std::pair<ShortText, ShortText> split_text_at_unit(std::string_view text, uint64_t units) {
  UnitCut cut = cut_at_unit(text, units);
  if (!cut.split_pair) {
    return {ShortText(text.substr(0, cut.left_end)), ShortText(text.substr(cut.right_begin))};
  }
  return {ShortText(text.substr(0, cut.left_end), kReplacementUtf8),
          ShortText(kReplacementUtf8, text.substr(cut.right_begin))};
}

}  // namespace crdt
