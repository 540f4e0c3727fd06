/*
 * Keeps the items of a sequence, in order, in a tree whose nodes carry the sum of the offset units
 * below them. A unit is found by going down from the root, and an item's start by climbing from
 * its leaf, which the item names by number in index_leaf. Items that do not count stay in the tree
 * with weight 0. A change is made in a leaf first, its difference is passed up through add_up, and
 * then a full node is split or an empty one detached. Weights are cached, so changes to items must
 * be reported here.
 */
#include "crdt/internal/sequence_index.h"

#include <cassert>
#include <cstring>

#include "crdt/internal/block.h"
#include "crdt/shared_type.h"

namespace crdt {

namespace {

// A node is split as soon as it reaches this many entries. Between calls each node therefore has a
// free slot, and an insert can shift entries up without checking for room.
constexpr uint32_t kLeafSlots = 32;
constexpr uint32_t kInnerSlots = 32;
// A new index fills its nodes this far, so that the first inserts do not split them at once.
constexpr uint32_t kLeafFill = 24;
constexpr uint32_t kInnerFill = 24;

}  // namespace

// The sum is held twice: here and in the parent's sums at this node's slot, so that a descent
// reads only the parent's array. Both copies must change together. There is no virtual destructor,
// so a node has to be deleted as its own type, which is_leaf tells.
struct SequenceIndex::Node {
  explicit Node(bool leaf) : is_leaf(leaf) {}
  Inner* parent = nullptr;
  uint32_t slot = 0;  // among the parent's children
  uint32_t sum = 0;
  uint32_t count = 0;
  const bool is_leaf;
};

// The two arrays run in parallel and are filled only up to count. A weight is what the item
// measured when it was last counted, not a live value.
struct SequenceIndex::Leaf : Node {
  Leaf() : Node(true) {}
  // One more than the leaf's place in leaves_, which leaves 0 to mean that an item is in no leaf.
  uint32_t number = 0;  // what its items hold in index_leaf
  ItemBlock* items[kLeafSlots];
  uint32_t weights[kLeafSlots];

  uint32_t find(const ItemBlock* item) const {
    for (uint32_t i = 0; i < count; ++i) {
      if (items[i] == item) return i;
    }
    assert(false && "an indexed item is in the leaf it names");
    return count;
  }
};

struct SequenceIndex::Inner : Node {
  Inner() : Node(false) {}
  Node* children[kInnerSlots];
  uint32_t sums[kInnerSlots];

  // Numbers the children from `first` on after a move.
  void renumber(uint32_t first) {
    for (uint32_t i = first; i < count; ++i)
      children[i]->slot = i;
  }
};

SequenceIndex* sequence_index_of(const ItemBlock& item) {
  // An item with a key is a map entry and stands in no sequence, even if its parent type has an
  // index.
  if (item.parent_sub) return nullptr;
  const SharedType* parent = item.parent.as_type();
  return parent == nullptr ? nullptr : parent->sequence_index();
}

// Builds the tree from the leaves up, level by level, so all leaves lie at the same depth. With
// 1000 items this makes 42 leaves, then 2 inner nodes of 24 and 18 children, then the root.
SequenceIndex::SequenceIndex(ItemBlock* first, OffsetKind unit) : unit_(unit) {
  std::vector<Node*> level;
  Leaf* leaf = nullptr;
  for (ItemBlock* item = first; item != nullptr; item = item->right) {
    if (leaf == nullptr || leaf->count == kLeafFill) {
      leaf = new_leaf();
      level.push_back(leaf);
    }
    const uint32_t w = weight(*item);
    leaf->items[leaf->count] = item;
    leaf->weights[leaf->count] = w;
    ++leaf->count;
    leaf->sum += w;
    item->index_leaf = leaf->number;
  }
  // An empty sequence still gets one empty leaf, so root_ is never null and the first insert has a
  // place to go.
  if (level.empty()) level.push_back(new_leaf());
  while (level.size() > 1) {
    std::vector<Node*> up;
    Inner* inner = nullptr;
    for (Node* node : level) {
      if (inner == nullptr || inner->count == kInnerFill) {
        inner = new Inner();
        up.push_back(inner);
      }
      node->parent = inner;
      node->slot = inner->count;
      inner->children[inner->count] = node;
      inner->sums[inner->count] = node->sum;
      ++inner->count;
      inner->sum += node->sum;
    }
    level = std::move(up);
  }
  root_ = level.front();
}

SequenceIndex::~SequenceIndex() {
  // Leaves belong to `leaves_`; inner nodes are freed here. The items are left as they are: an
  // index goes with its type, and the type's items go with it or are collected.
  std::vector<Node*> stack{root_};
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    if (node->is_leaf) continue;
    Inner* inner = static_cast<Inner*>(node);
    for (uint32_t i = 0; i < inner->count; ++i)
      stack.push_back(inner->children[i]);
    delete inner;
  }
}

