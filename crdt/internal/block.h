// Blocks: what a writer's list in the block store (and a decoded update) is made of. An
// ItemBlock is one inserted run of content; GC and Skip blocks are bare clock ranges (content
// collected away, and clocks not received). Lists hold small handles (BlockRef), so that appending,
// inserting and searching by clock never touch the items themselves.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crdt/doc_options.h"
#include "crdt/encoding.h"
#include "crdt/format.h"
#include "crdt/ids.h"
#include "crdt/internal/fresh_memory.h"
#include "crdt/internal/short_text.h"
#include "crdt/internal/slab_pool.h"
#include "crdt/shared_text.h"
#include "crdt/value.h"

namespace crdt {

class Doc;
class SharedType;

// An ID or nothing, in 12 bytes: items carry three of them. Bit 31 of the high client word marks
// presence (client ids have 53 bits, so that bit is never part of one).
class OptionalId {
 public:
  OptionalId() = default;
  OptionalId(const ID& id)  // NOLINT: an ID is always a present optional ID
      : clock_(id.clock),
        client_lo_(static_cast<uint32_t>(id.client)),
        client_hi_(static_cast<uint32_t>((id.client & kClientIdMask) >> 32) | kPresent) {}
  OptionalId(const std::optional<ID>& id) : OptionalId() {  // NOLINT
    if (id) *this = OptionalId(*id);
  }

  bool has_value() const { return (client_hi_ & kPresent) != 0; }
  explicit operator bool() const { return has_value(); }
  ID value() const {
    assert(has_value());
    return ID{(uint64_t{client_hi_ & ~kPresent} << 32) | client_lo_, clock_};
  }
  ID operator*() const { return value(); }
  std::optional<ID> to_optional() const {
    return has_value() ? std::optional<ID>(value()) : std::nullopt;
  }

  // Both absent, or the same ID.
  friend bool operator==(const OptionalId& a, const OptionalId& b) {
    return a.client_hi_ == b.client_hi_ &&
           (!a.has_value() || (a.clock_ == b.clock_ && a.client_lo_ == b.client_lo_));
  }

 private:
  static constexpr uint32_t kPresent = 0x80000000u;
  uint32_t clock_ = 0;
  uint32_t client_lo_ = 0;
  uint32_t client_hi_ = 0;
};

// Where an item belongs. Decoded items name a root or the ID of the item holding their parent
// type (or nothing, when a neighbour tells); integration replaces that by the SharedType itself.
class ItemParent {
 public:
  enum class Kind : uint8_t { None, Type, RootName, Id };

  ItemParent() = default;
  static ItemParent type(SharedType* type);
  static ItemParent root_name(SharedText name);
  static ItemParent id(const ID& id);

  ItemParent(const ItemParent& other);
  ItemParent(ItemParent&& other) noexcept;
  ItemParent& operator=(const ItemParent& other);
  ItemParent& operator=(ItemParent&& other) noexcept;
  ~ItemParent() { clear(); }

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  // Null unless the parent is a SharedType.
  SharedType* as_type() const {
    return kind_ == Kind::Type ? reinterpret_cast<SharedType*>(static_cast<uintptr_t>(word_))
                               : nullptr;
  }
  // The root's name; empty unless the parent is a root name.
  std::string_view root_name_view() const;
  SharedText root_name() const;
  ID as_id() const {
    assert(kind_ == Kind::Id);
    return ID{word_, clock_};
  }

 private:
  void clear();
  void copy_from(const ItemParent& other);

  uint64_t word_ = 0;  // the SharedType*, the name's SharedText rep, or the client
  Clock clock_ = 0;
  Kind kind_ = Kind::None;
};

// The kinds of content; the values are the wire content references.
enum class ContentKind : uint8_t {
  Deleted = format::kContentDeleted,
  Json = format::kContentJson,
  Binary = format::kContentBinary,
  String = format::kContentString,
  Embed = format::kContentEmbed,
  Format = format::kContentFormat,
  Type = format::kContentType,
  Any = format::kContentAny,
  Doc = format::kContentDoc,
};

struct FormatAttribute {
  SharedText key;
  DocValue value;
};

// The payload of an item. Kinds with a length above 1 (Any, Deleted, JSON, String) can be cut.
class BlockContent {
 public:
  BlockContent() : BlockContent(ContentKind::Deleted) {}  // Deleted of length 0
  static BlockContent deleted(uint32_t len);
  static BlockContent json(std::vector<std::string> texts);
  static BlockContent binary(Bytes bytes);
  static BlockContent string(ShortText text);
  static BlockContent embed(DocValue value);
  static BlockContent format(SharedText key, DocValue value);
  // The content owns the type.
  static BlockContent type(std::unique_ptr<SharedType> type);
  static BlockContent any(std::vector<DocValue> values);
  static BlockContent doc(Doc doc);

