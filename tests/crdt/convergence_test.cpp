// Replicas that receive the same updates in any order, with duplicates and with content arriving
// before what it depends on, end up showing the same document with the same state vector and
// nothing pending.
//
// Several writers edit their own copies (text, a list, a map, types nested in both, deletions,
// inserts of several writers at one position) by writing updates by hand against what their copy
// shows, and exchange them now and then. Every update, together with a few whole-state snapshots
// taken on the way, is then delivered to fresh replicas in shuffled orders. Each replica's
// commits are replayed in turn on a follower document from their update_v1 bytes alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crdt/apply_update.h"
#include "crdt/internal/doc_store.h"
#include "crdt/merge_updates.h"
#include "crdt/transaction.h"
#include "tests/crdt/support/doc_view.h"
#include "tests/crdt/support/rng.h"
#include "tests/crdt/support/update_builder.h"

namespace crdt {
namespace {

using namespace testkit;

const std::vector<std::pair<std::string, View>> kRoots = {
    {"text", View::Text}, {"list", View::Array}, {"map", View::Map}};

// What one writer's copy shows of a type, as IDs (nothing that points into the copy).
struct TypeView {
  std::optional<std::string> root;  // a root's name, else the type is held by `owner`
  ID owner;
  TypeRef kind = TypeRef::Undefined;
  std::vector<ID> units;                      // every unit of the sequence, deleted ones too
  std::vector<std::pair<ID, uint32_t>> live;  // live sequence items: first unit and length
  std::map<std::string, ID> rightmost;        // per key, the last unit of its rightmost item
  std::vector<std::pair<std::string, ID>> live_entries;  // keys with a live value: its item
};

struct DocView {
  std::vector<TypeView> types;  // the roots "text", "list", "map" first, then nested types
  Clock next_clock = 0;
};

void view_type(const SharedType* type, TypeView view, std::vector<TypeView>& out) {
  view.kind = type->kind;
  std::vector<std::pair<const SharedType*, ID>> children;
  for (const ItemBlock* i = type->first_child; i != nullptr; i = i->right) {
    for (uint32_t k = 0; k < i->len; ++k)
      view.units.push_back(ID{i->id.client, i->id.clock + k});
    if (i->is_deleted()) continue;
    view.live.emplace_back(i->id, i->len);
    if (i->content.is(ContentKind::Type)) children.emplace_back(i->content.type(), i->id);
  }
  std::vector<std::pair<std::string, const ItemBlock*>> entries;
  for (const auto& entry : type->entries)
    entries.emplace_back(std::string(entry.first.view()), entry.second);
  std::sort(entries.begin(), entries.end());  // the map's own order differs between copies
  for (const auto& [key, item] : entries) {
    view.rightmost[key] = item->last_id();
    if (item->is_deleted()) continue;
    view.live_entries.emplace_back(key, item->id);
    if (item->content.is(ContentKind::Type)) children.emplace_back(item->content.type(), item->id);
  }
  out.push_back(std::move(view));
  for (const auto& child : children) {
    TypeView nested;
    nested.owner = child.second;
    view_type(child.first, std::move(nested), out);
  }
}

DocView writer_view(const Doc& doc, ClientID writer) {
  ReadTransaction read = begin_read(doc);
  const DocStore& store = read.store();
  DocView view;
  std::vector<TypeView> nested;
  for (const char* name : {"text", "list", "map"}) {
    TypeView root;
    root.root = name;
    if (const SharedType* type = get_root(store, name)) {
      std::vector<TypeView> found;
      view_type(type, std::move(root), found);
      view.types.push_back(std::move(found.front()));
      nested.insert(nested.end(), found.begin() + 1, found.end());
    } else {
      view.types.push_back(std::move(root));
    }
  }
  view.types.insert(view.types.end(), nested.begin(), nested.end());
  const BlockList* own = store.blocks.list(writer);
  view.next_clock = own == nullptr ? 0 : own->end_clock();
  return view;
}

ContentSpec some_text(Rng& rng) {
  std::string s(1 + rng.below(4), 'a');
  for (char& c : s)
    c = static_cast<char>('a' + rng.below(26));
  return text(s);
}

ContentSpec some_values(Rng& rng, size_t count) {
  std::vector<DocValue> values;
  for (size_t i = 0; i < count; ++i)
    values.push_back(DocValue::number(static_cast<double>(rng.below(1000))));
  return any(values);
}

ContentSpec some_type(Rng& rng) {
  const TypeRef kinds[] = {TypeRef::Map, TypeRef::Array, TypeRef::Text};
  return type(kinds[rng.below(3)]);
}

bool is_sequence(const TypeView& t) {
  return t.root ? *t.root != "map" : (t.kind == TypeRef::Array || t.kind == TypeRef::Text);
}

// An item into `t`'s sequence at gap `gap` (0: before everything).
ItemSpec sequence_item(const TypeView& t, size_t gap, ContentSpec content) {
  ItemSpec s;
  if (gap > 0) s.origin = t.units[gap - 1];
  if (gap < t.units.size()) s.right_origin = t.units[gap];
  if (!s.origin && !s.right_origin) {
    if (t.root) {
      s.root = *t.root;
    } else {
      s.parent = t.owner;
    }
  }
  s.content = std::move(content);
  return s;
}

// A new value of `key` in map `t`: to the right of the key's current item when there is one.
ItemSpec map_item(const TypeView& t, const std::string& key, ContentSpec content) {
  ItemSpec s;
  s.key = key;
  auto it = t.rightmost.find(key);
  if (it != t.rightmost.end()) {
    s.origin = it->second;
  } else if (t.root) {
    s.root = *t.root;
  } else {
    s.parent = t.owner;
  }
  s.content = std::move(content);
  return s;
}

ContentSpec content_for(const TypeView& t, Rng& rng) {
  const bool text_like = t.root ? *t.root == "text" : t.kind == TypeRef::Text;
  if (text_like) return some_text(rng);
  if (rng.chance(20)) return some_type(rng);
  return some_values(rng, 1 + rng.below(2));
}

// One edit of `writer` against what its copy shows; empty when it found nothing to do.
Bytes make_edit(const DocView& view, ClientID writer, Rng& rng) {
  UpdateBuilder u;
  const int what = static_cast<int>(rng.below(100));
  if (what < 70) {
    const TypeView& t = view.types[rng.below(view.types.size())];
    UpdateBuilder::Group& g = u.group(writer, view.next_clock);
    if (is_sequence(t)) {
      const size_t gap = rng.below(t.units.size() + 1);
      ItemSpec first = sequence_item(t, gap, content_for(t, rng));
      const uint32_t len = first.content.len;
      const std::optional<ID> right = first.right_origin;
      g.item(first);
      if (rng.chance(30)) {  // typing on: the next item right after the first
        ItemSpec next;
        next.origin = ID{writer, view.next_clock + len - 1};
        next.right_origin = right;
        next.content = content_for(t, rng);
        g.item(next);
      }
    } else {
      const std::string key(1, static_cast<char>('a' + rng.below(4)));
      g.item(map_item(t, key, rng.chance(25) ? some_type(rng) : some_values(rng, 1)));
    }
    return u.bytes();
  }
  // A deletion: part of a live sequence item, or a key's live value.
  std::vector<std::pair<ID, uint32_t>> targets;
  for (const TypeView& t : view.types) {
    targets.insert(targets.end(), t.live.begin(), t.live.end());
    for (const auto& entry : t.live_entries)
      targets.emplace_back(entry.second, 1);
  }
  if (targets.empty()) return {};
  const auto [id, len] = targets[rng.below(targets.size())];
  const uint32_t from = static_cast<uint32_t>(rng.below(len));
  const uint32_t to = from + 1 + static_cast<uint32_t>(rng.below(len - from));
  u.deleted(id.client, id.clock + from, to - from);
  return u.bytes();
}

void apply_bytes(const Doc& doc, const Bytes& bytes) {
  auto update = decode_update_v1(bytes);
  ASSERT_TRUE(update.ok()) << read_error_message(update.error());
  Transaction txn = begin_transaction(doc);
  auto result = apply_update(txn, std::move(update).value());
  ASSERT_TRUE(result.ok()) << update_error_message(result.error());
}

struct Writer {
  explicit Writer(ClientID id) : id(id) {}
  ClientID id;
  Doc doc = new_doc();
  std::set<size_t> known;
};

class History {
 public:
  History(std::vector<ClientID> ids, uint64_t seed) : rng_(seed) {
    for (ClientID id : ids)
      writers_.emplace_back(id);
  }

