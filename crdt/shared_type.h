// One shared array, map, text or XML node of a document. Its sequence is a chain of items from
// `first_child` along `right` links; its map part keeps, per key, the last item written under the
// key (older ones are reached through `left` links). A root is owned by its document, a nested
// type by the Type content of its `owner` item.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "crdt/format.h"
#include "crdt/observer.h"
#include "crdt/shared_text.h"

namespace crdt {

struct ItemBlock;
class KeyChains;
class PositionCache;
class SequenceIndex;
class Transaction;
struct TypeEvent;

enum class TypeRef : uint8_t {
  Array = format::kTypeArray,
  Map = format::kTypeMap,
  Text = format::kTypeText,
  XmlElement = format::kTypeXmlElement,
  XmlFragment = format::kTypeXmlFragment,
  XmlHook = format::kTypeXmlHook,
  XmlText = format::kTypeXmlText,
  Subdocument = format::kTypeSubdocument,
  Undefined = format::kTypeUndefined,
};

// The wire byte of a type reference, if it is one the format knows.
bool is_known_type_ref(uint8_t byte);

// Entries are hashed with a seed drawn per map, so no two maps (and no two runs) iterate their
// keys in the same order: nothing may depend on that order.
struct SeededTextHash {
  using is_transparent = void;
  uint64_t seed = 0;
  size_t operator()(std::string_view text) const noexcept;
  size_t operator()(const SharedText& text) const noexcept { return (*this)(text.view()); }
};

using TypeObserverList = ObserverList<const Transaction&, const TypeEvent&>;
using DeepObserverList = ObserverList<const Transaction&, const std::vector<const TypeEvent*>&>;

class SharedType {
 public:
  using Entries = std::unordered_map<SharedText, ItemBlock*, SeededTextHash, SharedTextEqual>;

  // new_shared_type: empty, without owner or name. `tag_name` is the tag of an XmlElement.
  explicit SharedType(TypeRef kind, SharedText tag_name = {});
  SharedType(const SharedType&) = delete;
  SharedType& operator=(const SharedType&) = delete;
  ~SharedType();

  TypeRef kind;
  SharedText tag_name;
  ItemBlock* first_child = nullptr;
  Entries entries;
  ItemBlock* owner = nullptr;
  SharedText root_name;
  // Sum of len of the countable, live items of the sequence part.
  uint32_t clock_len = 0;
  // The same sum in the document's offset unit (content_length).
  uint32_t content_len = 0;
  // Set once a formatting mark was placed in the sequence: until then no text of it carries
  // attributes, and edits need not look for any.
  bool has_formats = false;

  // Most types are never observed, so their lists are made on first use.
  TypeObserverList& observers();
  DeepObserverList& deep_observers();
  // Null until a list was asked for.
  TypeObserverList* observers_if_any() const;
  DeepObserverList* deep_observers_if_any() const;

  // Where the sequence was last edited by index (crdt/position_cache.h), made on first use.
  PositionCache& positions();
  PositionCache* positions_if_any() const { return positions_.get(); }
  // The sequence changed in a way its markers do not follow: they start over.
  void forget_positions();
  // Whether a remote change (or a cut that moved every later index) ever reset the markers.
  bool positions_ever_forgotten() const { return positions_forgotten_; }

  // The index of the sequence's content lengths (crdt/internal/sequence_index.h), once a walk by
  // index after remote changes grew long; null before. Every change of the sequence keeps it.
  SequenceIndex* sequence_index() const { return index_.get(); }
  void set_sequence_index(std::unique_ptr<SequenceIndex> index);

  // The item now standing for `key` (the rightmost of its chain), or null.
  ItemBlock* entry(std::string_view key) const;
  void set_map_entry(const SharedText& key, ItemBlock* item);

  // What is kept of keys whose chains grew long (crdt/internal/key_chain.h); null before any did.
  KeyChains* key_chains() const { return chains_.get(); }
  KeyChains& keep_key_chains();

 private:
  struct Lists {
    TypeObserverList observers;
    DeepObserverList deep_observers;
  };
  Lists& lists();

  std::unique_ptr<Lists> lists_;
  std::unique_ptr<PositionCache> positions_;
  std::unique_ptr<KeyChains> chains_;
  std::unique_ptr<SequenceIndex> index_;
  bool positions_forgotten_ = false;
};

}  // namespace crdt
