/*
 * Updates the attributes in force as a text's format marks are passed in order.
 */
#include "crdt/delta.h"

#include "crdt/internal/block.h"

namespace crdt {

void apply_mark(TextAttributes& in_force, const FormatAttribute& mark) {
  if (mark.value.is(DocValue::Kind::Null)) {
    // Ending an attribute that is not in force changes nothing.
    auto it = in_force.find(mark.key.view());
    if (it != in_force.end()) in_force.erase(it);
  } else {
    in_force.insert_or_assign(std::string(mark.key.view()), mark.value);
  }
}

}  // namespace crdt
