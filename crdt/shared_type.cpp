/*
 * Creates the rarely needed parts of a shared type on first request and looks up its map entries.
 * Accessors returning a reference make the missing part, while the `_if_any` ones return null and
 * allocate nothing.
 */
#include "crdt/shared_type.h"

#include "crdt/internal/key_chain.h"
#include "crdt/internal/position_cache.h"
#include "crdt/internal/sequence_index.h"
#include "crdt/random.h"

namespace crdt {

bool is_known_type_ref(uint8_t byte) {
  return byte <= format::kTypeXmlText || byte == format::kTypeSubdocument ||
         byte == format::kTypeUndefined;
}

size_t SeededTextHash::operator()(std::string_view text) const noexcept {
  uint64_t h = std::hash<std::string_view>()(text) ^ seed;
  // A finaliser, so that the seed moves every bit and with them the bucket order.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

SharedType::SharedType(TypeRef kind, SharedText tag_name)
    : kind(kind),
      tag_name(std::move(tag_name)),
      entries(0, SeededTextHash{fast_random()}, SharedTextEqual{}) {}

// Defined here because the unique_ptr members need complete types to delete, and the header only
// declares those classes.
SharedType::~SharedType() = default;

PositionCache& SharedType::positions() {
  if (!positions_) positions_ = std::make_unique<PositionCache>();
  return *positions_;
}

void SharedType::forget_positions() {
  // Recorded even when no markers exist yet. The cache is emptied rather than destroyed, so
  // references from positions() stay valid.
  positions_forgotten_ = true;
  if (positions_) positions_->clear();
}

void SharedType::set_sequence_index(std::unique_ptr<SequenceIndex> index) {
  index_ = std::move(index);
}

SharedType::Lists& SharedType::lists() {
  if (!lists_) lists_ = std::make_unique<Lists>();
  return *lists_;
}

TypeObserverList& SharedType::observers() {
  return lists().observers;
}
DeepObserverList& SharedType::deep_observers() {
  return lists().deep_observers;
}
TypeObserverList* SharedType::observers_if_any() const {
  return lists_ ? &lists_->observers : nullptr;
}
DeepObserverList* SharedType::deep_observers_if_any() const {
  return lists_ ? &lists_->deep_observers : nullptr;
}

ItemBlock* SharedType::entry(std::string_view key) const {
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : it->second;
}

KeyChains& SharedType::keep_key_chains() {
  // The chains share the entries' seeded hash function, so a key hashes alike in both.
  if (!chains_) chains_ = std::make_unique<KeyChains>(entries.hash_function());
  return *chains_;
}

void SharedType::set_map_entry(const SharedText& key, ItemBlock* item) {
  auto it = entries.find(key.view());
  if (it == entries.end()) {
    entries.emplace(key, item);
  } else {
    // A known key keeps its stored handle; only the item it points to changes.
    it->second = item;
  }
}

}  // namespace crdt
