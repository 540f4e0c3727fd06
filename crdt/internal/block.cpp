/*
 * Implements the blocks a document is made of: the parent slot and content of an item, the cutting
 * of an item in two, and the list of blocks sorted by clock. Parent and content are hand-managed
 * tagged unions, whose kind decides which member is alive and how it is released. Cutting an item
 * divides its content first, then links the new right half, and then updates the parent's
 * bookkeeping. The block list is a gap buffer, so inserts close together move few entries, while
 * lookups search by clock on either side of the gap.
 */
#include "crdt/internal/block.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "crdt/doc.h"
#include "crdt/internal/key_chain.h"
#include "crdt/internal/sequence_index.h"
#include "crdt/shared_type.h"
#include "crdt/utf8.h"

namespace crdt {

// ---- ItemParent

ItemParent ItemParent::type(SharedType* type) {
  // The slot only points at the type and does not own it; clear leaves the type alone.
  ItemParent p;
  p.kind_ = Kind::Type;
  p.word_ = reinterpret_cast<uintptr_t>(type);
  return p;
}

ItemParent ItemParent::root_name(SharedText name) {
  ItemParent p;
  p.kind_ = Kind::RootName;
  // The slot takes over the name's reference as a raw word, which clear must later give back.
  p.word_ = reinterpret_cast<uintptr_t>(std::move(name).into_raw());
  return p;
}

ItemParent ItemParent::id(const ID& id) {
  ItemParent p;
  p.kind_ = Kind::Id;
  p.word_ = id.client;
  p.clock_ = id.clock;
  return p;
}

ItemParent::ItemParent(const ItemParent& other) {
  copy_from(other);
}

ItemParent::ItemParent(ItemParent&& other) noexcept
    : word_(other.word_), clock_(other.clock_), kind_(other.kind_) {
  // The raw reference moved along with the word, so `other` must forget it or it would be released
  // twice.
  other.kind_ = Kind::None;
  other.word_ = 0;
}

ItemParent& ItemParent::operator=(const ItemParent& other) {
  if (this != &other) {
    clear();
    copy_from(other);
  }
  return *this;
}

ItemParent& ItemParent::operator=(ItemParent&& other) noexcept {
  if (this != &other) {
    clear();
    word_ = other.word_;
    clock_ = other.clock_;
    kind_ = other.kind_;
    other.kind_ = Kind::None;
    other.word_ = 0;
  }
  return *this;
}

std::string_view ItemParent::root_name_view() const {
  if (kind_ != Kind::RootName) return {};
  // Borrow the slot's reference without touching the count.
  SharedText borrowed = SharedText::from_raw(reinterpret_cast<const void*>(word_));
  // The view outlives `borrowed` because the slot keeps its reference; it is good until the slot
  // is cleared or reassigned.
  std::string_view view = borrowed.view();
  (void)std::move(borrowed).into_raw();
  return view;
}

SharedText ItemParent::root_name() const {
  if (kind_ != Kind::RootName) return {};
  return SharedText::copy_raw(reinterpret_cast<const void*>(word_));
}

void ItemParent::clear() {
  // The unnamed SharedText takes the slot's reference back and drops it at the end of the
  // statement.
  if (kind_ == Kind::RootName) SharedText::from_raw(reinterpret_cast<const void*>(word_));
  kind_ = Kind::None;
  word_ = 0;
  clock_ = 0;
}

// Overwrites the slot without releasing anything, so a slot in use has to be cleared first. A root
// name gets a reference of its own; the other kinds are plain words.
void ItemParent::copy_from(const ItemParent& other) {
  kind_ = other.kind_;
  clock_ = other.clock_;
  word_ = other.word_;
  if (kind_ == Kind::RootName) {
    word_ = reinterpret_cast<uintptr_t>(
        SharedText::copy_raw(reinterpret_cast<const void*>(other.word_)).into_raw());
  }
}

// ---- BlockContent

BlockContent BlockContent::deleted(uint32_t len) {
  BlockContent c(ContentKind::Deleted);
  c.p_.deleted_len = len;
  return c;
}

BlockContent BlockContent::json(std::vector<std::string> texts) {
  BlockContent c(ContentKind::Json);
  c.p_.json = new std::vector<std::string>(std::move(texts));
  return c;
}

BlockContent BlockContent::binary(Bytes bytes) {
  BlockContent c(ContentKind::Binary);
  c.p_.boxed = new DocValue(DocValue::buffer(std::move(bytes)));
  return c;
}

BlockContent BlockContent::string(ShortText text) {
  BlockContent c(ContentKind::String);
  // The text lives inside the union, where no object exists yet to assign to, so it is constructed
  // in place.
  new (&c.p_.text) ShortText(std::move(text));
  return c;
}

BlockContent BlockContent::embed(DocValue value) {
  BlockContent c(ContentKind::Embed);
  c.p_.boxed = new DocValue(std::move(value));
  return c;
}

BlockContent BlockContent::format(SharedText key, DocValue value) {
  BlockContent c(ContentKind::Format);
  c.p_.format = new FormatAttribute{std::move(key), std::move(value)};
  return c;
}

BlockContent BlockContent::type(std::unique_ptr<SharedType> type) {
  BlockContent c(ContentKind::Type);
  // From here the content owns the type, and clear deletes it.
  c.p_.type = type.release();
  return c;
}

BlockContent BlockContent::any(std::vector<DocValue> values) {
  BlockContent c(ContentKind::Any);
  c.p_.any = new std::vector<DocValue>(std::move(values));
  return c;
}

BlockContent BlockContent::doc(Doc doc) {
  BlockContent c(ContentKind::Doc);
  c.p_.doc = new Doc(std::move(doc));
  return c;
}

BlockContent::BlockContent(BlockContent&& other) noexcept : kind_(other.kind_) {
  take(other);
}

BlockContent& BlockContent::operator=(BlockContent&& other) noexcept {
  if (this != &other) {
    clear();
    kind_ = other.kind_;
    take(other);
  }
  return *this;
}

// Expects `kind_` to be set already and its own payload to hold nothing. Pointers and lengths move
// as raw bytes; only the inline text needs its constructor and destructor run. The source ends as
// Deleted with length 0, so clearing it later frees nothing.
void BlockContent::take(BlockContent& other) {
  if (kind_ == ContentKind::String) {
    new (&p_.text) ShortText(std::move(other.p_.text));
    other.p_.text.~ShortText();
  } else {
    std::memcpy(static_cast<void*>(&p_), &other.p_, sizeof(p_));
  }
  other.kind_ = ContentKind::Deleted;
  other.p_.deleted_len = 0;
}

void BlockContent::clear() {
  if (kind_ == ContentKind::Deleted) return;  // what every moved-from content is
  switch (kind_) {
    case ContentKind::Deleted:
      break;
    case ContentKind::Json:
      delete p_.json;
      break;
    case ContentKind::Binary:
    case ContentKind::Embed:
      delete p_.boxed;
      break;
    case ContentKind::String:
      p_.text.~ShortText();
      break;
    case ContentKind::Format:
      delete p_.format;
      break;
    case ContentKind::Type:
      delete p_.type;
      break;
    case ContentKind::Any:
      delete p_.any;
      break;
    case ContentKind::Doc:
      delete p_.doc;
      break;
  }
  // Makes a second clear harmless, such as the one in the destructor after an assignment.
  kind_ = ContentKind::Deleted;
  p_.deleted_len = 0;
}

// Strings count UTF-16 units, found by scanning the text: "a" followed by an emoji outside the
// basic plane is 3 units, though 5 bytes. Kinds that cannot be cut count as 1.
uint32_t BlockContent::element_count() const {
  switch (kind_) {
    case ContentKind::Deleted:
      return p_.deleted_len;
    case ContentKind::Json:
      return static_cast<uint32_t>(p_.json->size());
    case ContentKind::Any:
      return static_cast<uint32_t>(p_.any->size());
    case ContentKind::String:
      return static_cast<uint32_t>(utf16_length(p_.text.view()));
    default:
      return 1;
  }
}

namespace {

// Moves the elements from `offset` on into a new vector, which the caller must own.
template <typename T>
std::vector<T>* cut_vector(std::vector<T>& left, uint32_t offset) {
  auto* right = new std::vector<T>();
  right->reserve(left.size() - offset);
  std::move(left.begin() + offset, left.end(), std::back_inserter(*right));
  left.erase(left.begin() + offset, left.end());
  return right;
}

}  // namespace

// Keeps the first `offset` units here and returns the rest. `len` is the content's current length
// in units, strictly greater than `offset`, so neither half is empty.
BlockContent BlockContent::split_off(uint32_t offset, uint32_t len) {
  assert(offset > 0 && offset < len);
  BlockContent right(kind_);
  switch (kind_) {
    case ContentKind::Deleted:
      right.p_.deleted_len = p_.deleted_len - offset;
      p_.deleted_len = offset;
      break;
    case ContentKind::Json:
      right.p_.json = cut_vector(*p_.json, offset);
      break;
    case ContentKind::Any:
      right.p_.any = cut_vector(*p_.any, offset);
      break;
    case ContentKind::String: {
      std::string_view text = p_.text.view();
      if (len == text.size()) {  // one unit per byte: plain ASCII, cut by position
        // The right half is built first because `text` is a view into `p_.text`, which the next
        // statement replaces. "hello" cut at 2 gives "he" and "llo".
        new (&right.p_.text) ShortText(text.substr(offset));
        p_.text = ShortText(text.substr(0, offset));
      } else {
        auto halves = split_text_at_unit(text, offset);
        new (&right.p_.text) ShortText(std::move(halves.second));
        p_.text = std::move(halves.first);
      }
      break;
    }
    default:
      // With asserts compiled out, the right half turns into empty Deleted content, so its
      // destructor does not delete a pointer that was never set.
      assert(false && "only Any, Deleted, JSON and String content is ever cut");
      right.kind_ = ContentKind::Deleted;
      right.p_.deleted_len = 0;
      break;
  }
  return right;
}

// ---- ItemBlock

ItemBlock::ItemBlock(const ID& id, uint32_t len, OptionalId origin, OptionalId right_origin,
                     ItemParent parent, SharedText parent_sub, BlockContent&& content)
    : id(id),
      origin(origin),
      right_origin(right_origin),
      len(len),
      flags(content.countable() ? kItemCountable : 0),
      parent(std::move(parent)),
      parent_sub(std::move(parent_sub)),
      content(std::move(content)) {}

// The unit matters only for strings: "é" as a single code point is 2 in bytes and 1 in UTF-16
// units.
uint32_t content_length(const BlockContent& content, OffsetKind unit) {
  if (content.is(ContentKind::String)) {
    return unit == OffsetKind::Bytes ? static_cast<uint32_t>(content.text().size())
                                     : content.element_count();
  }
  return content.element_count();
}

uint32_t content_length(const ItemBlock& item, OffsetKind unit) {
  if (item.content.is(ContentKind::String)) {
    // The item's `len` already holds the UTF-16 count, which saves scanning the text.
    return unit == OffsetKind::Bytes ? static_cast<uint32_t>(item.content.text().size()) : item.len;
  }
  return item.content.element_count();
}

// The left half keeps the item's address and id; the right half becomes a new item. Cutting clock
// 10, length 5 at offset 2 leaves clocks 10 to 11 on the left and 12 to 14 on the right, with
// clock 11 as the right half's origin. Offset 0 cuts nothing and returns null.
ItemBlock* split_item(ItemArena& arena, ItemBlock* item, uint32_t offset, OffsetKind unit) {
  if (offset == 0) return nullptr;
  assert(offset < item->len);
  // Must be read before the cut, which shortens this text.
  const size_t bytes_before =
      item->content.is(ContentKind::String) ? item->content.text().size() : 0;
  BlockContent right_content = item->content.split_off(offset, item->len);
  const ClientID client = item->id.client;
  ItemBlock* right =
      arena.create(ID{client, item->id.clock + offset}, item->len - offset,
                   OptionalId(ID{client, item->id.clock + offset - 1}), item->right_origin,
                   item->parent, item->parent_sub, std::move(right_content));
  // Replaces the flags the constructor derived from the content, so the right half also inherits
  // states such as deletion.
  right->flags = item->flags;
  if (item->redone) {
    ID r = item->redone.value();
    // Units correspond one to one: if the whole was redone from clock 40, a right half cut at 2
    // was redone from 42.
    right->redone = ID{r.client, r.clock + offset};
  }
  right->left = item;
  right->right = item->right;
  // The old neighbour is reached through `item->right`, so it has to be relinked before that
  // pointer changes.
  if (item->right != nullptr) item->right->left = right;
  item->right = right;
  item->len = offset;

  SharedType* parent = item->parent.as_type();
  if (parent != nullptr) {
    // A key's entry is the last item of its chain. If the right half is now last, the entry must
    // move to it, or lookups would find the left half.
    if (item->parent_sub && right->right == nullptr) {
      parent->set_map_entry(item->parent_sub, right);
    }
    // Only live, countable items outside map keys are part of the parent's sequence length. In
    // UTF-16 units a cut never changes the total.
    if (unit == OffsetKind::Bytes && item->content.is(ContentKind::String) && item->counts() &&
        !item->parent_sub) {
      // Only a cut inside a surrogate pair changes the byte count (4 bytes become 3 + 3).
      size_t bytes_after = item->content.text().size() + right->content.text().size();
      if (bytes_after != bytes_before) {
        parent->content_len += static_cast<uint32_t>(bytes_after - bytes_before);
        parent->forget_positions();  // every index after the cut moved
      }
    }
    // The index and the key chain are told last, when both halves have their final lengths and
    // links.
    if (SequenceIndex* index = sequence_index_of(*item)) index->split(item, right);
    if (item->parent_sub) key_chain_cut(*item);
  }
  return right;
}

// ---- lists

void BlockList::insert(size_t index, BlockRef ref) {
  // Indices are logical and skip the gap. Appending goes behind the last slot and leaves the gap
  // where it is.
  assert(index <= size());
  if (index == size()) {
    slots_.push_back(ref);
    return;
  }
  if (gap_len_ == 0) {
    // A new gap, sized to the list so that a busy list seldom needs another.
    const size_t room = 16 + size() / 32;
    slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(index), room, ref);
    gap_at_ = index;
    gap_len_ = room;
  } else {
    move_gap(index);
  }
  slots_[gap_at_] = ref;
  // The gap now starts right behind the new entry, so an insert at the following index moves
  // nothing.
  ++gap_at_;
  --gap_len_;
}