  BlockContent(BlockContent&& other) noexcept;
  BlockContent& operator=(BlockContent&& other) noexcept;
  BlockContent(const BlockContent&) = delete;
  BlockContent& operator=(const BlockContent&) = delete;
  ~BlockContent() { clear(); }

  ContentKind kind() const { return kind_; }
  bool is(ContentKind kind) const { return kind_ == kind; }
  // Deleted and Format content does not count towards its parent's lengths.
  bool countable() const { return kind_ != ContentKind::Deleted && kind_ != ContentKind::Format; }

  // Each accessor requires its kind.
  uint32_t deleted_len() const { return checked(ContentKind::Deleted).p_.deleted_len; }
  std::vector<std::string>& json() { return *checked(ContentKind::Json).p_.json; }
  const std::vector<std::string>& json() const { return *checked(ContentKind::Json).p_.json; }
  // A Buffer value, so that readers hand the bytes out without copying them.
  const DocValue& binary() const { return *checked(ContentKind::Binary).p_.boxed; }
  ShortText& text() { return checked(ContentKind::String).p_.text; }
  const ShortText& text() const { return checked(ContentKind::String).p_.text; }
  const DocValue& embed() const { return *checked(ContentKind::Embed).p_.boxed; }
  const FormatAttribute& format() const { return *checked(ContentKind::Format).p_.format; }
  SharedType* type() const { return checked(ContentKind::Type).p_.type; }
  std::vector<DocValue>& any() { return *checked(ContentKind::Any).p_.any; }
  const std::vector<DocValue>& any() const { return *checked(ContentKind::Any).p_.any; }
  Doc& doc() { return *checked(ContentKind::Doc).p_.doc; }
  const Doc& doc() const { return *checked(ContentKind::Doc).p_.doc; }

  // Length in clock units of a content that is not String (String needs its UTF-16 count, which
  // the item holds as its len).
  uint32_t element_count() const;

  // Cuts the content `offset` clock units in: this keeps the left part and the right part is
  // returned. Requires a cuttable kind and 0 < offset < length; `len` is the content's length in
  // clock units (the item's len).
  BlockContent split_off(uint32_t offset, uint32_t len);

 private:
  explicit BlockContent(ContentKind kind) : kind_(kind) { p_.deleted_len = 0; }
  const BlockContent& checked(ContentKind kind) const {
    assert(kind_ == kind);
    (void)kind;
    return *this;
  }
  BlockContent& checked(ContentKind kind) {
    assert(kind_ == kind);
    (void)kind;
    return *this;
  }
  void clear();
  void take(BlockContent& other);

  union Payload {
    Payload() : deleted_len(0) {}
    ~Payload() {}
    uint32_t deleted_len;
    ShortText text;
    std::vector<std::string>* json;
    std::vector<DocValue>* any;
    DocValue* boxed;  // Binary, Embed
    FormatAttribute* format;
    SharedType* type;
    Doc* doc;
  } p_;
  ContentKind kind_;
};

enum ItemFlags : uint16_t {
  kItemKeep = 1,       // never garbage-collected
  kItemCountable = 2,  // counts towards the parent's lengths
  kItemDeleted = 4,
  kItemLinked = 0x100,  // a link of another type refers to it (DocStore::linked_by)
};

// One inserted run of content of one writer, covering the clocks id.clock .. id.clock + len - 1.
// Items live in a SlabPool and never move: neighbours, parents and map entries point at them.
struct ItemBlock {
  // The countable flag follows the content.
  ItemBlock(const ID& id, uint32_t len, OptionalId origin, OptionalId right_origin,
            ItemParent parent, SharedText parent_sub, BlockContent&& content);

  ItemBlock(const ItemBlock&) = delete;
  ItemBlock& operator=(const ItemBlock&) = delete;

  ID id;
  ItemBlock* left = nullptr;
  ItemBlock* right = nullptr;
  OptionalId origin;
  OptionalId right_origin;
  uint32_t len = 0;
  uint16_t flags = 0;
  ItemParent parent;
  // The map key it was written under; no text for sequence content.
  SharedText parent_sub;
  BlockContent content;
  OptionalId redone;
  // The leaf of its sequence's index that holds it (sequence_index.h), numbered from 1; 0 while
  // no index holds it.
  uint32_t index_leaf = 0;

  bool is_deleted() const { return (flags & kItemDeleted) != 0; }
  bool is_countable() const { return (flags & kItemCountable) != 0; }
  bool is_keep() const { return (flags & kItemKeep) != 0; }
  bool is_linked() const { return (flags & kItemLinked) != 0; }
  // Countable and not deleted: what a parent's lengths count.
  bool counts() const { return (flags & (kItemCountable | kItemDeleted)) == kItemCountable; }
  void set_flag(uint16_t flag, bool on) {
    flags = on ? static_cast<uint16_t>(flags | flag) : static_cast<uint16_t>(flags & ~flag);
  }

