// Text content of blocks. Most typed runs are a few characters, so up to 8 bytes live inside the
// owner and only longer texts get a buffer of their own. The bytes are kept exactly as given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace crdt {

class ShortText {
 public:
  static constexpr size_t kInlineBytes = 8;

  ShortText() = default;
  explicit ShortText(std::string_view text) : ShortText(text, {}) {}
  // The two pieces one after the other.
  ShortText(std::string_view first, std::string_view second);
  ShortText(const ShortText& other) : ShortText(other.view()) {}
  ShortText(ShortText&& other) noexcept;
  ShortText& operator=(const ShortText& other);
  ShortText& operator=(ShortText&& other) noexcept;
  ~ShortText() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool is_inline() const { return size_ <= kInlineBytes; }
  const char* data() const { return is_inline() ? inline_ : heap_ + kHeader; }
  std::string_view view() const { return {data(), size_}; }

  // Appends in place (merging two neighbouring runs of text). A heap buffer grows by doubling,
  // so a run typed one character at a time costs amortised constant time per character.
  void append(std::string_view more);

  friend bool operator==(const ShortText& a, const ShortText& b) { return a.view() == b.view(); }

 private:
  // A heap buffer starts with its capacity.
  static constexpr size_t kHeader = sizeof(size_t);
  static char* allocate(size_t capacity);
  size_t capacity() const;
  void release();

  size_t size_ = 0;
  union {
    char inline_[kInlineBytes] = {};
    char* heap_;
  };
};

// Builds block string content from decoded bytes.
inline ShortText make_short_text(std::string_view bytes) {
  return ShortText(bytes);
}

// Cuts valid UTF-8 `units` UTF-16 units in. A character above U+FFFF that the cut falls inside
// becomes U+FFFD on both sides, so the left text has exactly `units` units and the right one the
// rest; otherwise the texts are the bytes before and after the cut.
std::pair<ShortText, ShortText> split_text_at_unit(std::string_view text, uint64_t units);

}  // namespace crdt
