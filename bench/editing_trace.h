// Recorded editing traces (gzipped JSON: startContent, endContent, and txns of patches
// [position, deleted, inserted text], positions in Unicode code points; a concurrent trace also
// names each txn's writer, "agent", and the txns whose merged state its positions refer to,
// "parents"): reading one into a compact form, and turning a linear trace's positions into the
// units a document counts (UTF-8 bytes or UTF-16 code units). Used by the text benchmarks and the
// engine's replay tests.
//
// A trace is read transaction by transaction, each parsed on its own, so that memory holds the
// compact form only and never a parsed tree of the whole file.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/doc_options.h"
#include "crdt/json.h"
#include "crdt/utf8.h"
#include "crdt/value.h"

namespace editing_trace {

struct Patch {
  uint32_t pos = 0;  // code points, or units once converted
  uint32_t del = 0;
  uint32_t text_at = 0;  // the inserted text in Trace::texts
  uint32_t text_len = 0;
};

struct Trace {
  std::string start_content;
  std::string end_content;
  std::vector<Patch> patches;
  // One past the last patch of each transaction.
  std::vector<uint32_t> txn_ends;
  std::string texts;
  // Concurrent traces only (empty otherwise): each transaction's writer, and the transactions
  // whose merged state its positions refer to (none: the empty document), parents_of gives them.
  std::vector<uint32_t> agents;
  std::vector<uint32_t> parents;
  std::vector<uint32_t> parent_ends;  // one past the last parent of each transaction
  uint32_t num_agents = 0;            // one more than the highest writer

  bool concurrent() const { return !agents.empty(); }
  std::span<const uint32_t> parents_of(size_t txn) const {
    const uint32_t first = txn == 0 ? 0 : parent_ends[txn - 1];
    return std::span<const uint32_t>(parents).subspan(first, parent_ends[txn] - first);
  }

  std::string_view text_of(const Patch& p) const {
    return std::string_view(texts).substr(p.text_at, p.text_len);
  }
};

// The whole decompressed file, or none (with the reason in `error`).
inline std::optional<std::string> read_gzip_file(const std::string& path, std::string* error) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + path;
    return std::nullopt;
  }
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const int n = gzread(file, buffer, sizeof(buffer));
    if (n < 0) {
      int code = 0;
      *error = std::string("cannot read ") + path + ": " + gzerror(file, &code);
      gzclose(file);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  gzclose(file);
  return out;
}

namespace detail {

inline size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t'))
    ++i;
  return i;
}

// One past the JSON value that starts at `i` (strings and nesting followed; the value itself is
// checked later by the parser).
inline size_t value_end(std::string_view s, size_t i) {
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return depth == 0 ? i + 1 : i;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\n' || c == '\r' || c == '\t')) {
      return i;
    }
  }
  return i;
}