  Clock end() const { return id.clock + len; }
  ID last_id() const { return ID{id.client, id.clock + len - 1}; }
  bool contains(const ID& other) const {
    return other.client == id.client && other.clock >= id.clock && other.clock - id.clock < len;
  }
};

using ItemArena = SlabPool<ItemBlock>;

// content_length: a content's length in the given offset unit. A String counts UTF-8 bytes or
// UTF-16 units; everything else its clock length.
uint32_t content_length(const ItemBlock& item, OffsetKind unit);
uint32_t content_length(const BlockContent& content, OffsetKind unit);

// split_item: cuts `item` `offset` units in (0 < offset < len) and returns the new right part,
// created in `arena` and linked in between `item` and its former right neighbour; offset 0 cuts
// nothing and returns null. Only Any, Deleted, JSON and String content have lengths above 1.
//
// A cut inside a character above U+FFFF leaves U+FFFD on both sides (lengths in clock units stay
// as they were); when the item counts towards a SharedType parent, that parent's content_len
// follows the change of the text's byte length when `unit` is Bytes.
ItemBlock* split_item(ItemArena& arena, ItemBlock* item, uint32_t offset, OffsetKind unit);

enum class BlockKind : uint8_t { Item, Gc, Skip };

// One element of a BlockList: an item, or a GC or Skip range. The first clock is kept in the
// handle itself (an item's clock never changes), so a list is searched without touching items.
class BlockRef {
 public:
  static BlockRef item(ItemBlock* item) {
    return BlockRef(reinterpret_cast<uintptr_t>(item), item->id.clock, 0);
  }
  static BlockRef gc(Clock clock, uint32_t len) { return BlockRef(kGcWord, clock, len); }
  static BlockRef skip(Clock clock, uint32_t len) { return BlockRef(kSkipWord, clock, len); }
  static BlockRef range(BlockKind kind, Clock clock, uint32_t len) {
    assert(kind != BlockKind::Item);
    return kind == BlockKind::Gc ? gc(clock, len) : skip(clock, len);
  }

  BlockKind kind() const {
    return word_ == kGcWord     ? BlockKind::Gc
           : word_ == kSkipWord ? BlockKind::Skip
                                : BlockKind::Item;
  }
  bool is_item() const { return word_ > kSkipWord; }
  bool is_gc() const { return word_ == kGcWord; }
  bool is_skip() const { return word_ == kSkipWord; }
  // Null for GC and Skip.
  ItemBlock* item() const {
    return is_item() ? reinterpret_cast<ItemBlock*>(static_cast<uintptr_t>(word_)) : nullptr;
  }
  Clock clock() const { return clock_; }
  uint32_t len() const { return is_item() ? item()->len : range_len_; }
  Clock end() const { return clock_ + len(); }

  // Only for GC and Skip ranges.
  void set_range_len(uint32_t len) {
    assert(!is_item());
    range_len_ = len;
  }

 private:
  static constexpr uint64_t kGcWord = 1;
  static constexpr uint64_t kSkipWord = 2;
  BlockRef(uint64_t word, Clock clock, uint32_t len)
      : word_(word), clock_(clock), range_len_(len) {}

  uint64_t word_;
  Clock clock_;
  uint32_t range_len_;
};

// One writer's blocks in clock order. In a BlockStore it starts at clock 0 and is contiguous;
// in an update it starts at the first clock the update holds, contiguous from there. The list
// owns its items only in the sense that its owner (store or update) destroys them.
//
// A writer's list can hold tens of thousands of blocks, and edits cut blocks apart and merge
// them again in its middle: where the user is editing, which moves slowly. So the list keeps a
// gap of free slots at the place of its last insertion or removal; the next one nearby moves
// only the blocks between the two places, not the whole tail. Appending (new content of the
// writer) never moves the gap.
class BlockList {
 public:
  template <typename List, typename Ref>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = BlockRef;
    using difference_type = std::ptrdiff_t;
    using pointer = Ref*;
    using reference = Ref&;

