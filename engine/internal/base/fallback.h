#pragma once
// Model fallback: walk an ordered chain of candidates (models), give each a few tries, and
// fall back to the next when one fails. The walk owns only the order and the bookkeeping
// (tries per candidate, the last failure, stopping); everything that differs between its
// users (what a try does, which failures earn another try or another candidate, waits
// between tries, notes or warnings per failed candidate) stays in the caller's functions.

#include <algorithm>
#include <functional>
#include <span>

#include "base/error.h"

namespace base {

// What a failed try means for the walk.
enum class Then {
  Retry,  // try this candidate again while it has tries left
  Done,   // no more tries for this candidate; Fallback::Failed decides what follows
  Skip,   // pass this candidate over: Failed is not asked; a non-empty error still
          // becomes the walk's last failure
};

// The outcome of one try.
template <class T>
struct Try {
  Result<T> Out;
  Then Next = Then::Retry;  // read only when Out holds an error

  static Try Fail(Error err, Then next) { return {base::Fail(std::move(err)), next}; }
  // Passes the candidate over without trying it (err, when given, is remembered).
  static Try Skip(Error err = {}) { return {base::Fail(std::move(err)), Then::Skip}; }
};

// What follows a candidate's failure.
enum class After {
  Next,  // fall back to the next candidate
  Stop,  // end the walk with this failure
};

template <class M, class T>
struct Fallback {
  // Tries per candidate (at least one is made).
  int Tries = 1;
  // Try n (counted from 0) of candidate m.
  std::function<Try<T>(const M& m, int n)> Attempt;
  // After the last failed try of m; may reword err (which is then the last failure).
  // Empty: always fall back.
  std::function<After(const M& m, Error& err)> Failed;
  // The walk's error once every candidate failed or was passed over; last is the last
  // failure, empty when no candidate was tried. Empty function: last as it is. Give one
  // whenever the chain may be empty or passed over without a failure.
  std::function<Error(Error last)> RanOut;

  // The first success, the error a Stop ended on, or RanOut's error.
  Result<T> Run(std::span<const M> chain) const {
    Error last;
    for (const M& m : chain) {
      Error err;
      bool skipped = false;
      for (int n = 0; n < std::max(Tries, 1); ++n) {
        Try<T> t = Attempt(m, n);
        if (t.Out) return std::move(t.Out);
        err = std::move(t.Out.error());
        if (t.Next == Then::Skip) skipped = true;
        if (t.Next != Then::Retry) break;
      }
      if (skipped) {
        if (err) last = std::move(err);
        continue;
      }
      if (Failed && Failed(m, err) == After::Stop) return base::Fail(std::move(err));
      last = std::move(err);
    }
    if (RanOut) last = RanOut(std::move(last));
    if (!last) last = New("fallback: no candidate was tried");
    return base::Fail(std::move(last));
  }
};

}  // namespace base
