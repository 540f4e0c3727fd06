/*
 * Turns shared types into plain values and into text by walking their live blocks. The plain view
 * and the XML form each keep an explicit stack of frames, and they call each other where one kind
 * of content sits inside the other, passing the depth along so that the limit holds across both.
 * The public functions create a Views object per call and start it at depth 0. Formatted text
 * takes a separate route: the sequence is first cut into chunks with their attributes, which are
 * then written out as tags. Defects are reported through the ReadAccess while the walk goes on.
 */
#include "crdt/read_view.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "crdt/ids.h"

namespace crdt {

namespace {

std::string deep_nesting_message() {
  return fmt::format("Values nested deeper than {} levels were left out", kMaxViewNesting);
}

// The views, with the nesting depth they have reached: `depth` counts the maps and arrays the
// plain view has entered and every hand-over between the plain view and the XML forms. Within
// one view, nesting is followed on an explicit stack; only a hand-over calls the other view, so
// the native stack grows by at most kMaxViewNesting such calls.
class Views {
 public:
  explicit Views(const ReadAccess& txn) : txn_(txn) {}

  DocValue to_json(const SharedValue& value, int depth);
  // The plain view of `type` read as a map or as an array, whatever its kind.
  DocValue container_json(const SharedType& type, bool as_map, int depth);
  std::string to_string(const SharedValue& value, int depth);
  void append_xml(std::string& out, const SharedType& type, bool with_tag, int depth);
  void append_xml_text(std::string& out, const SharedType& text);

 private:
  // One map or array being read. The members of the other kind stay unused; `is_map` decides which
  // set counts.
  struct JsonFrame {
    const SharedType* type = nullptr;
    bool is_map = false;
    // A map: the entries left, its entries so far, and the key whose nested value is being read.
    SharedType::Entries::const_iterator it;
    SharedType::Entries::const_iterator end;
    std::vector<std::pair<std::string, DocValue>> entries;
    std::string key;
    // An array: the cursor and its elements so far.
    std::optional<ArrayCursor> cursor;
    std::vector<DocValue> items;
  };

  // One element or fragment being written: `next` is the block to read after the current one,
  // `pending` holds the current block's values and `at` is the first of them not yet written.
  struct XmlFrame {
    const SharedType* type = nullptr;
    const ItemBlock* next = nullptr;
    std::vector<SharedValue> pending;
    size_t at = 0;
    bool closes = false;  // an element with a tag
  };

  // Whether `depth` is within the limit; the first time it is not, that is reported.
  bool within(int depth) {
    if (depth <= kMaxViewNesting) return true;
    if (!reported_nesting_) {
      reported_nesting_ = true;
      txn_.report(deep_nesting_message());
    }
    return false;
  }

  static bool is_container(const SharedValue& value) {
    return value.kind() == SharedValue::Kind::Map || value.kind() == SharedValue::Kind::Array;
  }

  // The plain view of anything but a map or an array.
  DocValue leaf_json(const SharedValue& value, int depth);
  static JsonFrame open_json(const SharedType& type, bool as_map);
  // The next child of the frame, or false when it has none left.
  bool next_json_child(JsonFrame& frame, SharedValue& child);
  DocValue close_json(JsonFrame& frame);
  static void deliver(JsonFrame& frame, DocValue value);
  void check_array_length(const SharedType& array);

  void open_xml(std::string& out, std::vector<XmlFrame>& stack, const SharedType& type,
                bool with_tag);