inline std::optional<crdt::DocValue> parse(std::string_view json) {
  auto value = crdt::parse_json_text(json);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// A transaction's writer and parents (concurrent traces): every transaction names them or none
// does, and parents are earlier transactions.
inline bool add_lineage(Trace& trace, const crdt::DocValue& txn) {
  const crdt::DocValue* agent = txn.as_map().find("agent");
  const crdt::DocValue* parents = txn.as_map().find("parents");
  const size_t index = trace.txn_ends.size();
  if (agent == nullptr && parents == nullptr) return trace.agents.empty();
  if (agent == nullptr || parents == nullptr || trace.agents.size() != index ||
      !agent->is(crdt::DocValue::Kind::Number) || !parents->is(crdt::DocValue::Kind::Array) ||
      agent->as_number() < 0 || agent->as_number() > 1e6) {
    return false;
  }
  trace.agents.push_back(static_cast<uint32_t>(agent->as_number()));
  for (const crdt::DocValue& p : parents->as_array()) {
    if (!p.is(crdt::DocValue::Kind::Number) || p.as_number() < 0 ||
        p.as_number() >= static_cast<double>(index)) {
      return false;
    }
    trace.parents.push_back(static_cast<uint32_t>(p.as_number()));
  }
  trace.parent_ends.push_back(static_cast<uint32_t>(trace.parents.size()));
  return true;
}

inline bool add_txn(Trace& trace, std::string_view json) {
  std::optional<crdt::DocValue> txn = parse(json);
  if (!txn || !txn->is(crdt::DocValue::Kind::Map)) return false;
  if (!add_lineage(trace, *txn)) return false;
  const crdt::DocValue* patches = txn->as_map().find("patches");
  if (patches == nullptr || !patches->is(crdt::DocValue::Kind::Array)) return false;
  for (const crdt::DocValue& p : patches->as_array()) {
    if (!p.is(crdt::DocValue::Kind::Array) || p.as_array().size() != 3) return false;
    const auto fields = p.as_array();
    if (!fields[0].is(crdt::DocValue::Kind::Number) ||
        !fields[1].is(crdt::DocValue::Kind::Number) ||
        !fields[2].is(crdt::DocValue::Kind::String)) {
      return false;
    }
    Patch patch;
    patch.pos = static_cast<uint32_t>(fields[0].as_number());
    patch.del = static_cast<uint32_t>(fields[1].as_number());
    patch.text_at = static_cast<uint32_t>(trace.texts.size());
    patch.text_len = static_cast<uint32_t>(fields[2].as_string().size());
    trace.texts += fields[2].as_string();
    trace.patches.push_back(patch);
  }
  trace.txn_ends.push_back(static_cast<uint32_t>(trace.patches.size()));
  return true;
}

}  // namespace detail

// Reads the trace from its JSON text; none when it is not a trace.
inline std::optional<Trace> parse_trace(std::string_view json) {
  using detail::skip_space;
  Trace trace;
  size_t i = skip_space(json, 0);
  if (i >= json.size() || json[i] != '{') return std::nullopt;
  i = skip_space(json, i + 1);
  while (i < json.size() && json[i] != '}') {
    const size_t key_end = detail::value_end(json, i);
    std::optional<crdt::DocValue> key = detail::parse(json.substr(i, key_end - i));
    if (!key || !key->is(crdt::DocValue::Kind::String)) return std::nullopt;
    i = skip_space(json, key_end);
    if (i >= json.size() || json[i] != ':') return std::nullopt;
    i = skip_space(json, i + 1);
    const std::string_view name = key->as_string();
    if (name == "txns") {
      if (i >= json.size() || json[i] != '[') return std::nullopt;
      i = skip_space(json, i + 1);
      while (i < json.size() && json[i] != ']') {
        const size_t end = detail::value_end(json, i);
        if (!detail::add_txn(trace, json.substr(i, end - i))) return std::nullopt;
        i = skip_space(json, end);
        if (i < json.size() && json[i] == ',') i = skip_space(json, i + 1);
      }
      ++i;
    } else {
      const size_t end = detail::value_end(json, i);
      if (name == "startContent" || name == "endContent") {
        std::optional<crdt::DocValue> text = detail::parse(json.substr(i, end - i));
        if (!text || !text->is(crdt::DocValue::Kind::String)) return std::nullopt;
        (name == "startContent" ? trace.start_content : trace.end_content) =
            std::string(text->as_string());
      }
      i = end;
    }
    i = skip_space(json, i);
    if (i < json.size() && json[i] == ',') i = skip_space(json, i + 1);
  }
  if (trace.concurrent()) {
    if (trace.agents.size() != trace.txn_ends.size()) return std::nullopt;
    for (uint32_t a : trace.agents)
      trace.num_agents = std::max(trace.num_agents, a + 1);
  }
  return trace;
}

// A text as the widths of its code points in some unit, kept in chunks so that the units before
// a code point are found without walking the whole text.
class UnitCounter {
 public:
  explicit UnitCounter(crdt::OffsetKind unit) : unit_(unit) {}

  // The units of the first `cps` code points.
  uint32_t units_before(uint32_t cps) const {
    uint32_t units = 0;
    for (const Chunk& c : chunks_) {
      if (cps <= c.widths.size()) {
        for (uint32_t k = 0; k < cps; ++k)
          units += c.widths[k];
        return units;
      }
      cps -= static_cast<uint32_t>(c.widths.size());
      units += c.units;
    }
    return units;
  }