void BlockList::erase(size_t first, size_t last) {
  assert(first <= last && last <= size());
  if (first == last) return;
  // A range at the very end and wholly behind the gap is just cut off. `slots_.front()` is there
  // because resize asks for a fill value; shrinking does not use it.
  if (last == size() && first >= gap_at_) {
    slots_.resize(slots_.size() - (last - first), slots_.front());
    return;
  }
  // With the gap placed right behind the range, widening it to the left swallows the range.
  // Erasing [3, 5) with a gap of 4 leaves a gap of 6 at 3.
  move_gap(last);
  gap_at_ = first;
  gap_len_ += last - first;
}

// Slides the entries between the old and new position across the gap. With a gap of 4 at 6, moving
// it to 4 shifts slots 4 and 5 to 8 and 9. An empty gap only changes its position.
void BlockList::move_gap(size_t index) {
  if (gap_len_ != 0 && index != gap_at_) {
    BlockRef* data = slots_.data();
    if (index < gap_at_) {
      std::memmove(static_cast<void*>(data + index + gap_len_), data + index,
                   (gap_at_ - index) * sizeof(BlockRef));
    } else {
      std::memmove(static_cast<void*>(data + gap_at_), data + gap_at_ + gap_len_,
                   (index - gap_at_) * sizeof(BlockRef));
    }
  }
  gap_at_ = index;
}