uint32_t SequenceIndex::total() const {
  return root_->sum;
}

uint32_t SequenceIndex::weight(const ItemBlock& item) const {
  return item.counts() ? content_length(item, unit_) : 0;
}

SequenceIndex::Leaf* SequenceIndex::leaf_of(const ItemBlock* item) const {
  assert(item->index_leaf != 0 && item->index_leaf <= leaves_.size());
  return leaves_[item->index_leaf - 1].get();
}

SequenceIndex::Leaf* SequenceIndex::new_leaf() {
  auto leaf = std::make_unique<Leaf>();
  Leaf* raw = leaf.get();
  // A freed number can be given out again because its leaf was empty when it went, so no item
  // still names it. Reuse keeps leaves_ from growing with each split and removal.
  if (!free_leaves_.empty()) {
    raw->number = free_leaves_.back();
    free_leaves_.pop_back();
    leaves_[raw->number - 1] = std::move(leaf);
  } else {
    leaves_.push_back(std::move(leaf));
    raw->number = static_cast<uint32_t>(leaves_.size());
  }
  ++live_leaves_;
  return raw;
}

// On the way down, unit is made relative to the subtree entered, while start gathers what was
// skipped. With weights 5, 0 and 3 in one leaf, unit 5 passes the first item, cannot fall in the
// second, and gives the third with start 5.
SequenceIndex::Place SequenceIndex::locate(uint32_t unit) const {
  if (unit >= root_->sum) return Place{};
  const Node* node = root_;
  uint32_t start = 0;
  while (!node->is_leaf) {
    const Inner* inner = static_cast<const Inner*>(node);
    uint32_t i = 0;
    for (; i + 1 < inner->count && unit >= inner->sums[i]; ++i) {
      unit -= inner->sums[i];
      start += inner->sums[i];
    }
    node = inner->children[i];
  }
  const Leaf* leaf = static_cast<const Leaf*>(node);
  for (uint32_t i = 0; i < leaf->count; ++i) {
    if (unit < leaf->weights[i]) return Place{leaf->items[i], start};
    unit -= leaf->weights[i];
    start += leaf->weights[i];
  }
  return Place{};  // the sums say otherwise: not reached
}

uint32_t SequenceIndex::start_of(const ItemBlock* item) const {
  const Leaf* leaf = leaf_of(item);
  uint32_t start = 0;
  const uint32_t pos = leaf->find(item);
  for (uint32_t i = 0; i < pos; ++i)
    start += leaf->weights[i];
  const Node* node = leaf;
  // Each step up adds the siblings to the left of the node just left, so the slots must be current
  // for the result to be right.
  while (node->parent != nullptr) {
    const Inner* parent = node->parent;
    for (uint32_t i = 0; i < node->slot; ++i)
      start += parent->sums[i];
    node = parent;
  }
  return start;
}

// The delta is taken modulo 2^32, so a decrease needs no case of its own: going from 5 to 3 passes
// 4294967294, and adding that takes 2 off each sum.
void SequenceIndex::add_up(Node* node, uint32_t delta) {
  if (delta == 0) return;
  node->sum += delta;
  while (node->parent != nullptr) {
    Inner* parent = node->parent;
    parent->sums[node->slot] += delta;
    parent->sum += delta;
    node = parent;
  }
}

// The item must already be linked into the sequence, and its left neighbour already indexed, since
// the neighbour's leaf gives the place. A run of new items is therefore reported from left to
// right.
void SequenceIndex::inserted(ItemBlock* item) {
  if (item->left == nullptr) {
    Node* node = root_;
    while (!node->is_leaf)
      node = static_cast<Inner*>(node)->children[0];
    insert_at(static_cast<Leaf*>(node), 0, item);
    return;
  }
  Leaf* leaf = leaf_of(item->left);
  insert_at(leaf, leaf->find(item->left) + 1, item);
}