  void insert(uint32_t at, std::string_view text) {
    std::vector<uint8_t> widths;
    for (size_t i = 0; i < text.size();) {
      const crdt::Utf8Step step = crdt::decode_utf8_at(text, i);
      widths.push_back(width(step));
      i += step.length;
    }
    if (widths.empty()) return;
    size_t c = locate(&at);
    Chunk& chunk = chunks_[c];
    chunk.widths.insert(chunk.widths.begin() + at, widths.begin(), widths.end());
    for (uint8_t w : widths)
      chunk.units += w;
    if (chunk.widths.size() > kMaxChunk) split(c);
  }

  void erase(uint32_t at, uint32_t n) {
    while (n > 0) {
      uint32_t within = at;
      size_t c = locate_existing(&within);
      Chunk& chunk = chunks_[c];
      const uint32_t here =
          std::min<uint32_t>(n, static_cast<uint32_t>(chunk.widths.size()) - within);
      for (uint32_t k = 0; k < here; ++k)
        chunk.units -= chunk.widths[within + k];
      chunk.widths.erase(chunk.widths.begin() + within, chunk.widths.begin() + within + here);
      if (chunk.widths.empty() && chunks_.size() > 1) chunks_.erase(chunks_.begin() + c);
      n -= here;
    }
  }

 private:
  static constexpr size_t kMaxChunk = 1024;
  struct Chunk {
    std::vector<uint8_t> widths;
    uint32_t units = 0;
  };

  uint8_t width(const crdt::Utf8Step& step) const {
    if (unit_ == crdt::OffsetKind::Utf16) return step.scalar > 0xFFFF ? 2 : 1;
    return static_cast<uint8_t>(step.valid ? step.length : 3);  // repaired to U+FFFD
  }

  // The chunk where code point `*at` goes (an end counts), with `*at` made relative to it.
  size_t locate(uint32_t* at) {
    if (chunks_.empty()) chunks_.emplace_back();
    for (size_t c = 0; c < chunks_.size(); ++c) {
      if (*at <= chunks_[c].widths.size()) return c;
      *at -= static_cast<uint32_t>(chunks_[c].widths.size());
    }
    *at = static_cast<uint32_t>(chunks_.back().widths.size());
    return chunks_.size() - 1;
  }
  // The chunk holding code point `*at`.
  size_t locate_existing(uint32_t* at) {
    for (size_t c = 0; c < chunks_.size(); ++c) {
      if (*at < chunks_[c].widths.size()) return c;
      *at -= static_cast<uint32_t>(chunks_[c].widths.size());
    }
    return chunks_.size() - 1;
  }
  void split(size_t c) {
    Chunk right;
    std::vector<uint8_t>& w = chunks_[c].widths;
    right.widths.assign(w.begin() + static_cast<std::ptrdiff_t>(w.size() / 2), w.end());
    w.resize(w.size() / 2);
    for (uint8_t x : right.widths)
      right.units += x;
    chunks_[c].units -= right.units;
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(right));
  }

  crdt::OffsetKind unit_;
  std::vector<Chunk> chunks_;
};

// Turns every patch's position and deletion count from code points into `unit`, by replaying the
// trace on a UnitCounter. A trace of ASCII text only needs nothing.
inline void convert_positions(Trace& trace, crdt::OffsetKind unit) {
  bool ascii = true;
  for (char c : trace.texts)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  for (char c : trace.start_content)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return;
  UnitCounter text(unit);
  text.insert(0, trace.start_content);
  for (Patch& p : trace.patches) {
    const uint32_t from = text.units_before(p.pos);
    const uint32_t to = p.del == 0 ? from : text.units_before(p.pos + p.del);
    text.erase(p.pos, p.del);
    text.insert(p.pos, trace.text_of(p));
    p.pos = from;
    p.del = to - from;
  }
}

}  // namespace editing_trace
