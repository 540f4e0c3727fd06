/*
 * Checks a document and its transactions through observable effects: identities, the states a
 * transaction reports, what a commit calls and sends, who waits for the lock, and what destroying
 * a sub-document leaves behind. Most tests open a transaction in an inner block, because leaving
 * that block runs the commit, calls the observers and frees the document lock. Observers write to
 * variables declared outside the block, which are examined once it has closed. The lock is the
 * state that steps share, so a second transaction on the same document in the same thread has to
 * wait until the first is gone.
 */
#include "crdt/doc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crdt/internal/doc_store.h"
#include "crdt/transaction.h"
#include "crdt/update.h"
#include "tests/crdt/support/replicas.h"
#include "tests/crdt/support/store_builder.h"
#include "tests/support/eventually.h"

namespace crdt {
namespace {

using namespace testkit;

// Below 128, so the ID takes a single byte in the update that is later compared byte for byte.
constexpr ClientID kA = 7;

using pavlet::testing::eventually;

TEST(DocOptions, DefaultsDrawFreshIdentities) {
  std::set<ClientID> clients;
  std::set<std::string> guids;
  for (int i = 0; i < 1000; ++i) {
    DocOptions o = default_doc_options();
    // Integers below 2^53 are exact in a double, so an ID in this range survives a number type
    // that has no 64-bit integers.
    EXPECT_LT(o.client_id, uint64_t{1} << 53);
    ASSERT_EQ(o.guid.size(), 36u);
    // The hyphens split the digits 8-4-4-4-12: the first sits at index 8, and the next at 8+1+4 =
    // 13, then 18 and 23.
    for (size_t k : {8u, 13u, 18u, 23u})
      EXPECT_EQ(o.guid[k], '-') << o.guid;
    EXPECT_EQ(o.guid[14], '4') << o.guid;  // the version digit, 15th counting from 1
    // Index 19 opens the fourth group. Its two top bits are fixed at 10 in a random UUID, which
    // leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(o.guid[19]), std::string::npos) << o.guid;
    EXPECT_EQ(o.guid.find_first_not_of("0123456789abcdef-"), std::string::npos) << o.guid;
    clients.insert(o.client_id);
    guids.insert(o.guid);
  }
  // The sets swallow duplicates, so a full count means that no draw repeated.
  EXPECT_EQ(clients.size(), 1000u);
  EXPECT_EQ(guids.size(), 1000u);

  DocOptions o = default_doc_options();
  EXPECT_FALSE(o.collection_id);
  EXPECT_EQ(o.offset_kind, OffsetKind::Bytes);
  EXPECT_FALSE(o.skip_gc);
  EXPECT_FALSE(o.auto_load);
  EXPECT_TRUE(o.should_load);

  Doc a = new_doc(), b = new_doc();
  EXPECT_NE(a.client_id(), b.client_id());
  EXPECT_NE(a.guid(), b.guid());
  // Equality goes by identity and not by content: two empty documents differ, while a copied
  // handle equals its source.
  EXPECT_FALSE(a == b);
  Doc copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_EQ(copy.identity(), a.identity());
}

TEST(Transaction, BeforeAndAfterStateFromTheInsertSet) {
  Doc doc = new_doc();
  {
    Transaction first = begin_transaction(doc);
    append_text(first, root_for_name(first.store(), "t", TypeRef::Text), kA, "abcde");
  }
  Transaction txn = begin_transaction(doc);
  append_text(txn, get_root(txn.store(), "t"), kA, "fgh");
  // "abcde" took clocks 0 to 4, so the next free clock was 5. "fgh" takes 5 to 7, which gives an
  // after state of 8 and the half-open range {5, 8}. Both states can be read while the transaction
  // is still open.
  EXPECT_EQ(txn.before_state().get(kA), 5u);
  EXPECT_EQ(txn.after_state().get(kA), 8u);
  EXPECT_EQ(txn.insert_set.at(kA), (ClockRanges{{5, 8}}));
}

TEST(Transaction, OriginUpToEightBytesAndBeyond) {
  Doc doc = new_doc();
  // The temporary transaction ends with this statement, which frees the lock for the loop below.
  EXPECT_FALSE(begin_transaction(doc).origin());
  // The lengths are 0, 7 and 40 bytes. The empty one must still count as an origin, distinct from
  // having none.
  for (std::string origin : {std::string(), std::string("z-order"), std::string(40, 'o')}) {
    ByteView bytes(reinterpret_cast<const uint8_t*>(origin.data()), origin.size());
    Transaction txn = new_transaction(lock_for_write(doc), bytes);
    ASSERT_TRUE(txn.origin());
    EXPECT_EQ(std::string(txn.origin()->begin(), txn.origin()->end()), origin);
  }
}

TEST(Commit, AnIdleTransactionCallsObserversButSendsNoUpdate) {
  Doc doc = new_doc();
  std::vector<std::string> calls;
  // Registered before the setup transaction opens, since registration fails while the document is
  // in use.
  Subscription update_sub = std::move(observe_update_v1(doc, [&](const Transaction&, ByteView) {
                                        calls.push_back("update");
                                      }).value());
  std::vector<Subscription> subs;
  {
    Transaction setup = begin_transaction(doc);
    // Observers added through the store of an open transaction already take part in that
    // transaction's own commit, as the first check of the calls shows.
    DocEvents& events = init_observers(setup.store());
    subs.push_back(
        events.before_observers.subscribe([&](const Transaction&) { calls.push_back("before"); }));
    subs.push_back(
        events.after_observers.subscribe([&](const Transaction&) { calls.push_back("after"); }));
    subs.push_back(
        events.after_cleanup.subscribe([&](const Transaction&, const CommitSummary& summary) {
          // Nothing was inserted or deleted, so the states match and the delete set is empty. That
          // is the case in which no update is sent.
          EXPECT_EQ(summary.before_state, summary.after_state);
          EXPECT_TRUE(summary.delete_set.empty());
          calls.push_back("cleanup");
        }));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "after", "cleanup"}));
  // The lock was released after the commit.
  EXPECT_TRUE(try_lock_for_write(doc).has_value());
  calls.clear();
  { Transaction idle = begin_transaction(doc); }
  // The same three calls come again, so a subscription lasts from one commit to the next.
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "after", "cleanup"}));
}

