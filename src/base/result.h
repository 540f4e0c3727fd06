// The host uses the engine's value-or-error type; nothing throws across module lines.
#pragma once

#include "crdt/result.h"

namespace pavlet {

using crdt::Err;
using crdt::Result;
using crdt::Status;
using crdt::Unit;

}  // namespace pavlet
