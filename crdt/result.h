// The engine answers with the code base's shared value-or-error type (support/result.h).
#pragma once

#include "support/result.h"

namespace crdt {

using support::Err;
using support::Result;
using support::Status;
using support::Unit;

}  // namespace crdt
