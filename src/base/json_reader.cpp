/*
 * Reads JSON into a tree that has no repeated keys, and takes typed fields out of an object with
 * error texts that name the field and the kind found. parse_strict() runs the parser over a
 * builder, which hangs each value on the innermost open container. A handler that returns false
 * stops the parse, and the reason is then fetched from the builder. The pointers that required()
 * and array() return lead into the object being read, so they are good only as long as it lives
 * unchanged.
 */
#include "src/base/json_reader.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/base/utf8.h"

namespace pavlet::json {
namespace {

// Builds the value from the parser's events and stops at the first repeated key of an object.
class StrictBuilder : public nlohmann::json_sax<Value> {
 public:
  explicit StrictBuilder(std::size_t text_size) : text_size_(text_size) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t& v) override { return put(Value::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (!open(Value::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // Each open object has its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} stops at the
    // second "a". insert() copies `k`, which is still needed below.
    if (!keys_.back().insert(k).second) {
      error_ = ParseError{false, "duplicate field `" + utf8::lossy(k) + "`"};
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // The parser counts the attempt to read past the last byte as one more character, so a
    // position beyond the text means the text ran out.
    std::string message = ex.what();
    if (auto cut = message.find("] ");
        message.starts_with("[json.exception.") && cut != std::string::npos) {
      message.erase(0, cut + 2);
    }
    // "[1," has 3 bytes and fails at position 4, so it counts as cut short; "[1}" fails at
    // position 3, inside the text, and does not.
    error_ = ParseError{position > text_size_, utf8::lossy(message)};
    return false;
  }

  Value take() { return std::move(root_); }
  ParseError error() const {
    return error_ ? *error_ : ParseError{false, "the JSON reader stopped without a reason"};
  }

 private:
  // Places `v` in the open container (or as the root) and answers where it went. Pointers into
  // a container stay valid while it is the innermost open one, since only it grows.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // key() has already refused repeats, so this creates a new member and never overwrites one.
    Value& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& container) {
    // The container is attached to its parent before its content arrives, so the keys inside it
    // may overwrite `key_` without harm.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  std::size_t text_size_;
  Value root_;
  // The open containers from outermost to innermost. The pointers lead into `root_`, so the
  // builder must stay in place during the parse.
  std::vector<Value*> stack_;
  // One set for each open object. Arrays add none, so this can be shorter than `stack_`.
  std::vector<std::unordered_set<std::string>> keys_;
  std::string key_;
  std::optional<ParseError> error_;
};

std::string kind_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "a boolean";
    // The parser stores 5 as unsigned and -5 as signed; the message makes no difference between
    // them.
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "an integer";
    case Value::value_t::number_float:
      return "a floating-point number";
    case Value::value_t::string:
      return "a string";
    case Value::value_t::array:
      return "an array";
    case Value::value_t::object:
      return "an object";
    default:
      return "an unexpected value";
  }
}

}  // namespace

Result<Value, ParseError> parse_strict(std::string_view text) {
  // The parser skips a leading byte order mark on its own; only white space may surround the
  // value of our files and bodies, so one is refused here.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Err{ParseError{
        false, "parse error at line 1, column 1: a byte order mark before the value is not JSON"}};
  }
  StrictBuilder builder(text.size());
  bool ok = false;
  try {
    // sax_parse is strict by default: anything but white space after the value is an error. An
    // exception on the way, such as running out of memory, becomes a ParseError like the others.
    ok = Value::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return Err{ParseError{false, utf8::lossy(e.what())}};
  }
  if (!ok) return Err{builder.error()};
  return builder.take();
}

Result<Fields, std::string> Fields::of(const Value& value, std::string_view what) {
  if (!value.is_object()) {
    return Err{"invalid type: " + kind_of(value) + ", expected " + std::string(what)};
  }
  return Fields(value);
}

Result<const Value*, std::string> Fields::required(std::string_view key) const {
  auto it = object_->find(key);
  // A field that holds null counts as present; the typed readers then refuse it by its kind.
  if (it == object_->end()) return Err{"missing field `" + std::string(key) + "`"};
  return &*it;
}

// Sorts failures into two groups: an integer that is negative or above `max` is an invalid value,
// anything else is an invalid type. So with a `max` of 4294967295, 4294967296 is an invalid value
// but 1.0 an invalid type. An integer too large for 64 bits also ends up as an invalid type,
// because the parser stores it as floating point.
Result<std::uint64_t, std::string> Fields::unsigned_up_to(std::string_view key, std::uint64_t max,
                                                          std::string_view type) const {
  PAVLET_TRY_ASSIGN(const Value* v, required(key));
  std::uint64_t n = 0;
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    // Non-negative numbers can be stored as signed when the value was built in code from an int
    // and not parsed.
    n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else if (v->is_number_integer()) {
    return Err{"invalid value for `" + std::string(key) + "`: " + v->dump() + ", expected " +
               std::string(type)};
  } else {
    return Err{"invalid type for `" + std::string(key) + "`: " + kind_of(*v) + ", expected " +
               std::string(type)};
  }
  if (n > max) {
    return Err{"invalid value for `" + std::string(key) + "`: " + std::to_string(n) +
               ", expected " + std::string(type)};
  }
  return n;
}

Result<std::uint32_t, std::string> Fields::u32(std::string_view key) const {
  PAVLET_TRY_ASSIGN(std::uint64_t n, unsigned_up_to(key, UINT32_MAX, "an unsigned 32-bit integer"));
  // The cast loses nothing, since `n` is at most UINT32_MAX here.
  return static_cast<std::uint32_t>(n);
}

Result<std::uint64_t, std::string> Fields::u64(std::string_view key) const {
  return unsigned_up_to(key, UINT64_MAX, "an unsigned 64-bit integer");
}

Result<std::string, std::string> Fields::text(std::string_view key) const {
  PAVLET_TRY_ASSIGN(const Value* v, required(key));
  if (!v->is_string()) {
    return Err{"invalid type for `" + std::string(key) + "`: " + kind_of(*v) +
               ", expected a string"};
  }
  return v->get<std::string>();
}

Result<std::optional<std::string>, std::string> Fields::optional_text(std::string_view key) const {
  auto it = object_->find(key);
  // A missing field and a null one look the same to the caller; an empty string is still a value.
  if (it == object_->end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return Err{"invalid type for `" + std::string(key) + "`: " + kind_of(*it) +
               ", expected a string or null"};
  }
  return std::optional<std::string>(it->get<std::string>());
}

Result<const Value*, std::string> Fields::array(std::string_view key) const {
  PAVLET_TRY_ASSIGN(const Value* v, required(key));
  if (!v->is_array()) {
    return Err{"invalid type for `" + std::string(key) + "`: " + kind_of(*v) +
               ", expected an array"};
  }
  return v;
}

std::string pretty(const Value& value) {
  return value.dump(2, ' ', false, Value::error_handler_t::replace);
}

// An indent of -1 puts the whole value on one line; bad bytes are handled as in pretty().
std::string compact(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace pavlet::json
