// Reads every primitive from arbitrary bytes: any input must give a value or a ReadError.
#include <cstddef>
#include <cstdint>

#include "crdt/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crdt::ByteCursor cur(data, size);
  while (!cur.at_end()) {
    auto kind = cur.read_u8();
    if (!kind.ok()) break;
    bool ok = true;
    switch (*kind % 4) {
      case 0:
        ok = crdt::read_var_u64(cur).ok();
        break;
      case 1:
        ok = crdt::read_var_u32(cur).ok();
        break;
      case 2:
        ok = crdt::take_text(cur).ok();
        break;
      default:
        ok = crdt::take_id(cur).ok();
        break;
    }
    if (!ok) break;
  }
  return 0;
}
