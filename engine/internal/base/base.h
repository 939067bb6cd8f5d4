#pragma once
// Shared pieces every subsystem stands on: errors as values, cancellation, tasks, the
// process log, UTF-8 text, JSON writing and reading, and deterministic numbers.
// Nothing here knows about the engine.

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/num.h"
#include "base/scope.h"
#include "base/task.h"
#include "base/utf8.h"
