#include "crdt/update.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>
#include <vector>

#include "crdt/doc.h"
#include "crdt/format.h"
#include "crdt/internal/block_store.h"
#include "crdt/json.h"
#include "crdt/shared_type.h"
#include "crdt/utf8.h"

namespace crdt {

// ---- Update

Update::Update(Update&& other) noexcept
    : arena(std::move(other.arena)),
      blocks(std::move(other.blocks)),
      delete_set(std::move(other.delete_set)) {
  other.blocks.clear();  // the blocks are ours now, whatever a moved-from map holds
}

Update& Update::operator=(Update&& other) noexcept {
  if (this != &other) {
    clear_blocks();
    arena = std::move(other.arena);
    blocks = std::move(other.blocks);
    other.blocks.clear();
    delete_set = std::move(other.delete_set);
  }
  return *this;
}

Update::~Update() {
  clear_blocks();
}

bool Update::empty() const {
  for (const auto& entry : blocks) {
    if (!entry.second.empty()) return false;
  }
  for (const auto& entry : delete_set) {
    if (!entry.second.empty()) return false;
  }
  return true;
}

void Update::clear_blocks() {
  for (auto& entry : blocks)
    destroy_items(arena, entry.second);
  blocks.clear();
}

// ---- small readers and writers

void put_json_value(Bytes& out, const DocValue& value) {
  Bytes json;
  write_json_text(json, value);
  put_bytes(out, json);
}

namespace {

// Texts become content only as valid UTF-8: lengths in UTF-16 units and every later cut depend
// on it. Valid text (everything an honest peer sends) is taken as it is.
std::string repaired(std::string_view text) {
  return is_valid_utf8(text) ? std::string(text) : repair_utf8(text);
}

// Reserving for an announced count never goes past what the remaining bytes could hold, with
// each element taking at least `min_bytes`.
size_t bounded(uint64_t count, const ByteCursor& cur, size_t min_bytes) {
  return static_cast<size_t>(std::min<uint64_t>(count, cur.remaining() / min_bytes));
}

bool fits_clock_range(uint64_t start, uint64_t len) {
  return start + len <= UINT32_MAX;
}

}  // namespace

ReadResult<DocValue> take_json_value(ByteCursor& cur) {
  PAVLET_TRY_ASSIGN(std::string_view text, take_text(cur));
  std::string fixed;
  if (!is_valid_utf8(text)) {
    fixed = repair_utf8(text);
    text = fixed;
  }
  auto value = parse_json_text(text);
  if (!value.ok()) return Err{ReadError::invalid_json(json_error_text(value.error()))};
  return std::move(value).value();
}

void write_delete_set(Bytes& out, const DeleteSet& delete_set) {
  put_var_uint(out, delete_set.size());
  for (const auto& [client, ranges] : delete_set) {
    put_var_uint(out, client & kClientIdMask);
    put_var_uint(out, ranges.size());
    for (const ClockRange& r : ranges) {
      put_var_uint(out, r.start);
      put_var_uint(out, r.end - r.start);
    }
  }
}

ReadResult<DeleteSet> read_delete_set(ByteCursor& cur) {
  DeleteSet delete_set;
  PAVLET_TRY_ASSIGN(uint32_t clients, read_var_u32(cur));
  for (uint32_t i = 0; i < clients; ++i) {
    PAVLET_TRY_ASSIGN(uint64_t client, read_var_u64(cur));
    PAVLET_TRY_ASSIGN(uint32_t count, read_var_u32(cur));
    ClockRanges ranges;
    ranges.reserve(std::max<size_t>(1, bounded(count, cur, 2)));
    for (uint32_t k = 0; k < count; ++k) {
      PAVLET_TRY_ASSIGN(uint32_t start, read_var_u32(cur));
      PAVLET_TRY_ASSIGN(uint32_t len, read_var_u32(cur));
      // A range must end where a clock can: past 2^32 - 1 it would wrap onto clock 0.
      if (!fits_clock_range(start, len)) return Err{ReadError::unexpected_value()};
      ranges.push_back(ClockRange{start, start + len});
    }
    delete_set[client & kClientIdMask] = std::move(ranges);
  }
  return delete_set;
}

// ---- decoding

namespace {

// The options of a subdocument as its Doc content carries them.
DocOptions read_subdoc_options(std::string guid, const DocValue& value) {
  DocOptions options = default_doc_options();
  options.guid = std::move(guid);
  options.should_load = false;
  if (value.is(DocValue::Kind::Map)) {
    for (const auto& entry : value.as_map()) {
      const DocValue& v = entry.value;
      if (entry.key == "gc" && v.is(DocValue::Kind::Bool)) {
        options.skip_gc = !v.as_bool();
      } else if (entry.key == "autoLoad" && v.is(DocValue::Kind::Bool)) {
        options.auto_load = v.as_bool();
      } else if (entry.key == "encoding") {
        bool bytes = v.is(DocValue::Kind::BigInt) && v.as_big_int() == 1;
        options.offset_kind = bytes ? OffsetKind::Bytes : OffsetKind::Utf16;
      } else if (entry.key == "collectionId" && v.is(DocValue::Kind::String)) {
        options.collection_id = std::string(v.as_string());
      }
    }
  }
  options.should_load = options.auto_load;
  return options;
}

// The decoder reads every field through these: a failed step answers false and leaves its error
// in `error`, so the common path builds no Result per field.
struct Reader {
  explicit Reader(ByteCursor& cur) : cur(cur) {}

