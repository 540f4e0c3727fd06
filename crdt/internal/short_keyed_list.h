// A map for the few keys a transaction or an update usually names (a type or two changed, a
// writer or two of a keystroke): the entries are one vector, in the order their keys were first
// named, found by a look along it; a table of positions is made only once there are
// kIndexedFrom of them, since even an empty table costs its clearing each time the map goes.
// Making an entry may move the others: a reference to a value holds until then.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace crdt {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class ShortKeyedList {
 public:
  using Entry = std::pair<Key, Value>;
  using Storage = std::vector<Entry>;
  using iterator = typename Storage::iterator;
  using const_iterator = typename Storage::const_iterator;

  ShortKeyedList() = default;
  // Uses `storage` (emptied) for its entries.
  explicit ShortKeyedList(Storage storage) : entries_(std::move(storage)) { entries_.clear(); }

  // The value of `key`, made empty when absent.
  Value& operator[](const Key& key) {
    const size_t at = index_of(key);
    if (at != kNone) return entries_[at].second;
    entries_.emplace_back(key, Value());
    if (index_) {
      index_->emplace(key, entries_.size() - 1);
    } else if (entries_.size() == kIndexedFrom) {
      reindex();
    }
    return entries_.back().second;
  }
  iterator find(const Key& key) {
    const size_t at = index_of(key);
    return at == kNone ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(at);
  }
  const_iterator find(const Key& key) const {
    const size_t at = index_of(key);
    return at == kNone ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(at);
  }
  size_t count(const Key& key) const { return index_of(key) == kNone ? 0 : 1; }
  // `key` must be there.
  Value& at(const Key& key) {
    const size_t at = index_of(key);
    assert(at != kNone);
    return entries_[at].second;
  }
  const Value& at(const Key& key) const {
    const size_t at = index_of(key);
    assert(at != kNone);
    return entries_[at].second;
  }

  // Removes `key`'s entry; the last entry takes its place.
  void erase(const Key& key) {
    const size_t at = index_of(key);
    if (at == kNone) return;
    if (index_) index_->erase(key);
    if (at + 1 != entries_.size()) {
      entries_[at] = std::move(entries_.back());
      if (index_) (*index_)[entries_[at].first] = at;
    }
    entries_.pop_back();
  }
  // Removes the entries `drop` picks; the others keep their order.
  template <typename Pred>
  void remove_if(Pred drop) {
    auto kept = std::remove_if(entries_.begin(), entries_.end(), drop);
    if (kept == entries_.end()) return;
    entries_.erase(kept, entries_.end());
    if (index_) reindex();
  }
  void clear() {
    entries_.clear();
    index_.reset();
  }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // Room for `n` entries; a count an input claims reserves a few at most, the rest grows as
  // keys come.
  void reserve(size_t n) { entries_.reserve(std::min(n, kKeptCapacity)); }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Empties the map and gives its storage away, for the next map to use; a large one is let go
  // instead.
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

  size_t index_of(const Key& key) const {
    if (index_) {
      auto it = index_->find(key);
      return it == index_->end() ? kNone : it->second;
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return kNone;
  }
  // The table, made again; none below kIndexedFrom entries.
  void reindex() {
    index_.reset();
    if (entries_.size() < kIndexedFrom) return;
    index_ = std::make_unique<Index>();
    index_->reserve(entries_.size() * 2);
    for (size_t i = 0; i < entries_.size(); ++i)
      index_->emplace(entries_[i].first, i);
  }

  using Index = std::unordered_map<Key, size_t, Hash>;

  Storage entries_;
  std::unique_ptr<Index> index_;
};

}  // namespace crdt
