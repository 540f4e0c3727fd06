// Reads arbitrary bytes as a script of local edits by two replicas (one counting UTF-8 bytes, one
// UTF-16 units) of a text, an array, a map and an XML fragment, with exchanges between them now
// and then, and undoes and redoes of either one's own steps. Every edit either succeeds or is
// refused with nothing changed; a text's length always equals what it shows; a third replica fed
// only the first one's commits (its own edits and what it took from the other) shows the same as
// the first; and once the two have exchanged everything they show the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crdt/apply_update.h"
#include "crdt/array_edit.h"
#include "crdt/internal/doc_store.h"
#include "crdt/map_edit.h"
#include "crdt/read_view.h"
#include "crdt/state_update.h"
#include "crdt/text_edit.h"
#include "crdt/transaction.h"
#include "crdt/undo_manager.h"
#include "crdt/update.h"
#include "crdt/utf8.h"
#include "crdt/xml_edit.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Turns the input into a stream of choices. Reading past the end is allowed and yields zeros, so
// an edit begun on the last bytes still completes with zero arguments. Loops must therefore test
// done(), since byte() never signals the end.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint32_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Result is in 0 to n - 1. For n == 0 it returns 0 without using up input, which also avoids a
  // modulo by zero; otherwise it takes two bytes, so ranges above 256 can be reached. A combined
  // value of 261 with n = 9 gives 0.
  uint32_t below(uint32_t n) { return n == 0 ? 0 : (byte() | byte() << 8) % n; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Client ids must differ between replicas that exchange updates, because a block is identified by
// its client and clock.
crdt::Doc replica(crdt::ClientID client, crdt::OffsetKind unit) {
  crdt::DocOptions options = crdt::default_doc_options();
  options.client_id = client;
  options.offset_kind = unit;
  return crdt::doc_with_options(options);
}

// The bytes here come from the encoder or from an observed commit, not from the fuzz input, so a
// decode or apply failure aborts the run. Each call is a transaction of its own.
void apply_bytes(const crdt::Doc& doc, crdt::ByteView bytes) {
  auto update = crdt::decode_update_v1(bytes);
  check(update.ok());
  crdt::Transaction txn = crdt::begin_transaction(doc);
  check(crdt::apply_update(txn, std::move(update).value()).ok());
}

crdt::Bytes missing(const crdt::Doc& from, const crdt::Doc& to) {
  // The inner scope ends the read of `to` before the read of `from` begins; only the state vector
  // is carried over.
  crdt::StateVector state;
  {
    crdt::ReadTransaction read = crdt::begin_read(to);
    state = crdt::current_state_vector(read.store().blocks);
  }
  crdt::ReadTransaction read = crdt::begin_read(from);
  return crdt::encode_update_since(read.store(), state).value();
}

void sync(const crdt::Doc& a, const crdt::Doc& b) {
  // Both differences are taken before either is applied, like two messages crossing. Applying to
  // `a` also fires its update observer, so what it takes from `b` joins the recorded commits.
  const crdt::Bytes to_b = missing(a, b);
  const crdt::Bytes to_a = missing(b, a);
  apply_bytes(b, to_b);
  apply_bytes(a, to_a);
}

std::string text_piece(Script& s) {
  // The pieces differ in length by unit: the fourth is 3 bytes but 1 UTF-16 unit, the fifth 4
  // bytes but 2 units. Random offsets can thus fall inside a character in either unit.
  static const char* pieces[] = {"a", "bc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " "};
  std::string out;
  for (uint32_t n = 1 + s.below(3); n > 0; --n)
    out += pieces[s.below(6)];
  return out;
}

crdt::TextAttributes attributes(Script& s) {
  // Two keys and two values are few enough that later edits often meet the same attribute again,
  // with an equal or a different value.
  const crdt::DocValue value =
      s.below(2) == 0 ? crdt::DocValue::boolean(true) : crdt::DocValue::null();
  return {{s.below(2) == 0 ? "bold" : "italic", value}};
}

// The text's length in its unit, counted from what it shows.
uint32_t shown_length(const crdt::ReadAccess& txn, const crdt::SharedType& text) {
  uint32_t n = 0;
  for (const crdt::TextChunk& chunk : crdt::text_to_delta(txn, text)) {
    // Anything that is not text, such as an embed, takes one position whatever the unit.
    if (chunk.kind != crdt::TextChunk::Kind::Text) {
      ++n;
      continue;
    }
    const std::string_view s = chunk.insert.value().as_string();
    n += static_cast<uint32_t>(
        txn.offset_kind() == crdt::OffsetKind::Bytes ? s.size() : crdt::utf16_length(s));
  }
  return n;
}

void edit(crdt::Transaction& txn, Script& s) {
  crdt::DocStore& store = txn.store();
  crdt::SharedType& text = *crdt::root_for_name(store, "t", crdt::TypeRef::Text);
  crdt::SharedType& array = *crdt::root_for_name(store, "a", crdt::TypeRef::Array);
  crdt::SharedType& map = *crdt::root_for_name(store, "m", crdt::TypeRef::Map);
  crdt::SharedType& xml = *crdt::root_for_name(store, "x", crdt::TypeRef::XmlFragment);
  const uint32_t len = text.content_len;
  // Results are mostly discarded because a refusal is a valid outcome. Text insertion has two of
  // the nine cases, and 8 falls to the default.
  switch (s.below(9)) {
    case 0:
    // The offset reaches len + 1, one past the last valid position: with len = 3 it is 0 to 4, so
    // refusal is tried too. Deletes and formats start within 0 to len, but their count may run
    // over the end.
    case 1:
      (void)crdt::text_insert(
          txn, text, s.below(len + 2), text_piece(s),
          s.below(2) == 0 ? std::nullopt : std::optional<crdt::TextAttributes>(attributes(s)));
      break;
    case 2:
      (void)crdt::text_delete(txn, text, s.below(len + 1), s.below(5));
      break;
    case 3:
      (void)crdt::text_format(txn, text, s.below(len + 1), s.below(6), attributes(s));
      break;
    case 4:
      (void)crdt::text_insert_embed(txn, text, s.below(len + 1), crdt::DocValue::number(s.byte()));
      break;
    case 5:
      if (s.below(2) == 0) {
        (void)crdt::array_insert(txn, array, s.below(array.content_len + 2),
                                 {crdt::DocValue::number(s.byte())});
      } else {
        (void)crdt::array_delete(txn, array, s.below(array.content_len + 1), s.below(3));
      }
      break;
    // Only the keys a, b and c are used, so the replicas often write or delete the same key
    // concurrently.
    case 6:
      if (s.below(3) == 0) {
        crdt::map_delete(txn, map, std::string(1, static_cast<char>('a' + s.below(3))));
      } else {
        crdt::map_set(txn, map, std::string(1, static_cast<char>('a' + s.below(3))),
                      crdt::DocValue::number(s.byte()));
      }
      break;
    case 7: {
      auto element = crdt::xml_insert_element(txn, xml, s.below(xml.content_len + 1), "p");
      // The element insert may be refused, but once it succeeds, index 0 of a new element and
      // offset 0 of a new text are valid, so these two steps must not fail.
      if (element.ok()) {
        auto run = crdt::xml_insert_text(txn, **element, 0);
        check(run.ok());
        check(crdt::text_insert(txn, **run, 0, text_piece(s)).ok());
      }
      break;
    }
    default:
      (void)crdt::xml_delete(txn, xml, s.below(xml.content_len + 1), s.below(2));
      break;
  }
  // Runs after every edit, whichever root it touched and even if it was refused. The length is
  // read afresh through the reference, not from `len`.
  check(shown_length(txn, text) == text.content_len);
}

// What a replica shows; a root it never had shows as empty.
crdt::DocValue view(const crdt::Doc& doc) {
  crdt::ReadTransaction read = crdt::begin_read(doc);
  std::vector<crdt::DocValue> chunks;
  if (const crdt::SharedType* t = crdt::get_root(read.store(), "t")) {
    for (const crdt::TextChunk& c : crdt::text_to_delta(read, *t)) {
      // Attributes are kept beside each chunk, so replicas that agree on the characters but not on
      // the formatting compare as different.
      std::vector<std::pair<std::string, crdt::DocValue>> attrs(c.attributes.begin(),
                                                                c.attributes.end());
      chunks.push_back(crdt::DocValue::array(
          {crdt::value_to_json(read, c.insert), crdt::DocValue::map(std::move(attrs))}));
    }
  }
  const crdt::SharedType* a = crdt::get_root(read.store(), "a");
  const crdt::SharedType* m = crdt::get_root(read.store(), "m");
  const crdt::SharedType* x = crdt::get_root(read.store(), "x");
  return crdt::DocValue::map(
      {{"t", crdt::DocValue::array(std::move(chunks))},
       {"a", a ? crdt::array_to_json(read, *a) : crdt::DocValue::array({})},
       {"m", m ? crdt::map_to_json(read, *m) : crdt::DocValue::map({})},
       {"x", crdt::DocValue::string(x ? crdt::xml_fragment_to_string(read, *x) : "")}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  const crdt::Doc a = replica(1, crdt::OffsetKind::Bytes);
  const crdt::Doc b = replica(2, crdt::OffsetKind::Utf16);
  const crdt::Doc follower = replica(3, crdt::OffsetKind::Utf16);
  std::vector<crdt::Bytes> commits;
  // Subscribed before the first edit, so the follower misses nothing. The callback holds `commits`
  // by reference, which is why that vector is declared first and outlives the subscription.
  crdt::Subscription sub = std::move(
      crdt::observe_update_v1(a, [&commits](const crdt::Transaction&, crdt::ByteView update) {
        commits.emplace_back(update.begin(), update.end());
      }).value());
  // Each replica undoes its own edits (they carry no origin) in every root.
  uint64_t now = 1;
  std::unique_ptr<crdt::UndoManager> undo[2];
  for (int i = 0; i < 2; ++i) {
    crdt::Transaction txn = crdt::begin_transaction(i == 0 ? a : b);
    const std::pair<const char*, crdt::TypeRef> roots[] = {{"t", crdt::TypeRef::Text},
                                                           {"a", crdt::TypeRef::Array},
                                                           {"m", crdt::TypeRef::Map},
                                                           {"x", crdt::TypeRef::XmlFragment}};
    std::vector<const crdt::SharedType*> scope;
    for (const auto& [name, kind] : roots)
      scope.push_back(crdt::root_for_name(txn.store(), name, kind));
    crdt::UndoOptions options;
    // Time comes from the script rather than the system clock, so the same input always groups
    // undo steps the same way.
    options.now = [&now] { return now; };
    options.origin = {'u'};
    undo[i] = std::make_unique<crdt::UndoManager>(txn, scope, std::move(options));
  }
  while (!script.done()) {
    const uint32_t what = script.byte();
    now += what * 4;  // up to about a second between two steps of the script
    if (what % 8 == 0) {
      sync(a, b);
      continue;
    }
    if (what % 16 == 3 || what % 16 == 5) {
      // Bit 4 picks the replica: 19 undoes on `b`, 35 undoes on `a`.
      crdt::UndoManager& m = *undo[(what >> 4) & 1];
      if (what % 16 == 3) {
        m.undo();
      } else {
        m.redo();
      }
      continue;
    }
    if (what % 16 == 7) {
      undo[(what >> 4) & 1]->stop_capturing();
      continue;
    }
    // Parity picks the replica and the top two bits the number of edits sharing the transaction:
    // 130 makes up to 3 edits on `a`. The transaction ends with this pass, before a sync or undo
    // opens another.
    crdt::Transaction txn = crdt::begin_transaction(what % 2 == 0 ? a : b);
    for (uint32_t n = 1 + what / 64; n > 0 && !script.done(); --n)
      edit(txn, script);
  }
  for (const crdt::Bytes& commit : commits)
    apply_bytes(follower, commit);
  // Must come before the last sync, which can give `a` changes that were not replayed to the
  // follower.
  check(view(a) == view(follower));
  sync(a, b);
  check(view(a) == view(b));
  return 0;
}
