// Reads a binary value from arbitrary bytes. Any input gives a value or a ReadError; a value that
// was read writes back to bytes that read as the same value, which then write identically, and
// its JSON text reads back as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crdt/encoding.h"
#include "crdt/value.h"
#include "tests/fuzz/value_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crdt::ByteCursor cur(data, size);
  auto value = crdt::read_value(cur);
  if (!value.ok()) {
    (void)crdt::read_error_message(value.error());
    return 0;
  }
  crdt::Bytes written;
  crdt::write_value(written, *value);
  crdt::ByteCursor again(written);
  auto reread = crdt::read_value(again);
  if (!reread.ok() || !again.at_end()) std::abort();
  if (!fuzz::same(*value, *reread)) std::abort();
  crdt::Bytes rewritten;
  crdt::write_value(rewritten, *reread);
  if (rewritten != written) std::abort();

  (void)crdt::value_text(*value);
  fuzz::check_json_round_trip(*value);
  return 0;
}
