// The web client and the window icon as the build links them in (embedded_bundle.S.in, one
// object per bundle: the program's or a test's fixture).
#pragma once

#include <cstdint>
#include <span>

extern "C" {
extern const std::uint8_t pavlet_bundle_blob[];
extern const std::uint8_t pavlet_bundle_blob_end[];
extern const std::uint8_t pavlet_window_icon[];
extern const std::uint8_t pavlet_window_icon_end[];
}

namespace pavlet {

inline std::span<const std::uint8_t> embedded_bundle() {
  return {pavlet_bundle_blob,
          static_cast<std::size_t>(pavlet_bundle_blob_end - pavlet_bundle_blob)};
}

inline std::span<const std::uint8_t> embedded_window_icon() {
  return {pavlet_window_icon,
          static_cast<std::size_t>(pavlet_window_icon_end - pavlet_window_icon)};
}

}  // namespace pavlet
