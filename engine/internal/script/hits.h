#pragma once
// The built-in reference hits: twelve genre formulas of the vertical micro-drama market
// and two published cases, so a new installation can write with references at once.

#include <vector>

#include "store/records.h"

namespace store {
class Store;
}

namespace script {

// A copy of the built-in hits in table order, as the table holds them (empty owner, no
// creation time, formulas with an empty source).
std::vector<store::Hit> builtinHits();

// Adds every built-in hit whose ID the store lacks; a stored hit with a built-in ID, even
// a changed one, is left alone. Store errors are not reported.
void SeedHits(store::Store& st);

}  // namespace script