  template <typename T>
  bool take(ReadResult<T>&& result, T& out) {
    if (!result.ok()) {
      error = std::move(result).error();
      return false;
    }
    out = std::move(result).value();
    return true;
  }
  bool u8(uint8_t& out) { return take(cur.read_u8(), out); }
  bool u32(uint32_t& out) {
    uint64_t value;
    if (cur.try_var_u64(&value)) {
      out = static_cast<uint32_t>(value);  // as read_var_u32: higher bits dropped
      return true;
    }
    return take(read_var_u32(cur), out);
  }
  bool u64(uint64_t& out) {
    if (cur.try_var_u64(&out)) return true;
    return take(read_var_u64(cur), out);
  }
  bool id(ID& out) {
    uint64_t client;
    if (!u64(client) || !u32(out.clock)) return false;
    out.client = client & kClientIdMask;
    return true;
  }
  bool text(std::string_view& out) {
    uint32_t len;
    if (!u32(len)) return false;
    ByteView bytes;
    if (!take(cur.read_exact(len), bytes)) return false;
    out = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  bool shared_text(SharedText& out) {
    std::string_view raw;
    if (!text(raw)) return false;
    out = is_valid_utf8(raw) ? SharedText(raw) : SharedText(repair_utf8(raw));
    return true;
  }
  bool fail(ReadError e) {
    error = std::move(e);
    return false;
  }

  ByteCursor& cur;
  ReadError error;
  // Subdocument records still allowed in this update.
  size_t subdocs_left = SIZE_MAX;
};

struct DecodedContent {
  BlockContent content;
  uint32_t len = 0;
};

bool read_content(Reader& in, uint8_t ref, const ItemParent& parent, DecodedContent& out) {
  switch (ref) {
    case format::kContentDeleted: {
      if (!in.u32(out.len)) return false;
      out.content = BlockContent::deleted(out.len);
      return true;
    }
    case format::kContentJson: {
      uint32_t count;
      if (!in.u32(count)) return false;
      std::vector<std::string> texts;
      texts.reserve(bounded(count, in.cur, 1));
      for (uint32_t i = 0; i < count; ++i) {
        std::string_view raw;
        if (!in.text(raw)) return false;
        texts.push_back(repaired(raw));
      }
      out.content = BlockContent::json(std::move(texts));
      out.len = count;
      return true;
    }
    case format::kContentBinary: {
      std::string_view raw;
      if (!in.text(raw)) return false;
      out.content = BlockContent::binary(Bytes(raw.begin(), raw.end()));
      out.len = 1;
      return true;
    }
    case format::kContentString: {
      std::string_view raw;
      if (!in.text(raw)) return false;
      size_t units = utf16_length_if_valid(raw);
      if (units != SIZE_MAX) {
        out.content = BlockContent::string(ShortText(raw));
      } else {
        std::string fixed = repair_utf8(raw);
        units = utf16_length(fixed);
        out.content = BlockContent::string(ShortText(fixed));
      }
      out.len = static_cast<uint32_t>(units);
      return true;
    }
    case format::kContentEmbed: {
      DocValue value;
      if (!in.take(take_json_value(in.cur), value)) return false;
      out.content = BlockContent::embed(std::move(value));
      out.len = 1;
      return true;
    }
    case format::kContentFormat: {
      SharedText key;
      DocValue value;
      if (!in.shared_text(key) || !in.take(take_json_value(in.cur), value)) return false;
      out.content = BlockContent::format(std::move(key), std::move(value));
      out.len = 1;
      return true;
    }
    case format::kContentType: {
      uint8_t type_ref;
      if (!in.u8(type_ref)) return false;
      if (!is_known_type_ref(type_ref)) return in.fail(ReadError::unexpected_value());
      SharedText tag;
      if (type_ref == format::kTypeXmlElement && !in.shared_text(tag)) return false;
      auto type = std::make_unique<SharedType>(static_cast<TypeRef>(type_ref), std::move(tag));
      if (parent.kind() == ItemParent::Kind::RootName) type->root_name = parent.root_name();
      out.content = BlockContent::type(std::move(type));
      out.len = 1;
      return true;
    }
    case format::kContentAny: {
      uint32_t count;
      if (!in.u32(count)) return false;
      std::vector<DocValue> values;
      values.reserve(bounded(std::max<uint32_t>(count, 4), in.cur, 1));
      for (uint32_t i = 0; i < count; ++i) {
        DocValue value;
        if (!in.take(read_value(in.cur), value)) return false;
        values.push_back(std::move(value));
      }
      out.content = BlockContent::any(std::move(values));
      out.len = count;
      return true;
    }
    case format::kContentDoc: {
      // Each one costs a whole document of memory once read, far more than its few bytes.
      if (in.subdocs_left == 0)
        return in.fail(ReadError::custom(std::string(kTooManySubdocuments)));
      --in.subdocs_left;
      std::string_view guid;
      DocValue value;
      if (!in.text(guid) || !in.take(read_value(in.cur), value)) return false;
      Doc doc = doc_with_options(read_subdoc_options(repaired(guid), value));
      out.content = BlockContent::doc(std::move(doc));
      out.len = 1;
      return true;
    }
    default:
      return in.fail(ReadError::unexpected_value());
  }
}

// One writer's list while it is read: blocks are appended as they come, gaps filled with Skip
// ranges at once. A block that starts before the list's end (a later group going back, or
// overlapping ones) marks the list for the sort-and-trim pass at the end.
struct ListBuilder {
  BlockList* list = nullptr;
  bool disordered = false;
  size_t mapped_to = 0;  // the list's room is mapped up to this index
};

// Blocks whose room a decoder maps in one call: 64 KiB of the list.
constexpr size_t kMappedWindow = 4096;

void append_block(ListBuilder& builder, BlockRef block) {
  BlockList& list = *builder.list;
  // A large update's list would take a trap for each fresh page as it fills; its room is mapped
  // a window at a time instead, so that a count the input claims but does not hold is never
  // mapped beyond one window.
  if (list.size() + 2 > builder.mapped_to) {
    list.map_ahead_of_end(kMappedWindow);
    builder.mapped_to = list.size() + kMappedWindow;
  }
  if (!list.empty()) {
    Clock end = list.end_clock();
    if (block.clock() > end) {
      list.push_back(BlockRef::skip(end, block.clock() - end));
    } else if (block.clock() < end) {
      builder.disordered = true;
    }
  }
  list.push_back(block);
}

// Orders a list by clock and trims what overlaps: for any clock, the block that starts first
// holds it (of two starting together, the one read first).
// Skip ranges say nothing, so they are dropped here and made anew for whatever gaps remain. Of a
// cut item the tail stays, naming the unit before the cut as its origin as any cut item does.
void normalise(ItemArena& arena, BlockList& list) {
  std::vector<BlockRef> sorted;
  sorted.reserve(list.size());
  for (const BlockRef& ref : list) {
    if (!ref.is_skip()) sorted.push_back(ref);
  }
  list.clear();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const BlockRef& a, const BlockRef& b) { return a.clock() < b.clock(); });
  for (BlockRef ref : sorted) {
    const Clock end = list.end_clock();
    if (list.empty() || ref.clock() >= end) {
      if (!list.empty() && ref.clock() > end) {
        list.push_back(BlockRef::skip(end, ref.clock() - end));
      }
      list.push_back(ref);
    } else if (ref.end() <= end) {
      if (ItemBlock* item = ref.item()) arena.destroy(item);
    } else if (ItemBlock* item = ref.item()) {
      ItemBlock* tail = split_item(arena, item, end - ref.clock(), OffsetKind::Utf16);
      arena.destroy(item);
      tail->left = nullptr;
      // With an origin now, its parent and key are no longer on the wire: the tail is what
      // reading its own record gives, and integration takes both from its left neighbour.
      tail->parent = ItemParent();
      tail->parent_sub = SharedText();
      list.push_back(BlockRef::item(tail));
    } else {
      list.push_back(BlockRef::range(ref.kind(), end, ref.end() - end));
    }
  }
}

bool read_block(Reader& in, Update& update, ListBuilder& builder, ClientID client, Clock clock,
                Clock* next_clock) {
  uint8_t info;
  if (!in.u8(info)) return false;
  if (info == format::kInfoGc || info == format::kInfoSkip) {
    uint32_t len;
    if (!in.u32(len)) return false;
    if (!fits_clock_range(clock, len)) return in.fail(ReadError::unexpected_value());
    *next_clock = clock + len;
    if (len != 0) {
      append_block(builder,
                   info == format::kInfoGc ? BlockRef::gc(clock, len) : BlockRef::skip(clock, len));
    }
    return true;
  }

  OptionalId origin, right_origin;
  ID id;
  if (info & format::kInfoHasOrigin) {
    if (!in.id(id)) return false;
    origin = id;
  }
  if (info & format::kInfoHasRightOrigin) {
    if (!in.id(id)) return false;
    right_origin = id;
  }
  ItemParent parent;
  SharedText parent_sub;
  if ((info & (format::kInfoHasOrigin | format::kInfoHasRightOrigin)) == 0) {
    uint64_t parent_kind;
    if (!in.u64(parent_kind)) return false;
    if (parent_kind == format::kParentByRootName) {
      SharedText name;
      if (!in.shared_text(name)) return false;
      parent = ItemParent::root_name(std::move(name));
    } else {
      if (!in.id(id)) return false;
      parent = ItemParent::id(id);
    }
    if ((info & format::kInfoHasParentSub) && !in.shared_text(parent_sub)) return false;
  }
  DecodedContent decoded;
  if (!read_content(in, info & format::kInfoContentMask, parent, decoded)) return false;
  if (!fits_clock_range(clock, decoded.len)) return in.fail(ReadError::unexpected_value());
  *next_clock = clock + decoded.len;
  if (decoded.len == 0) return true;

  const bool is_type = decoded.content.is(ContentKind::Type);
  ItemBlock* item =
      update.arena.create(ID{client, clock}, decoded.len, origin, right_origin, std::move(parent),
                          std::move(parent_sub), std::move(decoded.content));
  if (is_type) item->content.type()->owner = item;
  append_block(builder, BlockRef::item(item));
  return true;
}

}  // namespace

