// Reads arbitrary bytes as an mDNS packet: any input gives a message or an error, never a crash,
// a hang or a runaway allocation. A message that decodes and encodes again decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/host/mdns_codec.h"

namespace {

// No TXT strings go out as one empty string; compare messages as the wire carries them.
void as_sent(pavlet::mdns::Message& m) {
  for (auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (auto& r : *section) {
      auto* txt = std::get_if<pavlet::mdns::TxtData>(&r.data);
      if (txt && txt->strings.empty()) txt->strings = {""};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = pavlet::mdns::decode_message(std::span<const std::uint8_t>(data, size));
  if (!m.ok()) return 0;
  as_sent(*m);
  auto wire = pavlet::mdns::encode_message(*m);
  if (!wire.ok()) return 0;  // a rewrite may outgrow the largest packet
  auto back = pavlet::mdns::decode_message(*wire);
  if (!back.ok() || !(*back == *m)) std::abort();
  return 0;
}
