#pragma once

#include "python/facade_state.h"
#include "python/py_class.h"

namespace quorrel::python {

// The sandbox.network facade: forwards to the Sandbox's own http_request.
struct PyNetwork : FacadeState {
  static const ClassSpec kSpec;
};

}  // namespace quorrel::python
