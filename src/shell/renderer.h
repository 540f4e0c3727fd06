// The renderer workaround of the program entry: WebKit's DMA-BUF renderer shows a blank or
// garbled window on NVIDIA's driver, so on such a machine it is switched off before any GTK call,
// unless the user has set the variable (to any value, the empty one included).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pavlet {

inline constexpr const char* kDmabufRendererVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// True when the machine under `root` ("/" for the real one) shows an NVIDIA GPU: the driver's
// /proc entry, one of its two kernel modules, or a DRM device whose "device/vendor" reads
// 0x10de (white space around it and letter case ignored). Unreadable vendor files are passed
// over; an unlistable /sys/class/drm answers false.
bool nvidia_gpu_present(const std::filesystem::path& root = "/");

// The value the variable must be given, or none to leave it alone. `current` is its value now
// (none when unset); `nvidia` is asked only when it is unset.
std::optional<std::string> renderer_override(const std::optional<std::string>& current,
                                             const std::function<bool()>& nvidia);

// Applies the rule to this process's environment. False when the variable could not be set.
bool apply_renderer_workaround();

}  // namespace pavlet