ReadResult<Update> decode_update_v1(ByteView bytes) {
  ByteCursor cur(bytes);
  return decode_update_v1(cur);
}

ReadResult<Update> decode_update_v1(ByteView bytes, size_t max_subdocuments) {
  ByteCursor cur(bytes);
  return decode_update_v1(cur, max_subdocuments);
}

namespace {

// Fills `update`; false with in.error set on a fault.
bool read_update(Reader& in, ByteCursor& cur, Update& update) {
  uint32_t groups;
  if (!in.u32(groups)) return false;
  // A group takes at least three bytes (count, client, clock).
  if (groups > 0) update.blocks.reserve(bounded(groups, cur, 3));
  std::vector<ClientID> disordered;
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t count, clock;
    uint64_t raw_client;
    if (!in.u32(count) || !in.u64(raw_client) || !in.u32(clock)) return false;
    const ClientID client = raw_client & kClientIdMask;
    ListBuilder builder{&update.blocks[client], false};
    builder.list->reserve(builder.list->size() + bounded(count, cur, 1));
    // A writer with more blocks than a chunk holds gets one chunk for all of them (an item's
    // record takes at least two bytes: info and content); smaller groups, as in an update of many
    // writers with a block or two each, leave the arena to grow as it does.
    if (count > ItemArena::kMaxChunkSlots) update.arena.reserve(bounded(count, cur, 2));
    for (uint32_t i = 0; i < count; ++i) {
      Clock next = clock;
      if (!read_block(in, update, builder, client, clock, &next)) return false;
      clock = next;
    }
    if (builder.disordered) disordered.push_back(client);
  }
  ReadResult<DeleteSet> delete_set = read_delete_set(cur);
  if (!delete_set.ok()) return in.fail(std::move(delete_set).error());
  update.delete_set = std::move(delete_set).value();

