// A writer's block list as tests compare it: each block's kind and clock range, printed as
// "item[0+4]", "gc[4+2]" or "skip[6+1]" when an expectation fails.
#pragma once

#include <ostream>
#include <vector>

#include "crdt/internal/block.h"

namespace crdt::testkit {

struct Shape {
  BlockKind kind;
  Clock clock;
  uint32_t len;
  friend bool operator==(const Shape&, const Shape&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Shape& s) {
  const char* kinds[] = {"item", "gc", "skip"};
  return os << kinds[static_cast<int>(s.kind)] << "[" << s.clock << "+" << s.len << "]";
}

inline std::vector<Shape> block_shapes(const BlockList& list) {
  std::vector<Shape> out;
  for (const BlockRef& ref : list)
    out.push_back(Shape{ref.kind(), ref.clock(), ref.len()});
  return out;
}

}  // namespace crdt::testkit
