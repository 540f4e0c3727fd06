// Type events after a commit: the keys a map changed with their old values, the deltas of texts
// (with attributes), arrays and XML children, the paths of deep events, and the transaction's
// origin and whether it was local. Each event is also checked on a replica that received the
// same changes as an update: events say the same whoever made the change.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crdt/array_edit.h"
#include "crdt/events.h"
#include "crdt/map_edit.h"
#include "crdt/read_view.h"
#include "crdt/text_edit.h"
#include "crdt/xml_edit.h"
#include "tests/crdt/support/doc_view.h"
#include "tests/crdt/support/replicas.h"
#include "tests/crdt/support/update_builder.h"

namespace crdt {
namespace {

using namespace testkit;

// An event as plain values, so that one comparison checks all of it.
DocValue describe(const TypeEvent& e) {
  std::vector<std::pair<std::string, DocValue>> out;
  std::vector<DocValue> path;
  for (const PathSegment& s : event_path(e))
    path.push_back(s.by_key ? str(s.key) : num(s.index));
  if (!path.empty()) out.emplace_back("path", DocValue::array(std::move(path)));
  std::vector<std::pair<std::string, DocValue>> keys;
  for (const KeyChange& k : event_key_changes(e)) {
    const char* action = k.action == KeyAction::Add      ? "add"
                         : k.action == KeyAction::Update ? "update"
                                                         : "delete";
    std::vector<std::pair<std::string, DocValue>> change = {{"action", str(action)}};
    if (k.old_value)
      change.emplace_back("old", k.old_value->is_value() ? k.old_value->value() : str("<type>"));
    keys.emplace_back(k.key, DocValue::map(std::move(change)));
  }
  if (!keys.empty()) out.emplace_back("keys", DocValue::map(std::move(keys)));
  std::vector<DocValue> delta;
  for (const Delta& d : event_delta(e)) {
    std::vector<std::pair<std::string, DocValue>> op;
    if (d.kind == Delta::Kind::Insert) {
      if (d.values.empty()) {
        op.emplace_back("insert", str(d.text));
      } else {
        std::vector<DocValue> values;
        for (const SharedValue& v : d.values)
          values.push_back(v.is_value() ? v.value() : str("<type>"));
        op.emplace_back("insert", DocValue::array(std::move(values)));
      }
    } else {
      op.emplace_back(d.kind == Delta::Kind::Retain ? "retain" : "delete", num(d.len));
    }
    if (!d.attributes.empty()) {
      op.emplace_back("attributes", DocValue::map(std::vector<std::pair<std::string, DocValue>>(
                                        d.attributes.begin(), d.attributes.end())));
    }
    delta.push_back(DocValue::map(std::move(op)));
  }
  if (!delta.empty()) out.emplace_back("delta", DocValue::array(std::move(delta)));
  return DocValue::map(std::move(out));
}

// Keeps what the observers of one root saw, commit by commit: each call's events described,
// with the transaction's origin and locality.
struct Seen {
  struct Call {
    std::vector<DocValue> events;
    std::string origin;
    bool local = false;
  };
  std::vector<Call> calls;
  Subscription sub;

  void record(const Transaction& txn, const std::vector<const TypeEvent*>& events) {
    Call call;
    for (const TypeEvent* e : events)
      call.events.push_back(describe(*e));
    if (auto origin = txn.origin()) call.origin.assign(origin->begin(), origin->end());
    call.local = txn.local();
    calls.push_back(std::move(call));
  }
};

void watch(const Doc& doc, const char* root, TypeRef kind, Seen& seen, bool deep) {
  Transaction txn = begin_transaction(doc);
  SharedType& type = *root_for_name(txn.store(), root, kind);
  if (deep) {
    seen.sub = observe_deep(
        txn, type, [&seen](const Transaction& t, const auto& events) { seen.record(t, events); });
  } else {
    seen.sub = observe(txn, type,
                       [&seen](const Transaction& t, const TypeEvent& e) { seen.record(t, {&e}); });
  }
}

// Runs each edit in a transaction of `doc` with the origin "me", and replays the commits on a
// second replica; both observers must see the same events, once local and once remote.
struct Pair {
  Doc doc = replica(5);
  Doc other = replica(6);
  Seen mine;
  Seen theirs;
  std::vector<Bytes> updates;
  Subscription sub;

  Pair(const char* root, TypeRef kind, bool deep) {
    watch(doc, root, kind, mine, deep);
    watch(other, root, kind, theirs, deep);
    sub = std::move(observe_update_v1(doc, [this](const Transaction&, ByteView u) {
                      updates.emplace_back(u.begin(), u.end());
                    }).value());
  }

