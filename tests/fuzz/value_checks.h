// Checks the value fuzzers share. Header-only: each fuzzer is one translation unit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "crdt/json.h"
#include "crdt/value.h"

namespace fuzz {

// Structural identity: operator== with one difference, NaN is the same as NaN.
inline bool same(const crdt::DocValue& a, const crdt::DocValue& b) {
  using Kind = crdt::DocValue::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Number:
      return a.as_number() == b.as_number() ||
             (std::isnan(a.as_number()) && std::isnan(b.as_number()));
    case Kind::Array: {
      auto x = a.as_array(), y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Map: {
      if (a.as_map().size() != b.as_map().size()) return false;
      for (const auto& entry : a.as_map()) {
        const crdt::DocValue* other = b.as_map().find(entry.key);
        if (other == nullptr || !same(entry.value, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Nesting of the value's JSON text (a buffer is written as an array).
inline int json_depth(const crdt::DocValue& value) {
  using Kind = crdt::DocValue::Kind;
  int inner = 0;
  switch (value.kind()) {
    case Kind::Buffer:
      return 1;
    case Kind::Array:
      for (const auto& item : value.as_array())
        inner = std::max(inner, json_depth(item));
      return inner + 1;
    case Kind::Map:
      for (const auto& entry : value.as_map())
        inner = std::max(inner, json_depth(entry.value));
      return inner + 1;
    default:
      return 0;
  }
}

inline std::string json_of(const crdt::DocValue& value) {
  crdt::Bytes out;
  crdt::write_json_text(out, value);
  return std::string(out.begin(), out.end());
}

// Whatever the writer makes, the reader takes back (within the nesting limit), and writing what
// it read gives the same text again: NaN, infinities and Undefined settle as null, buffers as
// arrays, integral numbers by their size as Number or BigInt.
inline void check_json_round_trip(const crdt::DocValue& value) {
  std::string text = json_of(value);
  auto parsed = crdt::parse_json_text(text);
  if (json_depth(value) > crdt::kMaxValueNesting) {
    if (parsed.ok()) std::abort();
    return;
  }
  if (!parsed.ok()) std::abort();
  if (json_of(*parsed) != text) std::abort();
}

}  // namespace fuzz