  for (ClientID client : disordered)
    normalise(update.arena, update.blocks[client]);
  update.blocks.remove_if([](const auto& entry) { return entry.second.empty(); });
  return true;
}

}  // namespace

ReadResult<Update> decode_update_v1(ByteCursor& cur, size_t max_subdocuments) {
  // Filled where it is returned: a received update is not moved on its way out.
  ReadResult<Update> result(std::in_place);
  Reader in(cur);
  in.subdocs_left = max_subdocuments;
  if (!read_update(in, cur, result.value())) result = Err{std::move(in.error)};
  return result;
}

// ---- encoding

namespace {

void write_parent(Bytes& out, const ItemBlock& item) {
  switch (item.parent.kind()) {
    case ItemParent::Kind::Type: {
      const SharedType* type = item.parent.as_type();
      if (type->owner != nullptr) {
        put_var_uint(out, format::kParentById);
        put_id(out, type->owner->id);
      } else {
        assert(type->root_name.has_value() && "a root always has a name");
        put_var_uint(out, format::kParentByRootName);
        put_text(out, type->root_name.view());
      }
      return;
    }
    case ItemParent::Kind::RootName:
      put_var_uint(out, format::kParentByRootName);
      put_text(out, item.parent.root_name_view());
      return;
    case ItemParent::Kind::Id:
      put_var_uint(out, format::kParentById);
      put_id(out, item.parent.as_id());
      return;
    case ItemParent::Kind::None:
      // Items without origins always have a parent: decoding reads one, integration sets one.
      assert(false && "an item without origins must have a parent");
      put_var_uint(out, format::kParentByRootName);
      put_text(out, "");
      return;
  }
}

void write_content(Bytes& out, const ItemBlock& item, uint32_t k) {
  const BlockContent& content = item.content;
  const uint32_t m = item.len - k;
  switch (content.kind()) {
    case ContentKind::Deleted:
      put_var_uint(out, m);
      return;
    case ContentKind::Json: {
      const auto& texts = content.json();
      put_var_uint(out, m);
      for (size_t i = k; i < texts.size(); ++i)
        put_text(out, texts[i]);
      return;
    }
    case ContentKind::Binary:
      put_bytes(out, content.binary().as_buffer());
      return;
    case ContentKind::String: {
      std::string_view text = content.text().view();
      if (k == 0) {
        put_text(out, text);
        return;
      }
      if (item.len == text.size()) {  // ASCII: one byte per unit
        put_text(out, text.substr(k));
        return;
      }
      UnitCut cut = cut_at_unit(text, k);
      std::string_view rest = text.substr(cut.right_begin);
      if (!cut.split_pair) {
        put_text(out, rest);
        return;
      }
      // The piece starts on the second half of a character above U+FFFF: that unit is written
      // as U+FFFD, so the text still has exactly m units.
      put_var_uint(out, kReplacementUtf8.size() + rest.size());
      out.insert(out.end(), kReplacementUtf8.begin(), kReplacementUtf8.end());
      out.insert(out.end(), rest.begin(), rest.end());
      return;
    }
    case ContentKind::Embed:
      put_json_value(out, content.embed());
      return;
    case ContentKind::Format:
      put_text(out, content.format().key.view());
      put_json_value(out, content.format().value);
      return;
    case ContentKind::Type: {
      const SharedType* type = content.type();
      out.push_back(static_cast<uint8_t>(type->kind));
      if (type->kind == TypeRef::XmlElement) put_text(out, type->tag_name.view());
      return;
    }
    case ContentKind::Any: {
      const auto& values = content.any();
      put_var_uint(out, m);
      for (size_t i = k; i < values.size(); ++i)
        write_value(out, values[i]);
      return;
    }
    case ContentKind::Doc: {
      auto options = content.doc().options();
      put_text(out, options->guid);
      write_value(out, options_to_value(*options));
      return;
    }
  }
}

}  // namespace

