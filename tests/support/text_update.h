// Hand-made document updates for tests and benchmarks of the host: text appended by one writer,
// and subdocuments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "crdt/encoding.h"
#include "crdt/format.h"
#include "crdt/ids.h"

namespace pavlet {

// An update appending the ASCII `text` to the root text "t" as writer `client` from `clock`: the
// writer's earlier characters (clocks 0 .. clock-1) come before it.
inline crdt::Bytes text_update(crdt::ClientID client, crdt::Clock clock, std::string_view text) {
  crdt::Bytes out;
  crdt::put_var_uint(out, 1);  // one writer
  crdt::put_var_uint(out, 1);  // one record
  crdt::put_var_uint(out, client);
  crdt::put_var_uint(out, clock);
  if (clock == 0) {
    out.push_back(crdt::format::kContentString);
    crdt::put_var_uint(out, crdt::format::kParentByRootName);
    crdt::put_text(out, "t");
  } else {
    out.push_back(crdt::format::kContentString | crdt::format::kInfoHasOrigin);
    crdt::put_id(out, crdt::ID{client, clock - 1});
  }
  crdt::put_text(out, text);
  crdt::put_var_uint(out, 0);  // no deletions
  return out;
}

// An update adding `count` subdocuments to the root array "s" as writer `client` from `clock`
// (each after the one before): a few bytes each on the wire, a whole document each in memory.
inline crdt::Bytes subdoc_update(crdt::ClientID client, crdt::Clock clock, std::size_t count) {
  crdt::Bytes out;
  crdt::put_var_uint(out, 1);  // one writer
  crdt::put_var_uint(out, count);
  crdt::put_var_uint(out, client);
  crdt::put_var_uint(out, clock);
  for (std::size_t i = 0; i < count; ++i, ++clock) {
    if (clock == 0) {
      out.push_back(crdt::format::kContentDoc);
      crdt::put_var_uint(out, crdt::format::kParentByRootName);
      crdt::put_text(out, "s");
    } else {
      out.push_back(crdt::format::kContentDoc | crdt::format::kInfoHasOrigin);
      crdt::put_id(out, crdt::ID{client, clock - 1});
    }
    crdt::put_text(out, "d" + std::to_string(clock));  // its guid
    out.push_back(crdt::format::kValueMap);            // its options: none
    crdt::put_var_uint(out, 0);
  }
  crdt::put_var_uint(out, 0);  // no deletions
  return out;
}

}  // namespace pavlet