  void run(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      if (rng_.chance(20)) {
        same_position_round();
      } else {
        for (Writer& w : writers_) {
          const size_t edits = rng_.below(3);
          for (size_t k = 0; k < edits; ++k)
            edit(w, make_edit(writer_view(w.doc, w.id), w.id, rng_));
        }
      }
      for (Writer& from : writers_) {
        for (Writer& to : writers_) {
          if (&from != &to && rng_.chance(30)) deliver(from, to);
        }
      }
      if (round == rounds / 2 || round == rounds * 3 / 4) {
        snapshots_.push_back(snapshot_of(writers_[rng_.below(writers_.size())].doc));
      }
    }
    sync_all();
  }

  const std::vector<Bytes>& edits() const { return edits_; }
  const std::vector<Bytes>& snapshots() const { return snapshots_; }
  const std::vector<Writer>& writers() const { return writers_; }
  Rng& rng() { return rng_; }

 private:
  void edit(Writer& w, Bytes bytes) {
    if (bytes.empty()) return;
    apply_bytes(w.doc, bytes);
    w.known.insert(edits_.size());
    edits_.push_back(std::move(bytes));
  }

  // Everybody knows everything, then each writes at the same place: the start of the text, or
  // one key of the map.
  void same_position_round() {
    sync_all();
    const bool in_text = rng_.chance(50);
    for (Writer& w : writers_) {
      const DocView view = writer_view(w.doc, w.id);
      UpdateBuilder u;
      if (in_text) {
        u.group(w.id, view.next_clock).item(sequence_item(view.types[0], 0, some_text(rng_)));
      } else {
        u.group(w.id, view.next_clock).item(map_item(view.types[2], "a", some_values(rng_, 1)));
      }
      edit(w, u.bytes());
    }
  }

