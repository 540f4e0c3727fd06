// The undo manager on a board-like document: records (nested maps with sub-entries) in
// "objects", threads in "connections", the stacking order "zOrder"; the record store's changes
// carry the origin "store", moves to the front "z-order" (untracked), and a second replica plays
// a peer. Time is a counter the tests move.
#include "crdt/undo_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crdt/array_edit.h"
#include "crdt/map_edit.h"
#include "crdt/read_view.h"
#include "crdt/text_edit.h"
#include "crdt/xml_edit.h"
#include "tests/crdt/support/doc_view.h"
#include "tests/crdt/support/replicas.h"

namespace crdt {
namespace {

using namespace testkit;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

const Bytes kStore = bytes_of("store");
const Bytes kZOrder = bytes_of("z-order");
const Bytes kManager = bytes_of("undo");

// Both the manager's scope and the compared view come from this list. The root "other", which some
// tests write to, is left out, so changes there are neither undone nor seen in a view.
const std::vector<std::pair<std::string, View>> kRoots = {
    {"objects", View::Map}, {"connections", View::Map}, {"zOrder", View::Array}};

// A document with its undo manager and a peer replica. The clock callback holds this object's
// address, so a board has to stay where it was built. The manager is declared last and so is
// destroyed first, while the document it works on still exists.
class Board {
 public:
  Board() : doc(replica(1)), peer(replica(2)) {
    UndoOptions options;
    options.now = [this] { return now; };
    options.tracked_origins = {kStore};
    // Writes with no origin are not tracked, so tests can set up records without making an undo
    // step.
    options.track_no_origin = false;
    options.origin = kManager;
    Transaction txn = begin_transaction(doc);
    std::vector<const SharedType*> scope;
    for (const auto& root : kRoots) {
      scope.push_back(root_for_name(txn.store(), root.first,
                                    root.second == View::Array ? TypeRef::Array : TypeRef::Map));
    }
    undo = std::make_unique<UndoManager>(txn, scope, std::move(options));
  }

  // One transaction with an origin (none: an empty origin list entry means none).
  void write(const Bytes& origin, const std::function<void(Transaction&)>& fn) {
    // The transaction ends with this function, so the change is complete, and the manager has
    // taken it in, by the time the caller goes on.
    Transaction txn = begin_transaction(doc, ByteView(origin));
    fn(txn);
  }
  void store(const std::function<void(Transaction&)>& fn) { write(kStore, fn); }
  // The peer writes after receiving everything, and both end in step.
  void peer_writes(const std::function<void(Transaction&)>& fn) {
    // Without this first exchange the peer would edit a document that lacks the latest changes,
    // and a lookup of a record there could find nothing.
    sync(doc, peer);
    {
      Transaction txn = begin_transaction(peer);
      fn(txn);
    }
    sync(doc, peer);
  }
  DocValue view() const { return view_of(doc, kRoots); }

