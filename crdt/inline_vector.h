// A vector of trivially copyable elements that keeps its first N elements inside the object and
// moves them to the heap only when it outgrows them. Most writers hold one contiguous clock range,
// so their lists cost no allocation at all.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>

namespace crdt {

// `capacity_` doubles as the storage tag: exactly N means the inline bytes are in use, anything
// else means the heap pointer is. A heap buffer must therefore hold more than N elements.
template <typename T, size_t N>
class InlineVector {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy");
  static_assert(N > 0 && N < UINT32_MAX);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVector() = default;
  InlineVector(std::initializer_list<T> items) { append(items.begin(), items.size()); }
  InlineVector(const InlineVector& other) { append(other.data(), other.size()); }
  InlineVector(InlineVector&& other) noexcept { take(other); }
  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) {
      // Dropping the size first lets append reuse the present buffer when it is large enough.
      size_ = 0;
      append(other.data(), other.size());
    }
    return *this;
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      // The old heap buffer has to go before take overwrites the pointer to it.
      release();
      take(other);
    }
    return *this;
  }
  ~InlineVector() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  bool is_inline() const { return capacity_ == N; }

  T* data() { return is_inline() ? reinterpret_cast<T*>(storage_.inline_bytes) : storage_.heap; }
  const T* data() const {
    return is_inline() ? reinterpret_cast<const T*>(storage_.inline_bytes) : storage_.heap;
  }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](size_t i) {
    assert(i < size_);
    return data()[i];
  }
  const T& operator[](size_t i) const {
    assert(i < size_);
    return data()[i];
  }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  // Keeps the capacity, so a heap buffer stays for reuse.
  void clear() { size_ = 0; }

  void reserve(size_t wanted) {
    // This return also keeps the storage tag truthful, since a heap buffer is only ever made
    // larger than N.
    if (wanted <= capacity_) return;
    assert(wanted < UINT32_MAX);
    T* grown = static_cast<T*>(std::malloc(wanted * sizeof(T)));
    if (grown == nullptr) std::abort();  // as every std container does without exceptions
    // The copy must come before release, and the new pointer after it: pointer and inline bytes
    // share one union, and release resets `capacity_` to N.
    std::memcpy(static_cast<void*>(grown), data(), size_ * sizeof(T));
    release();
    storage_.heap = grown;
    capacity_ = static_cast<uint32_t>(wanted);
  }

  void push_back(const T& item) {
    if (size_ == capacity_) {
      T copy = item;  // item may live inside this vector
      grow(size_ + 1);
      data()[size_++] = copy;
      return;
    }
    data()[size_++] = item;
  }

  // Inserts before position `index` (0..size).
  void insert(size_t index, const T& item) {
    assert(index <= size_);
    // Copied even when there is room, because the shift below could move `item` if it lives in
    // this vector.
    T copy = item;
    if (size_ == capacity_) grow(size_ + 1);
    T* d = data();
    // Inserting at 1 into [a, b, c] shifts two elements; the ranges overlap, hence memmove.
    std::memmove(static_cast<void*>(d + index + 1), d + index, (size_ - index) * sizeof(T));
    d[index] = copy;
    ++size_;
  }

  // Removes the elements [first, last).
  void erase(size_t first, size_t last) {
    assert(first <= last && last <= size_);
    T* d = data();
    std::memmove(static_cast<void*>(d + first), d + last, (size_ - last) * sizeof(T));
    size_ -= static_cast<uint32_t>(last - first);
  }

  // Compares lengths and elements; capacity and place of storage play no part.
  friend bool operator==(const InlineVector& a, const InlineVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Doubling keeps repeated push_back cheap: from 2 the capacity goes to 4, then 8.
  void grow(size_t needed) { reserve(std::max<size_t>(needed, size_t{capacity_} * 2)); }

  void append(const T* items, size_t count) {
    // Reserves exactly what is needed, without doubling. `items` must not point into this vector,
    // as growing frees the old buffer.
    reserve(size_ + count);
    std::memcpy(static_cast<void*>(data() + size_), items, count * sizeof(T));
    size_ += static_cast<uint32_t>(count);
  }

  // Leaves `size_` alone; reserve counts on that, and take sets it anew.
  void release() {
    if (!is_inline()) std::free(storage_.heap);
    capacity_ = N;
  }

  // Leaves `other` empty and inline.
  void take(InlineVector& other) {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (other.is_inline()) {
      std::memcpy(storage_.inline_bytes, other.storage_.inline_bytes,
                  sizeof(storage_.inline_bytes));
    } else {
      storage_.heap = other.storage_.heap;
      // Back to inline, so the destructor of `other` will not free the buffer handed over here.
      other.capacity_ = N;
    }
    other.size_ = 0;
  }

  uint32_t size_ = 0;
  uint32_t capacity_ = N;
  union Storage {
    T* heap;
    alignas(T) unsigned char inline_bytes[N * sizeof(T)];
  } storage_;
};

}  // namespace crdt
