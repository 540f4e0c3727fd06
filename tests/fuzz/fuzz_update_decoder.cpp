// Decodes arbitrary bytes as a v1 update. Any input gives an update or a ReadError; an update
// that was read keeps what later code relies on (each writer's blocks ascending and contiguous,
// clock ranges below 2^32, String lengths equal to their valid UTF-8 text's UTF-16 units, no
// neighbour links), and re-encoding it reads back into the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crdt/encoding.h"
#include "crdt/shared_type.h"
#include "crdt/update.h"
#include "crdt/utf8.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_update(const crdt::Update& update) {
  for (const auto& [client, list] : update.blocks) {
    check(!list.empty());
    check(client <= crdt::kClientIdMask);
    for (size_t i = 0; i < list.size(); ++i) {
      const crdt::BlockRef& ref = list[i];
      check(ref.len() > 0);
      check(uint64_t{ref.clock()} + ref.len() <= UINT32_MAX);
      if (i > 0) check(ref.clock() == list[i - 1].end());
      const crdt::ItemBlock* item = ref.item();
      if (item == nullptr) continue;
      check(item->id.client == client && item->id.clock == ref.clock());
      check(item->left == nullptr && item->right == nullptr);
      if (item->content.is(crdt::ContentKind::String)) {
        std::string_view text = item->content.text().view();
        check(crdt::is_valid_utf8(text));
        check(crdt::utf16_length(text) == item->len);
      } else {
        check(item->content.element_count() == item->len);
      }
      if (item->content.is(crdt::ContentKind::Type)) check(item->content.type()->owner == item);
      if (!item->origin && !item->right_origin) check(!item->parent.is_none());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crdt::ByteView bytes(data, size);
  {
    crdt::ByteCursor cur(bytes);
    (void)crdt::read_state_vector(cur);
  }
  auto update = crdt::decode_update_v1(bytes);
  if (!update.ok()) {
    (void)crdt::read_error_message(update.error());
    return 0;
  }
  check_update(*update);
  crdt::Bytes encoded = crdt::encode_update_v1(*update);
  auto again = crdt::decode_update_v1(encoded);
  check(again.ok());
  check_update(*again);
  check(crdt::encode_update_v1(*again) == encoded);
  return 0;
}
