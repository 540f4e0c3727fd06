/*
 * Builds document values, compares them, and turns them into tagged binary, back again, and into
 * readable text. write_value and read_value mirror each other: a tag byte, then the payload that
 * tag calls for, with arrays and maps recursing into their elements. Numbers take one of three
 * binary forms, and each reads back as a double. Map contents pass through the ValueMap
 * constructor, which settles duplicate keys and builds the index that lookup and equality rely on.
 */
#include "crdt/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numeric>

#include "crdt/decimal.h"
#include "crdt/format.h"

namespace crdt {

// The in-place index picks the Payload alternative by position, here and in the three factories
// below, so reordering the variant means changing these numbers. The content is const behind a
// shared pointer, so copies of the payload can share it.
DocValue DocValue::string(std::string text) {
  return DocValue(
      Payload(std::in_place_index<5>, std::make_shared<const std::string>(std::move(text))));
}

DocValue DocValue::buffer(Bytes bytes) {
  return DocValue(Payload(std::in_place_index<6>, std::make_shared<const Bytes>(std::move(bytes))));
}

DocValue DocValue::array(std::vector<DocValue> items) {
  return DocValue(Payload(std::in_place_index<7>,
                          std::make_shared<const std::vector<DocValue>>(std::move(items))));
}

DocValue DocValue::map(std::vector<std::pair<std::string, DocValue>> entries) {
  return DocValue(
      Payload(std::in_place_index<8>, std::make_shared<const ValueMap>(std::move(entries))));
}

// Kinds must match first, so the number 1 and the big int 1 differ. Numbers follow ==: NaN is
// unequal to itself, and 0 equals -0. Arrays depend on order, maps do not.
bool operator==(const DocValue& a, const DocValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case DocValue::Kind::Null:
    case DocValue::Kind::Undefined:
      return true;
    case DocValue::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case DocValue::Kind::Number:
      return a.as_number() == b.as_number();
    case DocValue::Kind::BigInt:
      return a.as_big_int() == b.as_big_int();
    case DocValue::Kind::String:
      return a.as_string() == b.as_string();
    case DocValue::Kind::Buffer: {
      ByteView x = a.as_buffer(), y = b.as_buffer();
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case DocValue::Kind::Array: {
      auto x = a.as_array(), y = b.as_array();
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case DocValue::Kind::Map: {
      const ValueMap& x = a.as_map();
      const ValueMap& y = b.as_map();
      // Keys are unique within a ValueMap, so equal sizes plus a match for each key of x leave no
      // extra key in y.
      if (x.size() != y.size()) return false;
      for (const auto& entry : x) {
        const DocValue* other = y.find(entry.key);
        if (other == nullptr || !(entry.value == *other)) return false;
      }
      return true;
    }
  }
  return false;
}

// A repeated key keeps its first position and takes its last value. For b:1, a:2, b:3 the sorted
// order is 1, 0, 2; the keepers are 1 and 0, entry 0 receives 3, entries_ becomes b:3, a:2 and
// by_key_ becomes 1, 0. So entries_ holds the given order while by_key_ lists its indices by key.
ValueMap::ValueMap(std::vector<std::pair<std::string, DocValue>> entries) {
  const size_t n = entries.size();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Stable, so within a run of equal keys the first and the last given come first and last.
  std::stable_sort(order.begin(), order.end(), [&entries](uint32_t x, uint32_t y) {
    return entries[x].first < entries[y].first;
  });

  std::vector<bool> kept(n, false);
  std::vector<uint32_t> keepers;  // in key order
  keepers.reserve(n);
  for (size_t a = 0; a < n;) {
    size_t b = a + 1;
    while (b < n && entries[order[b]].first == entries[order[a]].first)
      ++b;
    uint32_t keeper = order[a];
    // A key given once is skipped, since its value would be moved onto itself.
    if (b - a > 1) entries[keeper].second = std::move(entries[order[b - 1]].second);
    kept[keeper] = true;
    keepers.push_back(keeper);
    a = b;
  }

  std::vector<uint32_t> position(n);
  entries_.reserve(keepers.size());
  for (size_t i = 0; i < n; ++i) {
    if (!kept[i]) continue;
    position[i] = static_cast<uint32_t>(entries_.size());
    entries_.push_back(Entry{std::move(entries[i].first), std::move(entries[i].second)});
  }
  by_key_.reserve(keepers.size());
  for (uint32_t keeper : keepers)
    by_key_.push_back(position[keeper]);
}

// Binary search over by_key_, comparing through entries_. lower_bound gives the first key not less
// than the wanted one, which may be a different key, hence the equality check. The pointer leads
// into entries_ and must not outlive it.
const DocValue* ValueMap::find(std::string_view key) const {
  auto it =
      std::lower_bound(by_key_.begin(), by_key_.end(), key,
                       [this](uint32_t i, std::string_view k) { return entries_[i].key < k; });
  if (it == by_key_.end() || entries_[*it].key != key) return nullptr;
  return &entries_[*it].value;
}

namespace {

// Highest byte first, whatever the machine's byte order: 1.5 as binary32 is 0x3FC00000 and goes
// out as 3F C0 00 00.
void put_be(Bytes& out, uint64_t bits, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(bits >> shift));
  }
}

uint64_t get_be(ByteView bytes) {
  uint64_t bits = 0;
  for (uint8_t b : bytes)
    bits = (bits << 8) | b;
  return bits;
}

// Sign and magnitude: the first byte holds 6 bits of the magnitude, the sign (0x40) and the
// continuation flag (0x80); each further byte 7 bits and the flag.
void put_signed_var_int(Bytes& out, int64_t n) {
  // Negating in unsigned arithmetic keeps the lowest int64 well defined; its magnitude is 2^63.
  // For -100 the magnitude 100 gives low bits 0x24, sign and flag make that 0xE4, and the
  // remaining 1 follows as 01.
  uint64_t m = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  uint8_t first = static_cast<uint8_t>((m & 0x3F) | (n < 0 ? 0x40 : 0));
  m >>= 6;
  if (m != 0) first |= 0x80;
  out.push_back(first);
  while (m != 0) {
    uint8_t byte = static_cast<uint8_t>(m & 0x7F);
    m >>= 7;
    if (m != 0) byte |= 0x80;
    out.push_back(byte);
  }
}

// Undoes put_signed_var_int: E4 01 gives 0x24 plus 1 << 6, so 100, then negated. A double holds
// integers exactly up to 2^53; larger ones may be rounded.
ReadResult<double> read_signed_var_int(ByteCursor& cur) {
  constexpr int kMaxBytes = 11;
  PAVLET_TRY_ASSIGN(uint8_t byte, cur.read_u8());
  const bool negative = (byte & 0x40) != 0;
  uint64_t m = byte & 0x3F;
  unsigned shift = 6;
  for (int count = 1; (byte & 0x80) != 0; ++count) {
    // count is the number of bytes read so far, so a flag still set on the eleventh is an error
    // and the run cannot go on without end.
    if (count == kMaxBytes) return Err{ReadError::invalid_var_int()};
    PAVLET_TRY_ASSIGN(byte, cur.read_u8());
    // Groups beyond 64 bits come from no writer; they are dropped.
    if (shift < 64) m |= static_cast<uint64_t>(byte & 0x7F) << shift;
    shift += 7;
  }
  if (negative) m = uint64_t{0} - m;
  return static_cast<double>(static_cast<int64_t>(m));
}

// Takes the first form that fits: 3 goes out as an integer, 1.5 as binary32, 0.1 as binary64. 2^53
// is past the integer limit but is a power of two, so binary32 holds it exactly. NaN fails each
// comparison and ends up as binary64.
void write_number(Bytes& out, double x) {
  constexpr double kMaxSafeInteger = 9007199254740991.0;
  if (std::trunc(x) == x && std::fabs(x) <= kMaxSafeInteger) {
    out.push_back(format::kValueInteger);
    put_signed_var_int(out, static_cast<int64_t>(x));  // -0 becomes 0
    return;
  }
  // The range check keeps the narrowing well defined; infinities fit binary32 as they are.
  if (std::isinf(x) ||
      (std::fabs(x) <= FLT_MAX && static_cast<double>(static_cast<float>(x)) == x)) {
    float f = static_cast<float>(x);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    out.push_back(format::kValueFloat32);
    put_be(out, bits, 4);
    return;
  }
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  out.push_back(format::kValueFloat64);
  put_be(out, bits, 8);
}

// Elements and entries take at least one byte each, so a count beyond the remaining bytes can
// only be a lie; it fails before anything is reserved. Honest counts still reserve no more than
// this up front, so nested containers cannot multiply their claims.
constexpr uint64_t kMaxUpfrontReserve = 1024;

ReadResult<uint64_t> read_count(ByteCursor& cur) {
  PAVLET_TRY_ASSIGN(uint64_t count, read_var_u64(cur));
  if (count > cur.remaining()) return Err{ReadError::end_of_buffer(count)};
  return count;
}

// levels_left falls by one with each container, and an array or map met at 0 is refused, while a
// scalar there still reads. That bounds the recursion on deeply nested input. An error in an
// element returns at once and discards the container built so far.
ReadResult<DocValue> read_value_within(ByteCursor& cur, int levels_left) {
  PAVLET_TRY_ASSIGN(uint8_t tag, cur.read_u8());
  switch (tag) {
    case format::kValueBuffer: {
      PAVLET_TRY_ASSIGN(ByteView bytes, take_bytes(cur));
      return DocValue::buffer(Bytes(bytes.begin(), bytes.end()));
    }
    case format::kValueArray: {
      if (levels_left == 0) return Err{ReadError::custom("recursion limit exceeded")};
      PAVLET_TRY_ASSIGN(uint64_t count, read_count(cur));
      std::vector<DocValue> items;
      // A count of 5000 with enough bytes left passes, but only 1024 slots are reserved; the
      // vector grows as elements really arrive.
      items.reserve(static_cast<size_t>(std::min(count, kMaxUpfrontReserve)));
      for (uint64_t i = 0; i < count; ++i) {
        PAVLET_TRY_ASSIGN(DocValue item, read_value_within(cur, levels_left - 1));
        items.push_back(std::move(item));
      }
      return DocValue::array(std::move(items));
    }
    case format::kValueMap: {
      if (levels_left == 0) return Err{ReadError::custom("recursion limit exceeded")};
      PAVLET_TRY_ASSIGN(uint64_t count, read_count(cur));
      std::vector<std::pair<std::string, DocValue>> entries;
      entries.reserve(static_cast<size_t>(std::min(count, kMaxUpfrontReserve)));
      for (uint64_t i = 0; i < count; ++i) {
        PAVLET_TRY_ASSIGN(std::string_view key, take_text(cur));
        PAVLET_TRY_ASSIGN(DocValue value, read_value_within(cur, levels_left - 1));
        // The key is only a view, so it is copied into a string the entry owns. Repeated keys are
        // let through; DocValue::map settles them.
        entries.emplace_back(std::string(key), std::move(value));
      }
      return DocValue::map(std::move(entries));
    }
    case format::kValueString: {
      PAVLET_TRY_ASSIGN(std::string_view text, take_text(cur));
      return DocValue::string(std::string(text));
    }
    case format::kValueTrue:
      return DocValue::boolean(true);
    case format::kValueFalse:
      return DocValue::boolean(false);
    case format::kValueBigInt: {
      PAVLET_TRY_ASSIGN(ByteView bytes, cur.read_exact(8));
      // The cast restores the sign from two's complement: eight FF bytes read as -1.
      return DocValue::big_int(static_cast<int64_t>(get_be(bytes)));
    }
    case format::kValueFloat64: {
      PAVLET_TRY_ASSIGN(ByteView bytes, cur.read_exact(8));
      uint64_t bits = get_be(bytes);
      double x;
      std::memcpy(&x, &bits, sizeof x);
      return DocValue::number(x);
    }
    case format::kValueFloat32: {
      PAVLET_TRY_ASSIGN(ByteView bytes, cur.read_exact(4));
      uint32_t bits = static_cast<uint32_t>(get_be(bytes));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return DocValue::number(static_cast<double>(f));
    }
    case format::kValueInteger: {
      PAVLET_TRY_ASSIGN(double x, read_signed_var_int(cur));
      return DocValue::number(x);
    }
    case format::kValueNull:
      return DocValue::null();
    case format::kValueUndefined:
      return DocValue::undefined();
    default:
      return Err{ReadError::unexpected_value()};
  }
}

// NaN and infinities are handled first, so shortest_decimal gets finite numbers only.
void append_number_text(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
  } else {
    out += plain_notation(shortest_decimal(x));
  }
}

