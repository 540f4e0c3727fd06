/*
 * Turns document values into compact JSON text and JSON text back into values. Writing walks a
 * value recursively and appends to one byte buffer. Reading is a recursive descent over the bytes
 * with a single cursor, where the first byte of a value picks the method that reads it, and the
 * first failure ends the parse and travels up as an error with its line and column. The two
 * directions are not exact inverses: undefined comes back as null, a buffer as an array of
 * numbers, and a small big integer as an ordinary number.
 */
#include "crdt/json.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "crdt/decimal.h"

namespace crdt {

std::string json_error_message(const JsonError& error) {
  using Code = JsonError::Code;
  switch (error.code) {
    case Code::EofWhileParsingList:
      return "EOF while parsing a list";
    case Code::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Code::EofWhileParsingString:
      return "EOF while parsing a string";
    case Code::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Code::ExpectedColon:
      return "expected `:`";
    case Code::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Code::ExpectedIdent:
      return "expected ident";
    case Code::ExpectedValue:
      return "expected value";
    case Code::InvalidEscape:
      return "invalid escape";
    case Code::InvalidNumber:
      return "invalid number";
    case Code::NumberOutOfRange:
      return "number out of range";
    case Code::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString:
      return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Code::TrailingComma:
      return "trailing comma";
    case Code::TrailingCharacters:
      return "trailing characters";
    case Code::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded:
      return "recursion limit exceeded";
    // The one message that uses error.value; the number parser puts the refused integer there.
    case Code::OutOfRangeForI64:
      return fmt::format("Value {} out of range for i64", error.value);
  }
  return {};
}

std::string json_error_text(const JsonError& error) {
  return fmt::format("{} at line {} column {}", json_error_message(error), error.line,
                     error.column);
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void write_json_string(Bytes& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Made unsigned first: as a signed char, a UTF-8 byte from 0x80 up would be negative and pass
    // the < 0x20 test below.
    const auto byte = static_cast<uint8_t>(ch);
    switch (byte) {
      case 0x08:
        append(out, "\\b");
        break;
      case 0x09:
        append(out, "\\t");
        break;
      case 0x0A:
        append(out, "\\n");
        break;
      case 0x0C:
        append(out, "\\f");
        break;
      case 0x0D:
        append(out, "\\r");
        break;
      case '"':
        append(out, "\\\"");
        break;
      case '\\':
        append(out, "\\\\");
        break;
      default:
        if (byte < 0x20) {
          append(out, "\\u00");
          out.push_back(static_cast<uint8_t>(kHex[byte >> 4]));
          out.push_back(static_cast<uint8_t>(kHex[byte & 0xF]));
        } else {
          out.push_back(byte);
        }
    }
  }
  out.push_back('"');
}

void write_json_number(Bytes& out, double x) {
  // [-2^63, 2^63): every integral double in it converts to int64 exactly.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // Whole numbers are written without a fraction, 3.0 as 3. The range test must come before the
  // cast: infinity equals its own truncation, and converting a double outside int64 is undefined.
  // NaN fails the first comparison.
  if (std::trunc(x) == x && x >= -kTwoTo63 && x < kTwoTo63) {
    append(out, fmt::format("{}", static_cast<int64_t>(x)));  // -0 comes out as 0
    return;
  }
  if (!std::isfinite(x)) {
    append(out, "null");
    return;
  }
  // Left here are fractions and whole numbers outside the int64 range; the decimal exponent
  // chooses the notation.
  ShortestDecimal d = shortest_decimal(x);
  append(out, d.exponent >= -5 && d.exponent <= 15 ? plain_notation(d) : scientific_notation(d));
}

}  // namespace

// Appends to `out` without clearing it, which lets arrays and maps write their children straight
// into the same buffer. No whitespace is put between tokens.
void write_json_text(Bytes& out, const DocValue& value) {
  switch (value.kind()) {
    case DocValue::Kind::Null:
    case DocValue::Kind::Undefined:
      append(out, "null");
      return;
    case DocValue::Kind::Bool:
      append(out, value.as_bool() ? "true" : "false");
      return;
    case DocValue::Kind::Number:
      write_json_number(out, value.as_number());
      return;
    case DocValue::Kind::BigInt:
      // Written as bare digits, never through a double, so all 64 bits survive. parse_number makes
      // a big integer of it again only when its magnitude is above 2^53 - 1.
      append(out, fmt::format("{}", value.as_big_int()));
      return;
    case DocValue::Kind::String:
      write_json_string(out, value.as_string());
      return;
    case DocValue::Kind::Buffer: {
      out.push_back('[');
      bool first = true;
      for (uint8_t b : value.as_buffer()) {
        if (!first) out.push_back(',');
        first = false;
        // fmt prints a uint8_t as a number, not as a character: the bytes 1 and 255 come out as
        // [1,255].
        append(out, fmt::format("{}", b));
      }
      out.push_back(']');
      return;
    }
    case DocValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const DocValue& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_text(out, item);
      }
      out.push_back(']');
      return;
    }
    case DocValue::Kind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& entry : value.as_map()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, entry.key);
        out.push_back(':');
        write_json_text(out, entry.value);
      }
      out.push_back('}');
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

