/*
 * Links one item into its parent's sequence or into a key's chain, and updates whatever depends on
 * where it landed. integrate_item asks scan_conflicts for a left neighbour only when the given
 * neighbours do not already meet; then it links, counts, stores and records the item. The scan's
 * record is reset before each walk, so one ConflictScan can serve many items. Long key chains have
 * a shortcut, which integrate_item and key_chain_cut must keep in step with the links.
 */
#include "crdt/internal/integrate.h"

#include "crdt/internal/doc_store.h"
#include "crdt/internal/key_chain.h"
#include "crdt/internal/sequence_index.h"
#include "crdt/shared_type.h"

namespace crdt {

// ---- ConflictScan

void ConflictScan::reset() {
  small_.clear();
  if (!large_.empty()) large_.clear();
  count_ = 0;
  conflicts_from_ = 0;
}

void ConflictScan::pass(const ItemBlock* item) {
  if (large_.empty() && small_.size() < kSmallLimit) {
    small_.push_back(item);
  } else {
    // The 33rd item moves the search to the map: the first 32 are copied in with their positions 0
    // to 31, and this one gets 32. From then on small_ is no longer consulted.
    if (large_.empty()) {
      for (size_t i = 0; i < small_.size(); ++i)
        large_.emplace(small_[i], i);
    }
    large_.emplace(item, count_);
  }
  ++count_;
}

size_t ConflictScan::position(const ItemBlock* item) const {
  if (!large_.empty()) {
    auto it = large_.find(item);
    return it == large_.end() ? kAbsent : it->second;
  }
  for (size_t i = 0; i < small_.size(); ++i) {
    if (small_[i] == item) return i;
  }
  return kAbsent;
}

// ---- placing an item

namespace {

// A chain walked further than this is kept (key_chain.h).
constexpr size_t kLongChain = 32;

bool names_neighbours(const ItemBlock& item) {
  return item.origin.has_value() || item.right_origin.has_value();
}

}  // namespace

KeyChain* kept_key_chain(SharedType& parent, std::string_view key) {
  KeyChains* chains = parent.key_chains();
  return chains == nullptr ? nullptr : chains->find(key);
}

void key_chain_cut(const ItemBlock& item) {
  SharedType* parent = item.parent.as_type();
  if (parent == nullptr || !item.parent_sub) return;
  // Only the shortcut by writer ends here. The start stays valid, since a cut leaves the left part
  // in its place.
  if (KeyChain* chain = kept_key_chain(*parent, item.parent_sub.view())) {
    chain->plain = false;
    chain->first_of.clear();
  }
}

ItemBlock* leftmost_of_key(SharedType* parent, const SharedText& key) {
  if (KeyChain* chain = kept_key_chain(*parent, key.view())) return chain->start;
  // The map entry is the rightmost item of the chain, so the start is reached by going left. More
  // than 32 steps, that is at least 34 items, make the chain a kept one.
  ItemBlock* o = parent->entry(key.view());
  size_t walked = 0;
  for (; o != nullptr && o->left != nullptr; ++walked)
    o = o->left;
  if (walked > kLongChain) {
    KeyChain& chain = parent->keep_key_chains()[key];
    chain.start = o;
    chain.plain = true;
    for (ItemBlock* i = o; i != nullptr && chain.plain; i = i->right) {
      // Plain also needs writers in ascending order, equal ones allowed, because the binary search
      // in scan_conflicts relies on it. try_emplace keeps the first item per writer: writers 3, 3,
      // 7 record the first and the third item.
      chain.plain =
          !names_neighbours(*i) && (i->left == nullptr || i->left->id.client <= i->id.client);
      chain.first_of.try_emplace(i->id.client, i);
    }
    if (!chain.plain) chain.first_of.clear();
  }
  return o;
}

namespace {

// Concurrent inserts between the same neighbours are ordered alike on every replica: the scan
// walks the items between the item's neighbours and settles its left neighbour.
ItemBlock* scan_conflicts(const BlockStore& blocks, ConflictScan& scan, const ItemBlock* item,
                          SharedType* parent, ItemBlock* left, const ItemBlock* right) {
  ItemBlock* o;
  if (left != nullptr) {
    o = left->right;
  } else if (item->parent_sub) {
    o = leftmost_of_key(parent, item->parent_sub);
    KeyChain* chain = kept_key_chain(*parent, item->parent_sub.view());
    // With first items for writers 3 and 7, a new item of writer 5 gets the item before the first
    // of 7 as its left neighbour, and one of writer 9 gets the chain's last item. One of writer 3
    // goes before its writer's earlier items, so here it gets null and becomes the start.
    if (chain != nullptr && chain->plain && !names_neighbours(*item)) {
      // The scan would pass every item of a lower writer and stop at the first of the others.
      auto first = chain->first_of.lower_bound(item->id.client);
      return first == chain->first_of.end() ? parent->entry(item->parent_sub.view())
                                            : first->second->left;
    }
  } else {
    o = parent->first_child;
  }
  scan.reset();
  while (o != nullptr) {
    if (right != nullptr && o == right) break;
    scan.pass(o);
    // Among items with the same origin, the lower writer stands further left. A higher writer with
    // the same right origin ends the scan; with another right origin the walk goes on, but `left`
    // does not move yet.
    if (item->origin == o->origin) {
      if (o->id.client < item->id.client) {
        left = o;
        scan.settle();
      } else if (item->right_origin == o->right_origin) {
        break;
      }
    } else {
      if (!o->origin) break;
      // The block holding o's origin is usually o's left neighbour.
      const ID origin = o->origin.value();
      const ItemBlock* origin_item =
          o->left != nullptr && o->left->contains(origin) ? o->left : blocks.find_item(origin);
      // An origin that was not passed lies before the scanned stretch, so `o` and what follows
      // belong beyond this conflict.
      if (origin_item == nullptr || !scan.passed(origin_item)) break;
      // If o's origin is already settled to the left of the item, `o` goes left with it. If the
      // origin is still conflicting, `o` shares its undecided fate and the walk goes on.
      if (!scan.conflicting(origin_item)) {
        left = o;
        scan.settle();
      }
    }
    o = o->right;
  }
  return left;
}

}  // namespace

void integrate_item(Transaction& txn, ItemBlock* item, ItemBlock* left, ItemBlock* right,
                    ConflictScan& scan, ItemSource source) {
  DocStore& store = txn.store();
  BlockStore& blocks = store.blocks;
  const ClientID client = item->id.client;
  // An item that names a neighbour may arrive without its key, so the key is taken from the
  // neighbour, the left one first. This has to come before anything below reads `key`.
  if (left != nullptr && left->parent_sub) {
    item->parent_sub = left->parent_sub;
  } else if (right != nullptr && right->parent_sub) {
    item->parent_sub = right->parent_sub;
  }
  SharedType* parent = item->parent.as_type();
  if (parent == nullptr) {
    // Nothing to hang it under (its parent is gone): its clocks are kept as collected content.
    const Clock clock = item->id.clock;
    const uint32_t len = item->len;
    blocks.arena().destroy(item);
    put_gc_range(txn, client, clock, len);
    return;
  }
  const SharedText& key = item->parent_sub;

  // With A and C given and the list A B C, the scan must place the item relative to B; with A C it
  // fits straight between. Without a left neighbour, only a right one that is first in its list
  // avoids the scan.
  const bool must_scan = (left == nullptr && (right == nullptr || right->left != nullptr)) ||
                         (left != nullptr && left->right != right);
  if (must_scan) left = scan_conflicts(blocks, scan, item, parent, left, right);

  item->left = left;
  if (left != nullptr) {
    item->right = left->right;
    left->right = item;
  } else if (key) {
    // This must read the old start before the kept chain's start is moved to the item below.
    item->right = leftmost_of_key(parent, key);
  } else {
    item->right = parent->first_child;
    parent->first_child = item;
  }
  if (key) {
    if (KeyChain* chain = kept_key_chain(*parent, key.view())) {
      if (item->left == nullptr) chain->start = item;
      if (chain->plain && names_neighbours(*item)) {
        chain->plain = false;
        chain->first_of.clear();
      } else if (chain->plain) {
        chain->first_of[item->id.client] = item;  // it went right before its writer's others
      }
    }
  }
  if (item->right != nullptr) {
    item->right->left = item;
  } else if (key) {
    // Nothing to the right means the item is the key's newest value, so it becomes the entry and
    // the value before it is deleted.
    parent->set_map_entry(key, item);
    if (item->left != nullptr) delete_item(txn, item->left);
  }
  if (!key) {
    if (item->counts()) {
      parent->clock_len += item->len;
      parent->content_len += content_length(*item, store.offset_kind);
    }
    if (item->content.is(ContentKind::Format)) parent->has_formats = true;
    if (SequenceIndex* index = parent->sequence_index()) index->inserted(item);
    if (source == ItemSource::Remote) parent->forget_positions();
  }
  txn.note_inserted(client, item->id.clock, item->end());
  put_block(blocks, client, BlockRef::item(item));

  if (item->content.is(ContentKind::Doc)) {
    const Doc subdoc = item->content.doc();
    {
      // The inner block ends the subdocument's own transaction once its holder is set, before the
      // outer transaction notes the subdocument.
      Transaction sub = begin_transaction(subdoc);
      sub.store().holder = item;
    }
    SubdocChanges& changes = txn.subdoc_changes();
    changes.added.emplace(subdoc.identity(), subdoc);
    if (subdoc.options()->should_load) changes.loaded.emplace(subdoc.identity(), subdoc);
  } else if (item->content.is(ContentKind::Deleted)) {
    // This content arrives already deleted, so its clocks enter the delete set directly.
    add_range(txn.delete_set, client, item->id.clock, item->end());
    item->set_flag(kItemDeleted, true);
  }
  record_changed_type(txn, parent, key);
  // This comes after linking, so that even an item deleted at once has its place in the order. A
  // keyed item with a right neighbour has lost to a later value.
  if ((parent->owner != nullptr && parent->owner->is_deleted()) ||
      (key && item->right != nullptr)) {
    delete_item(txn, item);
  }
}

}  // namespace crdt
