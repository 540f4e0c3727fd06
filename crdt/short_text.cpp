/*
 * Lets the size alone decide which union member is live, inline bytes or heap pointer, so
 * construction, moves and release must change size and storage together.
 */
#include "crdt/short_text.h"

#include <utility>

namespace crdt {

ShortText::ShortText(std::string_view text) : size_(text.size()) {
  if (is_inline()) {
    if (size_ != 0) std::memcpy(inline_, text.data(), size_);
  } else {
    heap_ = new char[size_];
    std::memcpy(heap_, text.data(), size_);
  }
}

ShortText::ShortText(ShortText&& other) noexcept : size_(other.size_) {
  if (is_inline()) {
    std::memcpy(inline_, other.inline_, kInlineBytes);
  } else {
    heap_ = other.heap_;
  }
  // Size 0 makes the source inline, so its destructor won't free the buffer that now belongs to
  // this object.
  other.size_ = 0;
}

ShortText& ShortText::operator=(const ShortText& other) {
  // The copy is built first, so a failed allocation leaves the old text untouched.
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

void ShortText::release() {
  if (!is_inline()) delete[] heap_;
  size_ = 0;
}

}  // namespace crdt
