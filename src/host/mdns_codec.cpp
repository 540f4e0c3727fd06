/*
 * Converts between DNS packets and `Message`, and gives the name and address helpers that go with
 * it. `decode_message` checks the header and then walks a `Reader` through the sections in wire
 * order; `encode_message` does the reverse with a `Writer`. The first error ends either one, and
 * its text is the result, so no half-read message or half-written packet gets out. Names are kept
 * as lists of labels, and their lower-case `key` serves both for lookup and for finding suffixes
 * to share when writing.
 */
#include "src/host/mdns_codec.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace pavlet::mdns {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string at(std::size_t offset) {
  return " at offset " + std::to_string(offset);
}

// Reads a packet front to back; every read checks the bytes left first.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  std::size_t pos() const { return pos_; }
  // `pos_` must never pass the end, as this unsigned difference would then wrap to a huge number
  // and the bounds checks would let everything through.
  std::size_t left() const { return b_.size() - pos_; }

  Result<std::uint16_t> u16() {
    if (left() < 2) return support::Err{"packet ends inside a 16-bit field" + at(pos_)};
    std::uint16_t v = static_cast<std::uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t> u32() {
    if (left() < 4) return support::Err{"packet ends inside a 32-bit field" + at(pos_)};
    std::uint32_t v = std::uint32_t{b_[pos_]} << 24 | std::uint32_t{b_[pos_ + 1]} << 16 |
                      std::uint32_t{b_[pos_ + 2]} << 8 | b_[pos_ + 3];
    pos_ += 4;
    return v;
  }

  // A name at the current position; compression pointers may lead only to bytes before the
  // labels that were being read, so every jump goes strictly backwards and the walk ends.
  Result<Name> name() {
    Name out;
    std::size_t p = pos_;
    std::size_t segment = pos_;  // where the labels being read started
    std::size_t resume = 0;      // where reading goes on after the first pointer
    bool jumped = false;
    // The length is that of the name written out in full, so labels reached through pointers count
    // too and a small packet cannot unfold into a name over the limit.
    std::size_t wire = 1;  // the root byte
    for (;;) {
      if (p >= b_.size()) return support::Err{"name runs past the end of the packet" + at(p)};
      const std::uint8_t len = b_[p];
      if (len == 0) {
        ++p;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= b_.size()) return support::Err{"name pointer cut off" + at(p)};
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | b_[p + 1];
        // If labels start at offset 40, a pointer back to 40 would repeat them for ever and is
        // refused; one to 12 is followed, and from there the next must lead below 12.
        if (target >= segment) return support::Err{"name pointer does not point backwards" + at(p)};
        // Only the first pointer sets where the next field begins, two bytes after it; later jumps
        // happen in parts of the packet already read.
        if (!jumped) resume = p + 2;
        jumped = true;
        p = segment = target;
        continue;
      }
      // Lengths from 64 to 191, whose top two bits are neither both clear nor both set, end here.
      if (len > kMaxLabel) return support::Err{"label longer than 63 bytes" + at(p)};
      if (b_.size() - p - 1 < len) return support::Err{"label runs past the end" + at(p)};
      wire += 1 + std::size_t{len};
      if (wire > kMaxName) return support::Err{"name longer than 255 bytes" + at(pos_)};
      out.labels.emplace_back(reinterpret_cast<const char*>(b_.data() + p + 1), len);
      p += 1 + std::size_t{len};
    }
    pos_ = jumped ? resume : p;
    return out;
  }

  // Neither `take` nor `skip` checks the bytes left; the caller must have done so, as
  // `read_record` does by testing the data length first.
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  void skip(std::size_t n) { pos_ += n; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

Result<Question> read_question(Reader& r) {
  Question q;
  PAVLET_TRY_ASSIGN(q.name, r.name());
  PAVLET_TRY_ASSIGN(q.type, r.u16());
  PAVLET_TRY_ASSIGN(std::uint16_t qclass, r.u16());
  // The top bit of the class field is a flag in mDNS: in a question it asks for a unicast answer,
  // in a record it is the cache flush. Both readers split it off, so that the stored class is the
  // plain number.
  q.unicast_response = (qclass & 0x8000) != 0;
  q.qclass = qclass & 0x7FFF;
  return q;
}

// A record, or none for a kind that is stepped over.
Result<std::optional<Record>> read_record(Reader& r) {
  Record rec;
  PAVLET_TRY_ASSIGN(rec.name, r.name());
  PAVLET_TRY_ASSIGN(std::uint16_t type, r.u16());
  PAVLET_TRY_ASSIGN(std::uint16_t rclass, r.u16());
  rec.cache_flush = (rclass & 0x8000) != 0;
  rec.rclass = rclass & 0x7FFF;
  PAVLET_TRY_ASSIGN(rec.ttl, r.u32());
  PAVLET_TRY_ASSIGN(std::uint16_t rdlength, r.u16());
  const std::size_t start = r.pos();
  if (rdlength > r.left()) return support::Err{"record data runs past the end" + at(start)};
  const std::size_t end = start + rdlength;
  // A name inside the record data must end exactly where the data does.
  auto name_in_data = [&]() -> Result<Name> {
    PAVLET_TRY_ASSIGN(Name n, r.name());
    // Without this a wrong data length would go unnoticed and the next record would be read from
    // the wrong place.
    if (r.pos() != end) return support::Err{"record data does not end with its name" + at(start)};
    return n;
  };
  switch (type) {
    case kTypePtr: {
      PAVLET_TRY_ASSIGN(Name target, name_in_data());
      rec.data = PtrData{std::move(target)};
      break;
    }
    case kTypeSrv: {
      // Three 16-bit fields and at least the root byte of the target make 7.
      if (rdlength < 7) return support::Err{"SRV data too short" + at(start)};
      SrvData srv;
      PAVLET_TRY_ASSIGN(srv.priority, r.u16());
      PAVLET_TRY_ASSIGN(srv.weight, r.u16());
      PAVLET_TRY_ASSIGN(srv.port, r.u16());
      PAVLET_TRY_ASSIGN(srv.target, name_in_data());
      rec.data = std::move(srv);
      break;
    }
    case kTypeTxt: {
      TxtData txt;
      while (r.pos() < end) {
        const std::size_t len = r.take(1)[0];
        // With a data length of 5 and a first byte of 4, four bytes remain and "ws=1" is read; a
        // first byte of 5 would reach into the next record. Empty strings are kept as entries.
        if (len > end - r.pos()) return support::Err{"TXT string runs past its record" + at(start)};
        auto s = r.take(len);
        txt.strings.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
      }
      rec.data = std::move(txt);
      break;
    }
    case kTypeA: {
      if (rdlength != 4) return support::Err{"A data is not 4 bytes" + at(start)};
      AData a;
      auto s = r.take(4);
      std::copy(s.begin(), s.end(), a.address.begin());
      rec.data = a;
      break;
    }
    default:
      // The position is still at the start of the data, so this lands on the next record. A
      // section can therefore end up with fewer records than its header count says.
      r.skip(rdlength);
      return std::optional<Record>{};
  }
  return std::optional<Record>{std::move(rec)};
}

// Writes a packet; names share the suffixes written before them.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  std::size_t size() const { return out_.size(); }
  // Overwrites two bytes that were written earlier as a placeholder; it does not make the packet
  // longer.
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }

  support::Status<std::string> name(const Name& n) {
    std::size_t wire = 1;
    for (const auto& label : n.labels) {
      if (label.empty()) return support::Err{std::string("empty label in a name")};
      if (label.size() > kMaxLabel) return support::Err{"label longer than 63 bytes: " + label};
      wire += 1 + label.size();
    }
    if (wire > kMaxName) return support::Err{"name longer than 255 bytes: " + n.text()};
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      // The key ignores case, so a suffix already written in other capitals is shared, and the
      // reader gets the spelling that was written first.
      const std::string key = n.suffix(i).key();
      if (auto it = suffixes_.find(key); it != suffixes_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return support::Unit{};
      }
      // A pointer has 14 bits for the offset, so later positions are not remembered. The size is
      // taken before the label is written and is thus its offset: "pavlet._tcp.local." at 12
      // stores 12, 19 and 24, and a later "x._tcp.local." becomes the label "x" and the pointer
      // 0xC013.
      if (out_.size() < 0x4000) suffixes_.emplace(key, out_.size());
      u8(static_cast<std::uint8_t>(n.labels[i].size()));
      bytes(n.labels[i]);
    }
    u8(0);
    return support::Unit{};
  }

  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  std::map<std::string, std::size_t> suffixes_;
};

