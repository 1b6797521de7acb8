#pragma once

#include <cstdio>
#include <cstdlib>

namespace quorrel::fuzzing {

// Aborts (a finding for libFuzzer) when an invariant does not hold.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

}  // namespace quorrel::fuzzing
