// Undo and redo of this replica's own changes to some shared types.
//
// The manager follows every commit of its document. A tracked transaction (local, with a tracked
// origin) that inserted or deleted anything inside the manager's scope (the types given, at any
// depth) adds a step: the ranges it inserted and deleted there. Tracked transactions less than
// the capture timeout apart join one step; stop_capturing ends the current one.
//
// Undoing a step deletes what it inserted (also where an earlier undo or redo brought that back
// as a copy) and brings back what it deleted: a copy of each deleted item at its old place, so
// that a map entry comes back with every key and nested entry it held and an array element
// between its old neighbours. A key somebody else set after the step keeps their value, and
// changes of untracked transactions (a peer's, or local ones with an origin nobody tracks) are
// never undone. The undo runs as a local transaction with the manager's own origin, so it
// reaches peers like any edit; what it changes becomes a step of the redo stack, and redoing
// that step works the same way in the other direction. A new tracked step clears the redo stack.
// With keep_types_holding_others, a type the step inserted stays when others wrote into it.
//
// Deleted content a live step may bring back is kept from garbage collection (the store's
// KeptRanges) until the step is dropped: by clear, by the manager's end, or when a new step clears
// the redo stack. The next commit then collects it.
//
// Every step carries a meta text (JSON, "null" until set) for its caller: an editor keeps the
// selection there, as relative positions, to restore it when the step is undone.
//
// Thread safety: the manager belongs to the thread that edits its document. Its events are
// called inside the commit of the transaction concerned: they may read the document and set a
// step's meta, but not change the document, undo, redo or clear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "crdt/clock.h"
#include "crdt/doc.h"
#include "crdt/observer.h"
#include "crdt/ranges.h"
#include "crdt/shared_text.h"
#include "crdt/transaction.h"

namespace crdt {

inline constexpr uint64_t kDefaultCaptureTimeoutMs = 500;

struct UndoOptions {
  // Tracked transactions less than this many milliseconds apart join one step.
  uint64_t capture_timeout_ms = kDefaultCaptureTimeoutMs;
  TimeSource now = clock_now_ms;
  // Transactions with one of these origins are tracked, and those without an origin when
  // `track_no_origin` is set.
  std::vector<Bytes> tracked_origins;
  bool track_no_origin = true;
  // The origin of the manager's own undo and redo transactions.
  Bytes origin;
  // A type the step inserted (a paragraph, a nested map) that now holds live content somebody
  // else put there stays when the step is undone: what the step put into it goes, the others'
  // content stays. Off, undoing the step deletes the type with everything in it.
  bool keep_types_holding_others = false;
};

enum class UndoStack : uint8_t { Undo, Redo };

struct UndoEvent {
  enum class Kind : uint8_t {
    Added,   // a new step on `stack`
    Undone,  // the step was taken off the undo stack and undone
    Redone,  // the step was taken off the redo stack and redone
  };
  Kind kind = Kind::Added;
  UndoStack stack = UndoStack::Undo;
  uint32_t step = 0;
  // The step's meta text as it was when the event happened.
  std::string meta;
};

class UndoManager {
 public:
  // Follows the document of `txn` (whose write lock proves the manager may subscribe) with the
  // given scope; the types must belong to that document.
  UndoManager(Transaction& txn, const std::vector<const SharedType*>& scope, UndoOptions options);
  UndoManager(const UndoManager&) = delete;
  UndoManager& operator=(const UndoManager&) = delete;
  // close()s in a write lock of its own unless it was closed: no transaction of the document
  // may be open on this thread then.
  ~UndoManager();

  // One step back (or forward) in a transaction of its own; false when no step changed anything
  // (steps that cannot change anything any more are dropped on the way).
  bool undo();
  bool redo();
  // The same into `txn`, a transaction begun with the manager's origin that nothing else uses;
  // the step moves to the other stack when `txn` commits.
  bool undo(Transaction& txn);
  bool redo(Transaction& txn);

  // The origin of its own undo and redo transactions.
  const Bytes& origin() const { return options_.origin; }

  // The next tracked change starts a new step.
  void stop_capturing() { last_change_ = 0; }
  bool can_undo() const { return !undo_.empty(); }
  bool can_redo() const { return !redo_.empty(); }
  size_t undo_size() const { return undo_.size(); }
  size_t redo_size() const { return redo_.size(); }

  // Drops the steps of either stack, releasing what they kept. The first form takes the write
  // lock itself; the second works under a transaction the caller holds.
  void clear(bool undo_stack = true, bool redo_stack = true);
  void clear(Transaction& txn, bool undo_stack = true, bool redo_stack = true);
  // Clears both stacks and stops following the document; the manager does nothing afterwards.
  void close(Transaction& txn);

  // The meta text of a step on either stack, or none when no such step is there.
  std::optional<std::string> meta(uint32_t step) const;
  // False when no such step is there.
  bool set_meta(uint32_t step, std::string json);
  // The number of the step on top of a stack, or 0.
  uint32_t top(UndoStack stack) const;

  Subscription observe(std::function<void(const UndoEvent&)> callback);

 private:
  struct Step {
    uint32_t id = 0;
    ClientRanges insertions;
    ClientRanges deletions;
    // What this step holds in the store's KeptRanges: its deletions, and those of the steps
    // whose undo or redo made it (their copies may still be followed back through them).
    ClientRanges kept;
    std::string meta = "null";
  };
  // A root by name, or a nested type by the ID of the item holding it.
  struct ScopeKey {
    bool is_root = true;
    SharedText name;
    ID owner;
  };
  enum class Pending : uint8_t { None, Undo, Redo };

  void on_commit(const Transaction& txn);
  bool tracks(const Transaction& txn) const;
  bool in_scope(const ItemBlock& item) const;
  ClientRanges in_scope(const DocStore& store, const ClientRanges& ranges) const;
  bool pop(Transaction& txn, Pending which);
  bool apply_step(Transaction& txn, const Step& step);
  ItemBlock* restore(Transaction& txn, ItemBlock* item, const ClientRanges& insertions,
                     const std::unordered_set<const ItemBlock*>& restoring);
  ItemBlock* restore_one(Transaction& txn, ItemBlock* item, SharedType* parent,
                         const ClientRanges& insertions);
  bool deleted_by_a_step(const ID& id) const;
  // Adds ranges to what `step` keeps, keeping only what it did not hold yet.
  void keep(Step& step, const ClientRanges& ranges);
  void release(DocStore& store, std::vector<Step>& steps);
  void emit(UndoEvent::Kind kind, UndoStack stack, const Step& step);
  Step* find(uint32_t id);
  const Step* find(uint32_t id) const;

  Doc doc_;
  UndoOptions options_;
  std::vector<ScopeKey> scope_;
  std::vector<Step> undo_;
  std::vector<Step> redo_;
  uint64_t last_change_ = 0;
  uint32_t next_step_ = 1;
  Pending pending_ = Pending::None;
  // The step whose undo or redo waits for its transaction's commit.
  Step popped_;
  bool closed_ = false;
  Subscription commits_;
  ObserverList<const UndoEvent&> events_;
};

}  // namespace crdt