support::Status<std::string> write_record(Writer& w, const Record& rec) {
  PAVLET_TRY(w.name(rec.name));
  w.u16(rec.type());
  w.u16(static_cast<std::uint16_t>((rec.rclass & 0x7FFF) | (rec.cache_flush ? 0x8000 : 0)));
  w.u32(rec.ttl);
  const std::size_t length_at = w.size();
  // The data length is not known until shared suffixes have been worked out, so zero holds its
  // place until the end.
  w.u16(0);
  const std::size_t start = w.size();
  if (const auto* ptr = std::get_if<PtrData>(&rec.data)) {
    PAVLET_TRY(w.name(ptr->target));
  } else if (const auto* srv = std::get_if<SrvData>(&rec.data)) {
    w.u16(srv->priority);
    w.u16(srv->weight);
    w.u16(srv->port);
    PAVLET_TRY(w.name(srv->target));
  } else if (const auto* txt = std::get_if<TxtData>(&rec.data)) {
    // A TXT record holds at least one string; no entries is one empty string.
    if (txt->strings.empty()) w.u8(0);
    for (const auto& s : txt->strings) {
      if (s.size() > 255) return support::Err{std::string("TXT string longer than 255 bytes")};
      w.u8(static_cast<std::uint8_t>(s.size()));
      w.bytes(s);
    }
  } else {
    for (auto b : std::get<AData>(rec.data).address)
      w.u8(b);
  }
  // The cast could cut the length of a huge record, but such a packet is over the size limit and
  // `encode_message` refuses it right afterwards.
  w.patch_u16(length_at, static_cast<std::uint16_t>(w.size() - start));
  return support::Unit{};
}

}  // namespace

