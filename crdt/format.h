// Constants of the engine's binary forms that peers and stored updates depend on.
#pragma once

#include <cstdint>

namespace crdt::format {

// Tag byte of each kind in the binary value form.
inline constexpr uint8_t kValueBuffer = 116;
inline constexpr uint8_t kValueArray = 117;
inline constexpr uint8_t kValueMap = 118;
inline constexpr uint8_t kValueString = 119;
inline constexpr uint8_t kValueTrue = 120;
inline constexpr uint8_t kValueFalse = 121;
inline constexpr uint8_t kValueBigInt = 122;   // 8 bytes, two's complement, big-endian
inline constexpr uint8_t kValueFloat64 = 123;  // 8 bytes, big-endian
inline constexpr uint8_t kValueFloat32 = 124;  // 4 bytes, big-endian
inline constexpr uint8_t kValueInteger = 125;  // sign and magnitude, variable length
inline constexpr uint8_t kValueNull = 126;
inline constexpr uint8_t kValueUndefined = 127;

}  // namespace crdt::format