void SequenceIndex::insert_at(Leaf* leaf, size_t pos, ItemBlock* item) {
  const uint32_t n = leaf->count;
  std::memmove(&leaf->items[pos + 1], &leaf->items[pos], (n - pos) * sizeof(ItemBlock*));
  std::memmove(&leaf->weights[pos + 1], &leaf->weights[pos], (n - pos) * sizeof(uint32_t));
  const uint32_t w = weight(*item);
  leaf->items[pos] = item;
  leaf->weights[pos] = w;
  ++leaf->count;
  item->index_leaf = leaf->number;
  // The sums are brought up to date before the split, because splitting only shares out the leaf's
  // sum and leaves the totals above as they are.
  add_up(leaf, w);
  if (leaf->count == kLeafSlots) split_leaf(leaf);
}

void SequenceIndex::recount(ItemBlock* item) {
  Leaf* leaf = leaf_of(item);
  const uint32_t pos = leaf->find(item);
  const uint32_t w = weight(*item);
  const uint32_t delta = w - leaf->weights[pos];
  leaf->weights[pos] = w;
  add_up(leaf, delta);
}

// Expects the item to be cut already, since recount measures its present content. Cutting 10 units
// after 4 first takes 6 off the sums, then adds 6 back with the right part.
void SequenceIndex::split(ItemBlock* item, ItemBlock* right) {
  recount(item);
  Leaf* leaf = leaf_of(item);
  insert_at(leaf, leaf->find(item) + 1, right);
}

void SequenceIndex::absorbed(ItemBlock* left, ItemBlock* right) {
  Leaf* leaf = leaf_of(left);
  // Across two leaves the right item's cached weight is taken out of its own branch, and the left
  // one is then measured with the merged content.
  if (leaf_of(right) != leaf) {
    remove(right);
    recount(left);
    return;
  }
  // Neighbours in one leaf, the usual case: the left one takes over what the right one counted,
  // and the sums above change only if the merged content counts otherwise.
  const uint32_t pos = leaf->find(left);
  assert(pos + 1 < leaf->count && leaf->items[pos + 1] == right);
  const uint32_t w = weight(*left);
  // Merging 4 and 3 units into 7 gives a delta of 0, and add_up returns at once.
  const uint32_t delta = w - leaf->weights[pos] - leaf->weights[pos + 1];
  leaf->weights[pos] = w;
  const uint32_t n = leaf->count;
  std::memmove(&leaf->items[pos + 1], &leaf->items[pos + 2], (n - pos - 2) * sizeof(ItemBlock*));
  std::memmove(&leaf->weights[pos + 1], &leaf->weights[pos + 2], (n - pos - 2) * sizeof(uint32_t));
  // The left item remains, so this leaf cannot become empty and needs no detach.
  --leaf->count;
  right->index_leaf = 0;
  add_up(leaf, delta);
}

void SequenceIndex::remove(ItemBlock* item) {
  Leaf* leaf = leaf_of(item);
  const uint32_t pos = leaf->find(item);
  // Uses the cached weight because that is what the sums contain; the item itself may have stopped
  // counting since.
  const uint32_t w = leaf->weights[pos];
  const uint32_t n = leaf->count;
  std::memmove(&leaf->items[pos], &leaf->items[pos + 1], (n - pos - 1) * sizeof(ItemBlock*));
  std::memmove(&leaf->weights[pos], &leaf->weights[pos + 1], (n - pos - 1) * sizeof(uint32_t));
  --leaf->count;
  item->index_leaf = 0;
  add_up(leaf, 0u - w);
  // The last leaf stays even when empty, to keep the tree usable. Otherwise the leaf is detached
  // before it is freed, as detach reads its parent and slot.
  if (leaf->count == 0 && live_leaves_ > 1) {
    detach(leaf);
    free_leaves_.push_back(leaf->number);
    leaves_[leaf->number - 1].reset();
    --live_leaves_;
  }
}

void SequenceIndex::detach(Node* node) {
  // An empty node: its sum is 0, so no sum above it changes.
  Inner* parent = node->parent;
  const uint32_t slot = node->slot;
  const uint32_t n = parent->count;
  std::memmove(&parent->children[slot], &parent->children[slot + 1],
               (n - slot - 1) * sizeof(Node*));
  std::memmove(&parent->sums[slot], &parent->sums[slot + 1], (n - slot - 1) * sizeof(uint32_t));
  --parent->count;
  parent->renumber(slot);
  // Some leaf is left, so the root never empties: an emptied parent lies below it.
  if (parent->count == 0) {
    detach(parent);
    delete parent;
  }
}