// Needs clocks in ascending order. Slots in the gap hold leftovers, so the search runs on one side
// of it, chosen by the last entry before the gap.
size_t BlockList::upper_bound_clock(Clock clock) const {
  const auto after = [clock](const BlockRef* first, const BlockRef* last) {
    return std::upper_bound(first, last, clock,
                            [](Clock c, const BlockRef& ref) { return c < ref.clock(); });
  };
  const BlockRef* data = slots_.data();
  // Merging after an append and most origins look at the newest block: no search.
  if (slots_.size() > gap_at_ + gap_len_ && slots_.back().clock() <= clock) return size();
  if (gap_at_ > 0 && data[gap_at_ - 1].clock() > clock) {
    return static_cast<size_t>(after(data, data + gap_at_) - data);
  }
  const BlockRef* tail = data + gap_at_ + gap_len_;
  return gap_at_ + static_cast<size_t>(after(tail, data + slots_.size()) - tail);
}

size_t BlockList::lower_bound_clock(size_t from, Clock clock) const {
  const auto before = [clock](const BlockRef* first, const BlockRef* last) {
    return std::lower_bound(first, last, clock,
                            [](const BlockRef& ref, Clock c) { return ref.clock() < c; });
  };
  const BlockRef* data = slots_.data();
  if (from < gap_at_) {
    // Tries the part before the gap first; if every clock there is too small, the search goes on
    // behind it.
    const BlockRef* found = before(data + from, data + gap_at_);
    if (found != data + gap_at_) return static_cast<size_t>(found - data);
    from = gap_at_;
  }
  const BlockRef* tail = data + gap_len_;  // logical index i sits at tail[i] from here on
  return static_cast<size_t>(before(tail + from, data + slots_.size()) - tail);
}