// Reads the form that `text` writes: a backslash takes the next character as it is, so
// "a\.b.local." gives the labels "a.b" and "local". Empty labels are dropped, so the final dot is
// optional and "a..b" equals "a.b"; a lone backslash at the end is kept.
Name Name::from_text(std::string_view dotted) {
  Name n;
  std::string label;
  for (std::size_t i = 0; i < dotted.size(); ++i) {
    const char c = dotted[i];
    if (c == '\\' && i + 1 < dotted.size()) {
      label += dotted[++i];
    } else if (c == '.') {
      if (!label.empty()) n.labels.push_back(std::move(label));
      label.clear();
    } else {
      label += c;
    }
  }
  if (!label.empty()) n.labels.push_back(std::move(label));
  return n;
}

std::string Name::text() const {
  std::string out;
  for (const auto& label : labels) {
    for (char c : label) {
      // Without the escape, the single label "a.b" and the two labels "a" and "b" would give the
      // same text, and through `key` the same cache entry.
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out.empty() ? "." : out;
}

std::string Name::key() const {
  std::string out = text();
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Leaves out the first `n` labels; when there are no more than that, the result is the root name,
// whose text is ".".
Name Name::suffix(std::size_t n) const {
  Name out;
  if (n < labels.size())
    out.labels.assign(labels.begin() + static_cast<std::ptrdiff_t>(n), labels.end());
  return out;
}

// The label goes in whole, so a dot inside it does not split it. Its length is not checked here
// but when the name is written.
Name Name::prefixed(std::string label) const {
  Name out;
  out.labels.reserve(labels.size() + 1);
  out.labels.push_back(std::move(label));
  out.labels.insert(out.labels.end(), labels.begin(), labels.end());
  return out;
}

// Agrees with `key`: two names are equal exactly when their keys are, so map lookups and direct
// comparisons cannot disagree.
bool operator==(const Name& a, const Name& b) {
  return std::equal(a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
                    equal_ignoring_case);
}

std::uint16_t Record::type() const {
  // The kind follows from which alternative `data` holds, so the order of the variant and these
  // cases must change together.
  switch (data.index()) {
    case 0:
      return kTypePtr;
    case 1:
      return kTypeSrv;
    case 2:
      return kTypeTxt;
    default:
      return kTypeA;
  }
}

bool Record::same_data(const Record& other) const {
  // TTL, class and the flush flag are left out on purpose of the comparison: a record repeated
  // with a new TTL is the same record refreshed, and a goodbye finds the one it ends.
  return name == other.name && data == other.data;
}

Result<Message> decode_message(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket) return support::Err{std::string("packet larger than 9000 bytes")};
  Reader r(packet);
  Message m;
  // The id, the flags and four counts take exactly these 12 bytes, which is why the reads below
  // use their results without a check.
  if (r.left() < 12) return support::Err{std::string("packet shorter than a header")};
  std::uint16_t counts[4];
  m.id = *r.u16();
  m.flags = *r.u16();
  for (auto& c : counts)
    c = *r.u16();
  // The smallest question takes 5 bytes and the smallest record 11: counts that need more than
  // the packet holds are refused before anything is read.
  const std::size_t least =
      std::size_t{counts[0]} * 5 + (std::size_t{counts[1]} + counts[2] + counts[3]) * 11;
  // A header announcing 100 answers needs 1100 bytes, so a 50-byte packet, with 38 left after the
  // header, is refused at once.
  if (least > r.left()) return support::Err{std::string("section counts exceed the packet")};
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    PAVLET_TRY_ASSIGN(Question q, read_question(r));
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      // One malformed record refuses the whole packet, including the records before it. Bytes
      // after the last announced record are ignored.
      PAVLET_TRY_ASSIGN(std::optional<Record> rec, read_record(r));
      if (rec) sections[s]->push_back(std::move(*rec));
    }
  }
  return m;
}

Result<std::vector<std::uint8_t>> encode_message(const Message& m) {
  // Checked before anything is written, since the casts below would otherwise cut the counts and
  // the header would not match the sections.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF) {
    return support::Err{std::string("too many entries in a section")};
  }
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    PAVLET_TRY(w.name(q.name));
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>((q.qclass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  }
  // The order must be that of the counts in the header, because nothing else in the packet marks
  // where a section ends.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      PAVLET_TRY(write_record(w, rec));
      // Checking after every record stops an oversized message early; the check after the loops
      // covers one that holds questions only.
      if (w.size() > kMaxPacket) return support::Err{std::string("packet larger than 9000 bytes")};
    }
  }
  if (w.size() > kMaxPacket) return support::Err{std::string("packet larger than 9000 bytes")};
  return w.take();
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because `std::equal` is given no end for `b` and would read past
  // a shorter one. Only ASCII letters are folded; other bytes must match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::uint32_t ipv4_number(const Ipv4& a) {
  return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
}

Ipv4 ipv4_of_number(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::string ipv4_text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

}  // namespace pavlet::mdns