// A full leaf of 32 becomes two of 16. The moved items must be given the new leaf's number, or
// leaf_of would look for them in the old one.
void SequenceIndex::split_leaf(Leaf* leaf) {
  Leaf* right = new_leaf();
  const uint32_t keep = leaf->count / 2;
  const uint32_t moved = leaf->count - keep;
  std::memcpy(right->items, &leaf->items[keep], moved * sizeof(ItemBlock*));
  std::memcpy(right->weights, &leaf->weights[keep], moved * sizeof(uint32_t));
  right->count = moved;
  leaf->count = keep;
  for (uint32_t i = 0; i < moved; ++i) {
    right->sum += right->weights[i];
    right->items[i]->index_leaf = right->number;
  }
  leaf->sum -= right->sum;
  attach_after(leaf, right);
}

void SequenceIndex::split_inner(Inner* inner) {
  Inner* right = new Inner();
  const uint32_t keep = inner->count / 2;
  const uint32_t moved = inner->count - keep;
  std::memcpy(right->children, &inner->children[keep], moved * sizeof(Node*));
  std::memcpy(right->sums, &inner->sums[keep], moved * sizeof(uint32_t));
  right->count = moved;
  inner->count = keep;
  for (uint32_t i = 0; i < moved; ++i) {
    right->sum += right->sums[i];
    // Moved children need their new parent and slots counted from 0. Items are not touched, since
    // leaves keep their numbers.
    right->children[i]->parent = right;
  }
  right->renumber(0);
  inner->sum -= right->sum;
  attach_after(inner, right);
}

void SequenceIndex::attach_after(Node* after, Node* node) {
  Inner* parent = after->parent;
  // A node without a parent is the root, so the tree grows by one level here, above both halves,
  // and the leaves stay equally deep.
  if (parent == nullptr) {
    Inner* root = new Inner();
    root->children[0] = after;
    root->children[1] = node;
    root->sums[0] = after->sum;
    root->sums[1] = node->sum;
    root->count = 2;
    root->sum = after->sum + node->sum;
    after->parent = root;
    node->parent = root;
    root->renumber(0);
    root_ = root;
    return;
  }
  // `after` gave `node` part of its sum: the parent's own sum stays.
  const uint32_t slot = after->slot;
  const uint32_t n = parent->count;
  std::memmove(&parent->children[slot + 2], &parent->children[slot + 1],
               (n - slot - 1) * sizeof(Node*));
  std::memmove(&parent->sums[slot + 2], &parent->sums[slot + 1], (n - slot - 1) * sizeof(uint32_t));
  parent->sums[slot] = after->sum;
  parent->children[slot + 1] = node;
  parent->sums[slot + 1] = node->sum;
  ++parent->count;
  node->parent = parent;
  parent->renumber(slot + 1);
  // The split can fill the next parent in turn, so this may repeat up to the root.
  if (parent->count == kInnerSlots) split_inner(parent);
}

bool SequenceIndex::consistent_with(const ItemBlock* first) const {
  // Walks the leaves in order next to the sequence; every node's sum is its children's.
  const ItemBlock* item = first;
  bool ok = true;
  struct Frame {
    const Node* node;
    uint32_t next;
  };
  std::vector<Frame> stack{{root_, 0}};
  uint32_t leaves = 0;
  while (!stack.empty() && ok) {
    Frame& top = stack.back();
    if (top.node->is_leaf) {
      const Leaf* leaf = static_cast<const Leaf*>(top.node);
      ++leaves;
      uint32_t sum = 0;
      for (uint32_t i = 0; i < leaf->count && ok; ++i) {
        ok = item == leaf->items[i] && item->index_leaf == leaf->number &&
             leaf->weights[i] == weight(*item);
        sum += leaf->weights[i];
        item = item->right;
      }
      ok = ok && sum == leaf->sum && (leaf->count > 0 || live_leaves_ == 1);
      stack.pop_back();
      continue;
    }
    const Inner* inner = static_cast<const Inner*>(top.node);
    // The node's own sums and links are checked once, on the first visit, before any child is
    // entered.
    if (top.next == 0) {
      uint32_t sum = 0;
      for (uint32_t i = 0; i < inner->count; ++i) {
        sum += inner->sums[i];
        ok = ok && inner->sums[i] == inner->children[i]->sum &&
             inner->children[i]->parent == inner && inner->children[i]->slot == i;
      }
      ok = ok && sum == inner->sum && inner->count > 0;
    }
    if (top.next == inner->count) {
      stack.pop_back();
      continue;
    }
    // The child is read and the counter advanced before the push, which may move the stack's
    // storage and leave top dangling.
    const Node* child = inner->children[top.next++];
    stack.push_back(Frame{child, 0});
  }
  // The sequence must end exactly where the leaves do, and the number of leaves reached must match
  // the count kept.
  return ok && item == nullptr && leaves == live_leaves_;
}

}  // namespace crdt
