// Texts arrive from peers as bytes that claim to be UTF-8. The readers keep them as they are;
// whoever needs real characters (UTF-16 lengths, cutting a text) repairs them first.
#pragma once

#include <string>
#include <string_view>

namespace crdt {

bool is_valid_utf8(std::string_view bytes);

// Every ill-formed sequence becomes U+FFFD, one per maximal ill-formed subpart (the usual
// decoder rule, so the result matches what browsers make of the same bytes). Valid input comes
// back unchanged.
std::string repair_utf8(std::string_view bytes);

}  // namespace crdt
