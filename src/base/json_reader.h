// Strict reading and byte-stable writing of the small JSON files the host keeps. The parser
// underneath keeps the last of two equal keys without a word; our files must refuse them, so
// parsing goes through an event reader that stops at the second one ("duplicate field `{}`").
// Typed member access answers the messages users see ("missing field `{}`").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/result.h"

namespace pavlet::json {

using Value = nlohmann::ordered_json;

struct ParseError {
  // The text ended before the value was complete (an empty or cut-short file).
  bool eof = false;
  std::string message;
};

// The one JSON value that makes up `text` (white space around it allowed). A key given twice in
// one object, malformed text, text that is not UTF-8, a byte order mark and anything after the
// value are refused.
Result<Value, ParseError> parse_strict(std::string_view text);

// Typed access to the members of one object. Messages name the member.
class Fields {
 public:
  // `what` names the expected record in the message when `value` is not an object.
  static Result<Fields, std::string> of(const Value& value, std::string_view what);

  Result<std::uint32_t, std::string> u32(std::string_view key) const;
  Result<std::uint64_t, std::string> u64(std::string_view key) const;
  Result<std::string, std::string> text(std::string_view key) const;
  // Missing and null both read as none.
  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  Result<const Value*, std::string> array(std::string_view key) const;

 private:
  explicit Fields(const Value& object) : object_(&object) {}
  Result<const Value*, std::string> required(std::string_view key) const;
  Result<std::uint64_t, std::string> unsigned_up_to(std::string_view key, std::uint64_t max,
                                                    std::string_view type) const;
  const Value* object_;
};

// Two-space indentation, one member per line, no newline at the end.
std::string pretty(const Value& value);
// No white space between tokens.
std::string compact(const Value& value);

}  // namespace pavlet::json