TEST(Commit, UpdateObserversGetTheTransactionsUpdate) {
  Doc doc = new_doc();
  std::vector<Bytes> updates;
  Subscription sub = std::move(observe_update_v1(doc, [&](const Transaction& txn, ByteView u) {
                                 EXPECT_TRUE(txn.committed());
                                 // Copied into owned bytes, because the updates are decoded long
                                 // after the callback and its view have ended.
                                 updates.emplace_back(u.begin(), u.end());
                               }).value());
  {
    Transaction txn = begin_transaction(doc);
    SharedType* text = root_for_name(txn.store(), "t", TypeRef::Text);
    append_text(txn, text, kA, "hello");
  }
  {
    Transaction txn = begin_transaction(doc);
    SharedType* text = get_root(txn.store(), "t");
    append_text(txn, text, kA, " world");
    SharedType* map = root_for_name(txn.store(), "m", TypeRef::Map);
    // Clocks 5 to 10 went to " world", so the array placed under the key "list" gets clock 11 and
    // forms a second block in this update.
    append_type(txn, map, kA, TypeRef::Array, "list");
  }
  {
    Transaction txn = begin_transaction(doc);
    delete_item(txn, get_root(txn.store(), "t")->first_child);
  }
  ASSERT_EQ(updates.size(), 3u);

  auto first = decode_update_v1(updates[0]);
  ASSERT_TRUE(first.ok());
  const BlockList& a1 = first->blocks.at(kA);
  ASSERT_EQ(a1.size(), 1u);
  EXPECT_EQ(a1[0].item()->content.text().view(), "hello");
  EXPECT_EQ(a1[0].item()->parent.root_name_view(), "t");
  EXPECT_TRUE(first->delete_set.empty());

  // The second holds only what the second transaction added, from clock 5 on.
  auto second = decode_update_v1(updates[1]);
  ASSERT_TRUE(second.ok());
  const BlockList& a2 = second->blocks.at(kA);
  ASSERT_EQ(a2.size(), 2u);
  EXPECT_EQ(a2[0].clock(), 5u);
  // "hello" holds clocks 0 to 4, so the left neighbour of " world" is the unit at clock 4.
  EXPECT_EQ(a2[0].item()->origin.value(), (ID{kA, 4}));
  EXPECT_EQ(a2[1].item()->parent.root_name_view(), "m");
  EXPECT_EQ(a2[1].item()->parent_sub.view(), "list");
  EXPECT_EQ(a2[1].item()->content.type()->kind, TypeRef::Array);

  // A transaction that only deleted: no client groups, then its delete set. The second commit
  // merged "hello" and " world" into one block, so the first child is all eleven units.
  EXPECT_EQ(updates[2], (Bytes{0x00, 0x01, kA, 0x01, 0x00, 0x0B}));

  for (const Bytes& u : updates) {
    auto decoded = decode_update_v1(u);
    ASSERT_TRUE(decoded.ok());
    // Encoding the decoded update gives the same bytes, so decoding loses nothing in these three
    // cases.
    EXPECT_EQ(encode_update_v1(*decoded), u);
  }
}

