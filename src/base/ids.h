// The host's identifiers: the ones it makes and the ones it accepts from outside.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pavlet {

// A fresh identifier: 10 characters of [0-9a-z], each uniform, from the calling thread's own
// generator.
std::string new_id();

// The identifier made from the raw 64-bit draws of `next`; draws that would favour some
// characters are rejected. `new_id` is this over the thread's generator.
std::string id_from_draws(const std::function<std::uint64_t()>& next);

// An identifier the host accepts from outside: 1 to 64 characters of [0-9a-z]. Such ids go into
// room names, paths and announcements.
bool is_segment_id(std::string_view id);

}  // namespace pavlet