void write_block_piece(Bytes& out, const BlockPiece& piece) {
  if (piece.kind != BlockKind::Item) {
    out.push_back(piece.kind == BlockKind::Gc ? format::kInfoGc : format::kInfoSkip);
    put_var_uint(out, piece.len);
    return;
  }
  const ItemBlock& item = *piece.item;
  const uint32_t k = piece.first();
  assert(k + piece.len == item.len && "a piece runs to the end of its block");
  OptionalId origin = k > 0 ? OptionalId(ID{item.id.client, item.id.clock + k - 1}) : item.origin;
  uint8_t info = static_cast<uint8_t>(item.content.kind());
  if (item.parent_sub) info |= format::kInfoHasParentSub;
  if (item.right_origin) info |= format::kInfoHasRightOrigin;
  if (origin) info |= format::kInfoHasOrigin;
  // The info byte and both origins (at most 1 + 2 * 13 bytes) go out in one append: a capacity
  // check per byte cost more than writing them.
  uint8_t head[32];
  uint8_t* at = head;
  *at++ = info;
  if (origin) at = write_id(at, origin.value());
  if (item.right_origin) at = write_id(at, item.right_origin.value());
  out.insert(out.end(), head, at);
  if (!origin && !item.right_origin) {
    write_parent(out, item);
    if (item.parent_sub) put_text(out, item.parent_sub.view());
  }
  write_content(out, item, k);
}

