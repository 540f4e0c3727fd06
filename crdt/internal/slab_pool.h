// Objects that never move, carved out of chunks instead of allocated one by one. The pool hands
// out raw slots; whoever holds an object destroys it through the pool, which keeps the slot for
// the next object. Destroying the pool frees the chunks without running any destructor: their
// holders (block lists, updates) destroy what they hold first.
//
// Chunks grow from a few slots to a fixed size, so an update holding one block costs one small
// chunk. `absorb` moves another pool's chunks (and its free slots) into this one: that is how a
// decoded update's blocks become a document's without being copied. `reserve` makes one chunk for
// as many objects as a caller knows will come (a decoded document's blocks); a chunk of megabytes
// is asked for in huge pages where the system has them, since touching fresh memory page by page
// costs more than filling it.
//
// A peer's keystroke decodes into an update of one item: its pool's first, smallest chunk is
// kept for the next such update on the same thread instead of going back to the allocator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "crdt/inline_vector.h"

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <sys/mman.h>
#endif

namespace crdt {

template <typename T>
class SlabPool {
 public:
  static constexpr uint32_t kFirstChunkSlots = 4;
  static constexpr uint32_t kMaxChunkSlots = 1024;

  SlabPool() = default;
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;
  SlabPool(SlabPool&& other) noexcept { take(other); }
  SlabPool& operator=(SlabPool&& other) noexcept {
    if (this != &other) {
      free_chunks();
      take(other);
    }
    return *this;
  }
  ~SlabPool() { free_chunks(); }

  template <typename... Args>
  T* create(Args&&... args) {
    void* slot = take_slot();
    ++live_;
    return new (slot) T(std::forward<Args>(args)...);
  }

  // Runs the destructor and keeps the slot. The object must come from this pool or from one it
  // absorbed.
  void destroy(T* object) {
    object->~T();
    Slot* slot = reinterpret_cast<Slot*>(object);
    slot->next = free_;
    free_ = slot;
    --live_;
  }

  // Takes over every chunk of `other`, with its free and never used slots; `other` is left empty.
  // Objects created by `other` now belong to this pool.
  void absorb(SlabPool&& other) {
    if (&other == this) return;
    for (const Chunk& chunk : other.chunks_)
      chunks_.push_back(chunk);
    other.chunks_.clear();
    for (Slot* s = other.bump_; s != other.bump_end_; ++s) {
      s->next = free_;
      free_ = s;
    }
    while (other.free_ != nullptr) {
      Slot* s = other.free_;
      other.free_ = s->next;
      s->next = free_;
      free_ = s;
    }
    live_ += other.live_;
    next_chunk_slots_ = std::max(next_chunk_slots_, other.next_chunk_slots_);
    other.reset();
  }

  // Room for `n` more objects in one chunk, so that creating them allocates nothing more.
  void reserve(size_t n) {
    if (n <= static_cast<size_t>(bump_end_ - bump_)) return;
    // What is left of the current chunk is kept as free slots.
    for (Slot* s = bump_; s != bump_end_; ++s) {
      s->next = free_;
      free_ = s;
    }
    allocate_chunk(n);
  }

  // Objects created and not destroyed.
  size_t live() const { return live_; }
  size_t chunk_count() const { return chunks_.size(); }

 private:
  union Slot {
    Slot* next;
    alignas(T) unsigned char bytes[sizeof(T)];
  };

  void* take_slot() {
    if (free_ != nullptr) {
      Slot* slot = free_;
      free_ = slot->next;
      return slot;
    }
    if (bump_ == bump_end_) grow();
    return bump_++;
  }

  void grow() {
    allocate_chunk(next_chunk_slots_);
    next_chunk_slots_ = std::min(next_chunk_slots_ * 2, kMaxChunkSlots);
  }

  // A new chunk of at least `slots` slots becomes the one that is filled.
  void allocate_chunk(size_t slots) {
    size_t bytes = sizeof(Slot) * slots;
    void* chunk = nullptr;
    if (slots == kFirstChunkSlots) {
      SpareChunks& spare = spare_first_chunks();
      if (spare.count > 0) chunk = spare.at[--spare.count];
    }
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    constexpr size_t kHugePage = size_t{2} << 20;
    if (bytes >= kHugePage / 2) {
      bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      chunk = std::aligned_alloc(kHugePage, bytes);
      if (chunk != nullptr) madvise(chunk, bytes, MADV_HUGEPAGE);
    }
#endif
    if (chunk == nullptr) chunk = std::malloc(bytes);
    if (chunk == nullptr) std::abort();  // as every std container does without exceptions
    const size_t count = bytes / sizeof(Slot);
    chunks_.push_back(Chunk{static_cast<Slot*>(chunk), count});
    bump_ = static_cast<Slot*>(chunk);
    bump_end_ = bump_ + count;
  }

  void free_chunks() {
    for (const Chunk& chunk : chunks_) {
      SpareChunks* spare = chunk.slots == kFirstChunkSlots ? &spare_first_chunks() : nullptr;
      if (spare != nullptr && !spare->closed && spare->count < kSpareFirstChunks) {
        spare->at[spare->count++] = chunk.slots_at;
      } else {
        std::free(chunk.slots_at);
      }
    }
    chunks_.clear();
    reset();
  }

  // First chunks given back, per thread: documents on other threads have pools of their own. The
  // list itself has no destructor, so that a pool freed late in a thread's exit (a static
  // document) still finds it; the closer frees the chunks when the thread ends and closes it.
  static constexpr size_t kSpareFirstChunks = 16;
  struct SpareChunks {
    Slot* at[kSpareFirstChunks];
    size_t count;
    bool closed;
  };
  struct SpareCloser {
    ~SpareCloser() {
      SpareChunks& spare = spare_list();
      while (spare.count > 0)
        std::free(spare.at[--spare.count]);
      spare.closed = true;
    }
  };
  static SpareChunks& spare_list() {
    static thread_local SpareChunks spare{};
    return spare;
  }
  static SpareChunks& spare_first_chunks() {
    static thread_local SpareCloser closer;
    (void)closer;
    return spare_list();
  }

  void reset() {
    free_ = bump_ = bump_end_ = nullptr;
    live_ = 0;
    next_chunk_slots_ = kFirstChunkSlots;
  }

  void take(SlabPool& other) {
    chunks_ = std::move(other.chunks_);
    other.chunks_.clear();
    free_ = other.free_;
    bump_ = other.bump_;
    bump_end_ = other.bump_end_;
    live_ = other.live_;
    next_chunk_slots_ = other.next_chunk_slots_;
    other.reset();
  }

  struct Chunk {
    Slot* slots_at;
    size_t slots;
  };
  // Most pools hold a chunk or two: an update's, or a small document's.
  InlineVector<Chunk, 2> chunks_;
  Slot* free_ = nullptr;
  Slot* bump_ = nullptr;
  Slot* bump_end_ = nullptr;
  size_t live_ = 0;
  uint32_t next_chunk_slots_ = kFirstChunkSlots;
};

}  // namespace crdt
