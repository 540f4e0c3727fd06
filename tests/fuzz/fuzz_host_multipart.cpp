// The streaming multipart reader over arbitrary bodies: whatever the body, the reader ends with
// its parts or an error and holds no more than its fixed buffer; and the parts it finds do not
// depend on how the body arrives (one byte at a time, or in large pieces).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/http/http_multipart.h"

namespace {

namespace asio = boost::asio;
using pavlet::BodyError;
using pavlet::MultipartError;
using pavlet::MultipartReader;

// A body held in memory, handed out `chunk` bytes at a time.
class MemoryBody final : public pavlet::BodySource {
 public:
  MemoryBody(std::string_view body, std::size_t chunk) : body_(body), chunk_(chunk) {}
  asio::awaitable<pavlet::Result<std::size_t, BodyError>> read_some(std::span<char> out) override {
    const std::size_t n = std::min({out.size(), chunk_, body_.size() - at_});
    std::copy_n(body_.data() + at_, n, out.data());
    at_ += n;
    co_return n;
  }
  void set_limit(std::uint64_t) override {}

 private:
  std::string_view body_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

struct Seen {
  std::vector<std::string> parts;  // each part's name, file name and type, then its data
  std::optional<MultipartError::Kind> error;
  bool operator==(const Seen& other) const { return parts == other.parts && error == other.error; }
};

asio::awaitable<void> read_all(std::string_view body, std::size_t chunk, std::size_t buffer,
                               Seen& seen) {
  MemoryBody source(body, chunk);
  pavlet::MultipartLimits limits;
  limits.buffer_bytes = buffer;
  limits.max_part_header_bytes = 256;
  limits.max_parts = 8;
  MultipartReader reader(source, "XyZ", limits);
  for (;;) {
    auto part = co_await reader.next_part();
    if (!part.ok()) {
      seen.error = part.error().kind;
      co_return;
    }
    if (!*part) co_return;
    const pavlet::PartHead& head = **part;
    std::string entry = head.name.value_or("-") + "|" + head.file_name.value_or("-") + "|" +
                        head.content_type.value_or("-") + "|";
    std::vector<char> out(7);
    for (;;) {
      auto n = co_await reader.read(out);
      if (!n.ok()) {
        seen.parts.push_back(entry);
        seen.error = n.error().kind;
        co_return;
      }
      if (*n == 0) break;
      if (*n > out.size()) std::abort();
      entry.append(out.data(), *n);
    }
    seen.parts.push_back(entry);
    if (reader.buffer_capacity() > buffer + 256 + 64) std::abort();
  }
}

Seen parse(std::string_view body, std::size_t chunk, std::size_t buffer) {
  asio::io_context ioc;
  Seen seen;
  asio::co_spawn(ioc, read_all(body, chunk, buffer, seen), asio::detached);
  ioc.run();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const Seen whole = parse(body, body.size() + 1, 1024);
  const Seen bytewise = parse(body, 1, 300);
  if (!(whole == bytewise)) std::abort();
  return 0;
}
