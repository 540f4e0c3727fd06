// The commit beyond what doc_test covers: type and deep observers, clean-up before the update is
// encoded, subdocuments, and observers that throw.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "crdt/apply_update.h"
#include "crdt/internal/doc_store.h"
#include "crdt/transaction.h"
#include "crdt/type_event.h"
#include "tests/crdt/support/doc_view.h"
#include "tests/crdt/support/replicas.h"
#include "tests/crdt/support/store_builder.h"
#include "tests/crdt/support/update_builder.h"

namespace crdt {
namespace {

using namespace testkit;

// Test items are written under this fixed client id, so their clocks can be worked out by hand and
// their blocks looked up with `kA` later.
constexpr ClientID kA = 7;

// The result is computed first, then `txn` leaves scope and commits. Callers can therefore check
// what observers recorded as soon as this returns.
Status<UpdateError> apply_to(const Doc& doc, const UpdateBuilder& u) {
  Transaction txn = begin_transaction(doc);
  return apply_update(txn, u.decode());
}

// Copies the keys into strings of their own and sorts them, so expectations need not depend on the
// order in which `ChangedKeys` holds them.
std::vector<std::string> sorted_keys(const ChangedKeys& keys) {
  std::vector<std::string> out;
  for (const SharedText& k : keys.keys)
    out.emplace_back(k.view());
  std::sort(out.begin(), out.end());
  return out;
}

// m (root map) -> "child" (map) -> "grand" (array), made in a transaction of their own.
struct Tree {
  SharedType* m;
  SharedType* child;
  SharedType* grand;
};

// The transaction commits on return, which matters to callers: types made in the same transaction
// as their changes get no events of their own. The returned pointers stay in use across later
// transactions on `doc`.
Tree make_tree(const Doc& doc) {
  Transaction txn = begin_transaction(doc);
  SharedType* m = root_for_name(txn.store(), "m", TypeRef::Map);
  SharedType* child = append_type(txn, m, kA, TypeRef::Map, "child");
  SharedType* grand = append_type(txn, child, kA, TypeRef::Array, "grand");
  return Tree{m, child, grand};
}

TEST(TypeEvents, OwnObserversSeeTheirKeysAndDeepObserversGetEventsShallowestFirst) {
  Doc doc = new_doc();
  Tree tree = make_tree(doc);
  std::vector<std::string> own;
  std::vector<std::vector<size_t>> deep_paths;
  std::vector<std::vector<const SharedType*>> deep_targets;
  // Hears changes to `m` alone. The key "y" set on `child` further down must not turn up in `own`.
  Subscription own_sub = tree.m->observers().subscribe([&](const Transaction&, const TypeEvent& e) {
    EXPECT_EQ(e.kind, TypeEventKind::Map);
    EXPECT_EQ(e.target, tree.m);
    // A failed ASSERT inside the lambda returns only from the lambda. It keeps the loop from
    // dereferencing null but does not end the test.
    ASSERT_NE(e.keys, nullptr);
    for (const std::string& k : sorted_keys(*e.keys))
      own.push_back(k);
  });
  Subscription deep_sub = tree.m->deep_observers().subscribe(
      [&](const Transaction&, const std::vector<const TypeEvent*>& events) {
        std::vector<size_t> paths;
        std::vector<const SharedType*> targets;
        for (const TypeEvent* e : events) {
          // `current_target` is the type being observed, the same for the whole batch, while
          // `target` is the type that changed.
          EXPECT_EQ(e->current_target, tree.m);
          paths.push_back(event_path_length(*e));
          targets.push_back(e->target);
        }
        deep_paths.push_back(paths);
        deep_targets.push_back(targets);
      });
  {
    Transaction txn = begin_transaction(doc);
    // The edits run from the deepest type up, the reverse of the expected event order, so events
    // passed on in the order of editing would fail the path check.
    append_values(txn, tree.grand, kA, {DocValue::number(1)});
    append_values(txn, tree.child, kA, {DocValue::number(2)}, "y");
    append_values(txn, tree.m, kA, {DocValue::number(3)}, "x");
    append_values(txn, tree.m, kA, {DocValue::number(4)}, "w");
  }
  // Both keys of `m` arrive, and "y" is absent because it belongs to `child`.
  EXPECT_EQ(own, (std::vector<std::string>{"w", "x"}));
  // One transaction gives one deep call carrying all three events, not a call per changed type.
  ASSERT_EQ(deep_paths.size(), 1u);
  // The path length counts the steps down from `m`: 0 for `m` itself, 1 for `child`, 2 for
  // `grand`.
  EXPECT_EQ(deep_paths[0], (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(deep_targets[0], (std::vector<const SharedType*>{tree.m, tree.child, tree.grand}));
}

TEST(TypeEvents, NoEventsForNewTypesOrKindsWithoutEvents) {
  Doc doc = new_doc();
  SharedType* hook;
  {
    Transaction txn = begin_transaction(doc);
    // The hook is made in an earlier transaction than its change, so the silence checked below
    // comes from its kind and not from its being new.
    hook = root_for_name(txn.store(), "hook", TypeRef::XmlHook);
  }
  int hook_events = 0, map_events = 0, deep_events = 0;
  Subscription a =
      hook->observers().subscribe([&](const Transaction&, const TypeEvent&) { ++hook_events; });
  Subscription b = hook->deep_observers().subscribe(
      [&](const Transaction&, const std::vector<const TypeEvent*>&) { ++deep_events; });
  SharedType* m;
  {
    Transaction txn = begin_transaction(doc);
    append_values(txn, hook, kA, {DocValue::number(1)}, "k");
    m = root_for_name(txn.store(), "m", TypeRef::Map);
  }
  // Subscribed after the transaction that made `m` has ended, so only the next one is counted.
  Subscription c = m->deep_observers().subscribe(
      [&](const Transaction&, const std::vector<const TypeEvent*>& events) {
        // Adds up events rather than calls. An extra event for `fresh` would arrive in the same
        // call and could be missed by counting calls.
        map_events += static_cast<int>(events.size());
      });
  {
    // A map made and filled in one transaction: its own changes make no event; only the root's
    // key does.
    Transaction txn = begin_transaction(doc);
    SharedType* fresh = append_type(txn, m, kA, TypeRef::Map, "fresh");
    append_values(txn, fresh, kA, {DocValue::number(1)}, "inside");
  }
  EXPECT_EQ(hook_events, 0);
  EXPECT_EQ(deep_events, 0);
  // The one event is for the key "fresh" on `m`; an event for "inside" would make it 2.
  EXPECT_EQ(map_events, 1);
}

// Whatever one transaction inserted and deleted reaches the update observers collected and
// merged, and that update rebuilds the document elsewhere.
TEST(CommitUpdate, IsEncodedAfterCleanUpAndReproducesTheDocument) {
  Doc doc = new_doc();
  UpdateRecorder recorder(doc);
  const std::vector<Bytes>& updates = recorder.updates;
  {
    Transaction txn = begin_transaction(doc);
    SharedType* t = root_for_name(txn.store(), "t", TypeRef::Text);
    append_text(txn, t, kA, "ab");
    append_text(txn, t, kA, "cd");
    // Relies on "ab" and "cd" still being separate items while the transaction is open:
    // `first_child` is "ab" alone, so "cd" survives.
    delete_item(txn, t->first_child);
    SharedType* m = root_for_name(txn.store(), "m", TypeRef::Map);
    SharedType* inner = append_type(txn, m, kA, TypeRef::Map, "inner");
    append_values(txn, inner, kA, {DocValue::number(1)}, "x");
    append_values(txn, inner, kA, {DocValue::number(2)}, "y");
    // Deleting the item that holds `inner` takes its entries "x" and "y" with it.
    delete_item(txn, inner->owner);
    append_values(txn, m, kA, {DocValue::string("kept")}, "z");
  }
  ASSERT_EQ(updates.size(), 1u);
  auto decoded = decode_update_v1(updates[0]);
  ASSERT_TRUE(decoded.ok());
  // Clocks under `kA`: "ab" 0-1, "cd" 2-3, the item of `inner` 4, "x" 5, "y" 6, "z" 7. `list`
  // refers into `decoded`, so it must not be used once `decoded` is moved from below.
  const BlockList& list = decoded->blocks.at(kA);
  // "ab" deleted and "cd" live; the inner map's item; its two entries as one GC range; "z".
  ASSERT_EQ(list.size(), 5u);
  EXPECT_TRUE(list[0].item()->content.is(ContentKind::Deleted));
  EXPECT_EQ(list[0].len(), 2u);
  EXPECT_EQ(list[1].item()->content.text().view(), "cd");
  EXPECT_TRUE(list[2].item()->content.is(ContentKind::Deleted));
  // The entries at clocks 5 and 6 went with their parent, so no item is left for them, just one
  // range of length 2.
  EXPECT_TRUE(list[3].is_gc());
  EXPECT_EQ(list[3].len(), 2u);

  Doc copy = new_doc();
  {
    Transaction txn = begin_transaction(copy);
    ASSERT_TRUE(apply_update(txn, std::move(decoded).value()).ok());
  }
  const std::vector<std::pair<std::string, View>> roots = {{"m", View::Map}, {"t", View::Text}};
  EXPECT_EQ(view_of(copy, roots), view_of(doc, roots));
  // Spelled out as well, because comparing the two documents alone would pass if both were wrong
  // in the same way.
  EXPECT_EQ(view_of(copy, roots),
            DocValue::map({{"m", DocValue::map({{"z", DocValue::string("kept")}})},
                           {"t", DocValue::string("cd")}}));
  // Deleted content still takes up clocks, so the states agree only if the update carried the
  // deleted and collected ranges too.
  EXPECT_EQ(state_of(copy), state_of(doc));
}

TEST(CommitUpdate, ASecondCommitDoesNothing) {
  Doc doc = new_doc();
  int calls = 0;
  Subscription sub =
      std::move(observe_update_v1(doc, [&](const Transaction&, ByteView) { ++calls; }).value());
  {
    Transaction txn = begin_transaction(doc);
    append_text(txn, root_for_name(txn.store(), "t", TypeRef::Text), kA, "x");
    commit(txn);
    EXPECT_TRUE(txn.committed());
    // Neither this call nor the end of the scope, where an uncommitted transaction would commit,
    // may reach the observer again.
    commit(txn);
  }
  EXPECT_EQ(calls, 1);
}

// A local-update observer hears the transactions made here, with the bytes every-update observers
// get, and never an applied peer's update.
TEST(CommitUpdate, LocalUpdateObserversHearOnlyTheReplicasOwnTransactions) {
  Doc doc = new_doc();
  std::vector<std::pair<Bytes, bool>> every;
  std::vector<Bytes> own;
  Subscription all = std::move(observe_update_v1(doc, [&](const Transaction& txn, ByteView u) {
                                 // Copies the bytes so they can be compared after the commit, and
                                 // notes whether the transaction counted as local.
                                 every.emplace_back(Bytes(u.begin(), u.end()), txn.local());
                               }).value());
  Subscription local = std::move(observe_local_update_v1(doc, [&](const Transaction&, ByteView u) {
                                   own.emplace_back(u.begin(), u.end());
                                 }).value());
  {
    Transaction txn = begin_transaction(doc);
    append_text(txn, root_for_name(txn.store(), "t", TypeRef::Text), kA, "x");
  }
  Doc peer = new_doc();
  Bytes from_peer;
  Subscription copy = std::move(observe_update_v1(peer, [&](const Transaction&, ByteView u) {
                                  // Overwritten at each commit of `peer`, so it holds the latest
                                  // update only. Each one has to be applied to `doc` before the
                                  // peer types again.
                                  from_peer.assign(u.begin(), u.end());
                                }).value());
  const auto peer_types = [&](const char* text) {
    Transaction txn = begin_transaction(peer);
    // The peer needs a client id of its own. Under `kA` its "y" would be ID {7, 0}, which "x"
    // already has in `doc`.
    append_text(txn, root_for_name(txn.store(), "t", TypeRef::Text), kA + 1, text);
  };
  peer_types("y");
  apply_bytes(doc, from_peer);

  ASSERT_EQ(every.size(), 2u);
  // The first entry is "x", typed here; the second is the peer's "y", which reaches `doc` as an
  // applied update.
  EXPECT_TRUE(every[0].second);
  EXPECT_FALSE(every[1].second);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0], every[0].first);

  // alone, it still hears the replica's own changes only
  all = Subscription();
  {
    Transaction txn = begin_transaction(doc);
    append_text(txn, get_root(txn.store(), "t"), kA, "z");
  }
  peer_types("w");
  apply_bytes(doc, from_peer);
  // "x" and "z" were heard; the peer's "y" and "w" were not.
  EXPECT_EQ(own.size(), 2u);
  // Still 2: the dropped subscription heard neither "z" nor "w".
  EXPECT_EQ(every.size(), 2u);
}

TEST(ObserverFailure, IsStoppedReportedAndTheCommitCarriesOn) {
  std::vector<std::string> reports;
  // The handler is set without naming a document and holds `reports` by reference, so it has to be
  // cleared before this test returns. Keep the checks up to that point as EXPECT, since a failing
  // ASSERT would return early with the handler still set.
  set_observer_failure_handler([&](std::string_view what) { reports.emplace_back(what); });
  Doc doc = new_doc();
  int other_calls = 0;
  Subscription thrower = std::move(observe_update_v1(doc, [](const Transaction&, ByteView) {
                                     throw std::runtime_error("observer broke");
                                   }).value());
  Subscription other = std::move(
      observe_update_v1(doc, [&](const Transaction&, ByteView) { ++other_calls; }).value());
  {
    Transaction txn = begin_transaction(doc);
    append_text(txn, root_for_name(txn.store(), "t", TypeRef::Text), kA, "x");
  }
  EXPECT_EQ(other_calls, 1);
  EXPECT_EQ(reports, (std::vector<std::string>{"observer broke"}));
  // The lock obtained here is a temporary that ends with the statement, so the next transaction
  // can begin.
  EXPECT_TRUE(try_lock_for_write(doc).has_value());  // committed and released

  // Clears the reference to `reports` and sets up the second case, an observer that throws with no
  // handler installed.
  set_observer_failure_handler(nullptr);
  {
    Transaction txn = begin_transaction(doc);
    delete_item(txn, get_root(txn.store(), "t")->first_child);
  }
  EXPECT_EQ(other_calls, 2);
  EXPECT_EQ(reports.size(), 1u);  // nobody to tell, and still no escape
}

TEST(Subdocuments, AnIntegratedSubdocumentJoinsTheDocumentAndLeavesWithItsItem) {
  DocOptions options = default_doc_options();
  // Set to a recognisable value so that the checks can tell that the subdocument took it over from
  // the document.
  options.collection_id = "col";
  Doc doc = doc_with_options(options);
  std::vector<std::pair<size_t, size_t>> changes;  // (added, loaded) per call
  size_t removed = 0;
  // Declared outside the block because subscribing needs a transaction's store, while the
  // subscription must outlive that transaction.
  Subscription sub;
  {
    Transaction txn = begin_transaction(doc);
    sub =
        init_observers(txn.store())
            .subdoc_changes.subscribe([&](const Transaction&, const SubdocChanges& c) {
              changes.emplace_back(c.added.size(), c.loaded.size());
              removed += c.removed.size();
              // Added subdocuments have joined before observers hear of them.
              for (const auto& entry : c.added) {
                EXPECT_EQ(entry.second.client_id(), doc.client_id());
                EXPECT_EQ(entry.second.options()->collection_id, std::optional<std::string>("col"));
              }
            });
  }
  UpdateBuilder u;
  u.group(kA, 0).item(
      {.root = "m",
       .key = "sub",
       .content = subdoc("guid-1", DocValue::map({{"autoLoad", DocValue::boolean(true)}}))});
  ASSERT_TRUE(apply_to(doc, u).ok());
  ASSERT_EQ(changes.size(), 1u);
  // The single subdocument is counted both as added and, with `autoLoad` set, as loaded.
  EXPECT_EQ(changes[0], (std::pair<size_t, size_t>{1, 1}));
  Doc subdoc;
  {
    // The scope ends this read before `apply_to` opens a write transaction below. The handle
    // copied into `subdoc` is used after it.
    ReadTransaction read = begin_read(doc);
    ASSERT_EQ(read.store().subdocs.size(), 1u);
    subdoc = read.store().subdocs.begin()->second;
    const ItemBlock* item = read.store().blocks.find_item(ID{kA, 0});
    // The link runs both ways: the item holds the subdocument, and the subdocument's store points
    // back to that item.
    EXPECT_EQ(subdoc.store_unlocked().holder, item);
  }
  EXPECT_EQ(subdoc.guid(), "guid-1");
  EXPECT_EQ(subdoc.client_id(), doc.client_id());
  EXPECT_EQ(subdoc.options()->collection_id, std::optional<std::string>("col"));

  UpdateBuilder del;
  // Client, first clock and length: the one-clock item {7, 0} that holds the subdocument.
  del.deleted(kA, 0, 1);
  ASSERT_TRUE(apply_to(doc, del).ok());
  EXPECT_EQ(removed, 1u);
  ReadTransaction read = begin_read(doc);
  EXPECT_TRUE(read.store().subdocs.empty());
}

// A document takes only so many subdocuments from its peers: an update that would take it past
// the bound, counting those it holds and those its pending content holds, is refused whole.
TEST(Subdocuments, AnUpdatePastTheBoundIsRefusedWithNothingApplied) {
  constexpr size_t kBound = 3;
  constexpr ClientID kB = 9;
  // `held` subdocuments placed, `waiting` held back (their origin is missing), then an update
  // of `added` new ones and `resent` of those held, with a text after them.
  struct Case {
    const char* name;
    size_t held, waiting, added, resent;
    bool accepted;
  };
  // With a bound of 3, 2 held + 2 new = 4 and 1 waiting + 3 new = 4 are refused. In the last case
  // 3 are held and the same 3 are sent again, which stays at 3 instead of reaching 6.
  const Case cases[] = {
      {"up to the bound", 0, 0, 3, 0, true},
      {"one past the bound in one update", 0, 0, 4, 0, false},
      {"the ones it holds count", 2, 0, 2, 0, false},
      {"the waiting ones count", 0, 1, 3, 0, false},
      {"the ones it holds already do not count again", 3, 0, 0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc = new_doc();
    UpdateBuilder before;
    auto& held = before.group(kA, 0);
    for (size_t i = 0; i < c.held; ++i) {
      // Only the first item names its root; the later ones are placed by their origin. Each
      // subdocument takes one clock, so item i follows {7, i - 1}.
      if (i == 0) {
        held.item({.root = "s", .content = subdoc("h0", DocValue::map({}))});
      } else {
        held.item({.origin = ID{kA, static_cast<Clock>(i - 1)},
                   .content = subdoc("h" + std::to_string(i), DocValue::map({}))});
      }
    }
    if (c.waiting > 0) {
      // The group starts at clock 5 and clocks 0 to 4 of this client are never sent. The first
      // item's origin {9, 4} is therefore missing, and the whole group waits.
      auto& waiting = before.group(kB, 5);
      for (size_t i = 0; i < c.waiting; ++i) {
        waiting.item({.origin = ID{kB, static_cast<Clock>(4 + i)},
                      .content = subdoc("w" + std::to_string(i), DocValue::map({}))});
      }
    }
    ASSERT_TRUE(apply_to(doc, before).ok());

    UpdateBuilder update;
    // The same IDs and content as in `before`, so these are repeats and not new subdocuments.
    auto& again = update.group(kA, 0);
    for (size_t i = 0; i < c.resent; ++i) {
      if (i == 0) {
        again.item({.root = "s", .content = subdoc("h0", DocValue::map({}))});
      } else {
        again.item({.origin = ID{kA, static_cast<Clock>(i - 1)},
                    .content = subdoc("h" + std::to_string(i), DocValue::map({}))});
      }
    }
    auto& fresh = update.group(kB + 1, 0);
    // The text takes clock 0, ahead of the new subdocuments, which follow from clock 1. If items
    // were applied until the bound was hit, the text would already be in and the checks on the
    // state and on root "t" would show it.
    fresh.item({.root = "t", .content = text("x")});
    for (size_t i = 0; i < c.added; ++i) {
      fresh.item({.origin = ID{kB + 1, static_cast<Clock>(i)},
                  .content = subdoc("n" + std::to_string(i), DocValue::map({}))});
    }
    StateVector state_before;
    {
      ReadTransaction read = begin_read(doc);
      state_before = state_vector_of(read);
    }
    // Declared outside the block so that the transaction has committed before the read below
    // begins; the initial value is always replaced.
    Status<UpdateError> result = Unit{};
    {
      Transaction txn = begin_transaction(doc);
      result = apply_update(txn, update.decode(), kBound);
    }
    ReadTransaction read = begin_read(doc);
    if (c.accepted) {
      EXPECT_TRUE(result.ok());
      // Resent subdocuments add nothing: the last case ends with 3 + 0.
      EXPECT_EQ(read.store().subdocs.size(), c.held + c.added);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, UpdateError::Kind::TooManySubdocuments);
    EXPECT_EQ(state_vector_of(read), state_before) << "part of the update was applied";
    // Waiting subdocuments are not in `subdocs`, so the count is `held` alone even in the case
    // where one waits.
    EXPECT_EQ(read.store().subdocs.size(), c.held);
    EXPECT_EQ(get_root(read.store(), "t"), nullptr);
  }
}

}  // namespace
}  // namespace crdt
