// Several decoded updates as one: every clock range any of them holds, once per writer in clock
// order (Skip ranges where none holds anything), and the union of their delete sets. No document
// is involved.
#pragma once

#include <vector>

#include "crdt/update.h"

namespace crdt {

// Takes the updates by value: their blocks are moved into the result or dropped, and their
// arenas become the result's. Where two updates hold the same clocks, the block met first in
// reading order is kept and the other is cut or dropped.
Update merge_updates(std::vector<Update> updates);

}  // namespace crdt
