// Turning a decoded update into changes of a document: every block that can be placed now is
// placed among its neighbours by the rule every replica applies alike, deletions are marked, and
// what depends on content not received yet waits inside the document (its pending update and
// pending deletions) until a later update brings the missing clocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crdt/ids.h"
#include "crdt/internal/doc_store.h"
#include "crdt/ranges.h"
#include "crdt/result.h"
#include "crdt/update.h"

namespace crdt {

class Transaction;

struct UpdateError {
  enum class Kind : uint8_t {
    // An item names as its parent an item whose content is neither a shared type nor deleted.
    InvalidParent,
    // The update asked for something the document's own rules rule out (a block that cannot be
    // put where its clocks say). Honest peers never cause it.
    Inconsistent,
    // The update would take the document past the subdocuments it may hold; nothing of it was
    // applied.
    TooManySubdocuments,
  };

  Kind kind = Kind::InvalidParent;
  // InvalidParent: the parent's ID and the wire content reference of its content.
  ID parent;
  uint8_t type_ref = 0;
  // Inconsistent: what could not be done.
  std::string detail;

  static UpdateError invalid_parent(const ID& parent, uint8_t type_ref) {
    return UpdateError{Kind::InvalidParent, parent, type_ref, {}};
  }
  static UpdateError inconsistent(std::string detail) {
    return UpdateError{Kind::Inconsistent, ID{}, 0, std::move(detail)};
  }
  static UpdateError too_many_subdocuments(size_t limit) {
    return UpdateError{Kind::TooManySubdocuments, ID{}, 0,
                       "more than " + std::to_string(limit) + " subdocuments"};
  }

  friend bool operator==(const UpdateError& a, const UpdateError& b) {
    return a.kind == b.kind && a.parent == b.parent && a.type_ref == b.type_ref &&
           a.detail == b.detail;
  }
};

std::string update_error_message(const UpdateError& error);

// Integrates everything of `update` that can be placed, keeps the rest pending, and tries the
// pending content again when something it waits for has arrived. A block waits only for the
// clocks it names (its origins and its parent): later blocks of its writer that do not name it
// are placed, behind a hole, and it is taken up as soon as what it waits for is placed, in this
// update or a later one. Ok also when parts wait. After
// an error the transaction is still valid, and what was placed before the error is committed
// with it; the rest of that update is dropped and the document's pending content stays as it was.
// When a retry of pending content meets an item it can never place, that item alone is dropped
// and reported (the first error is the result); everything else of the pending content is placed
// or waits again.
Status<UpdateError> apply_update(Transaction& txn, Update update);

// The most subdocuments a document takes from its peers. The web client never makes any, and
// each costs a whole document of memory (about a kilobyte) for a few bytes of update.
inline constexpr size_t kMaxPeerSubdocuments = 64;

// As apply_update, but an update that would leave the document with more than `max_subdocuments`
// subdocuments (those it holds, those its pending content holds, and the new ones of the update)
// is refused with TooManySubdocuments, and nothing of it is applied. Documents stored before
// the bound still load: the bound is for what peers send.
Status<UpdateError> apply_update(Transaction& txn, Update update, size_t max_subdocuments);

// Deletes the content of every range held by the document and returns the ranges (or parts)
// that found no content, or none when everything was applied.
std::optional<DeleteSet> apply_delete_set(Transaction& txn, const DeleteSet& delete_set);

// What integrate_update leaves: the blocks it could not place (with, per writer waited for, the
// store clock that writer had), and the deletions that found no content.
struct IntegrateOutcome {
  std::optional<PendingUpdate> rest;
  std::optional<DeleteSet> unapplied;
};

// Places the update's blocks, then applies its delete set. Expects known content to be cut out
// of the update already (apply_update does that) and its items to live in the document's arena.
Result<IntegrateOutcome, UpdateError> integrate_update(Transaction& txn, Update& update);

}  // namespace crdt
