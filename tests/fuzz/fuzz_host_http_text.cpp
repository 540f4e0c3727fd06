// The host's small text parsers over arbitrary bytes: the Range field, percent-decoding, HTTP
// dates, a multipart part's header block and boundary, and the board server's room paths. The
// first byte picks the parser; each answer must keep the promises its caller builds on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/board/room_key.h"
#include "src/board/websocket.h"
#include "src/http/http_date.h"
#include "src/http/http_multipart.h"
#include "src/http/http_readers.h"
#include "src/http/http_static.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void range(std::string_view text) {
  // The file size comes from the text's first bytes, so small and huge files are both tried.
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < 8 && i < text.size(); ++i)
    size = size << 8 | static_cast<std::uint8_t>(text[i]);
  size >>= static_cast<std::uint8_t>(text.empty() ? 0 : text[0]) % 64;
  const std::string_view field = text.size() > 8 ? text.substr(8) : std::string_view();
  pavlet::ByteRange r;
  if (pavlet::parse_range(field, size, r) == pavlet::RangeAsk::kSingle) {
    check(r.first <= r.last && r.last < size);
  }
}

void percent(std::string_view text) {
  for (bool plus : {false, true}) {
    const std::string decoded = pavlet::percent_decode(text, plus);
    check(decoded.size() <= text.size());
    if (text.find('%') == std::string_view::npos &&
        (!plus || text.find('+') == std::string_view::npos)) {
      check(decoded == text);
    }
  }
}

void date(std::string_view text) {
  auto t = pavlet::parse_http_date(text);
  if (!t) return;
  // What parses is a date the server could have written, and it writes back to the same time.
  check(pavlet::parse_http_date(pavlet::format_http_date(*t)) == t);
}

void part_headers(std::string_view text) {
  auto head = pavlet::parse_part_headers(text);
  if (head.ok() && head->content_type) check(!head->content_type->empty());
  auto boundary = pavlet::MultipartReader::form_data_boundary(text);
  if (boundary) check(!boundary->empty() && boundary->size() <= 70);
}

void room_path(std::string_view text) {
  const std::string path = pavlet::requested_path(text);
  check(path.empty() || path.front() != '/');
  check(path.find('?') == std::string::npos);
  auto key = pavlet::parse_room_path(path, "abc");
  if (!key) return;
  // What a path opens is named by the path itself, and a board's id is one a directory may be
  // made of.
  check(path == "office:abc/" + pavlet::fmt_room_key(*key));
  if (!key->is_index()) check(pavlet::is_folder_id(key->folder_id()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A copy of exactly the bytes given, so the sanitizer sees any read past them.
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      range(input);
      break;
    case 1:
      percent(input);
      break;
    case 2:
      date(input);
      break;
    case 3:
      part_headers(input);
      break;
    default:
      room_path(input);
      break;
  }
  return 0;
}
