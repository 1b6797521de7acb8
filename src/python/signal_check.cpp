#include "python/signal_check.h"

#include <Python.h>

#include "vm/kvm/vcpu_watchdog.h"

namespace quorrel::python {

namespace {

// The module's calls keep the interpreter lock while they drive a guest, and
// Python runs signal handlers only on its main thread, which then holds the
// lock. A thread without the lock (a pool's own thread) therefore has no
// handler to run, and taking the lock there could wait on a caller that is
// waiting for that very thread.
bool run_python_signal_handlers() {
  if (!Py_IsInitialized() || !PyGILState_Check()) return false;
  return PyErr_CheckSignals() != 0;
}

}  // namespace

void install_signal_check() { vm::set_interruption_check(run_python_signal_handlers); }

}  // namespace quorrel::python
