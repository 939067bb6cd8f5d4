#pragma once
// The engine's building blocks shared between its own files and open to its tests; nothing
// outside the folder includes this.

#include "pipeline/lanes.h"

namespace pipeline {

// Gives back a slot taken with Acquire and admits the next waiters that fit. Lane::Run
// pairs the two on every way out; code that holds a slot across calls uses this.
void release(Lane& lane, Lane::Outcome outcome);

}  // namespace pipeline