TEST(Commit, BlocksBehindAHoleWaitForTheUpdateThatFillsIt) {
  Doc doc = new_doc();
  UpdateRecorder recorder(doc);
  const std::vector<Bytes>& updates = recorder.updates;
  {
    Transaction txn = begin_transaction(doc);
    append_text(txn, root_for_name(txn.store(), "t", TypeRef::Text), kA, "abc");
  }
  {
    Transaction txn = begin_transaction(doc);
    DocStore& store = txn.store();
    // "abc" fills clocks 0 to 2, the hole covers 3 and 4, and the item built next sits at 5 with
    // an origin that lies inside the hole.
    put_hole(store.blocks, kA, 3, 2);
    ItemBlock* later = store.blocks.arena().create(
        ID{kA, 5}, 1, OptionalId(ID{kA, 4}), OptionalId(), ItemParent::type(get_root(store, "t")),
        SharedText(), BlockContent::string(ShortText("f")));
    put_block(store.blocks, kA, BlockRef::item(later));
    // The block was put into the store by hand, so its range has to be entered by hand too. The
    // after state is read from this set and would otherwise stay at 3.
    add_range(txn.insert_set, kA, 5, 6);
    EXPECT_EQ(txn.before_state().get(kA), 3u);
    EXPECT_EQ(txn.after_state().get(kA), 6u);
  }
  // The states differ, so an update goes out; but the writer's clock in the store still stops
  // at the hole, so the update holds none of its blocks.
  ASSERT_EQ(updates.size(), 2u);
  // One zero for no client groups and one for an empty delete set.
  EXPECT_EQ(updates[1], (Bytes{0x00, 0x00}));
}

TEST(Commit, DroppedSubscriptionIsNotCalled) {
  Doc doc = new_doc();
  int calls = 0;
  auto sub = observe_update_v1(doc, [&](const Transaction&, ByteView) { ++calls; });
  ASSERT_TRUE(sub.ok());
  sub->release();
  {
    Transaction txn = begin_transaction(doc);
    append_text(txn, root_for_name(txn.store(), "t", TypeRef::Text), kA, "x");
  }
  EXPECT_EQ(calls, 0);
  Transaction txn = begin_transaction(doc);
  EXPECT_EQ(txn.store().events->update_v1.size(), 0u);  // drained by the commit
}

TEST(ObserveUpdate, FailsAtOnceWhileTheDocumentIsInUse) {
  Doc doc = new_doc();
  {
    Transaction open = begin_transaction(doc);
    auto sub = observe_update_v1(doc, [](const Transaction&, ByteView) {});
    // Registration reports failure and does not wait. Waiting here would never end, since this
    // same thread holds the transaction.
    EXPECT_FALSE(sub.ok());
  }
  {
    ReadTransaction reader = begin_read(doc);
    // A reader is enough to refuse it, so registration needs the document to itself.
    EXPECT_FALSE(observe_update_v1(doc, [](const Transaction&, ByteView) {}).ok());
  }
  auto sub = observe_update_v1(doc, [](const Transaction&, ByteView) {});
  EXPECT_TRUE(sub.ok());
  // The registration released the lock again.
  EXPECT_TRUE(try_lock_for_write(doc).has_value());

  // Another thread's open transaction counts as well.
  std::atomic<bool> opened{false}, done{false};
  std::thread writer([&] {
    Transaction txn = begin_transaction(doc);
    opened = true;
    ASSERT_TRUE(eventually([&] { return done.load(); }));
  });
  ASSERT_TRUE(eventually([&] { return opened.load(); }));
  EXPECT_FALSE(observe_update_v1(doc, [](const Transaction&, ByteView) {}).ok());
  done = true;
  writer.join();
}

TEST(DocLock, TransactionWaitsForAReader) {
  Doc doc = new_doc();
  std::vector<std::string> order;
  std::mutex order_mu;
  auto note = [&](const char* what) {
    std::lock_guard g(order_mu);
    order.push_back(what);
  };
  // Held by pointer so that the read can be ended at a chosen moment and not at the end of the
  // scope.
  auto reader = std::make_unique<ReadTransaction>(begin_read(doc));
  std::thread writer([&] {
    Transaction txn = begin_transaction(doc);
    note("writer");
  });
  // Waiting for the count proves that the writer is blocked. The note must then come before the
  // reset, because the writer may run as soon as the reader is gone.
  ASSERT_TRUE(eventually([&] { return doc.lock().waiting_writers() == 1; }));
  note("reader done");
  reader.reset();
  writer.join();
  EXPECT_EQ(order, (std::vector<std::string>{"reader done", "writer"}));
}

