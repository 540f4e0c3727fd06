// The binary form of a StateVector, shared by updates and by sync step 1: var uint entry count,
// then per entry var uint client (low 53 bits) and var uint clock.
#pragma once

#include "crdt/encoding.h"
#include "crdt/ranges.h"

namespace crdt {

// Entries go out in the vector's own (hash) order; readers accept any order.
void write_state_vector(Bytes& out, const StateVector& vector);

// A client named twice keeps its later clock. The announced count only bounds the loop: room
// grows with the entries actually present, so a forged count costs nothing but an EndOfBuffer.
ReadResult<StateVector> read_state_vector(ByteCursor& cur);

}  // namespace crdt
