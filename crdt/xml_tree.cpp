/*
 * Converts between live XML nodes and plain DocValue trees in both directions. Reading walks the
 * node depth first, builds each container once its children are built, and clears one shared
 * `complete` flag wherever something has no plain form. Writing first checks every given tree,
 * then creates the nodes from the top down, and its unchecked lookups rely on that check.
 * Container nesting is handled with explicit stacks in both directions, so deep documents do not
 * use up the call stack.
 */
#include "crdt/xml_tree.h"

#include <string>
#include <utility>
#include <vector>

#include "crdt/delta.h"
#include "crdt/read_view.h"
#include "crdt/text_edit.h"
#include "crdt/xml_edit.h"

namespace crdt {

namespace {

using Fields = std::vector<std::pair<std::string, DocValue>>;

DocValue attributes_value(const TextAttributes& attributes) {
  return DocValue::map(Fields(attributes.begin(), attributes.end()));
}

// The node's attributes that are plain values; false when one is not.
bool node_attributes(const ReadAccess& txn, const SharedType& node, Fields& out) {
  bool complete = true;
  for (auto& [name, value] : xml_attributes(txn, node)) {
    if (value.is_value()) {
      out.emplace_back(std::move(name), value.value());
    } else {
      // The attribute is left out and the loop goes on, so the remaining plain ones are still
      // delivered.
      complete = false;
    }
  }
  return complete;
}

// Turns the text's delta into one map per run. `complete` is only ever cleared here, never set, so
// a loss noted earlier in the walk survives.
DocValue text_node(const ReadAccess& txn, const SharedType& text, bool& complete) {
  std::vector<DocValue> runs;
  for (TextChunk& chunk : text_to_delta(txn, text)) {
    Fields op;
    if (chunk.kind == TextChunk::Kind::Text) {
      op.emplace_back("insert", chunk.insert.value());
    } else if (chunk.kind == TextChunk::Kind::Embed) {
      op.emplace_back("embed", chunk.insert.value());
    } else {
      complete = false;
      continue;
    }
    if (!chunk.attributes.empty())
      op.emplace_back("attributes", attributes_value(chunk.attributes));
    runs.push_back(DocValue::map(std::move(op)));
  }
  Fields fields{{"text", DocValue::array(std::move(runs))}};
  Fields attributes;
  if (!node_attributes(txn, text, attributes)) complete = false;
  if (!attributes.empty()) fields.emplace_back("attributes", DocValue::map(std::move(attributes)));
  return DocValue::map(std::move(fields));
}

// Takes children that are already built, so the caller must finish them first. "children" is
// written even when empty, whereas "attributes" appears only when there are some.
DocValue container_node(const ReadAccess& txn, const SharedType& node,
                        std::vector<DocValue> children, bool& complete) {
  Fields fields;
  // Other containers, such as a fragment, get neither a tag nor attributes.
  if (node.kind == TypeRef::XmlElement) {
    fields.emplace_back("tag", DocValue::string(std::string(node.tag_name.view())));
    Fields attributes;
    if (!node_attributes(txn, node, attributes)) complete = false;
    if (!attributes.empty())
      fields.emplace_back("attributes", DocValue::map(std::move(attributes)));
  }
  fields.emplace_back("children", DocValue::array(std::move(children)));
  return DocValue::map(std::move(fields));
}

// ---- the tree form, checked

bool only_keys(const ValueMap& map, std::initializer_list<std::string_view> allowed) {
  for (const auto& entry : map) {
    bool known = false;
    for (std::string_view key : allowed)
      known = known || entry.key == key;
    if (!known) return false;
  }
  return true;
}

// An absent key returns null and leaves `ok` alone. A value of the wrong kind clears `ok` but is
// still returned, so a caller must test `ok` before reading the result as a map.
const DocValue* optional_map(const ValueMap& map, std::string_view key, bool& ok) {
  const DocValue* value = map.find(key);
  if (value != nullptr && !value->is(DocValue::Kind::Map)) ok = false;
  return value;
}

// A run needs exactly one of "insert" and "embed": {"insert": "a"} passes, while {} and a run with
// both are refused. An insert must be a string; an embed may be any value.
bool valid_run(const DocValue& run) {
  if (!run.is(DocValue::Kind::Map)) return false;
  const ValueMap& map = run.as_map();
  bool ok = only_keys(map, {"insert", "embed", "attributes"});
  optional_map(map, "attributes", ok);
  const DocValue* insert = map.find("insert");
  const bool has_embed = map.find("embed") != nullptr;
  if (insert != nullptr) return ok && !has_embed && insert->is(DocValue::Kind::String);
  return ok && has_embed;
}

// Whether `tree` (and everything in it) is an element or a text of the tree form.
bool valid_tree(const DocValue& tree) {
  // Holds nodes still to be checked, as pointers into `tree`. They are taken from the back, which
  // is not document order, but only a yes or no comes out.
  std::vector<const DocValue*> work{&tree};
  while (!work.empty()) {
    const DocValue* node = work.back();
    work.pop_back();
    if (!node->is(DocValue::Kind::Map)) return false;
    const ValueMap& map = node->as_map();
    bool ok = true;
    optional_map(map, "attributes", ok);
    // "tag" decides before "text", so a map with both counts as an element and fails on the extra
    // key. A map with neither is refused, which includes the {"children": [...]} form that reading
    // a fragment gives.
    if (const DocValue* tag = map.find("tag")) {
      if (!ok || !tag->is(DocValue::Kind::String) ||
          !only_keys(map, {"tag", "attributes", "children"})) {
        return false;
      }
      if (const DocValue* children = map.find("children")) {
        if (!children->is(DocValue::Kind::Array)) return false;
        for (const DocValue& child : children->as_array())
          work.push_back(&child);
      }
    } else if (const DocValue* runs = map.find("text")) {
      if (!ok || !runs->is(DocValue::Kind::Array) || !only_keys(map, {"text", "attributes"})) {
        return false;
      }
      for (const DocValue& run : runs->as_array()) {
        if (!valid_run(run)) return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

TextAttributes text_attributes(const DocValue* value) {
  TextAttributes out;
  if (value == nullptr) return out;
  for (const auto& entry : value->as_map())
    out.insert_or_assign(entry.key, entry.value);
  return out;
}

void set_attributes(Transaction& txn, SharedType& node, const DocValue* attributes) {
  if (attributes == nullptr) return;
  for (const auto& entry : attributes->as_map())
    xml_set_attribute(txn, node, entry.key, entry.value);
}

EditError not_a_tree() {
  return EditError{EditError::Kind::Unsupported,
                   "an XML tree is an element {tag, attributes, children} or a text "
                   "{text, attributes}"};
}

}  // namespace

// An XML text is converted directly because its content is runs, not child nodes. Fragments and
// elements go through the stack, where each frame collects the finished trees of its children in
// `built`.
DocValue xml_tree(const ReadAccess& txn, const SharedType& node, bool* complete_out) {
  bool complete = true;
  DocValue result;
  if (node.kind == TypeRef::XmlText) {
    result = text_node(txn, node, complete);
  } else {
    // A peer may nest elements without limit: the walk keeps its own stack.
    struct Frame {
      const SharedType* type;
      std::vector<SharedValue> children;
      size_t next = 0;
      std::vector<DocValue> built;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{&node, xml_children(txn, node), 0, {}});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next < frame.children.size()) {
        // `next` moves on before a child element is pushed: the push may reallocate the stack and
        // leave `frame` dangling, so nothing may use `frame` after it.
        const SharedValue child = frame.children[frame.next++];
        if (child.kind() == SharedValue::Kind::XmlText) {
          frame.built.push_back(text_node(txn, *child.type(), complete));
        } else if (child.kind() == SharedValue::Kind::XmlElement) {
          stack.push_back(Frame{child.type(), xml_children(txn, *child.type()), 0, {}});
        } else {
          complete = false;
        }
        continue;
      }
      // All children are done, so the container can be closed. For a fragment holding one
      // paragraph, the paragraph closes first and lands in the fragment's `built`; the fragment
      // then closes on an empty stack and becomes the result. The value must be made before the
      // pop, which destroys `frame`.
      DocValue done = container_node(txn, *frame.type, std::move(frame.built), complete);
      stack.pop_back();
      if (stack.empty()) {
        result = std::move(done);
      } else {
        stack.back().built.push_back(std::move(done));
      }
    }
  }
  if (complete_out != nullptr) *complete_out = complete;
  return result;
}

Status<EditError> insert_xml_trees(Transaction& txn, SharedType& parent, uint32_t index,
                                   std::span<const DocValue> trees) {
  if (parent.kind != TypeRef::XmlFragment && parent.kind != TypeRef::XmlElement) {
    return Err{
        EditError{EditError::Kind::Unsupported, "XML trees go into an XML fragment or element"}};
  }
  // An index equal to the length is allowed and appends.
  if (index > parent.content_len) return Err{out_of_range(index, 0, parent.content_len)};
  // Every tree is checked before the first insertion, so a malformed last tree cannot leave the
  // earlier ones written.
  for (const DocValue& tree : trees) {
    if (!valid_tree(tree)) return Err{not_a_tree()};
  }
  // One run of siblings being written: `next` is the tree to take and `at` the child index it goes
  // to.
  struct Frame {
    SharedType* parent;
    std::span<const DocValue> trees;
    size_t next;
    uint32_t at;
  };
  std::vector<Frame> stack{Frame{&parent, trees, 0, index}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.trees.size()) {
      stack.pop_back();
      continue;
    }
    const ValueMap& node = frame.trees[frame.next++].as_map();
    // Position and parent are read out before the push below can invalidate `frame`. With two
    // trees at index 2, the first goes to 2 and the second to 3, while their own children start at
    // 0.
    const uint32_t at = frame.at++;
    SharedType* into = frame.parent;
    if (const DocValue* tag = node.find("tag")) {
      PAVLET_TRY_ASSIGN(SharedType * element, xml_insert_element(txn, *into, at, tag->as_string()));
      set_attributes(txn, *element, node.find("attributes"));
      if (const DocValue* children = node.find("children")) {
        // The new frame is worked off before this one continues, so an element's whole content is
        // written before its next sibling.
        stack.push_back(Frame{element, children->as_array(), 0, 0});
      }
      continue;
    }
    PAVLET_TRY_ASSIGN(SharedType * text, xml_insert_text(txn, *into, at));
    set_attributes(txn, *text, node.find("attributes"));
    std::vector<Delta> delta;
    // The check above guarantees that a node without "tag" has a "text" array, so the lookup is
    // not tested for null.
    for (const DocValue& run : node.find("text")->as_array()) {
      const ValueMap& op = run.as_map();
      TextAttributes attributes = text_attributes(op.find("attributes"));
      if (const DocValue* insert = op.find("insert")) {
        delta.push_back(
            Delta::insert_text(std::string(insert->as_string()), std::move(attributes)));
      } else {
        delta.push_back(Delta::insert_embed(*op.find("embed"), std::move(attributes)));
      }
    }
    PAVLET_TRY(text_apply_delta(txn, *text, delta));
  }
  return Unit{};
}

}  // namespace crdt
