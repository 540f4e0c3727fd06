// Deltas: a change of a sequence as a walk over it, insert here, keep (retain) so many units,
// delete so many. Text events and the editing of texts speak them; array and XML events use the
// same form with elements in place of text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crdt/shared_value.h"
#include "crdt/value.h"

namespace crdt {

// Formatting attributes of a run of text, by name in ascending byte order.
using TextAttributes = std::map<std::string, DocValue, std::less<>>;

struct FormatAttribute;

// A format mark met while walking right over a text: from it on, its attribute has its value
// (a Null value ends it).
void apply_mark(TextAttributes& in_force, const FormatAttribute& mark);

struct Delta {
  enum class Kind : uint8_t { Insert, Retain, Delete };

  Kind kind = Kind::Retain;
  // Retain and Delete: how many units (the document's offset unit for texts, elements
  // otherwise). Insert: the units inserted.
  uint32_t len = 0;
  // Insert into a text: a run of text (UTF-8), or, when `values` holds the one value, an embed
  // (a plain value) or an embedded shared type.
  std::string text;
  // Insert into an array or an XML node's children: the elements inserted.
  std::vector<SharedValue> values;
  // Texts only. Insert: the attributes of what is inserted. Retain: the attributes that changed
  // on the retained units (Null: removed).
  TextAttributes attributes;

  static Delta insert_text(std::string text, TextAttributes attributes = {}) {
    Delta d;
    d.kind = Kind::Insert;
    d.text = std::move(text);
    d.attributes = std::move(attributes);
    return d;
  }
  static Delta insert_embed(DocValue value, TextAttributes attributes = {}) {
    Delta d;
    d.kind = Kind::Insert;
    d.len = 1;
    d.values.emplace_back(std::move(value));
    d.attributes = std::move(attributes);
    return d;
  }
  static Delta retain(uint32_t len, TextAttributes attributes = {}) {
    Delta d;
    d.len = len;
    d.attributes = std::move(attributes);
    return d;
  }
  static Delta erase(uint32_t len) {
    Delta d;
    d.kind = Kind::Delete;
    d.len = len;
    return d;
  }
};

}  // namespace crdt
