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

// Info byte of a block record in an update. Exactly 0 and exactly 10 are whole records of their
// own; any other byte is an item whose low four bits name its content.
inline constexpr uint8_t kInfoGc = 0;
inline constexpr uint8_t kInfoSkip = 10;
inline constexpr uint8_t kInfoHasOrigin = 0x80;
inline constexpr uint8_t kInfoHasRightOrigin = 0x40;
inline constexpr uint8_t kInfoHasParentSub = 0x20;  // only read when neither origin bit is set
inline constexpr uint8_t kInfoContentMask = 0x0F;

// Content references (the low four bits of an item's info byte).
inline constexpr uint8_t kContentDeleted = 1;
inline constexpr uint8_t kContentJson = 2;
inline constexpr uint8_t kContentBinary = 3;
inline constexpr uint8_t kContentString = 4;
inline constexpr uint8_t kContentEmbed = 5;
inline constexpr uint8_t kContentFormat = 6;
inline constexpr uint8_t kContentType = 7;
inline constexpr uint8_t kContentAny = 8;
inline constexpr uint8_t kContentDoc = 9;

// How an item without origins names its parent: a root by name, anything else by the ID of the
// item holding the parent type (writers use 0 for that).
inline constexpr uint64_t kParentById = 0;
inline constexpr uint64_t kParentByRootName = 1;

// Type references of shared types (the byte after content reference 7).
inline constexpr uint8_t kTypeArray = 0;
inline constexpr uint8_t kTypeMap = 1;
inline constexpr uint8_t kTypeText = 2;
inline constexpr uint8_t kTypeXmlElement = 3;  // followed by the tag name
inline constexpr uint8_t kTypeXmlFragment = 4;
inline constexpr uint8_t kTypeXmlHook = 5;
inline constexpr uint8_t kTypeXmlText = 6;
inline constexpr uint8_t kTypeSubdocument = 9;
inline constexpr uint8_t kTypeUndefined = 15;

}  // namespace crdt::format
