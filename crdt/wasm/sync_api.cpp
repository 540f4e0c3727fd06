// Sync messages across the C ABI. A message is described as JSON; the bytes of updates and
// custom payloads never pass through JSON: a decoded frame names them by offset and length in the
// frame, and an encoder takes them as a separate buffer.
//
//   {"type":"syncStep1","stateVector":[[client,clock],...]}
//   {"type":"syncStep2"|"update","offset":n,"length":n}            (payload bytes on encode)
//   {"type":"awareness","states":[[client,clock,"state JSON or null"],...]}
//   {"type":"auth","reason":"text"|null}                           (a reason: permission denied)
//   {"type":"awarenessQuery"}
//   {"type":"custom","tag":4..255,"offset":n,"length":n}           (payload bytes on encode)
#include <emscripten/emscripten.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/encoding.h"
#include "crdt/json.h"
#include "crdt/sync_message.h"
#include "crdt/value.h"
#include "crdt/wasm/hand_out.h"

namespace {

using crdt::DocValue;
using crdt_wasm::hand_out;
using crdt_wasm::hand_out_text;

DocValue num(double x) {
  return DocValue::number(x);
}
DocValue str(std::string_view text) {
  return DocValue::string(std::string(text));
}

DocValue typed(std::string_view type, std::vector<std::pair<std::string, DocValue>> fields) {
  fields.insert(fields.begin(), std::pair<std::string, DocValue>("type", str(type)));
  return DocValue::map(std::move(fields));
}

// Describes one message that ended at `end` in the frame.
struct Describe {
  size_t end;

  DocValue span_of(size_t length) const { return num(static_cast<double>(end - length)); }
  DocValue operator()(const crdt::SyncStep1& m) const {
    std::vector<DocValue> entries;
    for (const auto& [client, clock] : m.state_vector) {
      entries.push_back(DocValue::array({num(static_cast<double>(client)), num(clock)}));
    }
    return typed("syncStep1", {{"stateVector", DocValue::array(std::move(entries))}});
  }
  DocValue operator()(const crdt::SyncStep2& m) const {
    return typed("syncStep2", {{"offset", span_of(m.update.size())},
                               {"length", num(static_cast<double>(m.update.size()))}});
  }
  DocValue operator()(const crdt::SyncUpdate& m) const {
    return typed("update", {{"offset", span_of(m.update.size())},
                            {"length", num(static_cast<double>(m.update.size()))}});
  }
  DocValue operator()(const crdt::AwarenessMessage& m) const {
    std::vector<DocValue> states;
    for (const auto& [client, entry] : m.update.clients) {
      states.push_back(
          DocValue::array({num(static_cast<double>(client)), num(entry.clock), str(entry.state)}));
    }
    return typed("awareness", {{"states", DocValue::array(std::move(states))}});
  }
  DocValue operator()(const crdt::AuthMessage& m) const {
    return typed("auth", {{"reason", m.reason ? str(*m.reason) : DocValue::null()}});
  }
  DocValue operator()(const crdt::AwarenessQuery&) const { return typed("awarenessQuery", {}); }
  DocValue operator()(const crdt::CustomMessage& m) const {
    return typed("custom", {{"tag", num(m.tag)},
                            {"offset", span_of(m.payload.size())},
                            {"length", num(static_cast<double>(m.payload.size()))}});
  }
};

using Described = crdt::Result<crdt::SyncMessage, std::string>;

std::optional<uint64_t> whole_number(const DocValue* value, uint64_t max) {
  if (value == nullptr || !value->is(DocValue::Kind::Number)) return std::nullopt;
  double x = value->as_number();
  if (!(x >= 0) || x > static_cast<double>(max) || std::floor(x) != x) return std::nullopt;
  return static_cast<uint64_t>(x);
}

const DocValue* field(const DocValue& object, std::string_view key) {
  return object.is(DocValue::Kind::Map) ? object.as_map().find(key) : nullptr;
}

Described bad(std::string what) {
  return crdt::Err{std::move(what)};
}

// Reads a list of [client, clock] or [client, clock, text] rows.
template <typename Row>
bool rows(const DocValue* list, size_t width, Row&& take) {
  if (list == nullptr || !list->is(DocValue::Kind::Array)) return false;
  for (const DocValue& row : list->as_array()) {
    if (!row.is(DocValue::Kind::Array) || row.as_array().size() != width) return false;
    auto client = whole_number(&row.as_array()[0], crdt::kClientIdMask);
    auto clock = whole_number(&row.as_array()[1], UINT32_MAX);
    if (!client || !clock) return false;
    if (!take(*client, static_cast<crdt::Clock>(*clock), row.as_array())) return false;
  }
  return true;
}

Described message_from(const DocValue& d, crdt::ByteView payload) {
  const DocValue* type = field(d, "type");
  if (type == nullptr || !type->is(DocValue::Kind::String)) return bad("a message needs a type");
  std::string_view kind = type->as_string();
  crdt::Bytes bytes(payload.begin(), payload.end());
  if (kind == "syncStep1") {
    crdt::StateVector vector;
    bool ok = rows(field(d, "stateVector"), 2,
                   [&](crdt::ClientID client, crdt::Clock clock, std::span<const DocValue>) {
                     vector.set(client, clock);
                     return true;
                   });
    if (!ok) return bad("stateVector must list [client, clock] pairs");
    return crdt::SyncMessage(crdt::SyncStep1{std::move(vector)});
  }
  if (kind == "syncStep2") return crdt::SyncMessage(crdt::SyncStep2{std::move(bytes)});
  if (kind == "update") return crdt::SyncMessage(crdt::SyncUpdate{std::move(bytes)});
  if (kind == "awareness") {
    crdt::AwarenessUpdate update;
    bool ok = rows(field(d, "states"), 3,
                   [&](crdt::ClientID client, crdt::Clock clock, std::span<const DocValue> row) {
                     if (!row[2].is(DocValue::Kind::String)) return false;
                     update.clients[client] = {clock, std::string(row[2].as_string())};
                     return true;
                   });
    if (!ok) return bad("states must list [client, clock, text] rows");
    return crdt::SyncMessage(crdt::AwarenessMessage{std::move(update)});
  }
  if (kind == "auth") {
    const DocValue* reason = field(d, "reason");
    if (reason == nullptr || reason->is(DocValue::Kind::Null)) {
      return crdt::SyncMessage(crdt::AuthMessage{});
    }
    if (!reason->is(DocValue::Kind::String)) return bad("reason must be a text or null");
    return crdt::SyncMessage(crdt::AuthMessage{std::string(reason->as_string())});
  }
  if (kind == "awarenessQuery") return crdt::SyncMessage(crdt::AwarenessQuery{});
  if (kind == "custom") {
    auto tag = whole_number(field(d, "tag"), 255);
    if (!tag || *tag <= crdt::kMessageAwarenessQuery) return bad("tag must be 4 to 255");
    return crdt::SyncMessage(crdt::CustomMessage{static_cast<uint8_t>(*tag), std::move(bytes)});
  }
  return bad("unknown message type: " + std::string(kind));
}

}  // namespace

