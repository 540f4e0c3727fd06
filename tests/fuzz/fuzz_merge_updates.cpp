// Reads arbitrary bytes as a list of updates (each decoded twice) and merges them with
// merge_updates and with the reference procedure it replaced
// (tests/crdt/support/merge_reference.h): both must write the same bytes. The first byte repeats
// the list, so that many readers (and copies of one update, whose blocks tie) take part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crdt/encoding.h"
#include "crdt/merge_updates.h"
#include "crdt/update.h"
#include "tests/crdt/support/merge_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = 1 + data[0] % 48;
  crdt::ByteCursor cur(data + 1, size - 1);
  std::vector<crdt::ByteView> parts;
  while (!cur.at_end() && parts.size() < 8) {
    const size_t before = cur.position();
    if (!crdt::decode_update_v1(cur).ok()) break;
    parts.push_back(crdt::ByteView(data + 1 + before, cur.position() - before));
  }
  if (parts.empty()) return 0;
  std::vector<crdt::Update> ours;
  std::vector<crdt::Update> reference;
  for (size_t i = 0; i < count; ++i) {
    const crdt::ByteView part = parts[i % parts.size()];
    ours.push_back(crdt::decode_update_v1(part).value());
    reference.push_back(crdt::decode_update_v1(part).value());
  }
  const crdt::Bytes merged = crdt::encode_update_v1(crdt::merge_updates(std::move(ours)));
  const crdt::Bytes expected =
      crdt::encode_update_v1(crdt::testkit::reference_merge_updates(std::move(reference)));
  if (merged != expected) std::abort();
  return 0;
}