TEST(DocLock, AWaitingWriterKeepsNewReadersOut) {
  Doc doc = new_doc();
  std::vector<std::string> order;
  std::mutex order_mu;
  auto note = [&](const char* what) {
    std::lock_guard g(order_mu);
    order.push_back(what);
  };
  auto first_reader = std::make_unique<ReadTransaction>(begin_read(doc));
  std::thread writer([&] {
    Transaction txn = begin_transaction(doc);
    note("writer");
  });
  ASSERT_TRUE(eventually([&] { return doc.lock().waiting_writers() == 1; }));
  // A reader arriving now queues behind the writer although only readers hold the lock.
  std::thread late_reader([&] {
    ReadTransaction r = begin_read(doc);
    note("late reader");
  });
  ASSERT_TRUE(eventually([&] { return doc.lock().waiting_readers() == 1; }));
  // Only a reader holds the lock here, so it is the queued writer that makes this attempt fail.
  EXPECT_FALSE(doc.lock().try_lock_shared());
  first_reader.reset();
  writer.join();
  late_reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(DocLock, ReadersShareTheLock) {
  Doc doc = new_doc();
  ReadTransaction a = begin_read(doc);
  std::atomic<bool> read{false};
  std::thread other([&] {
    ReadTransaction b = begin_read(doc);
    read = true;
  });
  // This thread still holds its own read, so the join could not return if readers shut each other
  // out.
  other.join();
  EXPECT_TRUE(read);
  EXPECT_FALSE(try_lock_for_write(doc).has_value());
}

TEST(DestroyDoc, ReplacesTheHoldersDocumentAndTellsObservers) {
  Doc parent = new_doc();
  DocOptions sub_options = default_doc_options();
  sub_options.collection_id = "c";
  Doc sub = doc_with_options(sub_options);
  {
    Transaction txn = begin_transaction(parent);
    SharedType* map = root_for_name(txn.store(), "m", TypeRef::Map);
    ItemBlock* holder = append_item(txn, map, kA, BlockContent::doc(sub), 1, "sub");
    // The two documents have separate locks, so both transactions can be open at once. The link
    // back from the sub-document to its holding item is set by hand.
    Transaction sub_txn = begin_transaction(sub);
    sub_txn.store().holder = holder;
  }
  int destroyed = 0;
  Subscription on_destroyed;
  {
    Transaction sub_txn = begin_transaction(sub);
    on_destroyed =
        init_observers(sub_txn.store()).destroyed.subscribe([&](const Transaction&, const Doc& d) {
          // The observer is handed the document being destroyed and not its replacement.
          EXPECT_TRUE(d == sub);
          ++destroyed;
        });
  }

  Transaction txn = begin_transaction(parent);
  destroy_doc(sub, txn);
  EXPECT_EQ(destroyed, 1);
  ItemBlock* holder = get_root(txn.store(), "m")->entry("sub");
  const Doc& fresh = holder->content.doc();
  // The replacement has a new identity but keeps the guid and the collection. It is not marked for
  // loading, although the default is to load.
  EXPECT_FALSE(fresh == sub);
  EXPECT_EQ(fresh.guid(), sub.guid());
  EXPECT_FALSE(fresh.options()->should_load);
  EXPECT_EQ(fresh.options()->collection_id, std::optional<std::string>("c"));
  EXPECT_EQ(fresh.store_unlocked().holder, holder);
  EXPECT_EQ(sub.store_unlocked().holder, nullptr);
  SubdocChanges* changes = txn.subdoc_changes_if_any();
  ASSERT_NE(changes, nullptr);
  // Both sets name the replacement's identity and not that of the destroyed document.
  EXPECT_EQ(changes->added.count(fresh.identity()), 1u);
  EXPECT_EQ(changes->removed.count(fresh.identity()), 1u);
  EXPECT_EQ(sub.store_unlocked().events, nullptr);
}

TEST(ClockNow, MillisecondsSinceTheEpoch) {
  uint64_t now = clock_now_ms();
  // The bound also fixes the unit, since a count in seconds would be a thousand times too small.
  EXPECT_GT(now, uint64_t{1600000000000});  // after September 2020
  EXPECT_GE(clock_now_ms(), now);
}

}  // namespace
}  // namespace crdt