extern "C" {

// Reads every message of one frame. Answers 0 and a JSON object {"messages":[...],
// "cutShort":bool}, or, for a malformed frame, 1 and the same object with the messages read
// before the fault and "error": the read error's text. The caller frees *out.
EMSCRIPTEN_KEEPALIVE int crdt_decode_sync_frame(const uint8_t* frame, size_t len, uint8_t** out,
                                                size_t* out_len) {
  crdt::SyncFrameReader reader(crdt::ByteView(frame, len));
  std::vector<DocValue> messages;
  std::optional<std::string> error;
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) {
      error = crdt::read_error_message(next.error());
      break;
    }
    if (!*next) break;
    messages.push_back(std::visit(Describe{reader.position()}, **next));
  }
  std::vector<std::pair<std::string, DocValue>> result = {
      {"messages", DocValue::array(std::move(messages))},
      {"cutShort", DocValue::boolean(reader.cut_short())},
  };
  if (error) result.emplace_back("error", str(*error));
  crdt::Bytes json;
  crdt::write_json_text(json, DocValue::map(std::move(result)));
  return hand_out(json.data(), json.size(), out, out_len, error ? 1 : 0);
}

// Encodes one message from its JSON description and, for syncStep2, update and custom, the
// payload bytes. Answers 0 and the message's bytes, or 1 and the text of what is wrong with the
// description. The caller frees *out.
EMSCRIPTEN_KEEPALIVE int crdt_encode_sync_message(const uint8_t* json, size_t json_len,
                                                  const uint8_t* payload, size_t payload_len,
                                                  uint8_t** out, size_t* out_len) {
  auto description = crdt::parse_json_text(crdt::ByteView(json, json_len));
  if (!description.ok()) {
    return hand_out_text(crdt::json_error_text(description.error()), out, out_len, 1);
  }
  auto message = message_from(*description, crdt::ByteView(payload, payload_len));
  if (!message.ok()) return hand_out_text(message.error(), out, out_len, 1);
  crdt::Bytes bytes = crdt::encode_sync_message(*message);
  return hand_out(bytes.data(), bytes.size(), out, out_len, 0);
}

}  // extern "C"
