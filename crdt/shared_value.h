// SharedValue: what reading one entry or element of a document gives, a plain value or a
// reference to something that lives in the document (a nested shared type, a subdocument); and
// what each kind of block content yields when read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/doc.h"
#include "crdt/internal/block.h"
#include "crdt/shared_type.h"
#include "crdt/value.h"

namespace crdt {

class SharedValue {
 public:
  // Value is a plain DocValue; Undefined is a shared type whose kind reads as none of the others
  // (an XML hook, a subdocument or undefined type reference, a kind no writer should send).
  enum class Kind : uint8_t {
    Value,
    Text,
    Array,
    Map,
    XmlElement,
    XmlFragment,
    XmlText,
    Doc,
    Undefined,
  };

  SharedValue() = default;     // the plain value Null
  SharedValue(DocValue value)  // NOLINT: every plain value is a SharedValue
      : kind_(Kind::Value), v_(std::in_place_index<0>, std::move(value)) {}
  // A reference to `type`; its kind follows the type's.
  static SharedValue of_type(SharedType* type);
  static SharedValue of_doc(Doc doc);

  Kind kind() const { return kind_; }
  bool is_value() const { return kind_ == Kind::Value; }
  // A reference to a shared type (every kind but Value and Doc).
  bool is_type() const { return v_.index() == 1; }

  // Each accessor requires its kind.
  const DocValue& value() const { return std::get<0>(v_); }
  SharedType* type() const { return std::get<1>(v_); }
  const Doc& doc() const { return std::get<2>(v_); }

 private:
  SharedValue(Kind kind, SharedType* type) : kind_(kind), v_(std::in_place_index<1>, type) {}

  Kind kind_ = Kind::Value;
  std::variant<DocValue, SharedType*, Doc> v_;
};

// The reference kind a nested type of `kind` reads as.
SharedValue::Kind reference_kind(TypeRef kind);

// shared_value_text: a plain value's value_text; "TextRef", "ArrayRef", "MapRef",
// "XmlElementRef", "XmlFragmentRef", "XmlTextRef", "UndefinedRef" for references, and
// "Doc(guid:{guid})" for a subdocument.
std::string shared_value_text(const SharedValue& value);

// content_read: appends the elements of `content` from element `offset` on (at most `max`), one
// value per
// element: the values of Any, one String per JSON text (the text itself, not parsed), one String
// per character of a String content (its bytes as stored), and one value for Binary, Embed, Type
// and Doc content (offset 0 only). Deleted and Format content have no elements.
//
// A String's elements are characters whatever unit the document counts offsets in, so a text
// read as an array has the same elements in every document.
void content_read(const BlockContent& content, uint32_t offset, std::vector<SharedValue>& out,
                  uint32_t max = UINT32_MAX);

// content_values: every element of the content (content_read from 0).
std::vector<SharedValue> content_values(const BlockContent& content);

// content_element_count: how many elements content_read gives from offset 0.
uint32_t content_element_count(const BlockContent& content);

// content_last_value: what a map entry written with this content holds: the last value of Any,
// the last JSON text as a String, the whole text of a String content as one String, the value
// of Binary and Embed, the reference of Type and Doc; none for Deleted, Format and an empty list.
std::optional<SharedValue> content_last_value(const BlockContent& content);

}  // namespace crdt
