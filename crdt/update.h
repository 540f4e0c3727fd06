// The update format v1: an update's block records grouped by writer, then its delete set; the
// wire forms of delete sets and state vectors. Decoding trusts nothing it reads: every count is
// bounded by the bytes left, every clock range ends below 2^32, each writer's blocks come out
// ascending and contiguous, and texts that are not valid UTF-8 are repaired before they become
// content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/encoding.h"
#include "crdt/internal/block.h"
#include "crdt/internal/short_keyed_list.h"
#include "crdt/ranges.h"
#include "crdt/state_vector_codec.h"
#include "crdt/value.h"

namespace crdt {

class BlockStore;

// A decoded update: per writer a list of blocks in ascending clock order, contiguous from its
// first block (Skip ranges fill what the update says nothing about), and a delete set with its
// ranges as read. Its items live in its own arena: whoever takes them into a document absorbs
// that arena first (ItemArena::absorb) and takes the items it places out of `blocks`; what is left
// there is destroyed with the update. Items of an update have no neighbours; their parent is a
// root name, the ID of the item holding the parent type, or nothing (a neighbour will tell).
struct Update {
  Update() = default;
  Update(Update&& other) noexcept;
  Update& operator=(Update&& other) noexcept;
  ~Update();

  ItemArena arena;
  // Per writer, its blocks; an update names few writers (a peer's keystroke names one).
  ShortKeyedList<ClientID, BlockList, ClientIdHash> blocks;
  DeleteSet delete_set;

  // Neither blocks nor deletions.
  bool empty() const;
  // Destroys every block (the delete set stays).
  void clear_blocks();
};

// Reads one update from the start of `bytes`; what follows its delete set is ignored. On error
// nothing of what was read is kept. With `max_subdocuments`, an update holding more subdocument
// records than that is a Custom error (kTooManySubdocuments): each record becomes a whole
// document in memory, so a short update from a peer could otherwise take gigabytes.
ReadResult<Update> decode_update_v1(ByteView bytes);
ReadResult<Update> decode_update_v1(ByteView bytes, size_t max_subdocuments);
ReadResult<Update> decode_update_v1(ByteCursor& cur, size_t max_subdocuments = SIZE_MAX);

inline constexpr std::string_view kTooManySubdocuments = "the update holds too many subdocuments";

// The bytes of a whole update: writers highest first, each from its first block that is not a
// Skip range, then the delete set.
Bytes encode_update_v1(const Update& update);

// One block record: the piece of a block from its first unit to the block's end. An item piece
// that starts inside its item names the unit before it as origin and carries no parent.
void write_block_piece(Bytes& out, const BlockPiece& piece);

// The client groups of an update holding every block of `store` that `remote` lacks (writers
// highest first, each from the remote clock or its first block).
void write_missing_blocks(Bytes& out, const BlockStore& store, const StateVector& remote);

// The client groups of an update holding, for each writer listed, its blocks from the clock given
// (or its first block) to the end of its list; writers highest first. A writer without blocks
// from there is left out.
void write_client_groups(Bytes& out, const BlockStore& store,
                         std::span<std::pair<ClientID, Clock>> from);

// Writers ascending, ranges in the order held, each as start and length.
void write_delete_set(Bytes& out, const DeleteSet& delete_set);
// Ranges as read, unsorted; a writer named twice keeps its later list; a writer with no ranges
// stays as an empty entry.
ReadResult<DeleteSet> read_delete_set(ByteCursor& cur);

// write_state_vector / read_state_vector: crdt/state_vector_codec.h.

// A value as its compact JSON text, written as a text.
void put_json_value(Bytes& out, const DocValue& value);
ReadResult<DocValue> take_json_value(ByteCursor& cur);

}  // namespace crdt
