// Parses arbitrary bytes as JSON text. Any input gives a value or a JSON error with its text; a
// parsed value written as JSON reads back as an equivalent value whose text is the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crdt/json.h"
#include "crdt/value.h"
#include "tests/fuzz/value_checks.h"

namespace {

// What a value becomes after one trip through JSON text: the same, but for integral numbers,
// whose kind the text decides by their size, and negative zero.
bool equivalent(const crdt::DocValue& a, const crdt::DocValue& b) {
  using Kind = crdt::DocValue::Kind;
  if (a.is(Kind::Number) && b.is(Kind::BigInt)) {
    return a.as_number() == static_cast<double>(b.as_big_int());
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Array: {
      auto x = a.as_array(), y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!equivalent(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Map: {
      if (a.as_map().size() != b.as_map().size()) return false;
      for (const auto& entry : a.as_map()) {
        const crdt::DocValue* other = b.as_map().find(entry.key);
        if (other == nullptr || !equivalent(entry.value, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;  // the parser makes no NaN, so == is identity here
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = crdt::parse_json_text(crdt::ByteView(data, size));
  if (!parsed.ok()) {
    (void)crdt::json_error_text(parsed.error());
    return 0;
  }
  std::string text = fuzz::json_of(*parsed);
  auto reparsed = crdt::parse_json_text(text);
  if (!reparsed.ok()) std::abort();
  if (!equivalent(*parsed, *reparsed)) std::abort();
  if (fuzz::json_of(*reparsed) != text) std::abort();

  // The same value survives the binary form too.
  crdt::Bytes bytes;
  crdt::write_value(bytes, *parsed);
  crdt::ByteCursor cur(bytes);
  auto read = crdt::read_value(cur);
  if (!read.ok() || !cur.at_end() || !fuzz::same(*parsed, *read)) std::abort();
  return 0;
}
