#pragma once

#include "core/sandbox.h"
#include "python/py_class.h"

namespace quorrel::python {

// An immutable sandbox snapshot (bytes in memory, or a snapshot file on disk).
struct PySnapshot {
  static const ClassSpec kSpec;

  core::SandboxSnapshot snapshot;
};

}  // namespace quorrel::python
