// Immutable texts shared by reference count: map keys, root names, tag names and guids. Blocks cut
// in two, updates merged and events recorded all name the same key, so copies cost one counter
// increment and the handle is a single pointer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace crdt {

class SharedText {
 public:
  // No text at all (a block without key), which is not the same as an empty text.
  SharedText() = default;
  explicit SharedText(std::string_view text);
  SharedText(const SharedText& other) : rep_(other.rep_) { retain(); }
  SharedText(SharedText&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  SharedText& operator=(const SharedText& other) {
    if (rep_ != other.rep_) {
      release();
      rep_ = other.rep_;
      retain();
    }
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      release();
      rep_ = other.rep_;
      other.rep_ = nullptr;
    }
    return *this;
  }
  ~SharedText() { release(); }

  bool has_value() const { return rep_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Empty for no text.
  std::string_view view() const {
    return rep_ == nullptr ? std::string_view() : std::string_view(rep_->chars(), rep_->size);
  }
  size_t size() const { return rep_ == nullptr ? 0 : rep_->size; }

  // Two handles are equal when both hold no text, or both hold the same characters.
  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.rep_ == b.rep_ || (a.rep_ != nullptr && b.rep_ != nullptr && a.view() == b.view());
  }

  // For handing a text through a word-sized slot (ItemParent): the slot takes over the reference.
  const void* into_raw() && {
    const void* raw = rep_;
    rep_ = nullptr;
    return raw;
  }
  static SharedText from_raw(const void* raw) {
    SharedText text;
    text.rep_ = static_cast<Rep*>(const_cast<void*>(raw));
    return text;
  }
  // A new handle on the text of a slot that keeps its own reference.
  static SharedText copy_raw(const void* raw) {
    SharedText text = from_raw(raw);
    text.retain();
    return text;
  }

 private:
  struct Rep {
    std::atomic<uint32_t> refs;
    uint32_t size;
    const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
  };

  void retain() {
    if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release();

  Rep* rep_ = nullptr;
};

// Hashes and compares by characters; lookups may use a string_view.
struct SharedTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>()(text);
  }
  size_t operator()(const SharedText& text) const noexcept { return (*this)(text.view()); }
};
struct SharedTextEqual {
  using is_transparent = void;
  static std::string_view view(std::string_view text) { return text; }
  static std::string_view view(const SharedText& text) { return text.view(); }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) == view(b);
  }
};

}  // namespace crdt