  // Held by reference, so the access must outlive the object; the public functions use their Views
  // within a single expression.
  const ReadAccess& txn_;
  // Lives as long as the object, so one public call reports excessive nesting at most once,
  // however many values are cut off.
  bool reported_nesting_ = false;
  // Receives one array element at a time; shared by all frames, since its content is moved out
  // before another frame reads.
  std::vector<SharedValue> scratch_;
};

// ---- the plain view

DocValue Views::leaf_json(const SharedValue& value, int depth) {
  switch (value.kind()) {
    case SharedValue::Kind::Value:
      return value.value();
    case SharedValue::Kind::Text:
      return DocValue::string(text_to_string(txn_, *value.type()));
    case SharedValue::Kind::XmlElement:
    case SharedValue::Kind::XmlFragment:
    case SharedValue::Kind::XmlText: {
      // Going from the plain view into an XML form costs one level, even when no map or array is
      // entered.
      if (!within(depth + 1)) return DocValue::undefined();
      std::string out;
      if (value.kind() == SharedValue::Kind::XmlText) {
        // Takes no depth: formatted text writes plain values and does not come back into these
        // views.
        append_xml_text(out, *value.type());
      } else {
        append_xml(out, *value.type(), value.kind() == SharedValue::Kind::XmlElement, depth + 1);
      }
      return DocValue::string(std::move(out));
    }
    case SharedValue::Kind::Doc:
      return DocValue::map({{"guid", DocValue::string(value.doc().guid())}});
    case SharedValue::Kind::Undefined:
    // Maps and arrays are handled by the callers before they get here, because reading them needs
    // a frame.
    case SharedValue::Kind::Array:
    case SharedValue::Kind::Map:
      break;
  }
  return DocValue::undefined();
}

Views::JsonFrame Views::open_json(const SharedType& type, bool as_map) {
  JsonFrame frame;
  frame.type = &type;
  frame.is_map = as_map;
  if (frame.is_map) {
    frame.it = type.entries.begin();
    frame.end = type.entries.end();
  } else {
    frame.cursor.emplace(type);
  }
  return frame;
}

bool Views::next_json_child(JsonFrame& frame, SharedValue& child) {
  if (frame.is_map) {
    while (frame.it != frame.end) {
      const ItemBlock* block = frame.it->second;
      // The key stays in the frame until deliver moves it into the entry, which for a nested
      // container happens after all of its content has been read.
      frame.key = std::string(frame.it->first.view());
      ++frame.it;
      // A deleted entry is left out altogether, whereas a live one without a value below still
      // yields a child, so its key appears in the result.
      if (block == nullptr || block->is_deleted()) continue;
      std::optional<SharedValue> value = content_last_value(block->content);
      child = value ? std::move(*value) : SharedValue();
      return true;
    }
    return false;
  }
  scratch_.clear();
  // Reads a single element, since it may be a container that has to be finished before the array's
  // next element is due.
  if (array_read_up_to(*frame.cursor, txn_, 1, scratch_) == 0) return false;
  child = std::move(scratch_.front());
  return true;
}

void Views::deliver(JsonFrame& frame, DocValue value) {
  if (frame.is_map) {
    frame.entries.emplace_back(std::move(frame.key), std::move(value));
  } else {
    frame.items.push_back(std::move(value));
  }
}

DocValue Views::close_json(JsonFrame& frame) {
  if (frame.is_map) return DocValue::map(std::move(frame.entries));
  check_array_length(*frame.type);
  return DocValue::array(std::move(frame.items));
}

void Views::check_array_length(const SharedType& array) {
  // The elements were read whatever clock_len says; a disagreement means the store's lengths
  // went wrong somewhere, which is worth knowing but not worth losing the elements for.
  uint64_t units = 0;
  for (const ItemBlock* block = array.first_child; block != nullptr; block = block->right) {
    // The sum is in clock units, not elements read. Counting blocks of lengths 2 and 3 against a
    // clock_len of 6 are reported as (5/6).
    if (block->counts()) units += block->len;
  }
  if (units != array.clock_len) {
    txn_.report(fmt::format("Defect: Array::to_json didn't read all elements ({}/{})", units,
                            array.clock_len));
  }
}

DocValue Views::to_json(const SharedValue& value, int depth) {
  if (!is_container(value)) return leaf_json(value, depth);
  return container_json(*value.type(), value.kind() == SharedValue::Kind::Map, depth);
}

// Reads depth first without recursion. The top frame yields its next child: a leaf is delivered to
// it at once, a container is pushed as a new frame, and a frame without children left is closed
// and its result delivered to the frame below. The last frame's result is the return value.
DocValue Views::container_json(const SharedType& type, bool as_map, int depth) {
  if (!within(depth + 1)) return DocValue::undefined();

  // The frames of the maps and arrays entered; frame i sits depth + i + 1 levels deep.
  std::vector<JsonFrame> stack;
  stack.push_back(open_json(type, as_map));
  SharedValue child;
  for (;;) {
    JsonFrame& top = stack.back();
    // Computed anew on each turn because the stack changes. From depth 0 with two frames open, the
    // level is 2, and a container found there would be level 3.
    const int level = depth + static_cast<int>(stack.size());
    if (!next_json_child(top, child)) {
      DocValue done = close_json(top);
      stack.pop_back();
      // Must come before the delivery, as the outermost container has no parent frame to receive
      // it.
      if (stack.empty()) return done;
      deliver(stack.back(), std::move(done));
      continue;
    }
    if (is_container(child)) {
      if (within(level + 1)) {
        std::string key = std::move(top.key);  // `top` is gone once the stack grows
        stack.push_back(open_json(*child.type(), child.kind() == SharedValue::Kind::Map));
        // The parent needs its key back before the child closes, because deliver names the
        // finished value by it.
        stack[stack.size() - 2].key = std::move(key);
      } else {
        // The child beyond the limit keeps its key or its array position, and its siblings are
        // still read.
        deliver(top, DocValue::undefined());
      }
      continue;
    }
    deliver(top, leaf_json(child, level));
  }
}

// ---- the text forms

std::string Views::to_string(const SharedValue& value, int depth) {
  switch (value.kind()) {
    case SharedValue::Kind::Value:
      return value_text(value.value());
    case SharedValue::Kind::Text:
      return text_to_string(txn_, *value.type());
    case SharedValue::Kind::Array:
    case SharedValue::Kind::Map:
      // container_json makes the same check, but testing here makes a value beyond the limit
      // contribute empty text instead of the text of Undefined.
      if (!within(depth + 1)) return {};
      return value_text(to_json(value, depth));
    case SharedValue::Kind::XmlElement:
    case SharedValue::Kind::XmlFragment: {
      std::string out;
      // The depth is passed on unchanged, since XML inside XML is no hand-over.
      append_xml(out, *value.type(), value.kind() == SharedValue::Kind::XmlElement, depth);
      return out;
    }
    case SharedValue::Kind::XmlText: {
      std::string out;
      append_xml_text(out, *value.type());
      return out;
    }
    case SharedValue::Kind::Doc:
      return fmt::format("Doc(id: {}, guid: {})", client_text(value.doc().client_id()),
                         value.doc().guid());
    case SharedValue::Kind::Undefined:
      return {};
  }
  return {};
}

void Views::open_xml(std::string& out, std::vector<XmlFrame>& stack, const SharedType& type,
                     bool with_tag) {
  XmlFrame frame;
  frame.type = &type;
  frame.next = type.first_child;
  if (with_tag) {
    // The tag decides about both ends: without one, `closes` stays false and no closing tag is
    // written, so the children's text stands alone.
    if (type.tag_name.has_value()) {
      out += '<';
      out += type.tag_name.view();
      MapCursor attributes(type);
      while (auto entry = map_entries_next(attributes, txn_)) {
        out += ' ';
        out += entry->key;
        out += "=\"";
        out += shared_value_text(entry->value);
        out += '"';
      }
      out += '>';
      frame.closes = true;
    } else {
      txn_.report("XmlElement tag was not defined");
    }
  }
  // Growing the stack can move the frames, so a reference to a frame taken before this call must
  // not be used after it.
  stack.push_back(std::move(frame));
}

// Each turn does one thing for the top frame: it writes a pending value, loads the values of the
// next live block, or closes the frame. Nested elements and fragments become frames of the same
// stack, so their depth costs no native stack.
void Views::append_xml(std::string& out, const SharedType& type, bool with_tag, int depth) {
  std::vector<XmlFrame> stack;
  open_xml(out, stack, type, with_tag);
  while (!stack.empty()) {
    XmlFrame& top = stack.back();
    if (top.at < top.pending.size()) {
      // The value is moved out and `at` advanced before open_xml may push a frame, which would
      // invalidate `top`.
      SharedValue value = std::move(top.pending[top.at++]);
      const SharedValue::Kind kind = value.kind();
      if (kind == SharedValue::Kind::XmlElement || kind == SharedValue::Kind::XmlFragment) {
        open_xml(out, stack, *value.type(), kind == SharedValue::Kind::XmlElement);
      } else {
        // Levels build up through this call: for XML at depth 0, an array inside it is level 1,
        // and an element inside that array is written at depth 2.
        out += to_string(value, depth);
      }
      continue;
    }
    const ItemBlock* block = top.next;
    while (block != nullptr && block->is_deleted())
      block = block->right;
    if (block == nullptr) {
      if (top.closes) {
        out += "</";
        out += top.type->tag_name.view();
        out += '>';
      }
      stack.pop_back();
      continue;
    }
    // Set before the block's values are written, so that the frame resumes at the right neighbour
    // once nested elements are closed. A block that yields no values just leads to the next one.
    top.next = block->right;
    top.pending.clear();
    top.at = 0;
    content_read(block->content, 0, top.pending);
  }
}

void Views::append_xml_text(std::string& out, const SharedType& text) {
  // Each chunk opens and closes its own tags, so the output stays balanced: "hi" with a `bold`
  // attribute of true becomes <bold>hi</bold>, and only a Map value adds attributes to the tag.
  for (const TextChunk& chunk : text_to_delta(txn_, text)) {
    for (const auto& [name, value] : chunk.attributes) {
      out += '<';
      out += name;
      if (value.is(DocValue::Kind::Map)) {
        for (const auto& entry : value.as_map()) {
          out += ' ';
          out += entry.key;
          out += "=\"";
          out += value_text(entry.value);
          out += '"';
        }
      }
      out += '>';
    }
    // A Type chunk's insert refers to a shared type and has no plain value to write, though its
    // tags still appear.
    if (chunk.kind != TextChunk::Kind::Type) out += value_text(chunk.insert.value());
    for (auto it = chunk.attributes.rbegin(); it != chunk.attributes.rend(); ++it) {
      out += "</";
      out += it->first;
      out += '>';
    }
  }
}

}  // namespace

DocValue value_to_json(const ReadAccess& txn, const SharedValue& value) {
  return Views(txn).to_json(value, 0);
}

DocValue map_to_json(const ReadAccess& txn, const SharedType& map) {
  // Calls the container reader directly with the view chosen, so the type's own kind is not
  // consulted.
  return Views(txn).container_json(map, true, 0);
}

DocValue array_to_json(const ReadAccess& txn, const SharedType& array) {
  return Views(txn).container_json(array, false, 0);
}

std::string text_to_string(const ReadAccess&, const SharedType& text) {
  std::string out;
  for (const ItemBlock* block = text.first_child; block != nullptr; block = block->right) {
    if (!block->is_deleted() && block->content.is(ContentKind::String)) {
      out += block->content.text().view();
    }
  }
  return out;
}

std::string value_to_string(const ReadAccess& txn, const SharedValue& value) {
  return Views(txn).to_string(value, 0);
}

std::string xml_element_to_string(const ReadAccess& txn, const SharedType& element) {
  std::string out;
  Views(txn).append_xml(out, element, true, 0);
  return out;
}

std::string xml_fragment_to_string(const ReadAccess& txn, const SharedType& fragment) {
  std::string out;
  Views(txn).append_xml(out, fragment, false, 0);
  return out;
}

std::string xml_text_to_string(const ReadAccess& txn, const SharedType& text) {
  std::string out;
  Views(txn).append_xml_text(out, text);
  return out;
}

namespace {

// The attributes a chunk carries: a copy of those in force.
void add_chunk(std::vector<TextChunk>& chunks, TextChunk::Kind kind, SharedValue insert,
               const TextAttributes& in_force) {
  TextChunk chunk;
  chunk.kind = kind;
  chunk.insert = std::move(insert);
  // Copied, because later formatting marks go on changing the attributes in force.
  chunk.attributes = in_force;
  chunks.push_back(std::move(chunk));
}

}  // namespace

// Collects text in `run` and emits it as a chunk whenever something ends it. For "ab", a mark
// setting bold to true, "cd", and a mark setting bold to Null, the chunks are "ab" without
// attributes and "cd" with bold.
std::vector<TextChunk> text_to_delta(const ReadAccess&, const SharedType& text) {
  std::vector<TextChunk> chunks;
  TextAttributes in_force;
  std::string run;
  auto close_run = [&] {
    // Marks in a row, or an embed right after a mark, leave no text between them and must not
    // produce empty chunks.
    if (run.empty()) return;
    add_chunk(chunks, TextChunk::Kind::Text, DocValue::string(std::move(run)), in_force);
    // A moved-from string has an unspecified value, so it is emptied explicitly before more text
    // is added.
    run.clear();
  };
  for (const ItemBlock* block = text.first_child; block != nullptr; block = block->right) {
    // This also skips deleted formatting marks, which therefore change nothing for the text after
    // them.
    if (block->is_deleted()) continue;
    const BlockContent& content = block->content;
    switch (content.kind()) {
      case ContentKind::String:
        run += content.text().view();
        break;
      case ContentKind::Embed:
        // The text before the embed has to be emitted first to keep the chunks in document order.
        close_run();
        add_chunk(chunks, TextChunk::Kind::Embed, content.embed(), in_force);
        break;
      case ContentKind::Type:
        close_run();
        add_chunk(chunks, TextChunk::Kind::Type, SharedValue::of_type(content.type()), in_force);
        break;
      case ContentKind::Format: {
        // Must precede the change below: the text gathered so far belongs to the attributes that
        // held before this mark.
        close_run();
        const FormatAttribute& format = content.format();
        if (format.value.is(DocValue::Kind::Null)) {
          auto it = in_force.find(format.key.view());
          // A Null mark for an attribute that is not in force is simply ignored.
          if (it != in_force.end()) in_force.erase(it);
        } else {
          in_force.insert_or_assign(std::string(format.key.view()), format.value);
        }
        break;
      }
      // The run stays open here, so text on both sides of such content ends up in one chunk.
      default:
        break;
    }
  }
  // Text after the last mark or embed has nothing else to close it.
  close_run();
  return chunks;
}

}  // namespace crdt
