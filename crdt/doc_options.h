// The options a document is created with. Drawing a fresh client id and guid belongs to document
// creation; here the fields hold plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crdt/ids.h"

namespace crdt {

// The unit of text lengths and offsets that callers see; block clocks always count UTF-16 units.
enum class OffsetKind : uint8_t { Bytes, Utf16 };

struct DocOptions {
  // This replica's writer identity for its own edits.
  ClientID client_id = 0;
  // The document's identity (a version 4 UUID for documents this engine creates).
  std::string guid;
  std::optional<std::string> collection_id;
  OffsetKind offset_kind = OffsetKind::Bytes;
  // Garbage collection off.
  bool skip_gc = false;
  // A subdocument loads by itself.
  bool auto_load = false;
  // A subdocument is meant to be loaded.
  bool should_load = true;

  friend bool operator==(const DocOptions&, const DocOptions&) = default;
};

}  // namespace crdt