// Strings and keys go out bare, without quotes or escapes, so the string "null" and a Null print
// alike. The text cannot be relied on to tell kinds apart.
void append_value_text(std::string& out, const DocValue& value) {
  switch (value.kind()) {
    case DocValue::Kind::Null:
      out += "null";
      return;
    case DocValue::Kind::Undefined:
      out += "undefined";
      return;
    case DocValue::Kind::Bool:
      out += value.as_bool() ? "true" : "false";
      return;
    case DocValue::Kind::Number:
      append_number_text(out, value.as_number());
      return;
    case DocValue::Kind::BigInt:
      out += fmt::format("{}", value.as_big_int());
      return;
    case DocValue::Kind::String:
      out += value.as_string();
      return;
    case DocValue::Kind::Buffer: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "0x";
      for (uint8_t b : value.as_buffer()) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      return;
    }
    case DocValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const DocValue& item : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_value_text(out, item);
      }
      out += ']';
      return;
    }
    case DocValue::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& entry : value.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += entry.key;
        out += ": ";
        append_value_text(out, entry.value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// Each case writes its tag before its payload, the order read_value_within expects. Containers
// write their count ahead of the elements, since no end mark follows them.
void write_value(Bytes& out, const DocValue& value) {
  switch (value.kind()) {
    case DocValue::Kind::Null:
      out.push_back(format::kValueNull);
      return;
    case DocValue::Kind::Undefined:
      out.push_back(format::kValueUndefined);
      return;
    case DocValue::Kind::Bool:
      out.push_back(value.as_bool() ? format::kValueTrue : format::kValueFalse);
      return;
    case DocValue::Kind::Number:
      write_number(out, value.as_number());
      return;
    case DocValue::Kind::BigInt:
      out.push_back(format::kValueBigInt);
      put_be(out, static_cast<uint64_t>(value.as_big_int()), 8);
      return;
    case DocValue::Kind::String:
      out.push_back(format::kValueString);
      put_text(out, value.as_string());
      return;
    case DocValue::Kind::Buffer:
      out.push_back(format::kValueBuffer);
      put_bytes(out, value.as_buffer());
      return;
    case DocValue::Kind::Array:
      out.push_back(format::kValueArray);
      put_var_uint(out, value.as_array().size());
      for (const DocValue& item : value.as_array())
        write_value(out, item);
      return;
    case DocValue::Kind::Map:
      out.push_back(format::kValueMap);
      put_var_uint(out, value.as_map().size());
      for (const auto& entry : value.as_map()) {
        put_text(out, entry.key);
        write_value(out, entry.value);
      }
      return;
  }
}

ReadResult<DocValue> read_value(ByteCursor& cur) {
  return read_value_within(cur, kMaxValueNesting);
}

std::string value_text(const DocValue& value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

// The map keeps this order, since ValueMap preserves the order of distinct keys. gc is the inverse
// of skip_gc, collectionId appears only when set, and encoding is the big int 1 for byte offsets
// and 0 otherwise.
DocValue options_to_value(const DocOptions& options) {
  std::vector<std::pair<std::string, DocValue>> entries;
  entries.emplace_back("gc", DocValue::boolean(!options.skip_gc));
  if (options.collection_id) {
    entries.emplace_back("collectionId", DocValue::string(*options.collection_id));
  }
  entries.emplace_back("encoding",
                       DocValue::big_int(options.offset_kind == OffsetKind::Bytes ? 1 : 0));
  entries.emplace_back("autoLoad", DocValue::boolean(options.auto_load));
  entries.emplace_back("shouldLoad", DocValue::boolean(options.should_load));
  return DocValue::map(std::move(entries));
}

}  // namespace crdt
