/*
 * Runs the agent as a child process behind two pipes and gives tests byte-level access to its
 * output. The constructor forks and execs the agent inside a fresh temporary directory, and send
 * writes to the agent's stdin. Every read goes through read_some, which appends to pending_, so
 * each read_* call starts from whatever earlier calls left behind. parse_exec_reply splits the
 * text of one EXEC reply into stdout, stderr and the exit text.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "protocol/guest_parser.h"

namespace quorrel::agent::testing {
namespace fs = std::filesystem;

bool have_sys_admin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // CapEff is a hexadecimal bit mask; shifting it by CAP_SYS_ADMIN and masking with 1 picks out
    // that capability's bit.
    if (line.starts_with("CapEff:")) return (std::stoull(line.substr(7), nullptr, 16) >> CAP_SYS_ADMIN) & 1;
  }
  return false;
}

AgentProcess::AgentProcess(Capabilities capabilities) {
  // mkdtemp overwrites the six X's in place and creates a directory with that unique name.
  char tmpl[] = "/tmp/quorrel-agent-test-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  fs::create_directories(dir_ / "bin");
  // quorrel-http is the agent binary under another name, found through the PATH built below.
  fs::create_symlink(QUORREL_AGENT_BINARY, dir_ / "bin" / "quorrel-http");
  int in[2];
  int out[2];
  // O_CLOEXEC keeps these ends out of the programs the agent runs; dup2 onto 0 and 1 in the child
  // clears the flag on those copies.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  // The strings are built before fork, so the child only has to call setenv, prctl, execl and
  // _exit.
  const std::string path = (dir_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  const std::string python_path = QUORREL_GUEST_PYTHON_DIR;
  const std::string socket = (dir_ / "http.sock").string();
  const std::string cwd = dir_.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("PYTHONPATH", python_path.c_str(), 1);
    // The capability is dropped from the bounding set before exec; exit code 126 marks a failed
    // drop, apart from 127 for a failed exec.
    if (capabilities == Capabilities::WithoutSysAdmin && ::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) {
      ::_exit(126);
    }
    ::execl(QUORREL_AGENT_BINARY, "quorrel-agent", "--stdio", "--http-socket", socket.c_str(), "--cwd", cwd.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps only its own pipe ends. Ignoring SIGPIPE turns a write to a dead agent into a
  // failed write inside send, instead of killing the test.
  to_agent_ = in[1];
  from_agent_ = out[0];
  ::signal(SIGPIPE, SIG_IGN);
}

// SIGKILL followed by waitpid leaves no running agent and no zombie behind; with an error_code,
// remove_all cannot throw from the destructor.
AgentProcess::~AgentProcess() {
  ::close(to_agent_);
  ::close(from_agent_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Writes until every byte is taken. On an error it stops silently, and the test then fails on the
// missing reply.
void AgentProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(to_agent_, bytes.data(), bytes.size());
    if (n <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// At most one poll and one read of up to 64 KiB before the deadline. It returns false on timeout,
// poll error, read error or end of file, and callers treat all of these alike.
bool AgentProcess::read_some(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return false;
  }
  pollfd pfd{from_agent_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
    return false;
  }
  char buffer[65536];
  const ssize_t n = ::read(from_agent_, buffer, sizeof(buffer));
  if (n <= 0) {
    return false;
  }
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Whatever follows the returned text stays in pending_ for the next read.
std::optional<std::string> AgentProcess::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto at = pending_.find(marker);
    if (at != std::string::npos) {
      // A marker that ends in a newline ends the line itself: READY\n in READY\nPONG\n returns
      // READY\n. Otherwise the text runs to the next newline, so EXIT: returns through EXIT:0\n.
      // With no newline buffered yet, everything up to the end of the buffer is returned.
      auto end = pending_.find('\n', at + marker.size() - (marker.ends_with('\n') ? 1 : 0));
      end = end == std::string::npos ? pending_.size() : end + 1;
      std::string out = pending_.substr(0, end);
      pending_.erase(0, end);
      return out;
    }
    if (!read_some(deadline)) {
      return std::nullopt;
    }
  }
}

// Returns and clears all of pending_, so the suffix must be the last thing the agent sent.
std::optional<std::string> AgentProcess::read_until_suffix(std::string_view suffix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pending_.ends_with(suffix)) {
    if (!read_some(deadline)) {
      return std::nullopt;
    }
  }
  return std::exchange(pending_, {});
}

// A zero window returns only what is already buffered, because read_some fails at once.
std::string AgentProcess::read_for(std::chrono::milliseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (read_some(deadline)) {
  }
  return std::exchange(pending_, {});
}

std::string exec_json(std::string_view cmd) { return nlohmann::json{{"cmd", cmd}}.dump(); }

// Reads line by line and stops at the first EXIT line. ok ends false if a line is neither OUTPUT
// nor EXIT, if an OUTPUT line fails to unescape, or if no EXIT line arrives; reply still holds
// whatever was decoded.
ExecReply parse_exec_reply(const std::string& raw, bool* ok) {
  ExecReply reply;
  reply.raw = raw;
  *ok = true;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t nl = raw.find('\n', pos);
    const std::string_view line(raw.data() + pos, (nl == std::string::npos ? raw.size() : nl) - pos);
    pos = nl == std::string::npos ? raw.size() : nl + 1;
    if (auto output = protocol::split_output_line(line)) {
      std::string& target = output->stream == protocol::OutputStream::Stdout ? reply.stdout_data : reply.stderr_data;
      *ok = *ok && protocol::unescape_output(output->escaped, target).has_value();
    } else if (line.starts_with(protocol::kExitHead)) {
      reply.exit = std::string(line.substr(protocol::kExitHead.size()));
      return reply;
    } else {
      *ok = false;
    }
  }
  *ok = false;
  return reply;
}

}  // namespace quorrel::agent::testing