Bytes encode_update_v1(const Update& update) {
  struct Taken {
    ClientID client;
    const BlockList* list;
    size_t first;
  };
  std::vector<Taken> taken;
  taken.reserve(update.blocks.size());
  for (const auto& [client, list] : update.blocks) {
    size_t first = 0;
    while (first < list.size() && (list[first].is_skip() || list[first].end() == 0))
      ++first;
    if (first < list.size()) taken.push_back(Taken{client, &list, first});
  }
  std::sort(taken.begin(), taken.end(),
            [](const Taken& a, const Taken& b) { return a.client > b.client; });

  Bytes out;
  out.reserve(1024);
  put_var_uint(out, taken.size());
  for (const Taken& t : taken) {
    const BlockList& list = *t.list;
    put_var_uint(out, list.size() - t.first);
    put_var_uint(out, t.client & kClientIdMask);
    put_var_uint(out, list[t.first].clock());
    for (size_t i = t.first; i < list.size(); ++i) {
      write_block_piece(out, BlockPiece::of(t.client, list[i]));
    }
  }
  write_delete_set(out, update.delete_set);
  return out;
}

void write_client_groups(Bytes& out, const BlockStore& store,
                         std::span<std::pair<ClientID, Clock>> writers) {
  // Only writers with blocks to send: the count goes first, so it must be the count written.
  auto kept = std::remove_if(writers.begin(), writers.end(), [&store](const auto& entry) {
    const BlockList* list = store.list(entry.first);
    return list == nullptr || list->empty() || entry.second >= list->end_clock();
  });
  std::span<std::pair<ClientID, Clock>> from =
      writers.first(static_cast<size_t>(kept - writers.begin()));
  std::sort(from.begin(), from.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  put_var_uint(out, from.size());
  for (const auto& [client, from_clock] : from) {
    const BlockList& list = *store.list(client);
    const Clock start = std::max(from_clock, list.front().clock());
    const size_t index = find_block_index(list, start).value_or(0);
    put_var_uint(out, list.size() - index);
    put_var_uint(out, client & kClientIdMask);
    put_var_uint(out, start);
    write_block_piece(out, BlockPiece::of(client, list[index], start - list[index].clock()));
    for (size_t i = index + 1; i < list.size(); ++i) {
      write_block_piece(out, BlockPiece::of(client, list[i]));
    }
  }
}

void write_missing_blocks(Bytes& out, const BlockStore& store, const StateVector& remote) {
  std::vector<std::pair<ClientID, Clock>> ahead =
      clients_ahead(current_state_vector(store), remote);
  write_client_groups(out, store, ahead);
}

}  // namespace crdt
