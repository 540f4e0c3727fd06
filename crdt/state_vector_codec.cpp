/*
 * Converts a state vector to bytes and back, masking client ids both ways, so ids that differ only
 * above the mask share one entry; a failed read returns the error, not a partial vector.
 */
#include "crdt/state_vector_codec.h"

namespace crdt {

void write_state_vector(Bytes& out, const StateVector& vector) {
  put_var_uint(out, vector.size());
  for (const auto& [client, clock] : vector) {
    put_var_uint(out, client & kClientIdMask);
    put_var_uint(out, clock);
  }
}

ReadResult<StateVector> read_state_vector(ByteCursor& cur) {
  PAVLET_TRY_ASSIGN(uint32_t count, read_var_u32(cur));
  StateVector vector;
  for (uint32_t i = 0; i < count; ++i) {
    PAVLET_TRY_ASSIGN(uint64_t client, read_var_u64(cur));
    PAVLET_TRY_ASSIGN(uint32_t clock, read_var_u32(cur));
    vector.set(client & kClientIdMask, clock);
  }
  return vector;
}

}  // namespace crdt
