// Writes updates by hand, record by record: items of every content kind with any origins,
// parents and keys, GC and Skip ranges, raw (malformed) records, and delete sets, including forms
// no honest writer makes (a writer in two groups, a writer named twice in the delete set).
//
//   UpdateBuilder u;
//   u.group(7, 0)
//       .item({.root = "text", .content = text("hello")})
//       .item({.origin = ID{7, 4}, .content = text("!")})
//       .gc(2);
//   u.deleted(7, 1, 2);
//   Bytes bytes = u.bytes();
//   Update update = u.decode();
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/encoding.h"
#include "crdt/format.h"
#include "crdt/json.h"
#include "crdt/shared_type.h"
#include "crdt/update.h"
#include "crdt/utf8.h"
#include "crdt/value.h"

namespace crdt::testkit {

// An item's content as it goes on the wire: the content reference, the payload bytes, and the
// clock units it covers.
struct ContentSpec {
  uint8_t ref = format::kContentDeleted;
  Bytes payload;
  uint32_t len = 0;
};

inline ContentSpec text(std::string_view s) {
  ContentSpec c{format::kContentString, {}, static_cast<uint32_t>(utf16_length(repair_utf8(s)))};
  put_text(c.payload, s);
  return c;
}
inline ContentSpec deleted(uint32_t n) {
  ContentSpec c{format::kContentDeleted, {}, n};
  put_var_uint(c.payload, n);
  return c;
}
inline ContentSpec json(const std::vector<std::string>& texts) {
  ContentSpec c{format::kContentJson, {}, static_cast<uint32_t>(texts.size())};
  put_var_uint(c.payload, texts.size());
  for (const auto& t : texts)
    put_text(c.payload, t);
  return c;
}
inline ContentSpec binary(const Bytes& bytes) {
  ContentSpec c{format::kContentBinary, {}, 1};
  put_bytes(c.payload, bytes);
  return c;
}
inline ContentSpec embed(const DocValue& value) {
  ContentSpec c{format::kContentEmbed, {}, 1};
  put_json_value(c.payload, value);
  return c;
}
// An Embed whose JSON text is given as it stands (for invalid JSON).
inline ContentSpec embed_json(std::string_view json_text) {
  ContentSpec c{format::kContentEmbed, {}, 1};
  put_text(c.payload, json_text);
  return c;
}
inline ContentSpec format_attr(std::string_view key, const DocValue& value) {
  ContentSpec c{format::kContentFormat, {}, 1};
  put_text(c.payload, key);
  put_json_value(c.payload, value);
  return c;
}
inline ContentSpec type(TypeRef kind) {
  ContentSpec c{format::kContentType, {static_cast<uint8_t>(kind)}, 1};
  return c;
}
inline ContentSpec xml_element(std::string_view tag) {
  ContentSpec c{format::kContentType, {format::kTypeXmlElement}, 1};
  put_text(c.payload, tag);
  return c;
}
inline ContentSpec any(const std::vector<DocValue>& values) {
  ContentSpec c{format::kContentAny, {}, static_cast<uint32_t>(values.size())};
  put_var_uint(c.payload, values.size());
  for (const auto& v : values)
    write_value(c.payload, v);
  return c;
}
inline ContentSpec subdoc(std::string_view guid, const DocValue& options) {
  ContentSpec c{format::kContentDoc, {}, 1};
  put_text(c.payload, guid);
  write_value(c.payload, options);
  return c;
}
// Anything at all after the item's header fields.
inline ContentSpec raw_content(uint8_t ref, Bytes payload, uint32_t len = 1) {
  return ContentSpec{ref, std::move(payload), len};
}

// One item record. Without origin and right origin the parent is written: a root name, or the ID
// of the item holding the parent type; and then the key, if any. With an origin the key only
// sets its info bit, as writers do.
struct ItemSpec {
  std::optional<ID> origin = std::nullopt;
  std::optional<ID> right_origin = std::nullopt;
  std::optional<std::string> root = std::nullopt;
  std::optional<ID> parent = std::nullopt;
  std::optional<std::string> key = std::nullopt;
  ContentSpec content = {};
  uint8_t extra_info_bits = 0;  // e.g. 0x10, which readers ignore
};

class UpdateBuilder {
 public:
  class Group {
   public:
    Group(ClientID client, Clock clock) : client_(client), next_(clock), first_(clock) {}