  void deliver(const Writer& from, Writer& to) {
    std::vector<size_t> missing;
    for (size_t index : from.known) {
      if (!to.known.count(index)) missing.push_back(index);
    }
    rng_.shuffle(missing);
    for (size_t index : missing) {
      apply_bytes(to.doc, edits_[index]);
      to.known.insert(index);
    }
  }

  void sync_all() {
    for (Writer& to : writers_) {
      for (size_t index = 0; index < edits_.size(); ++index) {
        if (to.known.insert(index).second) apply_bytes(to.doc, edits_[index]);
      }
    }
  }

  Rng rng_;
  std::vector<Writer> writers_;
  std::vector<Bytes> edits_;
  std::vector<Bytes> snapshots_;
};

// A replica fed the history's updates, and its follower fed the replica's commits.
struct Replica {
  Doc doc = new_doc();
  Doc follower = new_doc();
  std::vector<Bytes> commits;
  Subscription sub;

  Replica() {
    sub = std::move(observe_update_v1(doc, [this](const Transaction&, ByteView u) {
                      commits.emplace_back(u.begin(), u.end());
                    }).value());
  }

  // The follower takes every commit so far; when the replica holds no gap and nothing waits,
  // it shows the same.
  void catch_up() {
    for (const Bytes& update : commits)
      apply_bytes(follower, update);
    commits.clear();
    ReadTransaction read = begin_read(doc);
    const DocStore& store = read.store();
    if (store.blocks.holes.empty() && !store.pending_update && !store.pending_delete_set) {
      EXPECT_EQ(view_of(read, kRoots), view_of(follower, kRoots));
    }
  }
};

void feed(Replica& replica, const History& history, Rng& rng) {
  std::vector<const Bytes*> deliveries;
  for (const Bytes& e : history.edits()) {
    deliveries.push_back(&e);
    if (rng.chance(25)) deliveries.push_back(&e);  // a duplicate, somewhere else
  }
  for (const Bytes& s : history.snapshots()) {
    if (rng.chance(50)) deliveries.push_back(&s);
  }
  rng.shuffle(deliveries);
  size_t i = 0;
  while (i < deliveries.size()) {
    const size_t n = std::min(deliveries.size() - i, size_t{1} + rng.below(3));
    if (rng.chance(20)) {
      // Several updates merged into one before they arrive.
      std::vector<Update> parts;
      for (size_t k = 0; k < n; ++k)
        parts.push_back(decode_update_v1(*deliveries[i + k]).value());
      Transaction txn = begin_transaction(replica.doc);
      auto result = apply_update(txn, merge_updates(std::move(parts)));
      ASSERT_TRUE(result.ok()) << update_error_message(result.error());
    } else {
      // Several updates in one transaction.
      Transaction txn = begin_transaction(replica.doc);
      for (size_t k = 0; k < n; ++k) {
        auto result = apply_update(txn, decode_update_v1(*deliveries[i + k]).value());
        ASSERT_TRUE(result.ok()) << update_error_message(result.error());
      }
    }
    i += n;
    replica.catch_up();
  }
}

TEST(Convergence, ReplicasAgreeWhateverTheOrderOfArrival) {
  for (uint64_t seed : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    History history({11, 4, 27, 19}, seed);
    history.run(30);
    if (HasFatalFailure()) return;

    const DocValue expected = view_of(history.writers().front().doc, kRoots);
    const StateVector expected_state = state_of(history.writers().front().doc);
    for (const Writer& w : history.writers()) {
      EXPECT_EQ(view_of(w.doc, kRoots), expected) << "writer " << w.id;
      EXPECT_FALSE(has_pending(w.doc));
    }
    ASSERT_NE(json_of(expected), R"({"text":"","list":[],"map":{}})");

    for (int r = 0; r < 3; ++r) {
      SCOPED_TRACE("replica " + std::to_string(r));
      Replica replica;
      feed(replica, history, history.rng());
      if (HasFatalFailure()) return;
      EXPECT_EQ(view_of(replica.doc, kRoots), expected);
      EXPECT_EQ(state_of(replica.doc), expected_state);
      EXPECT_FALSE(has_pending(replica.doc));
      EXPECT_TRUE(items_accounted(replica.doc));
      EXPECT_TRUE(items_accounted(replica.follower));
      EXPECT_EQ(view_of(replica.follower, kRoots), expected);
      EXPECT_EQ(state_of(replica.follower), expected_state);
      EXPECT_FALSE(has_pending(replica.follower));

      // Its whole state, read into a fresh document, is the same document again.
      Doc copy = new_doc();
      apply_bytes(copy, snapshot_of(replica.doc));
      EXPECT_EQ(view_of(copy, kRoots), expected);
      EXPECT_EQ(state_of(copy), expected_state);
    }
  }
}

}  // namespace
}  // namespace crdt
