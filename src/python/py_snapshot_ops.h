#pragma once

#include "python/facade_state.h"
#include "python/py_class.h"

namespace quorrel::python {

// The sandbox.snapshot facade: forwards to the Sandbox's own methods.
struct PySnapshotOps : FacadeState {
  static const ClassSpec kSpec;
};

}  // namespace quorrel::python
