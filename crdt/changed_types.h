// The shared types a transaction changed, each with the keys that changed. Most transactions
// change one or two types, found by a look along a short list; a table is made only for a
// transaction that changes many. Entries come out in the order they were first recorded, except
// that the last one takes the place of one removed (observers are promised no order among the
// types of one transaction). The list's storage can be taken back and handed to the next
// transaction, so that a document's stream of small transactions does not allocate for it.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/type_event.h"

namespace crdt {

class SharedType;

class ChangedTypes {
 public:
  using Entry = std::pair<SharedType*, ChangedKeys>;
  using Storage = std::vector<Entry>;

  ChangedTypes() = default;
  // Uses `storage` (emptied) for its entries.
  explicit ChangedTypes(Storage storage) : entries_(std::move(storage)) { entries_.clear(); }

  // The entry of `type`, entered with no keys when absent.
  ChangedKeys& operator[](SharedType* type) {
    const size_t at = index_of(type);
    if (at != kNone) return entries_[at].second;
    entries_.emplace_back(type, ChangedKeys());
    if (index_) {
      index_->emplace(type, entries_.size() - 1);
    } else if (entries_.size() == kIndexedFrom) {
      index_ = std::make_unique<Index>();
      index_->reserve(kIndexedFrom * 2);
      for (size_t i = 0; i < entries_.size(); ++i)
        index_->emplace(entries_[i].first, i);
    }
    return entries_.back().second;
  }
  size_t count(const SharedType* type) const { return index_of(type) == kNone ? 0 : 1; }
  // `type` must be there.
  const ChangedKeys& at(const SharedType* type) const {
    const size_t at = index_of(type);
    assert(at != kNone);
    return entries_[at].second;
  }
  void erase(const SharedType* type) {
    const size_t at = index_of(type);
    if (at == kNone) return;
    if (index_) index_->erase(type);
    if (at + 1 != entries_.size()) {
      entries_[at] = std::move(entries_.back());
      if (index_) (*index_)[entries_[at].first] = at;
    }
    entries_.pop_back();
  }
  void clear() {
    entries_.clear();
    index_.reset();
  }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  Storage::iterator begin() { return entries_.begin(); }
  Storage::iterator end() { return entries_.end(); }
  Storage::const_iterator begin() const { return entries_.begin(); }
  Storage::const_iterator end() const { return entries_.end(); }

  // Empties the set and gives its storage away; a large one is let go instead.
  Storage take_storage() {
    clear();
    Storage storage = std::move(entries_);
    entries_ = Storage();
    if (storage.capacity() > kKeptCapacity) return Storage();
    return storage;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kIndexedFrom = 16;
  static constexpr size_t kKeptCapacity = 64;

  size_t index_of(const SharedType* type) const {
    if (index_) {
      auto it = index_->find(type);
      return it == index_->end() ? kNone : it->second;
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == type) return i;
    }
    return kNone;
  }

  // Position of each entry, kept once there have been kIndexedFrom of them. Made only then, since
  // even an empty table costs its clearing at every transaction's end.
  using Index = std::unordered_map<const SharedType*, size_t>;

  Storage entries_;
  std::unique_ptr<Index> index_;
};

}  // namespace crdt
