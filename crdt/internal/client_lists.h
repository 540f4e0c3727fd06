// Per writer, one block list: the blocks of an update. An update names few writers (a peer's
// keystroke names one), so the lists are kept in one vector, in the order their writers were
// first named, and found by a look along it; a table is made only for an update of many writers.
// Making a list for a new writer may move the others: a reference to a list holds until then.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/ids.h"
#include "crdt/internal/block.h"

namespace crdt {

class ClientLists {
 public:
  using Entry = std::pair<ClientID, BlockList>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  // The writer's list, made empty when it has none.
  BlockList& operator[](ClientID client) {
    const size_t at = index_of(client);
    if (at != kNone) return entries_[at].second;
    entries_.emplace_back(client, BlockList());
    if (index_) {
      index_->emplace(client, entries_.size() - 1);
    } else if (entries_.size() == kIndexedFrom) {
      reindex();
    }
    return entries_.back().second;
  }
  iterator find(ClientID client) {
    const size_t at = index_of(client);
    return at == kNone ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(at);
  }
  const_iterator find(ClientID client) const {
    const size_t at = index_of(client);
    return at == kNone ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(at);
  }
  // The writer must have a list.
  BlockList& at(ClientID client) {
    const size_t at = index_of(client);
    assert(at != kNone);
    return entries_[at].second;
  }
  const BlockList& at(ClientID client) const {
    const size_t at = index_of(client);
    assert(at != kNone);
    return entries_[at].second;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    index_.reset();
  }
  // Room for `n` writers; a count an input claims reserves a few at most, the rest grows as
  // writers come.
  void reserve(size_t n) { entries_.reserve(std::min(n, kReservedAtMost)); }
  // Drops the writers whose lists are empty; the others keep their order.
  void remove_empty() {
    auto kept = std::remove_if(entries_.begin(), entries_.end(),
                               [](const Entry& e) { return e.second.empty(); });
    if (kept == entries_.end()) return;
    entries_.erase(kept, entries_.end());
    if (index_) reindex();
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kIndexedFrom = 16;
  static constexpr size_t kReservedAtMost = 64;

  size_t index_of(ClientID client) const {
    if (index_) {
      auto it = index_->find(client);
      return it == index_->end() ? kNone : it->second;
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == client) return i;
    }
    return kNone;
  }
  void reindex() {
    index_.reset();
    if (entries_.size() < kIndexedFrom) return;
    index_ = std::make_unique<Index>();
    index_->reserve(entries_.size() * 2);
    for (size_t i = 0; i < entries_.size(); ++i)
      index_->emplace(entries_[i].first, i);
  }

  // Position of each writer's list, kept once there are kIndexedFrom of them. Made only then,
  // since even an empty table costs its clearing when the update goes.
  using Index = std::unordered_map<ClientID, size_t, ClientIdHash>;

  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;
};

}  // namespace crdt