  void edit(const std::function<void(Transaction&)>& fn) {
    const std::string me = "me";
    {
      Transaction txn =
          begin_transaction(doc, ByteView(reinterpret_cast<const uint8_t*>(me.data()), me.size()));
      fn(txn);
    }
    apply_bytes(other, updates.back());
  }

  // The events of the last commit, checked to be the same on both replicas.
  std::vector<DocValue> last() {
    EXPECT_FALSE(mine.calls.empty());
    EXPECT_EQ(mine.calls.size(), theirs.calls.size());
    if (mine.calls.empty() || theirs.calls.empty()) return {};
    const Seen::Call& a = mine.calls.back();
    const Seen::Call& b = theirs.calls.back();
    EXPECT_TRUE(a.local);
    EXPECT_EQ(a.origin, "me");
    EXPECT_FALSE(b.local);
    EXPECT_EQ(b.origin, "");
    EXPECT_EQ(DocValue::array(a.events), DocValue::array(b.events));
    return a.events;
  }
};

DocValue key(const char* action) {
  return DocValue::map({{"action", str(action)}});
}
DocValue key(const char* action, DocValue old) {
  return DocValue::map({{"action", str(action)}, {"old", std::move(old)}});
}

TEST(TypeEvents, MapEventsNameEachChangedKeyWithItsOldValue) {
  Pair p("m", TypeRef::Map, false);
  auto m = [](Transaction& txn) -> SharedType& { return *get_root(txn.store(), "m"); };
  p.edit([&](Transaction& txn) {
    map_set(txn, m(txn), "a", num(1));
    map_set(txn, m(txn), "b", num(2));
    map_set(txn, m(txn), "gone", num(0));
    map_delete(txn, m(txn), "gone");  // came and went: no change
  });
  EXPECT_EQ(p.last(), std::vector<DocValue>{DocValue::map(
                          {{"keys", DocValue::map({{"a", key("add")}, {"b", key("add")}})}})});
  p.edit([&](Transaction& txn) {
    map_set(txn, m(txn), "a", num(3));
    map_set(txn, m(txn), "a", num(4));  // the old value is the one before the commit
    map_delete(txn, m(txn), "b");
    map_set_type(txn, m(txn), "c", TypeRef::Array);
  });
  EXPECT_EQ(p.last(), std::vector<DocValue>{
                          DocValue::map({{"keys", DocValue::map({{"a", key("update", num(1))},
                                                                 {"b", key("delete", num(2))},
                                                                 {"c", key("add")}})}})});
}

TEST(TypeEvents, TextDeltasCarryTheirAttributes) {
  const DocValue yes = DocValue::boolean(true);
  Pair p("t", TypeRef::Text, false);
  auto t = [](Transaction& txn) -> SharedType& { return *get_root(txn.store(), "t"); };
  p.edit([&](Transaction& txn) { ASSERT_TRUE(text_insert(txn, t(txn), 0, "hello world").ok()); });
  EXPECT_EQ(p.last(),
            std::vector<DocValue>{DocValue::map(
                {{"delta", DocValue::array({DocValue::map({{"insert", str("hello world")}})})}})});

  p.edit([&](Transaction& txn) {
    ASSERT_TRUE(text_format(txn, t(txn), 6, 5, {{"bold", yes}}).ok());
  });
  EXPECT_EQ(
      p.last(),
      std::vector<DocValue>{DocValue::map(
          {{"delta",
            DocValue::array({DocValue::map({{"retain", num(6)}}),
                             DocValue::map({{"retain", num(5)},
                                            {"attributes", DocValue::map({{"bold", yes}})}})})}})});

  p.edit([&](Transaction& txn) {
    ASSERT_TRUE(text_delete(txn, t(txn), 0, 6).ok());
    ASSERT_TRUE(text_insert(txn, t(txn), 5, "!").ok());  // inside the bold run: bold too
    ASSERT_TRUE(text_format(txn, t(txn), 0, 2, {{"bold", DocValue::null()}}).ok());
  });
  EXPECT_EQ(p.last(),
            std::vector<DocValue>{DocValue::map(
                {{"delta",
                  DocValue::array(
                      {DocValue::map({{"delete", num(6)}}),
                       DocValue::map({{"retain", num(2)},
                                      {"attributes", DocValue::map({{"bold", DocValue::null()}})}}),
                       DocValue::map({{"retain", num(3)}}),
                       DocValue::map({{"insert", str("!")},
                                      {"attributes", DocValue::map({{"bold", yes}})}})})}})});
}

// A board-like tree: objects (map) -> record (map) -> list (array) -> an item (map). One deep
// observer on the root hears about every level in one call, shallower events first.
TEST(TypeEvents, DeepObserversHearEveryLevelWithItsPath) {
  Pair p("objects", TypeRef::Map, true);
  auto objects = [](Transaction& txn) -> SharedType& { return *get_root(txn.store(), "objects"); };
  p.edit([&](Transaction& txn) {
    SharedType* record = map_set_type(txn, objects(txn), "r1", TypeRef::Map);
    SharedType* list = map_set_type(txn, *record, "list", TypeRef::Array);
    ASSERT_TRUE(array_push(txn, *list, {num(1)}).ok());
    ASSERT_TRUE(array_insert_type(txn, *list, 1, TypeRef::Map).ok());
  });
  // Everything below the new record is new with it: one event, on the root.
  EXPECT_EQ(p.last(),
            std::vector<DocValue>{DocValue::map({{"keys", DocValue::map({{"r1", key("add")}})}})});

  p.edit([&](Transaction& txn) {
    SharedType* record = map_get(txn, objects(txn), "r1")->type();
    SharedType* list = map_get(txn, *record, "list")->type();
    map_set(txn, *array_get(txn, *list, 1)->type(), "k", str("v"));
    ASSERT_TRUE(array_insert(txn, *list, 0, {num(0)}).ok());
    map_set(txn, *record, "title", str("T"));
  });
  const std::vector<DocValue> events = p.last();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], DocValue::map({{"path", DocValue::array({str("r1")})},
                                      {"keys", DocValue::map({{"title", key("add")}})}}));
  EXPECT_EQ(events[1], DocValue::map({{"path", DocValue::array({str("r1"), str("list")})},
                                      {"delta", DocValue::array({DocValue::map(
                                                    {{"insert", DocValue::array({num(0)})}})})}}));
  // The path names the item's index after the commit.
  EXPECT_EQ(events[2], DocValue::map({{"path", DocValue::array({str("r1"), str("list"), num(2)})},
                                      {"keys", DocValue::map({{"k", key("add")}})}}));
}

