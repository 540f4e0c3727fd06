// The JSON text form of DocValue: what updates carry for embedded values and formatting
// attributes. The writer is compact and works on bytes; the reader is RFC 8259 with a nesting
// limit and keeps the kind of each number token (integer or not, and how large).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crdt/encoding.h"
#include "crdt/result.h"
#include "crdt/value.h"

namespace crdt {

struct JsonError {
  enum class Code : uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedIdent,
    ExpectedValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
    OutOfRangeForI64,  // a non-negative integer token in [2^63, 2^64)
  };

  Code code = Code::ExpectedValue;
  uint64_t value = 0;  // OutOfRangeForI64: the integer
  // Where the reader stopped: line from 1, column in bytes from 1 (at the end of the input, the
  // column of its last byte, so 0 for an empty line).
  size_t line = 0;
  size_t column = 0;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// The message alone, e.g. "trailing comma".
std::string json_error_message(const JsonError& error);
// The message with its place: "{message} at line {line} column {column}".
std::string json_error_text(const JsonError& error);

// Appends compact JSON: no whitespace; Null and Undefined, NaN and the infinities as null;
// integral numbers below 2^63 in magnitude as integers, other numbers as their shortest
// round-trip digits; a Buffer as an array of byte values. Strings are escaped byte by byte and
// every other byte is copied, so text that is not valid UTF-8 comes out as it went in.
void write_json_text(Bytes& out, const DocValue& value);

// Parses one complete JSON text. Numbers: a fraction, an exponent or more than 64 bits of
// integer give Number; a non-negative integer up to 2^53 - 1 gives Number, up to 2^63 - 1
// BigInt, above that OutOfRangeForI64; a negative integer down to -(2^53 - 1) gives Number,
// down to -2^63 BigInt. String bytes that are not valid UTF-8 are kept as they are. A repeated
// object key keeps its first place and its last value.
Result<DocValue, JsonError> parse_json_text(ByteView text);
Result<DocValue, JsonError> parse_json_text(std::string_view text);

}  // namespace crdt
