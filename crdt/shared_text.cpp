/*
 * Allocates a text's count and characters as one block and frees it with the last handle.
 */
#include "crdt/shared_text.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace crdt {

SharedText::SharedText(std::string_view text) {
  assert(text.size() <= UINT32_MAX);
  void* memory = std::malloc(sizeof(Rep) + text.size());
  if (memory == nullptr) std::abort();  // as every std container does without exceptions
  rep_ = new (memory) Rep{{1}, static_cast<uint32_t>(text.size())};
  if (!text.empty())
    std::memcpy(static_cast<char*>(memory) + sizeof(Rep), text.data(), text.size());
}

void SharedText::release() {
  // fetch_sub returns the count before the decrement, so 1 marks the last handle; acquire-release
  // orders the other handles' uses before the free.
  if (rep_ != nullptr && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    std::free(rep_);
  }
  rep_ = nullptr;
}

}  // namespace crdt