std::optional<size_t> find_block_index(const BlockList& list, Clock clock) {
  if (list.empty()) return std::nullopt;
  const size_t n = list.size();
  // Most lookups name the writer's newest block (an origin typed just before): no search.
  const BlockRef& last = list.back();
  if (last.clock() <= clock) {
    // Subtracting instead of adding start and length avoids wrapping at 32 bits. For a block at
    // clock 10 with length 5, clock 14 is inside (4 < 5) and 15 is not.
    if (clock - last.clock() >= last.len()) return std::nullopt;
    return n - 1;
  }
  // The last block starting at or before `clock`, then a check that it reaches it.
  const size_t after = list.upper_bound_clock(clock);
  // The clock lies before the first block.
  if (after == 0) return std::nullopt;
  const size_t index = after - 1;
  const BlockRef& ref = list[index];
  // Blocks need not be contiguous, so the clock may fall into a hole behind this one.
  if (clock - ref.clock() >= ref.len()) return std::nullopt;
  return index;
}

void destroy_items(ItemArena& arena, BlockList& list) {
  for (BlockRef& ref : list) {
    // Refs that hold no item have nothing in the arena to destroy.
    if (ItemBlock* item = ref.item()) arena.destroy(item);
  }
  list.clear();
}

}  // namespace crdt
