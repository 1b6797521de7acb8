/*
 * Runs one shell command for the agent. plan_child prepares the environment and directory before
 * fork; the child runs /bin/sh -c with stdout and stderr on pipes, and the parent polls the pipes,
 * a pidfd, the host input and the HTTP bridge until the shell exits, the deadline passes or the
 * host sends a frame that is not an HTTP response. Output and the end go through a CommandSink:
 * ExecReplySink escapes output and sends output and exit frames, StreamReplySink tags raw data
 * with a stream id. The command leads its own process group, so kills reach its background jobs
 * too.
 */
#include "command_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"

namespace quorrel::agent {
namespace {

constexpr std::size_t kChunk = 16384;

// The monotonic clock is used so that setting the wall clock cannot move the deadline; for example
// 3 s and 250,000,000 ns give 3250 ms.
std::int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Shell-style codes: a normal exit gives its status, death by signal 9 gives 137, and anything
// else gives 1.
int exit_code_of(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return 1;
}

// Everything the child needs, prepared before fork.
struct ChildPlan {
  std::string command;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::string cwd;
};

// Each request variable removes every base entry starting with the same "NAME=" and is appended,
// so base PATH=/bin with request PATH=/x leaves one PATH=/x at the end. envp points into
// env_storage's strings, so env_storage must not change once envp is built.
ChildPlan plan_child(const CommandRequest& request, const ProcessSettings& settings) {
  ChildPlan plan;
  plan.command = request.command;
  plan.env_storage = settings.base_env;
  for (const auto& [name, value] : request.env) {
    const std::string prefix = name + "=";
    std::erase_if(plan.env_storage, [&](const std::string& e) { return e.starts_with(prefix); });
    plan.env_storage.push_back(prefix + value);
  }
  for (auto& e : plan.env_storage) {
    plan.envp.push_back(e.data());
  }
  plan.envp.push_back(nullptr);
  // An empty directory means the child stays where the agent is.
  plan.cwd = request.cwd.value_or(settings.default_cwd);
  return plan;
}

// Runs in the child after fork. The signal mask and dispositions are inherited from the agent, so
// both are reset before exec; setpgid here and in the parent makes the group exist whichever
// process runs first.
[[noreturn]] void exec_child(ChildPlan& plan, int out_fd, int err_fd) {
  setpgid(0, 0);
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    signal(sig, SIG_DFL);  // the agent ignores SIGPIPE; commands must not
  }
  // stdin is /dev/null so the command cannot read the agent's input; if /dev/null cannot be
  // opened, fd 0 is closed instead.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
  } else {
    close(0);
  }
  // The pipe ends were made O_CLOEXEC, so the originals close at exec while these dup2 copies stay
  // open.
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  if (!plan.cwd.empty() && chdir(plan.cwd.c_str()) != 0) {
    const std::string msg = "quorrel-agent: cannot change directory to " + plan.cwd + ": " + std::strerror(errno) + "\n";
    (void)!write(2, msg.data(), msg.size());
    // _exit rather than exit, so the forked child runs no atexit handlers and flushes none of the
    // agent's stdio buffers.
    _exit(1);
  }
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, plan.command.data(), nullptr};
  execve("/bin/sh", argv, plan.envp.data());
  const std::string msg = std::string("quorrel-agent: cannot run /bin/sh: ") + std::strerror(errno) + "\n";
  (void)!write(2, msg.data(), msg.size());
  _exit(127);
}

struct OutputPipe {
  OutputStream stream;
  core::UniqueFd fd;
};

