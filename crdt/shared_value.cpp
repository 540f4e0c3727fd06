/*
 * Reads block content as values: plain ones are copied out, nested types and subdocuments become
 * references. content_read yields the elements one by one, and content_values collects them after
 * asking content_element_count how much room to reserve. content_last_value answers for map
 * entries instead, where one value stands for the whole content. Strings are walked by decoded
 * characters, so the offsets here are neither bytes nor UTF-16 units.
 */
#include "crdt/shared_value.h"

#include <fmt/format.h>

#include "crdt/utf8.h"

namespace crdt {

SharedValue SharedValue::of_type(SharedType* type) {
  return SharedValue(reference_kind(type->kind), type);
}

SharedValue SharedValue::of_doc(Doc doc) {
  SharedValue v;
  // The kind and the variant's alternative must be set together: is_type() and the accessors go by
  // the alternative, kind() by the field.
  v.kind_ = Kind::Doc;
  v.v_.emplace<2>(std::move(doc));
  return v;
}

SharedValue::Kind reference_kind(TypeRef kind) {
  switch (kind) {
    case TypeRef::Array:
      return SharedValue::Kind::Array;
    case TypeRef::Map:
      return SharedValue::Kind::Map;
    case TypeRef::Text:
      return SharedValue::Kind::Text;
    case TypeRef::XmlElement:
      return SharedValue::Kind::XmlElement;
    case TypeRef::XmlFragment:
      return SharedValue::Kind::XmlFragment;
    case TypeRef::XmlText:
      return SharedValue::Kind::XmlText;
    default:
      return SharedValue::Kind::Undefined;
  }
}

std::string shared_value_text(const SharedValue& value) {
  switch (value.kind()) {
    case SharedValue::Kind::Value:
      return value_text(value.value());
    case SharedValue::Kind::Text:
      return "TextRef";
    case SharedValue::Kind::Array:
      return "ArrayRef";
    case SharedValue::Kind::Map:
      return "MapRef";
    case SharedValue::Kind::XmlElement:
      return "XmlElementRef";
    case SharedValue::Kind::XmlFragment:
      return "XmlFragmentRef";
    case SharedValue::Kind::XmlText:
      return "XmlTextRef";
    case SharedValue::Kind::Doc:
      return fmt::format("Doc(guid:{})", value.doc().guid());
    case SharedValue::Kind::Undefined:
      return "UndefinedRef";
  }
  // The switch has no default, so a compiler can point out a kind without a case; this return
  // serves values outside the enum.
  return {};
}

namespace {

// Appends one String per character of `text` from byte `from` on. Ill-formed bytes come out as
// they are stored, one maximal ill-formed subpart per element, so the elements joined give the
// stored text back.
void read_characters(std::string_view text, size_t from, std::vector<SharedValue>& out,
                     uint32_t max) {
  for (; from < text.size() && max > 0; --max) {
    size_t n = decode_utf8_at(text, from).length;
    out.emplace_back(DocValue::string(std::string(text.substr(from, n))));
    from += n;
  }
}

// The byte where character `chars` of `text` starts (the end when it has fewer).
size_t character_start(std::string_view text, uint32_t chars) {
  // Characters differ in length, so the walk starts from the first byte: in "aéb", chars = 2 gives
  // byte 3.
  size_t at = 0;
  for (; chars > 0 && at < text.size(); --chars)
    at += decode_utf8_at(text, at).length;
  return at;
}

}  // namespace

void content_read(const BlockContent& content, uint32_t offset, std::vector<SharedValue>& out,
                  uint32_t max) {
  if (max == 0) return;
  switch (content.kind()) {
    case ContentKind::Any: {
      const auto& values = content.any();
      // Comparing `i - offset` with `max` avoids the 32-bit sum `offset + max`, which would wrap
      // to 0 for offset 1 and the default max.
      for (size_t i = offset; i < values.size() && i - offset < max; ++i)
        out.emplace_back(values[i]);
      return;
    }
    case ContentKind::Json: {
      const auto& texts = content.json();
      for (size_t i = offset; i < texts.size() && i - offset < max; ++i)
        out.emplace_back(DocValue::string(texts[i]));
      return;
    }
    case ContentKind::String: {
      std::string_view text = content.text().view();
      read_characters(text, character_start(text, offset), out, max);
      return;
    }
    case ContentKind::Binary:
      if (offset == 0) out.emplace_back(content.binary());
      return;
    case ContentKind::Embed:
      if (offset == 0) out.emplace_back(content.embed());
      return;
    case ContentKind::Type:
      // The reference is a bare pointer to a type the content owns, so it must not outlive that
      // type.
      if (offset == 0) out.push_back(SharedValue::of_type(content.type()));
      return;
    case ContentKind::Doc:
      if (offset == 0) out.push_back(SharedValue::of_doc(content.doc()));
      return;
    case ContentKind::Deleted:
    case ContentKind::Format:
      return;
  }
}

std::vector<SharedValue> content_values(const BlockContent& content) {
  std::vector<SharedValue> out;
  // Counting first spares the vector from growing, at the price of decoding a String twice.
  out.reserve(content_element_count(content));
  content_read(content, 0, out);
  return out;
}

// Must stay in step with content_read, case by case. A String holding one four-byte emoji counts
// 1, though it takes 4 bytes and 2 clock units.
uint32_t content_element_count(const BlockContent& content) {
  switch (content.kind()) {
    case ContentKind::Any:
      return static_cast<uint32_t>(content.any().size());
    case ContentKind::Json:
      return static_cast<uint32_t>(content.json().size());
    case ContentKind::String: {
      std::string_view text = content.text().view();
      uint32_t n = 0;
      for (size_t at = 0; at < text.size(); ++n)
        at += decode_utf8_at(text, at).length;
      return n;
    }
    case ContentKind::Deleted:
    case ContentKind::Format:
      return 0;
    default:
      return 1;
  }
}

std::optional<SharedValue> content_last_value(const BlockContent& content) {
  switch (content.kind()) {
    case ContentKind::Any:
      // back() on an empty list is undefined, so an empty list gives none first.
      if (content.any().empty()) return std::nullopt;
      return SharedValue(content.any().back());
    case ContentKind::Json:
      if (content.json().empty()) return std::nullopt;
      return SharedValue(DocValue::string(content.json().back()));
    case ContentKind::String:
      // Unlike in content_read, the text is not split: "abc" gives "abc", not "c".
      return SharedValue(DocValue::string(std::string(content.text().view())));
    case ContentKind::Binary:
      return SharedValue(content.binary());
    case ContentKind::Embed:
      return SharedValue(content.embed());
    case ContentKind::Type:
      return SharedValue::of_type(content.type());
    case ContentKind::Doc:
      return SharedValue::of_doc(content.doc());
    case ContentKind::Deleted:
    case ContentKind::Format:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace crdt
