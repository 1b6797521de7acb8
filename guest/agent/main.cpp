// quorrel-agent: the guest agent. Runs as /init of the guest image and talks
// to the host over the UART; `--stdio` runs the same protocol over
// stdin/stdout (for tests on a host); invoked as `quorrel-http` it is the
// guest's HTTPS request command.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent.h"
#include "protocol/encode.h"
#include "guest_init.h"
#include "http_bridge.h"
#include "http_client.h"
#include "stdio_transport.h"
#include "uart_transport.h"

// Read by run_stdio to pass the caller's environment on to commands.
extern char** environ;

namespace {

using namespace quorrel::agent;

// Also exported to commands as QUORREL_HTTP_SOCKET, and the same default quorrel-http uses.
constexpr const char* kGuestHttpSocket = "/run/quorrel/http.sock";

int usage() {
  const char text[] =
      "usage: quorrel-agent [--uart]\n"
      "       quorrel-agent --stdio [--http-socket PATH] [--cwd DIR]\n";
  (void)!write(2, text, sizeof(text) - 1);
  return 2;
}

// pause() returns only after a signal handler runs, so the loop keeps the process alive; as pid 1,
// exiting would bring the kernel down.
[[noreturn]] void idle_forever() {
  for (;;) {
    pause();
  }
}

// Prepares the guest, ignores SIGPIPE so writes to closed peers return errors instead of killing
// init, opens the UART and starts the HTTP bridge. A bridge that fails to listen is reported on
// the UART, and the agent runs with a null bridge. The ready frame follows any problem line. If
// the agent loop returns, the process idles instead of exiting.
int run_guest() {
  const std::string problems = prepare_guest();
  signal(SIGPIPE, SIG_IGN);
  auto uart = UartTransport::open();
  if (!uart) {
    // Nobody to tell but the kernel log; init must not exit.
    idle_forever();
  }
  std::optional<HttpBridge> bridge;
  std::string bridge_problem;
  if (auto listening = HttpBridge::listen(kGuestHttpSocket)) {
    bridge.emplace(std::move(*listening));
  } else {
    bridge_problem = listening.error();
  }
  ProcessSettings settings;
  // Commands get this fixed environment rather than init's own.
  settings.base_env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=/root",
      "LANG=C.UTF-8",
      "TERM=dumb",
      "TMPDIR=/tmp",
      "PYTHONDONTWRITEBYTECODE=1",
      std::string("QUORREL_HTTP_SOCKET=") + kGuestHttpSocket,
  };
  settings.default_cwd = "/sandbox";
  if (!problems.empty() || !bridge_problem.empty()) {
    uart->write_all("quorrel-agent: " + problems + bridge_problem + "\n");
  }
  uart->write_all(quorrel::protocol::encode_ready());
  Agent agent(*uart, std::move(settings), bridge ? &*bridge : nullptr);
  agent.run();
  idle_forever();
}

// Test mode over stdin/stdout, accepting only --http-socket and --cwd, each with a value. The
// caller's environment is passed on without any QUORREL_HTTP_SOCKET, which is added back only when
// this run has its own bridge. Unlike the guest, a bridge that cannot listen ends the run with 1.
int run_stdio(int argc, char** argv) {
  std::string socket_path;
  std::string cwd;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--http-socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (arg == "--cwd" && i + 1 < argc) {
      cwd = argv[++i];
    } else {
      return usage();
    }
  }
  signal(SIGPIPE, SIG_IGN);
  StdioTransport transport(0, 1);
  std::optional<HttpBridge> bridge;
  ProcessSettings settings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("QUORREL_HTTP_SOCKET=")) {
      settings.base_env.emplace_back(*e);
    }
  }
  if (!socket_path.empty()) {
    auto listening = HttpBridge::listen(socket_path);
    if (!listening) {
      const std::string msg = "quorrel-agent: " + listening.error() + "\n";
      (void)!write(2, msg.data(), msg.size());
      return 1;
    }
    bridge.emplace(std::move(*listening));
    settings.base_env.push_back("QUORREL_HTTP_SOCKET=" + socket_path);
  }
  // Without --cwd this is empty.
  settings.default_cwd = cwd;
  transport.write_all(quorrel::protocol::encode_ready());
  Agent agent(transport, std::move(settings), bridge ? &*bridge : nullptr);
  agent.run();
  return 0;
}

}  // namespace

// The program's basename picks its role, so a link named quorrel-http runs the client whatever its
// arguments. As pid 1 all arguments are ignored. Otherwise --stdio, or --uart as the sole
// argument, selects a mode, and anything else prints usage.
int main(int argc, char** argv) {
  const std::string_view self = argc > 0 ? argv[0] : "";
  // For example, "/usr/bin/quorrel-http" gives "quorrel-http", and a name without '/' is used
  // whole.
  const std::string_view base = self.substr(self.find_last_of('/') == std::string_view::npos ? 0 : self.find_last_of('/') + 1);
  if (base == "quorrel-http") {
    return http_client_main(argc, argv);
  }
  // As init the kernel may pass unknown boot parameters as arguments.
  if (getpid() == 1) {
    return run_guest();
  }
  if (argc >= 2 && std::strcmp(argv[1], "--stdio") == 0) {
    return run_stdio(argc, argv);
  }
  if (argc == 2 && std::strcmp(argv[1], "--uart") == 0) {
    return run_guest();
  }
  return usage();
}
