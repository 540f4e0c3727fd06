// The host answers with the code base's shared value-or-error type; nothing throws across module
// lines.
#pragma once

#include "support/result.h"

namespace pavlet {

using support::Err;
using support::Result;
using support::Status;
using support::Unit;

}  // namespace pavlet