using Code = JsonError::Code;
using ParseResult = Result<DocValue, JsonError>;

bool is_digit(uint8_t c) {
  return c >= '0' && c <= '9';
}

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82 AC.
// `cp` must not be a surrogate, which parse_unicode_escape sees to by refusing or combining them.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each parse method starts with pos_ on the first byte of its construct and, on success, leaves it
// just past the last one. Whitespace after a value is left to the caller. After a failure pos_ has
// no further use, since every caller passes the error on.
class Parser {
 public:
  explicit Parser(ByteView text) : s_(text) {}

  ParseResult parse_document() {
    skip_whitespace();
    PAVLET_TRY_ASSIGN(DocValue value, parse_value(kMaxValueNesting));
    skip_whitespace();
    // Only one value is allowed, so "1 2" fails at the 2. An empty or blank input has already
    // failed in parse_value.
    if (!at_end()) return fail(Code::TrailingCharacters, pos_);
    return value;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Reads without a bounds check: callers test at_end() first.
  uint8_t peek() const { return s_[pos_]; }

  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  // `at` is the offending byte, or the input's size when the input ended too early.
  JsonError error_at(Code code, size_t at, uint64_t value = 0) const {
    // Lines are counted only now, by scanning again from the start, so a successful parse pays
    // nothing for them.
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    // Columns count bytes from 1. In "[1,", which ends too early, `at` is 3 and nothing is added,
    // giving column 3, the last byte read; an offending byte at index 3 would be column 4.
    size_t column = at - line_start + (at < s_.size() ? 1 : 0);
    return JsonError{code, value, line, column};
  }
  Err<JsonError> fail(Code code, size_t at, uint64_t value = 0) const {
    return Err{error_at(code, at, value)};
  }

  // levels_left is how many more arrays or objects may open here, which bounds the recursion. With
  // 1 left, "[1]" passes and "[[1]]" fails at its second bracket; scalars use no level.
  ParseResult parse_value(int levels_left) {
    if (at_end()) return fail(Code::EofWhileParsingValue, pos_);
    switch (peek()) {
      case 'n':
        PAVLET_TRY(expect_word("null"));
        return DocValue::null();
      case 't':
        PAVLET_TRY(expect_word("true"));
        return DocValue::boolean(true);
      case 'f':
        PAVLET_TRY(expect_word("false"));
        return DocValue::boolean(false);
      case '"': {
        std::string text;
        PAVLET_TRY(parse_string(text));
        return DocValue::string(std::move(text));
      }
      case '[':
        if (levels_left == 0) return fail(Code::RecursionLimitExceeded, pos_);
        return parse_array(levels_left - 1);
      case '{':
        if (levels_left == 0) return fail(Code::RecursionLimitExceeded, pos_);
        return parse_object(levels_left - 1);
      default:
        if (peek() == '-' || is_digit(peek())) return parse_number();
        return fail(Code::ExpectedValue, pos_);
    }
  }

  Status<JsonError> expect_word(std::string_view word) {
    // Starts at 1 because parse_value has already matched the first letter. "nul" reports an early
    // end and "nulx" an error at the x; in "nullx" the word is accepted and whoever reads the next
    // byte refuses the x.
    for (size_t i = 1; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return fail(Code::EofWhileParsingValue, s_.size());
      if (s_[pos_ + i] != static_cast<uint8_t>(word[i])) return fail(Code::ExpectedIdent, pos_ + i);
    }
    pos_ += word.size();
    return Unit{};
  }

  ParseResult parse_array(int levels_left) {
    ++pos_;  // [
    std::vector<DocValue> items;
    skip_whitespace();
    if (at_end()) return fail(Code::EofWhileParsingList, pos_);
    // The empty array is settled before the loop, so that a ] met after a comma can be reported as
    // a trailing comma.
    if (peek() == ']') {
      ++pos_;
      return DocValue::array(std::move(items));
    }
    for (;;) {
      PAVLET_TRY_ASSIGN(DocValue item, parse_value(levels_left));
      items.push_back(std::move(item));
      skip_whitespace();
      if (at_end()) return fail(Code::EofWhileParsingList, pos_);
      if (peek() == ']') {
        ++pos_;
        return DocValue::array(std::move(items));
      }
      if (peek() != ',') return fail(Code::ExpectedListCommaOrEnd, pos_);
      ++pos_;
      skip_whitespace();
      // An input ending after a comma lacks a value, one ending after an item lacks the rest of
      // the list: "[1," and "[1" give different errors.
      if (at_end()) return fail(Code::EofWhileParsingValue, pos_);
      if (peek() == ']') return fail(Code::TrailingComma, pos_);
    }
  }

  ParseResult parse_object(int levels_left) {
    ++pos_;  // {
    // Entries are kept in the order of the text, and a repeated key is added again, not looked up;
    // DocValue::map receives them all.
    std::vector<std::pair<std::string, DocValue>> entries;
    skip_whitespace();
    if (at_end()) return fail(Code::EofWhileParsingObject, pos_);
    if (peek() == '}') {
      ++pos_;
      return DocValue::map(std::move(entries));
    }
    for (;;) {
      // peek() is allowed here because both ways into a turn of the loop have just checked for the
      // end.
      if (peek() != '"') return fail(Code::KeyMustBeAString, pos_);
      std::string key;
      PAVLET_TRY(parse_string(key));
      skip_whitespace();
      if (at_end()) return fail(Code::EofWhileParsingObject, pos_);
      if (peek() != ':') return fail(Code::ExpectedColon, pos_);
      ++pos_;
      skip_whitespace();
      // No check for the end is needed after the colon: parse_value makes it and reports a missing
      // value.
      PAVLET_TRY_ASSIGN(DocValue value, parse_value(levels_left));
      entries.emplace_back(std::move(key), std::move(value));
      skip_whitespace();
      if (at_end()) return fail(Code::EofWhileParsingObject, pos_);
      if (peek() == '}') {
        ++pos_;
        return DocValue::map(std::move(entries));
      }
      if (peek() != ',') return fail(Code::ExpectedObjectCommaOrEnd, pos_);
      ++pos_;
      skip_whitespace();
      if (at_end()) return fail(Code::EofWhileParsingValue, pos_);
      if (peek() == '}') return fail(Code::TrailingComma, pos_);
    }
  }

  // Bytes of the string are taken as they stand; only escapes are decoded.
  Status<JsonError> parse_string(std::string& out) {
    // Appends to `out`, which both callers pass in empty. On failure it may hold part of the
    // string, and they drop it.
    ++pos_;  // "
    for (;;) {
      size_t run = pos_;
      // Plain bytes are copied a run at a time. The run stops at a quote, a backslash, a raw
      // control character or the end, and the checks below tell these apart.
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && s_[run] >= 0x20)
        ++run;
      out.append(reinterpret_cast<const char*>(s_.data()) + pos_, run - pos_);
      pos_ = run;
      if (at_end()) return fail(Code::EofWhileParsingString, pos_);
      uint8_t c = peek();
      if (c == '"') {
        ++pos_;
        return Unit{};
      }
      if (c < 0x20) return fail(Code::ControlCharacterWhileParsingString, pos_);
      ++pos_;  // backslash
      if (at_end()) return fail(Code::EofWhileParsingString, pos_);
      uint8_t e = peek();
      ++pos_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          PAVLET_TRY_ASSIGN(uint32_t cp, parse_unicode_escape());
          append_utf8(out, cp);
          break;
        }
        default:
          // pos_ is already past the escape letter, so one back points at the letter itself.
          return fail(Code::InvalidEscape, pos_ - 1);
      }
    }
  }

  // After "\u": four hex digits, and for a leading surrogate the escape of its partner.
  Result<uint32_t, JsonError> parse_unicode_escape() {
    PAVLET_TRY_ASSIGN(uint32_t first, parse_hex4());
    if (first >= 0xDC00 && first <= 0xDFFF) {
      return fail(Code::InvalidUnicodeCodePoint, pos_ - 1);  // a trailing half alone
    }
    if (first < 0xD800 || first > 0xDBFF) return first;
    // A leading surrogate is worth nothing alone, so a backslash and a u must follow at once; any
    // other byte is an error at that byte.
    for (uint8_t expected : {uint8_t{'\\'}, uint8_t{'u'}}) {
      if (at_end()) return fail(Code::EofWhileParsingString, pos_);
      if (peek() != expected) return fail(Code::UnexpectedEndOfHexEscape, pos_);
      ++pos_;
    }
    PAVLET_TRY_ASSIGN(uint32_t second, parse_hex4());
    if (second < 0xDC00 || second > 0xDFFF) {
      return fail(Code::LoneLeadingSurrogateInHexEscape, pos_ - 1);
    }
    // Each half gives 10 bits above 0x10000: D83D and DE00 make 0x10000 + 0xF400 + 0x200 =
    // 0x1F600.
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }

  Result<uint32_t, JsonError> parse_hex4() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail(Code::EofWhileParsingString, pos_);
      int digit = hex_value(peek());
      // The error points at the first byte that is not a hex digit; upper and lower case are both
      // taken.
      if (digit < 0) return fail(Code::InvalidEscape, pos_);
      value = value * 16 + static_cast<uint32_t>(digit);
      ++pos_;
    }
    return value;
  }

  // Takes a run of one or more digits. "1." at the end of the input is an early end, while "1.x"
  // is an invalid number at the x.
  Status<JsonError> expect_digits() {
    if (at_end()) return fail(Code::EofWhileParsingValue, pos_);
    if (!is_digit(peek())) return fail(Code::InvalidNumber, pos_);
    while (!at_end() && is_digit(peek()))
      ++pos_;
    return Unit{};
  }

  ParseResult parse_number() {
    const size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    const size_t digits_start = pos_;
    if (!at_end() && peek() == '0') {
      ++pos_;
      // A leading zero must stand alone: "01" fails at the 1, while "0", "-0" and "0.5" go on.
      if (!at_end() && is_digit(peek())) return fail(Code::InvalidNumber, pos_);
    } else {
      PAVLET_TRY(expect_digits());
    }
    const size_t digits_end = pos_;
    // A fraction or an exponent makes the number a float even when its value is whole: "1e2" is
    // not tried as an integer.
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      PAVLET_TRY(expect_digits());
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      PAVLET_TRY(expect_digits());
    }
    // The last byte of the number, where range errors are reported.
    const size_t last = pos_ - 1;

    if (integral) {
      uint64_t v = 0;
      bool fits = true;
      for (size_t i = digits_start; i < digits_end && fits; ++i) {
        uint64_t digit = s_[i] - '0';
        // Tests before multiplying, as v * 10 + digit could wrap. At v = 1844674407370955161 a
        // final 5 still fits, giving 2^64 - 1, and a 6 does not.
        if (v > (UINT64_MAX - digit) / 10) {
          fits = false;
        } else {
          v = v * 10 + digit;
        }
      }
      // Up to 2^53 - 1 an integer becomes a double without loss; above that it becomes a big
      // integer, so 9007199254740991 is a number and 9007199254740992 a big integer.
      constexpr uint64_t kMaxSafe = (uint64_t{1} << 53) - 1;
      constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;
      if (fits && !negative) {
        if (v <= kMaxSafe) return DocValue::number(static_cast<double>(v));
        if (v < kTwoTo63) return DocValue::big_int(static_cast<int64_t>(v));
        // Positive integers from 2^63 to 2^64 - 1 end here with their value in the error; larger
        // ones did not fit and are read as floats below.
        return fail(Code::OutOfRangeForI64, last, v);
      }
      if (fits && negative) {
        // The integer v has no sign at zero, so the minus is put back by hand.
        if (v == 0) return DocValue::number(-0.0);
        if (v <= kMaxSafe) return DocValue::number(-static_cast<double>(v));
        // Subtracting as unsigned reaches -2^63 too, whose magnitude 2^63 has no positive int64 to
        // negate.
        if (v <= kTwoTo63) return DocValue::big_int(static_cast<int64_t>(uint64_t{0} - v));
      }
      // Beyond 64 bits (or below -2^63): an ordinary float.
    }

    // strtod needs a terminating zero, which the input view does not promise, so the token is
    // copied. Its grammar has been checked by now.
    std::string token(reinterpret_cast<const char*>(s_.data()) + start, pos_ - start);
    double x = std::strtod(token.c_str(), nullptr);
    // Only overflow is refused: 1e400 is an error, while 1e-400 is accepted as whatever tiny value
    // or zero strtod returns.
    if (std::isinf(x)) return fail(Code::NumberOutOfRange, last);
    return DocValue::number(x);
  }

  ByteView s_;
  // Never goes beyond s_.size(), so a failure at pos_ == s_.size() means the input ended too
  // early.
  size_t pos_ = 0;
};

}  // namespace

Result<DocValue, JsonError> parse_json_text(ByteView text) {
  return Parser(text).parse_document();
}

Result<DocValue, JsonError> parse_json_text(std::string_view text) {
  return parse_json_text(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace crdt
