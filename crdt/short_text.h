// Text content of blocks. Most typed runs are a few characters, so up to 8 bytes live inside the
// owner and only longer texts get a buffer of their own. The bytes are kept exactly as given.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace crdt {

class ShortText {
 public:
  static constexpr size_t kInlineBytes = 8;

  ShortText() = default;
  explicit ShortText(std::string_view text);
  ShortText(const ShortText& other) : ShortText(other.view()) {}
  ShortText(ShortText&& other) noexcept;
  ShortText& operator=(const ShortText& other);
  ShortText& operator=(ShortText&& other) noexcept;
  ~ShortText() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool is_inline() const { return size_ <= kInlineBytes; }
  const char* data() const { return is_inline() ? inline_ : heap_; }
  std::string_view view() const { return {data(), size_}; }

  friend bool operator==(const ShortText& a, const ShortText& b) { return a.view() == b.view(); }

 private:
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

}  // namespace crdt
