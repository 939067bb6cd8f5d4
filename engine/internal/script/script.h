#pragma once
// The script writers: the writer contract, lenient reading and repair of model replies,
// the storyboard audit, visual looks and dialogue languages, the built-in reference hits
// and the language-model writer. Writers read the project's records and never store them
// (seeding the built-in hits is the one store write); the engine owns every record and
// books every Usage.

#include "script/audit.h"
#include "script/flex.h"
#include "script/hits.h"
#include "script/llm.h"
#include "script/normalize.h"
#include "script/prompts.h"
#include "script/style.h"
#include "script/types.h"
