// Reads a frame of sync messages from arbitrary bytes. Any input ends in a list of messages (the
// frame possibly cut short) or a ReadError, without reading outside the input; every message
// read writes back to bytes that read as the same message, alone and all in one frame. Each
// presence update is also applied to an awareness, whose outgoing update must then encode and
// read back as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "crdt/awareness.h"
#include "crdt/encoding.h"
#include "crdt/sync_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so the sanitizer sees any read past the frame.
  std::vector<uint8_t> input(data, data + size);
  auto frame = crdt::decode_sync_messages(input);
  if (!frame.ok()) {
    (void)crdt::read_error_message(frame.error());
    return 0;
  }

  crdt::Bytes rewritten;
  crdt::Awareness awareness(1, [] { return uint64_t{0}; });
  for (const auto& message : frame->messages) {
    crdt::Bytes alone = crdt::encode_sync_message(message);
    crdt::ByteCursor cur(alone);
    auto again = crdt::read_sync_message(cur);
    if (!again.ok() || !cur.at_end() || !(*again == message)) std::abort();
    crdt::write_sync_message(rewritten, message);

    if (auto* presence = std::get_if<crdt::AwarenessMessage>(&message)) {
      crdt::apply_awareness_update(awareness, presence->update);
    }
  }

  auto reread = crdt::decode_sync_messages(rewritten);
  if (!reread.ok() || reread->cut_short || reread->messages != frame->messages) std::abort();

  auto all = crdt::awareness_update_all(awareness);
  if (!all.ok()) std::abort();
  crdt::SyncMessage outgoing = crdt::AwarenessMessage{std::move(*all)};
  auto echoed = crdt::decode_sync_messages(crdt::encode_sync_message(outgoing));
  if (!echoed.ok() || echoed->messages.size() != 1 || !(echoed->messages[0] == outgoing)) {
    std::abort();
  }
  return 0;
}