// Reads once from a pipe; false once it is at its end.
bool pump(OutputPipe& pipe, CommandSink& sink) {
  // One read per call, so both pipes get a turn on each poll pass. EAGAIN means nothing is there
  // yet but the pipe is still open; end of file or any other error closes the fd, and closed pipes
  // are left out of the next poll.
  char buffer[kChunk];
  for (;;) {
    const ssize_t n = ::read(pipe.fd.get(), buffer, sizeof(buffer));
    if (n > 0) {
      sink.on_output(pipe.stream, std::string_view(buffer, static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    }
    pipe.fd.reset();
    return false;
  }
}

// After the shell has gone: take what is already in the pipes, without
// waiting for background processes that may hold them open.
void drain(OutputPipe& pipe, CommandSink& sink) {
  char buffer[kChunk];
  // At most 256 reads of 16 KiB, 4 MiB per pipe, then the pipe is closed even if a background
  // writer keeps filling it; an empty non-blocking pipe returns EAGAIN and ends the loop at once.
  for (int round = 0; round < 256 && pipe.fd.valid(); ++round) {
    const ssize_t n = ::read(pipe.fd.get(), buffer, sizeof(buffer));
    if (n > 0) {
      sink.on_output(pipe.stream, std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    break;
  }
  pipe.fd.reset();
}

// The first kill reaches the whole group, the second the shell itself; the leader is then waited
// for, retrying on EINTR.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The rest of the group (background jobs of a shell) was adopted by the
  // agent when the leader died; SIGKILL lands asynchronously, so wait for
  // each of them here rather than letting the next command still see them.
  // ECHILD ends the loop when none is left, or when the agent is not init.
  for (;;) {
    if (::waitpid(-pid, &status, 0) < 0 && errno != EINTR) {
      break;
    }
  }
}

}  // namespace

// Each stream keeps its own escaper, whose state spans chunks, so a chunk may yield nothing now;
// nothing is sent then.
void ExecReplySink::on_output(OutputStream stream, std::string_view data) {
  auto& escaper = stream == OutputStream::Stdout ? stdout_escaper_ : stderr_escaper_;
  const std::string escaped = escaper.escape(data);
  if (!escaped.empty()) {
    transport_.write_all(protocol::encode_output(stream, escaped));
  }
}

// finish releases whatever the escapers held back; on_exit and on_timeout call this first, so all
// output precedes the end frame.
void ExecReplySink::flush() {
  for (auto stream : {OutputStream::Stdout, OutputStream::Stderr}) {
    auto& escaper = stream == OutputStream::Stdout ? stdout_escaper_ : stderr_escaper_;
    const std::string rest = escaper.finish();
    if (!rest.empty()) {
      transport_.write_all(protocol::encode_output(stream, rest));
    }
  }
}

void ExecReplySink::on_exit(int code) {
  flush();
  transport_.write_all(protocol::encode_exit(code));
}

void ExecReplySink::on_timeout() {
  flush();
  transport_.write_all(protocol::encode_exit_timeout());
}

// The start frame goes out in the constructor, so it precedes every data or end frame with this
// id.
StreamReplySink::StreamReplySink(Transport& transport, std::uint32_t id) : transport_(transport), id_(id) {
  transport_.write_all(protocol::encode_stream_start(id_));
}

// Stream data is sent raw, without the escaping the exec sink applies.
void StreamReplySink::on_output(OutputStream stream, std::string_view data) {
  transport_.write_all(protocol::encode_stream_data(stream, id_, data));
}

void StreamReplySink::on_exit(int code) { transport_.write_all(protocol::encode_stream_end(id_, code)); }

void StreamReplySink::on_timeout() { transport_.write_all(protocol::encode_stream_timeout(id_)); }

std::optional<HostFrame> run_command(const CommandRequest& request, const ProcessSettings& settings, CommandSink& sink,
                                     Transport& transport, FrameReader& reader, HttpBridge* bridge) {
  // Everything the child uses is prepared before fork, so after fork the child only reads ready
  // data.
  ChildPlan plan = plan_child(request, settings);
  int out_pipe[2];
  int err_pipe[2];
  // Failures before the child runs are reported as stderr output followed by exit code 126.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    sink.on_output(OutputStream::Stderr, std::string("quorrel-agent: pipe: ") + std::strerror(errno) + "\n");
    sink.on_exit(126);
    return std::nullopt;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    sink.on_output(OutputStream::Stderr, std::string("quorrel-agent: pipe: ") + std::strerror(errno) + "\n");
    sink.on_exit(126);
    return std::nullopt;
  }
  // On fork failure the write ends are closed below and the read ends are already owned by pipes,
  // so no fd is left open.
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_child(plan, out_pipe[1], err_pipe[1]);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  OutputPipe pipes[2] = {{OutputStream::Stdout, core::UniqueFd(out_pipe[0])}, {OutputStream::Stderr, core::UniqueFd(err_pipe[0])}};
  if (pid < 0) {
    sink.on_output(OutputStream::Stderr, std::string("quorrel-agent: fork: ") + std::strerror(errno) + "\n");
    sink.on_exit(126);
    return std::nullopt;
  }
  ::setpgid(pid, pid);
  // Non-blocking reads let pump return on EAGAIN instead of stalling the loop.
  for (auto& p : pipes) {
    ::fcntl(p.fd.get(), F_SETFL, ::fcntl(p.fd.get(), F_GETFL) | O_NONBLOCK);
  }
  // The pidfd becomes readable when the child exits; if pidfd_open fails it stays invalid and the
  // loop falls back to timed wake-ups.
  core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // No time limit is represented by a deadline that never comes.
  const bool limited = request.timeout_secs.has_value();
  // The timeout is capped at 100,000,000 s so multiplying by 1000 cannot overflow; when unlimited
  // the deadline 0 is never read.
  const std::int64_t deadline =
      limited ? monotonic_ms() + static_cast<std::int64_t>(std::min<std::uint64_t>(*request.timeout_secs, 100'000'000ull)) * 1000
              : 0;
  bool host_open = true;
  std::vector<pollfd> fds;
  for (;;) {
    // Host frames first: some may already sit in the transport's buffer,
    // where poll() cannot see them.
    while (host_open && transport.input_ready()) {
      // A closed host does not stop the command; only the frame reading stops.
      std::optional<HostFrame> frame = reader.read_frame();
      if (!frame) {
        host_open = false;  // nobody left to tell; finish the command anyway
      } else if (is_http_response(*frame)) {
        if (bridge != nullptr) {
          bridge->deliver(*frame);
        }
      } else {
        // Any other host frame ends the command: the group is killed, pending HTTP requests are
        // failed, and the frame goes back to the caller to handle next.
        kill_and_reap(pid);
        if (bridge != nullptr) {
          bridge->fail_pending("INTERNAL", "HTTP proxy internal error: the host ended the command");
        }
        return frame;
      }
    }

    fds.clear();
    for (auto& p : pipes) {
      if (p.fd.valid()) {
        fds.push_back({p.fd.get(), POLLIN, 0});
      }
    }
    if (pidfd.valid()) {
      fds.push_back({pidfd.get(), POLLIN, 0});
    }
    // A negative input fd means the host side cannot be polled and must be looked at on a timer.
    const bool host_fd = host_open && transport.input_fd() >= 0;
    if (host_fd) {
      fds.push_back({transport.input_fd(), POLLIN, 0});
    }
    // Records where the bridge's entries start, so they can be split off after poll.
    const std::size_t bridge_first = fds.size();
    if (bridge != nullptr) {
      bridge->add_poll_fds(fds);
    }

    // A polled device (the UART) and a missing pidfd need a periodic look.
    int wait_ms = -1;
    // An unpollable host or a missing pidfd forces a wake-up: every 1 ms while the bridge has
    // requests waiting, otherwise every 10 ms.
    if ((host_open && !host_fd) || !pidfd.valid()) {
      wait_ms = bridge != nullptr && bridge->has_pending() ? 1 : 10;
    }
    if (limited) {
      // Clamped to 0..1,000,000 ms so it fits an int and a passed deadline polls with 0.
      const int left = static_cast<int>(std::clamp<std::int64_t>(deadline - monotonic_ms(), 0, 1'000'000));
      wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
    }
    // On a real poll error no revents are acted on in this pass.
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      fds.clear();
    }

    // Only pipe revents are acted on here; pidfd and host readiness just wake the loop, and are
    // handled by waitpid below and the host check at the top.
    for (const auto& p : fds) {
      if (p.revents == 0) {
        continue;
      }
      for (auto& pipe : pipes) {
        if (pipe.fd.valid() && pipe.fd.get() == p.fd) {
          pump(pipe, sink);
        }
      }
    }

    int status = 0;
    // Output is drained before the exit code is sent, so the sink sees all output first.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      for (auto& p : pipes) {
        drain(p, sink);
      }
      sink.on_exit(exit_code_of(status));
      return std::nullopt;
    }

    // The exit check comes first, so a shell that exits as the deadline passes reports its exit
    // code rather than a timeout.
    if (limited && monotonic_ms() >= deadline) {
      kill_and_reap(pid);
      for (auto& p : pipes) {
        drain(p, sink);
      }
      sink.on_timeout();
      return std::nullopt;
    }

    // The entries before the bridge's are erased, so on_poll gets only its own fds and their
    // revents.
    if (bridge != nullptr && fds.size() >= bridge_first) {
      fds.erase(fds.begin(), fds.begin() + static_cast<std::ptrdiff_t>(bridge_first));
      bridge->on_poll(fds, transport);
    }
  }
}

}  // namespace quorrel::agent