TEST(TypeEvents, XmlElementsReportAttributesAndChildren) {
  Pair p("note", TypeRef::XmlFragment, true);
  auto note = [](Transaction& txn) -> SharedType& { return *get_root(txn.store(), "note"); };
  p.edit([&](Transaction& txn) {
    auto para = xml_insert_element(txn, note(txn), 0, "paragraph");
    ASSERT_TRUE(para.ok());
    xml_set_attribute(txn, **para, "class", str("x"));
  });
  EXPECT_EQ(p.last(), std::vector<DocValue>{DocValue::map(
                          {{"delta", DocValue::array({DocValue::map(
                                         {{"insert", DocValue::array({str("<type>")})}})})}})});
  p.edit([&](Transaction& txn) {
    SharedType* para = xml_children(txn, note(txn)).at(0).type();
    xml_set_attribute(txn, *para, "class", str("y"));
    auto run = xml_insert_text(txn, *para, 0);
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(text_insert(txn, **run, 0, "hi").ok());
  });
  EXPECT_EQ(p.last(), std::vector<DocValue>{DocValue::map(
                          {{"path", DocValue::array({num(0)})},
                           {"keys", DocValue::map({{"class", key("update", str("x"))}})},
                           {"delta", DocValue::array({DocValue::map(
                                         {{"insert", DocValue::array({str("<type>")})}})})}})});
}

// A writer's map placed behind a gap in its clocks, then the gap filled in the same transaction
// that changes the map: the map existed before that transaction and must have its event.
TEST(TypeEvents, ATypeBehindAFilledGapKeepsItsEvents) {
  constexpr ClientID kA = 7;
  UpdateBuilder first;
  first.group(kA, 0).item({.root = "m", .key = "k0", .content = any({DocValue::number(0)})});
  first.group(kA, 2).item({.root = "m", .key = "inner", .content = type(TypeRef::Map)});
  UpdateBuilder second;
  second.group(kA, 1).item({.root = "m", .key = "k1", .content = any({DocValue::number(1)})});
  second.group(9, 0).item({.parent = ID{kA, 2}, .key = "x", .content = any({DocValue::number(5)})});

  Doc doc = replica(3);
  Seen seen;
  watch(doc, "m", TypeRef::Map, seen, true);
  apply_bytes(doc, first.bytes());
  apply_bytes(doc, second.bytes());
  ASSERT_EQ(seen.calls.size(), 2u);
  EXPECT_EQ(DocValue::array(seen.calls[1].events),
            DocValue::array({DocValue::map({{"keys", DocValue::map({{"k1", key("add")}})}}),
                             DocValue::map({{"path", DocValue::array({str("inner")})},
                                            {"keys", DocValue::map({{"x", key("add")}})}})}));
  EXPECT_FALSE(seen.calls[1].local);
}

}  // namespace
}  // namespace crdt
