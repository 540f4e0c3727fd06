// The host's strict JSON reader (the office's JSON files, request bodies) over arbitrary bytes:
// every input is a value or an error; a value written out compactly reads back as the same
// value, and writes out to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto value = pavlet::json::parse_strict(input);
  if (!value.ok()) return 0;
  const std::string compact = pavlet::json::compact(*value);
  auto again = pavlet::json::parse_strict(compact);
  if (!again.ok() || !(*again == *value)) std::abort();
  if (pavlet::json::compact(*again) != compact) std::abort();
  auto pretty = pavlet::json::parse_strict(pavlet::json::pretty(*value));
  if (!pretty.ok() || !(*pretty == *value)) std::abort();
  return 0;
}
