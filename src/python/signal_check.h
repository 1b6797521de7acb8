#pragma once

namespace quorrel::python {

// Lets Python's signal handlers run while a microVM operation waits on its
// guest: a handler that raises (KeyboardInterrupt from Ctrl-C) ends the
// operation, and that exception is what the call raises.
void install_signal_check();

}  // namespace quorrel::python