    Group& item(const ItemSpec& spec) {
      Bytes& r = begin_record();
      uint8_t info = spec.content.ref | spec.extra_info_bits;
      if (spec.key) info |= format::kInfoHasParentSub;
      if (spec.right_origin) info |= format::kInfoHasRightOrigin;
      if (spec.origin) info |= format::kInfoHasOrigin;
      r.push_back(info);
      if (spec.origin) put_id(r, *spec.origin);
      if (spec.right_origin) put_id(r, *spec.right_origin);
      if (!spec.origin && !spec.right_origin) {
        if (spec.parent) {
          put_var_uint(r, format::kParentById);
          put_id(r, *spec.parent);
        } else {
          put_var_uint(r, format::kParentByRootName);
          put_text(r, spec.root.value_or(""));
        }
        if (spec.key) put_text(r, *spec.key);
      }
      r.insert(r.end(), spec.content.payload.begin(), spec.content.payload.end());
      next_ += spec.content.len;
      return *this;
    }
    Group& gc(uint32_t len) { return range(format::kInfoGc, len); }
    Group& skip(uint32_t len) { return range(format::kInfoSkip, len); }
    // A record exactly as given, counting `len` clock units.
    Group& raw(const Bytes& record, uint32_t len = 0) {
      begin_record() = record;
      next_ += len;
      return *this;
    }
    // Announces `count` records whatever was added (for counts the bytes cannot hold).
    Group& announce(uint64_t count) {
      announced_ = count;
      return *this;
    }

    // The clock and ID the next record gets.
    Clock next_clock() const { return next_; }
    ID next_id() const { return ID{client_, next_}; }

    void write(Bytes& out) const {
      put_var_uint(out, announced_ ? *announced_ : records_.size());
      put_var_uint(out, client_);
      put_var_uint(out, first_);
      for (const auto& r : records_)
        out.insert(out.end(), r.begin(), r.end());
    }

   private:
    Bytes& begin_record() {
      records_.emplace_back();
      return records_.back();
    }
    Group& range(uint8_t info, uint32_t len) {
      Bytes& r = begin_record();
      r.push_back(info);
      put_var_uint(r, len);
      next_ += len;
      return *this;
    }

    ClientID client_;
    Clock next_;
    Clock first_;
    std::vector<Bytes> records_;
    std::optional<uint64_t> announced_;
  };

  // A new group; the reference stays valid while the builder lives.
  Group& group(ClientID client, Clock first_clock) {
    groups_.emplace_back(client, first_clock);
    return groups_.back();
  }

  // Adds [start, start + len) to the writer's delete set entry (made on first use).
  UpdateBuilder& deleted(ClientID client, Clock start, uint32_t len) {
    for (auto& entry : deletes_) {
      if (entry.first == client) {
        entry.second.emplace_back(start, len);
        return *this;
      }
    }
    deletes_.push_back({client, {{start, len}}});
    return *this;
  }
  // A delete set entry of its own, even for a writer already named.
  UpdateBuilder& delete_entry(ClientID client, std::vector<std::pair<Clock, uint32_t>> ranges) {
    deletes_.push_back({client, std::move(ranges)});
    return *this;
  }

  Bytes bytes() const {
    Bytes out;
    put_var_uint(out, groups_.size());
    for (const auto& g : groups_)
      g.write(out);
    put_var_uint(out, deletes_.size());
    for (const auto& [client, ranges] : deletes_) {
      put_var_uint(out, client);
      put_var_uint(out, ranges.size());
      for (const auto& [start, len] : ranges) {
        put_var_uint(out, start);
        put_var_uint(out, len);
      }
    }
    return out;
  }

  // The decoded update; a decoding failure fails the test, and so does a re-encoding that does
  // not read back into the same bytes (every update a test builds is checked that way).
  Update decode() const;

 private:
  std::deque<Group> groups_;
  std::vector<std::pair<ClientID, std::vector<std::pair<Clock, uint32_t>>>> deletes_;
};

// Re-encoding an update and reading it back gives the same bytes again: nothing is lost or
// changed by a round trip. Returns the first encoding.
inline Bytes expect_stable_round_trip(const Update& update) {
  Bytes first = encode_update_v1(update);
  auto again = decode_update_v1(first);
  EXPECT_TRUE(again.ok()) << read_error_message(again.error());
  if (!again.ok()) return first;
  EXPECT_EQ(encode_update_v1(*again), first);
  return first;
}

inline Update UpdateBuilder::decode() const {
  auto update = decode_update_v1(bytes());
  EXPECT_TRUE(update.ok()) << read_error_message(update.error());
  if (!update.ok()) return Update();
  expect_stable_round_trip(*update);
  return std::move(update).value();
}

}  // namespace crdt::testkit