    Iter() = default;
    Iter(List* list, size_t index) : list_(list), index_(index) {}
    Ref& operator*() const { return (*list_)[index_]; }
    Ref* operator->() const { return &(*list_)[index_]; }
    Ref& operator[](difference_type n) const { return (*list_)[index_ + n]; }
    Iter& operator++() {
      ++index_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++index_;
      return old;
    }
    Iter& operator--() {
      --index_;
      return *this;
    }
    Iter operator--(int) {
      Iter old = *this;
      --index_;
      return old;
    }
    Iter& operator+=(difference_type n) {
      index_ += n;
      return *this;
    }
    Iter& operator-=(difference_type n) {
      index_ -= n;
      return *this;
    }
    friend Iter operator+(Iter it, difference_type n) { return it += n; }
    friend Iter operator+(difference_type n, Iter it) { return it += n; }
    friend Iter operator-(Iter it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.index_ == b.index_; }
    friend bool operator!=(const Iter& a, const Iter& b) { return a.index_ != b.index_; }
    friend bool operator<(const Iter& a, const Iter& b) { return a.index_ < b.index_; }
    friend bool operator>(const Iter& a, const Iter& b) { return a.index_ > b.index_; }
    friend bool operator<=(const Iter& a, const Iter& b) { return a.index_ <= b.index_; }
    friend bool operator>=(const Iter& a, const Iter& b) { return a.index_ >= b.index_; }

    size_t index() const { return index_; }

   private:
    List* list_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = Iter<BlockList, BlockRef>;
  using const_iterator = Iter<const BlockList, const BlockRef>;

  size_t size() const { return slots_.size() - gap_len_; }
  bool empty() const { return size() == 0; }
  BlockRef& operator[](size_t i) {
    assert(i < size());
    return slots_[i < gap_at_ ? i : i + gap_len_];
  }
  const BlockRef& operator[](size_t i) const {
    assert(i < size());
    return slots_[i < gap_at_ ? i : i + gap_len_];
  }
  BlockRef& front() { return (*this)[0]; }
  const BlockRef& front() const { return (*this)[0]; }
  BlockRef& back() { return (*this)[size() - 1]; }
  const BlockRef& back() const { return (*this)[size() - 1]; }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // One past the last clock held; 0 for an empty list.
  Clock end_clock() const { return empty() ? 0 : back().end(); }

  // The index of the first block that starts after `clock` (size() when none does). Searches
  // the two runs of slots on either side of the gap directly.
  size_t upper_bound_clock(Clock clock) const;
  // The index of the first block from `from` on that starts at or after `clock`.
  size_t lower_bound_clock(size_t from, Clock clock) const;

  // After the last block; the gap stays where it is.
  void push_back(BlockRef ref) { slots_.push_back(ref); }
  void insert(size_t index, BlockRef ref);
  // Removes [first, last) without destroying any item.
  void erase(size_t first, size_t last);
  // Room for `n` blocks. A decoder's `n` is what its input claims, so the room is not mapped
  // ahead: a peer's short update claiming millions of blocks costs address space only.
  void reserve(size_t n) { slots_.reserve(n + gap_len_); }
  // Room for `n` blocks more than the list holds, growing at least twofold when it grows, so
  // that repeated calls stay amortised. The caller holds the `n` blocks it is about to place
  // (a decoded update's), so their room is mapped now.
  void reserve_more(size_t n) {
    const size_t want = slots_.size() + n;
    if (want > slots_.capacity()) slots_.reserve(std::max(want, slots_.capacity() * 2));
    map_ahead(slots_.data() + slots_.size(), n * sizeof(BlockRef));
  }
  // Maps the room of up to `n` blocks past the last, within what is reserved already. For a
  // decoder that fills its reservation a window at a time: what it maps is never more than one
  // window beyond the blocks its input really held.
  void map_ahead_of_end(size_t n) {
    const size_t room = std::min(n, slots_.capacity() - slots_.size());
    map_ahead(slots_.data() + slots_.size(), room * sizeof(BlockRef));
  }
  void clear() {
    slots_.clear();
    gap_at_ = 0;
    gap_len_ = 0;
  }

 private:
  // Moves the gap so that it starts before block `index`.
  void move_gap(size_t index);

  // The blocks are slots_[0, gap_at_) followed by slots_[gap_at_ + gap_len_, end).
  std::vector<BlockRef> slots_;
  size_t gap_at_ = 0;
  size_t gap_len_ = 0;
};

// find_block_index: the index of the block holding `clock`, or none. The last block is tried
// first: most lookups concern the newest content.
std::optional<size_t> find_block_index(const BlockList& list, Clock clock);

// Destroys every item of the list through `arena` and empties it.
void destroy_items(ItemArena& arena, BlockList& list);

// One element of covered_blocks and the unit that write_block_piece writes: the part of one block
// from `clock` for `len` units. For an item, its offsets are first() .. last() (inclusive).
struct BlockPiece {
  BlockKind kind = BlockKind::Gc;
  ClientID client = 0;
  Clock clock = 0;
  uint32_t len = 0;
  ItemBlock* item = nullptr;  // Item only

  static BlockPiece of(ClientID client, const BlockRef& ref, uint32_t offset = 0) {
    return BlockPiece{ref.kind(), client, ref.clock() + offset, ref.len() - offset, ref.item()};
  }
  uint32_t first() const { return clock - item->id.clock; }
  uint32_t last() const { return first() + len - 1; }
};

}  // namespace crdt
