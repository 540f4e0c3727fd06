// DocValue: the engine's plain JSON-like value (array elements, map values, embeds, formatting
// attributes, subdocument options, and what statistics and export read out of a document), with
// its binary value form and its text form. The JSON text form is in crdt/json.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/doc_options.h"
#include "crdt/encoding.h"

namespace crdt {

class ValueMap;

// Deepest nesting of arrays and maps that the binary and the JSON reader accept.
inline constexpr int kMaxValueNesting = 127;

// Immutable once built. String, Buffer, Array and Map payloads are shared by reference count, so
// copies are cheap, may cross threads, and never diverge.
class DocValue {
 public:
  // The order matches the alternatives of the variant below.
  enum class Kind : uint8_t { Null, Undefined, Bool, Number, BigInt, String, Buffer, Array, Map };

  DocValue() = default;  // Null

  static DocValue null() { return DocValue(); }
  static DocValue undefined() { return DocValue(Payload(std::in_place_index<1>)); }
  static DocValue boolean(bool b) { return DocValue(Payload(std::in_place_index<2>, b)); }
  static DocValue number(double x) { return DocValue(Payload(std::in_place_index<3>, x)); }
  static DocValue big_int(int64_t n) { return DocValue(Payload(std::in_place_index<4>, n)); }
  static DocValue string(std::string text);
  static DocValue buffer(Bytes bytes);
  static DocValue array(std::vector<DocValue> items);
  // A key given more than once keeps its first place and its last value.
  static DocValue map(std::vector<std::pair<std::string, DocValue>> entries);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }

  // Each accessor requires the matching kind.
  bool as_bool() const { return std::get<2>(v_); }
  double as_number() const { return std::get<3>(v_); }
  int64_t as_big_int() const { return std::get<4>(v_); }
  std::string_view as_string() const { return *std::get<5>(v_); }
  ByteView as_buffer() const { return *std::get<6>(v_); }
  std::span<const DocValue> as_array() const { return *std::get<7>(v_); }
  const ValueMap& as_map() const { return *std::get<8>(v_); }

  // Same kind and: Bool, BigInt the same value; Number equal as doubles (NaN equals nothing,
  // 0 equals -0); String, Buffer the same bytes; Array equal elements in order; Map the same
  // keys with equal values, in any order. Null equals Null, Undefined equals Undefined.
  friend bool operator==(const DocValue& a, const DocValue& b);

 private:
  struct UndefinedTag {};
  using Payload =
      std::variant<std::monostate, UndefinedTag, bool, double, int64_t,
                   std::shared_ptr<const std::string>, std::shared_ptr<const Bytes>,
                   std::shared_ptr<const std::vector<DocValue>>, std::shared_ptr<const ValueMap>>;
  explicit DocValue(Payload v) : v_(std::move(v)) {}

  Payload v_;
};

// The entries of a Map value: unique keys, kept in the order they were first given, which is
// also the order every written form visits them in.
class ValueMap {
 public:
  struct Entry {
    std::string key;
    DocValue value;
  };

  explicit ValueMap(std::vector<std::pair<std::string, DocValue>> entries);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  // The value under `key`, or null.
  const DocValue* find(std::string_view key) const;

 private:
  std::vector<Entry> entries_;
  // Positions of entries_ sorted by key, for lookups.
  std::vector<uint32_t> by_key_;
};

// Appends the binary value form (one tag byte, then the payload). Never fails.
void write_value(Bytes& out, const DocValue& value);

// Reads one value in binary value form and leaves the cursor after it; trailing bytes belong to
// the caller. Nesting of arrays and maps is limited to 127 levels, and an announced element or
// entry count that the remaining bytes cannot hold is EndOfBuffer for that count, so hostile
// input can neither exhaust the stack nor make the reader reserve memory it has no data for.
ReadResult<DocValue> read_value(ByteCursor& cur);

// The text form, for people and for the text forms of shared types: strings without quotes,
// numbers in plain notation, buffers as 0x and hex digits.
std::string value_text(const DocValue& value);

// A document's options as the map written into subdocument content: "gc", "collectionId" (only
// when set), "encoding" (BigInt 1 for Bytes, 0 for Utf16), "autoLoad", "shouldLoad".
DocValue options_to_value(const DocOptions& options);

}  // namespace crdt