  uint64_t now = 1000;
  Doc doc;
  Doc peer;
  std::unique_ptr<UndoManager> undo;
};

SharedType& objects(Transaction& txn) {
  return *root_for_name(txn.store(), "objects", TypeRef::Map);
}
SharedType& connections(Transaction& txn) {
  return *root_for_name(txn.store(), "connections", TypeRef::Map);
}
SharedType& z_order(Transaction& txn) {
  return *root_for_name(txn.store(), "zOrder", TypeRef::Array);
}
// The record must be present and hold a shared type, since the result of the lookup is
// dereferenced at once.
SharedType& record(Transaction& txn, std::string_view id) {
  return *map_get(txn, objects(txn), id)->type();
}

// A record as the store writes it: common keys, a nested map, sub-entries, its "zOrder" place.
void create_record(Transaction& txn, const std::string& id, double x) {
  // The map goes into the document first and is filled there, key by key. The two items are plain
  // map values under one key each, while "style" is a shared type of its own, so undoing a
  // deletion has to bring back both sorts of content.
  SharedType* r = map_set_type(txn, objects(txn), id, TypeRef::Map);
  map_set(txn, *r, "type", str("todo"));
  map_set(txn, *r, "x", num(x));
  map_set(txn, *r, "item:1", DocValue::map({{"id", str("1")}, {"text", str("milk")}}));
  map_set(txn, *r, "item:2", DocValue::map({{"id", str("2")}, {"text", str("eggs")}}));
  SharedType* style = map_set_type(txn, *r, "style", TypeRef::Map);
  map_set(txn, *style, "tint", str("#fff"));
  ASSERT_TRUE(array_push(txn, z_order(txn), {str(id)}).ok());
}

void tie_thread(Transaction& txn, const std::string& id, const std::string& from,
                const std::string& to) {
  SharedType* t = map_set_type(txn, connections(txn), id, TypeRef::Map);
  map_set(txn, *t, "sourceObjectId", str(from));
  map_set(txn, *t, "targetObjectId", str(to));
}

// Deletes a record as the store does: its threads, its entry, its first "zOrder" place.
void delete_record(Transaction& txn, const std::string& id) {
  // Looks at both ends of every thread. With the records and threads of three_records_and_threads,
  // deleting "r" takes t1, t2 and t3 and leaves t4, which joins "a" and "c".
  for (const std::string& key : map_keys(txn, connections(txn))) {
    const DocValue thread = map_to_json(txn, *map_get(txn, connections(txn), key)->type());
    for (const char* end : {"sourceObjectId", "targetObjectId"}) {
      if (const DocValue* v = thread.as_map().find(end); v != nullptr && v->as_string() == id) {
        map_delete(txn, connections(txn), key);
        // One match is enough: a thread with the same record at both ends must not be deleted
        // twice.
        break;
      }
    }
  }
  map_delete(txn, objects(txn), id);
  // A copy of the order taken before the deletion. Its index is valid in the live array because
  // the loop stops after the first match.
  const DocValue order = array_to_json(txn, z_order(txn));
  for (uint32_t i = 0; i < order.as_array().size(); ++i) {
    if (order.as_array()[i].as_string() == id) {
      ASSERT_TRUE(array_delete(txn, z_order(txn), i, 1).ok());
      break;
    }
  }
}

// The front is the end of the array: ["a", "r", "c"] becomes ["r", "c", "a"]. The id is pushed as
// a new element and the old one stays deleted, so the move does not carry the element's identity
// along. An id that is not in the order changes nothing.
void move_to_front(Transaction& txn, const std::string& id) {
  const DocValue order = array_to_json(txn, z_order(txn));
  for (uint32_t i = 0; i < order.as_array().size(); ++i) {
    if (order.as_array()[i].as_string() == id) {
      ASSERT_TRUE(array_delete(txn, z_order(txn), i, 1).ok());
      ASSERT_TRUE(array_push(txn, z_order(txn), {str(id)}).ok());
      return;
    }
  }
}

// The value at a path of keys (maps) and indices (arrays) of a view; Undefined when absent.
DocValue at(const DocValue& view, const std::vector<std::string>& path) {
  const DocValue* v = &view;
  // A key not found gives null and an index past the end falls to the last branch; both end in
  // Undefined. Steps into an array must be decimal numbers, as std::stoul throws on other text.
  // With an empty path the whole view is returned.
  for (const std::string& step : path) {
    if (v->is(DocValue::Kind::Map)) {
      v = v->as_map().find(step);
    } else if (v->is(DocValue::Kind::Array) && std::stoul(step) < v->as_array().size()) {
      v = &v->as_array()[std::stoul(step)];
    } else {
      v = nullptr;
    }
    if (v == nullptr) return DocValue::undefined();
  }
  return *v;
}

using Step = std::function<void(Board&)>;
// Checks the view after the undo, given the views before the change and after it (and after
// what others did).
using Expect =
    std::function<void(const DocValue& undone, const DocValue& before, const DocValue& changed)>;

// One scenario: set-up, a tracked step, what others do, then the undo. A null before or after is
// skipped. Where undoes is false, undo() must return false and both stacks must be empty
// afterwards.
struct UndoCase {
  std::string name;
  Step before;  // untracked set-up
  Step change;  // the tracked step
  Step after;   // what others do after it
  bool undoes;  // whether undo changes anything
  Expect expect;
};

// Written with an empty origin, so no undo step covers it. The order is then "a", "r", "c", and
// three of the four threads touch "r".
void three_records_and_threads(Board& b) {
  b.write({}, [](Transaction& txn) {
    create_record(txn, "a", 1);
    create_record(txn, "r", 2);
    create_record(txn, "c", 3);
    tie_thread(txn, "t1", "a", "r");
    tie_thread(txn, "t2", "r", "c");
    tie_thread(txn, "t3", "c", "r");
    tie_thread(txn, "t4", "a", "c");
  });
}

TEST(UndoManager, UndoRestoresWhatTheStepChangedAndNothingElse) {
  const Expect as_before = [](const DocValue& undone, const DocValue& before, const DocValue&) {
    EXPECT_EQ(undone, before);
  };
  const Expect as_changed = [](const DocValue& undone, const DocValue&, const DocValue& changed) {
    EXPECT_EQ(undone, changed);
  };
  const std::vector<UndoCase> cases = {
      {"a deleted record comes back with its keys, nested map, sub-entries, threads and place",
       three_records_and_threads,
       [](Board& b) { b.store([](Transaction& t) { delete_record(t, "r"); }); }, nullptr, true,
       as_before},
      {"a created record goes again, its place in the order with it", nullptr,
       [](Board& b) { b.store([](Transaction& t) { create_record(t, "n", 5); }); }, nullptr, true,
       as_before},
      {"an array element comes back between its old neighbours though others moved around it",
       three_records_and_threads,
       [](Board& b) { b.store([](Transaction& t) { delete_record(t, "r"); }); },
       [](Board& b) {
         // After the deletion the order is ["a", "c"]. Moving "a" gives ["c", "a"], and the peer's
         // insertion at 0 gives ["p", "c", "a"], so the undo cannot go by the old index 1, which
         // would put "r" behind "p".
         b.write(kZOrder, [](Transaction& t) { move_to_front(t, "a"); });
         b.peer_writes(
             [](Transaction& t) { ASSERT_TRUE(array_insert(t, z_order(t), 0, {str("p")}).ok()); });
       },
       true,
       [](const DocValue& undone, const DocValue& before, const DocValue&) {
         EXPECT_EQ(at(undone, {"objects"}), at(before, {"objects"}));
         EXPECT_EQ(at(undone, {"connections"}), at(before, {"connections"}));
         // Between its old neighbours: the moved record's old place and "c". The peer's element
         // went in after the deleted one, and so stays after it.
         EXPECT_EQ(at(undone, {"zOrder"}),
                   DocValue::array({str("r"), str("p"), str("c"), str("a")}));
       }},
      {"a move to the front (untracked) and a peer's edit are not undone",
       three_records_and_threads,
       [](Board& b) { b.store([](Transaction& t) { map_set(t, record(t, "a"), "x", num(50)); }); },
       [](Board& b) {
         b.write(kZOrder, [](Transaction& t) { move_to_front(t, "a"); });
         b.peer_writes([](Transaction& t) { map_set(t, record(t, "c"), "x", num(99)); });
       },
       true,
       [](const DocValue& undone, const DocValue&, const DocValue&) {
         EXPECT_EQ(at(undone, {"objects", "a", "x"}), num(1));
         EXPECT_EQ(at(undone, {"objects", "c", "x"}), num(99));
         EXPECT_EQ(at(undone, {"zOrder"}), DocValue::array({str("r"), str("c"), str("a")}));
       }},
      {"a key a peer set after the step keeps the peer's value", three_records_and_threads,
       [](Board& b) { b.store([](Transaction& t) { map_set(t, record(t, "a"), "x", num(50)); }); },
       [](Board& b) {
         // The peer's 77 replaces the step's 50, so the value the step wrote is no longer the
         // current one. Putting back 1 would destroy the peer's edit, so the undo has nothing to
         // do.
         b.peer_writes([](Transaction& t) { map_set(t, record(t, "a"), "x", num(77)); });
       },
       false, as_changed},
      {"a key deleted by the step and set again by a peer keeps the peer's value",
       three_records_and_threads,
       [](Board& b) { b.store([](Transaction& t) { map_delete(t, record(t, "a"), "x"); }); },
       [](Board& b) {
         b.peer_writes([](Transaction& t) { map_set(t, record(t, "a"), "x", num(77)); });
       },
       false, as_changed},
      {"a record the peer deleted meanwhile does not come back by undoing an edit of it",
       three_records_and_threads,
       [](Board& b) { b.store([](Transaction& t) { map_set(t, record(t, "a"), "x", num(50)); }); },
       [](Board& b) { b.peer_writes([](Transaction& t) { map_delete(t, objects(t), "a"); }); },
       false, as_changed},
  };
  for (const UndoCase& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    if (c.before) c.before(b);
    const DocValue before = b.view();
    c.change(b);
    // Two views are taken after the step: this one before the others act, for comparing with a
    // redo, and one after them, for an undo that should change nothing.
    const DocValue just_changed = b.view();
    if (c.after) c.after(b);
    const DocValue changed = b.view();
    // The step is on the stack in every case, also where others have overtaken it; only undo()
    // finds out whether something is left to change.
    ASSERT_TRUE(b.undo->can_undo());
    EXPECT_EQ(b.undo->undo(), c.undoes);
    const DocValue undone = b.view();
    c.expect(undone, before, changed);
    // The undo reaches the peer like any edit.
    sync(b.doc, b.peer);
    EXPECT_EQ(view_of(b.peer, kRoots), undone);
    // An undo without effect still uses up its step, and nothing is put on the redo stack for it.
    if (!c.undoes) {
      EXPECT_FALSE(b.undo->can_undo());
      EXPECT_FALSE(b.undo->can_redo());
      continue;
    }
    ASSERT_TRUE(b.undo->can_redo());
    EXPECT_TRUE(b.undo->redo());
    // With other people's edits in between, the redone document need not equal the view taken
    // right after the step, so the comparison is made only without them.
    if (!c.after) {
      EXPECT_EQ(b.view(), just_changed);
    }
    EXPECT_TRUE(b.undo->undo());
    EXPECT_EQ(b.view(), undone);
  }
}

struct Timed {
  uint64_t at;         // ms after the first change
  bool stop = false;   // stop_capturing right before
  bool scoped = true;  // inside the manager's scope
};

TEST(UndoManager, TrackedChangesCloserThanTheTimeoutJoinOneStep) {
  // The gap counts from the latest change of the step, not its first: at 0, 400, 800 and 1200 ms
  // each gap is 400, so all join. A gap of exactly 500 starts a new step. With changes at 0 and
  // 600, one undo removes k1 and leaves k0, hence 1 left.
  const struct {
    std::string name;
    std::vector<Timed> changes;
    size_t steps;
    size_t left_after_one_undo;  // keys of "objects" still there after one undo
  } cases[] = {
      {"100 ms apart: one step", {{0}, {100}, {200}}, 1, 0},
      {"600 ms apart: two steps", {{0}, {600}}, 2, 1},
      {"each near the one before: one step however long", {{0}, {400}, {800}, {1200}}, 1, 0},
      {"exactly the timeout apart: two steps", {{0}, {500}}, 2, 1},
      {"stop_capturing ends a step", {{0}, {10, true}, {20}}, 2, 1},
      {"a change outside the scope adds nothing and joins nothing",
       {{0}, {100, false, false}},
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    const uint64_t start = b.now;
    for (size_t i = 0; i < c.changes.size(); ++i) {
      const Timed& change = c.changes[i];
      b.now = start + change.at;
      // Comes before the write, so it is this change that opens the new step; the one at 20 ms
      // then joins it.
      if (change.stop) b.undo->stop_capturing();
      b.store([&](Transaction& t) {
        SharedType& into =
            change.scoped ? objects(t) : *root_for_name(t.store(), "other", TypeRef::Map);
        // Each change has its own key, so the keys left after one undo tell how many changes the
        // undone step held.
        map_set(t, into, "k" + std::to_string(i), num(static_cast<double>(i)));
      });
    }
    EXPECT_EQ(b.undo->undo_size(), c.steps);
    b.undo->undo();
    EXPECT_EQ(at(b.view(), {"objects"}).as_map().size(), c.left_after_one_undo);
  }
}

TEST(UndoManager, OnlyANewTrackedStepInTheScopeClearsTheRedoStack) {
  const struct {
    std::string name;
    Step next;
    bool redo_kept;
  } cases[] = {
      {"a tracked change",
       [](Board& b) { b.store([](Transaction& t) { map_set(t, objects(t), "y", num(2)); }); },
       false},
      {"an untracked one",
       [](Board& b) {
         b.write(kZOrder,
                 [](Transaction& t) { ASSERT_TRUE(array_push(t, z_order(t), {str("y")}).ok()); });
       },
       true},
      {"a peer's",
       [](Board& b) { b.peer_writes([](Transaction& t) { map_set(t, objects(t), "y", num(2)); }); },
       true},
      {"a tracked one outside the scope",
       [](Board& b) {
         b.store([](Transaction& t) {
           map_set(t, *root_for_name(t.store(), "other", TypeRef::Map), "y", num(2));
         });
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    b.store([](Transaction& t) { map_set(t, objects(t), "x", num(1)); });
    ASSERT_TRUE(b.undo->undo());
    ASSERT_TRUE(b.undo->can_redo());
    c.next(b);
    EXPECT_EQ(b.undo->can_redo(), c.redo_kept);
    EXPECT_EQ(b.undo->redo(), c.redo_kept);
    EXPECT_EQ(at(b.view(), {"objects", "x"}), c.redo_kept ? num(1) : DocValue::undefined());
  }
}

TEST(UndoManager, StepsTellWhenTheyAreAddedUndoneAndRedoneAndKeepTheirMeta) {
  Board b;
  std::vector<std::string> heard;
  Subscription sub = b.undo->observe([&](const UndoEvent& e) {
    // Indexed by the event's kind, so the names must stand in the order of the enum's values.
    static const char* kinds[] = {"added", "undone", "redone"};
    heard.push_back(std::string(kinds[static_cast<int>(e.kind)]) +
                    (e.stack == UndoStack::Undo ? " undo " : " redo ") + std::to_string(e.step) +
                    " " + e.meta);
    // What an editor does: the selection goes into every new step.
    if (e.kind == UndoEvent::Kind::Added) {
      // The meta is set from inside the callback, after the event's own text was recorded. That is
      // why the "added" entries below end in null, while the "undone" and "redone" ones show the
      // selection.
      EXPECT_TRUE(b.undo->set_meta(e.step, "{\"selection\":" + std::to_string(e.step) + "}"));
    }
  });
  b.store([](Transaction& t) { map_set(t, objects(t), "x", num(1)); });
  b.now += 100;
  b.store([](Transaction& t) { map_set(t, objects(t), "y", num(1)); });  // joins: no event
  EXPECT_EQ(b.undo->meta(1), std::optional<std::string>("{\"selection\":1}"));
  // Undoing step 1 puts step 2 on the redo stack, and redoing that puts step 3 on the undo stack.
  // The new step is announced before the old one is reported done, and the numbers run on across
  // both stacks without reuse.
  ASSERT_TRUE(b.undo->undo());
  ASSERT_TRUE(b.undo->redo());
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "added undo 1 null",
                       "added redo 2 null",
                       "undone undo 1 {\"selection\":1}",
                       "added undo 3 null",
                       "redone redo 2 {\"selection\":2}",
                   }));
  EXPECT_EQ(b.undo->top(UndoStack::Undo), 3u);
  EXPECT_FALSE(b.undo->meta(1).has_value());  // gone with its undo
  EXPECT_FALSE(b.undo->set_meta(2, "{}"));
}

// The item holding record `id`'s map, and the one holding its nested text.
std::pair<ID, ID> record_items(const Doc& doc, std::string_view id) {
  // Ids are taken while the record is alive, because after its deletion a lookup by key no longer
  // leads to these items.
  ReadTransaction read = begin_read(doc);
  SharedType* r = map_get(read, *get_root(read.store(), "objects"), id)->type();
  SharedType* note = map_get(read, *r, "note")->type();
  return {r->owner->id, note->first_child->id};
}

// Deleted is returned both for an item whose content is gone and for an id with no item at all;
// only the flag tells them apart.
ContentKind content_at(const Doc& doc, const ID& id, bool* collected) {
  ReadTransaction read = begin_read(doc);
  const ItemBlock* item = read.store().blocks.find_item(id);
  *collected = item == nullptr;
  return item == nullptr ? ContentKind::Deleted : item->content.kind();
}

// Untracked commits that delete something, so that garbage collection runs on each.
void churn(Board& b, int commits) {
  for (int i = 0; i < commits; ++i) {
    // The key is set and deleted in one transaction, in a root outside the scope and with no
    // origin, so neither the undo stack nor the compared views change.
    b.write({}, [i](Transaction& t) {
      SharedType& other = *root_for_name(t.store(), "other", TypeRef::Map);
      map_set(t, other, "k", num(i));
      map_delete(t, other, "k");
    });
  }
}

TEST(UndoManager, DeletedContentALiveStepMayRestoreIsKeptFromCollection) {
  // How the step is dropped, and whether its content may then be collected.
  const struct {
    std::string name;
    std::function<void(Board&)> drop;
  } cases[] = {
      {"clear", [](Board& b) { b.undo->clear(); }},
      {"the manager's end", [](Board& b) { b.undo.reset(); }},
      {"a new step clearing the redo stack",
       [](Board& b) {
         ASSERT_TRUE(b.undo->undo());  // the record back; its deletion waits on the redo stack
         ASSERT_TRUE(b.undo->redo());  // deleted again by the redo: a step of the undo stack
         ASSERT_TRUE(b.undo->undo());
         // The undo before this restored the record as new items, while the recorded ids still
         // name the deleted originals. This tracked step clears the redo stack, after which
         // nothing needs those originals.
         b.store([](Transaction& t) { map_set(t, objects(t), "z", num(1)); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    b.write({}, [](Transaction& t) {
      create_record(t, "r", 1);
      SharedType* note = map_set_type(t, record(t, "r"), "note", TypeRef::Text);
      ASSERT_TRUE(text_insert(t, *note, 0, "hello").ok());
    });
    const DocValue before = b.view();
    const auto [record_id, text_id] = record_items(b.doc, "r");
    b.store([](Transaction& t) { delete_record(t, "r"); });
    churn(b, 30);
    bool collected = true;
    // Thirty commits with deletions have passed, and both items still hold their content, because
    // the step on the undo stack may need it.
    EXPECT_EQ(content_at(b.doc, record_id, &collected), ContentKind::Type);
    EXPECT_EQ(content_at(b.doc, text_id, &collected), ContentKind::String);

    if (c.name == "clear") {
      // Before it is dropped, the step still brings everything back.
      ASSERT_TRUE(b.undo->undo());
      EXPECT_EQ(b.view(), before);
      ASSERT_TRUE(b.undo->redo());
      churn(b, 3);
    }
    c.drop(b);
    churn(b, 1);
    // The map's item keeps its place with its content collected; what was inside it is gone.
    EXPECT_EQ(content_at(b.doc, record_id, &collected), ContentKind::Deleted);
    EXPECT_FALSE(collected);
    content_at(b.doc, text_id, &collected);
    EXPECT_TRUE(collected);
    ReadTransaction read = begin_read(b.doc);
    // The store must hold no leftover entry that would keep content back after its step is gone.
    EXPECT_TRUE(read.store().kept.empty());
  }
}

// A note: a fragment of paragraphs, each an element holding one text. The step adds a paragraph;
// then a peer may type into it.
TEST(UndoManager, AParagraphSomebodyElseTypedIntoStaysWhenAskedAndOnlyTheirTextIsLeft) {
  const struct {
    std::string name;
    bool keep;
    bool peer_types;
    std::string undone;
    std::string redone;
  } cases[] = {
      {"kept, with the peer's text", true, true,
       "<paragraph>Hello</paragraph><paragraph>Bea</paragraph>",
       "<paragraph>Hello</paragraph><paragraph>WorldBea</paragraph>"},
      {"nobody else's text: the paragraph goes", true, false, "<paragraph>Hello</paragraph>",
       "<paragraph>Hello</paragraph><paragraph>World</paragraph>"},
      {"not asked: the paragraph goes with the peer's text", false, true,
       "<paragraph>Hello</paragraph>",
       "<paragraph>Hello</paragraph><paragraph>WorldBea</paragraph>"},
  };
  auto fragment = [](Transaction& t) -> SharedType& {
    return *root_for_name(t.store(), "note", TypeRef::XmlFragment);
  };
  auto paragraph = [](Transaction& t, SharedType& parent, uint32_t index, std::string_view text) {
    SharedType* p = xml_insert_element(t, parent, index, "paragraph").value();
    SharedType* body = xml_insert_text(t, *p, 0).value();
    ASSERT_TRUE(text_insert(t, *body, 0, text).ok());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc = replica(1);
    Doc peer = replica(2);
    uint64_t now = 1000;
    UndoOptions options;
    options.now = [&now] { return now; };
    options.tracked_origins = {kStore};
    options.track_no_origin = false;
    options.origin = kManager;
    options.keep_types_holding_others = c.keep;
    std::unique_ptr<UndoManager> undo;
    {
      Transaction t = begin_transaction(doc);
      paragraph(t, fragment(t), 0, "Hello");
      // The manager is made after "Hello" was written, in a transaction without an origin, so the
      // first paragraph is in no step.
      undo =
          std::make_unique<UndoManager>(t, std::vector<const SharedType*>{&fragment(t)}, options);
    }
    {
      Transaction t = begin_transaction(doc, ByteView(kStore));
      paragraph(t, fragment(t), 1, "World");
    }
    sync(doc, peer);
    if (c.peer_types) {
      Transaction t = begin_transaction(peer);
      SharedType& second = *xml_children(t, fragment(t))[1].type();
      SharedType& body = *xml_children(t, second)[0].type();
      // Offset 5 is the end of "World", so the peer's text follows it.
      ASSERT_TRUE(text_insert(t, body, 5, "Bea").ok());
    }
    sync(doc, peer);
    auto text = [&fragment](Doc& d) {
      Transaction t = begin_transaction(d);
      return xml_fragment_to_string(t, fragment(t));
    };
    // With keep set, the undo takes "World" out and leaves the paragraph holding "Bea"; without it
    // the paragraph goes with both.
    ASSERT_TRUE(undo->undo());
    sync(doc, peer);
    EXPECT_EQ(text(doc), c.undone);
    EXPECT_EQ(text(peer), c.undone);
    // The redo gives "WorldBea" even where the undo removed the peer's text, so that text has to
    // come back with the paragraph.
    ASSERT_TRUE(undo->redo());
    sync(doc, peer);
    EXPECT_EQ(text(doc), c.redone);
    EXPECT_EQ(text(peer), c.redone);
  }
}

}  // namespace
}  // namespace crdt
