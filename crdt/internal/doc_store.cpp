/*
 * Builds documents and gives access to what they hold. A handle made here points at one shared
 * block holding the options, the lock and the store. The store's constructor copies some options
 * into its own fields, so options replaced later do not reach those copies. The rest works on the
 * store itself: finding or creating named roots, and cutting items while the writer's block list
 * and the link table are kept in step.
 */
#include "crdt/internal/doc_store.h"

#include <chrono>
#include <cstdio>

#include "crdt/random.h"

namespace crdt {

// ---- options and the handle

namespace {

std::string guid_text(uint64_t hi, uint64_t lo) {
  // Version 4 in the high nibble of byte 6, variant 10 in the top bits of byte 8.
  hi = (hi & ~uint64_t{0xF000}) | 0x4000;
  // Clears the top two bits, then sets the highest: a leading nibble of F becomes B.
  lo = (lo & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);
  // 32 hex digits, four dashes and the terminating null.
  char text[37];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return std::string(text, 36);
}

}  // namespace

DocOptions default_doc_options() {
  uint64_t hi = fast_random();
  uint64_t lo = fast_random();
  DocOptions options;
  options.guid = guid_text(hi, lo);
  // Leaves 53 bits, so the id stays within the integers a double holds exactly.
  options.client_id = fast_random() >> 11;
  return options;
}

std::shared_ptr<const DocOptions> Doc::options() const {
  std::lock_guard guard(shared_->options_mu);
  return shared_->options;
}

void Doc::set_options(DocOptions options) {
  // Built before locking, which keeps the allocation outside the mutex. Callers still holding the
  // earlier pointer keep an unchanged snapshot.
  auto replaced = std::make_shared<const DocOptions>(std::move(options));
  std::lock_guard guard(shared_->options_mu);
  shared_->options = std::move(replaced);
}

DocLock& Doc::lock() const {
  return shared_->lock;
}
DocStore& Doc::store_unlocked() const {
  return shared_->store;
}

Doc doc_with_options(DocOptions options, ItemBlock* holder) {
  return Doc(std::make_shared<detail::DocShared>(std::move(options), holder));
}

Doc new_doc() {
  return doc_with_options(default_doc_options());
}

// ---- the store

DocStore::DocStore(const DocOptions& options, ItemBlock* holder)
    : client_id(options.client_id),
      offset_kind(options.offset_kind),
      skip_gc(options.skip_gc),
      roots(0, SeededTextHash{fast_random()}, SharedTextEqual{}),
      blocks(options.offset_kind),
      holder(holder) {}

DocStore::~DocStore() {
  // The waiting blocks' items were taken into the blocks' arena with the rest of their update:
  // they go back to it.
  pending_update.destroy_all(blocks.arena());
}

SharedType* get_root(const DocStore& store, std::string_view name) {
  auto it = store.roots.find(name);
  return it == store.roots.end() ? nullptr : it->second.get();
}

SharedType* root_for_name(DocStore& store, std::string_view name, TypeRef kind) {
  auto it = store.roots.find(name);
  if (it != store.roots.end()) {
    SharedType* root = it->second.get();
    if (root->kind == TypeRef::Undefined) root->kind = kind;
    return root;
  }
  SharedText key(name);
  auto root = std::make_unique<SharedType>(kind);
  root->root_name = key;
  // Taken before the move below empties `root`; the map owns the type from then on.
  SharedType* raw = root.get();
  store.roots.emplace(std::move(key), std::move(root));
  return raw;
}

ItemBlock* cut_store_item(DocStore& store, BlockList& list, size_t index, ItemBlock* item,
                          uint32_t offset) {
  ItemBlock* right = split_item(store.blocks.arena(), item, offset, store.offset_kind);
  if (item->is_linked()) {
    auto it = store.linked_by.find(item);
    if (it != store.linked_by.end()) {
      // Copied before the insertion, since adding a key may rehash the table and invalidate `it`.
      std::vector<SharedType*> copy = it->second;
      store.linked_by[right] = std::move(copy);
    }
  }
  // Blocks after `index` move up by one, so indices a caller holds beyond it are stale.
  list.insert(index + 1, BlockRef::item(right));
  return right;
}

ItemBlock* isolate_slice(DocStore& store, ItemBlock* item, uint32_t first, uint32_t last) {
  assert(first <= last && last < item->len);
  BlockList* list = store.blocks.list(item->id.client);
  assert(list != nullptr);
  auto index = find_block_index(*list, item->id.clock + first);
  assert(index && (*list)[*index].item() == item);
  size_t at = *index;
  ItemBlock* slice = item;
  if (first > 0) {
    slice = cut_store_item(store, *list, at, item, first);
    ++at;
    // Offsets now count from the slice's start. With len 10, first 3 and last 6, the slice has
    // length 7 and `last` becomes 3; the cut below at 4 leaves the old offsets 3 to 6.
    last -= first;
  }
  if (slice->len > last + 1) cut_store_item(store, *list, at, slice, last + 1);
  return slice;
}

DocEvents& init_observers(DocStore& store) {
  if (!store.events) store.events = std::make_unique<DocEvents>();
  return *store.events;
}

}  // namespace crdt
