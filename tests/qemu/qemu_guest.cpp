/*
 * Runs the guest under QEMU as a child process whose serial port is a Unix socket in a private
 * temporary directory, and talks to it by writing encoded frames to that socket and feeding the
 * bytes it sends back through the host's serial parser. boot connects to the socket, then drains
 * output through next_result until the parser sets ready_. Each request method clears frames_,
 * installs a response collector, sends one frame and reads results until the expected kind
 * arrives. Bytes received but not yet parsed stay in unparsed_, so the next call resumes exactly
 * where the previous one stopped. The destructor kills and reaps QEMU and removes the directory.
 */
#include "qemu_guest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "qemu_image_arguments.h"
#include "vm/kvm/devices/serial/frame_encoders.h"

namespace quorrel::qemu_test {
namespace {

using Clock = std::chrono::steady_clock;

// The kernel command line the VMM passes.
constexpr std::string_view kKernelCommandLine =
    "console=ttyS0 8250.nr_uarts=1 i8042.nokbd no_timer_check fastboot quiet rcupdate.rcu_expedited=1 "
    "mitigations=off tsc=reliable nokaslr nomodule reboot=t panic=1 pci=off rdinit=/init";

}  // namespace

// One timeout covers both the socket appearing and the guest printing READY, counted from before
// the fork; every failure comes back as a message string.
std::expected<std::unique_ptr<QemuGuest>, std::string> QemuGuest::boot(const Options& options,
                                                                      std::chrono::seconds timeout) {
  std::unique_ptr<QemuGuest> guest(new QemuGuest());
  // mkdtemp rewrites the trailing XXXXXX in place, so tmpl then holds the created directory's
  // name.
  char tmpl[] = "/tmp/quorrel-qemu-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  }
  guest->dir_ = tmpl;
  const std::string socket_path = guest->dir_ + "/serial.sock";
  const std::string log_path = guest->dir_ + "/qemu.log";
  // With server=on,wait=off QEMU listens on the socket itself and starts the guest without waiting
  // for a client.
  const std::string chardev = "socket,id=uart,path=" + socket_path + ",server=on,wait=off";
  // The image helper may change the memory size and adds its own kernel command line suffix and
  // extra QEMU arguments.
  auto image = test::qemu_image_arguments(options.image, options.memory_mb);
  if (!image) return std::unexpected(image.error());
  std::vector<std::string> args = {options.qemu, "-machine", "microvm,x-option-roms=off", "-accel", "tcg",
                                   "-cpu", "max", "-m", std::to_string(image->memory_mb), "-smp", "1",
                                   "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot", "-kernel",
                                   options.kernel, "-initrd", options.initrd, "-append",
                                   std::string(kKernelCommandLine) + image->command_line_suffix, "-chardev", chardev, "-serial",
                                   "chardev:uart"};
  args.insert(args.end(), image->arguments.begin(), image->arguments.end());
  // Taken before the fork, so boot_to_ready_ includes QEMU's own start-up.
  const auto start = Clock::now();
  guest->pid_ = ::fork();
  // In the child, stdout and stderr go to the log file that the early-exit error points to; if
  // execvp fails the child exits with 127, which the parent sees through waitpid below.
  if (guest->pid_ == 0) {
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // On this and every other early return, guest is destroyed, and the destructor removes the
  // temporary directory.
  if (guest->pid_ < 0) {
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  // QEMU creates the socket and then waits for us.
  const auto deadline = start + timeout;
  // Polls every 5 ms with a new socket per attempt until QEMU has created and bound the socket.
  for (;;) {
    guest->sock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zero-filled and the copy stops one byte short, so sun_path always stays
    // NUL-terminated.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(guest->sock_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      break;
    }
    ::close(guest->sock_);
    guest->sock_ = -1;
    int status = 0;
    // WNOHANG checks whether QEMU already exited without blocking; pid_ is reset so the destructor
    // does not kill or wait on a reaped process.
    if (::waitpid(guest->pid_, &status, WNOHANG) == guest->pid_) {
      guest->pid_ = -1;
      return std::unexpected("qemu exited at start; see " + log_path);
    }
    if (Clock::now() > deadline) {
      return std::unexpected("qemu socket did not appear");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // With no collector, next_result reports the error "ready" once ready_ is set and the buffer is
  // empty, so the loop tests ready_ rather than the result; any error before then ends the boot,
  // with a preview of the console.
  while (!guest->ready_) {
    auto r = guest->next_result(nullptr, deadline, false);
    if (!r && !guest->ready_) {
      return std::unexpected("no READY: " + r.error() + "; console: " + vm::preview_serial_output(guest->console_));
    }
  }
  guest->boot_to_ready_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return guest;
}

// Closes the socket first, then SIGKILLs and reaps QEMU so no zombie is left, then removes both
// files so rmdir finds the directory empty.
QemuGuest::~QemuGuest() {
  if (sock_ >= 0) ::close(sock_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // dir_ stays empty when mkdtemp failed, so there is nothing to remove.
  if (!dir_.empty()) {
    ::unlink((dir_ + "/serial.sock").c_str());
    ::unlink((dir_ + "/qemu.log").c_str());
    ::rmdir(dir_.c_str());
  }
}

// Loops because send may write only part of the buffer; MSG_NOSIGNAL keeps a closed socket from
// raising SIGPIPE. Errors are dropped here and show up later as a closed socket or a timeout in
// next_result.
void QemuGuest::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(sock_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::expected<vm::SerialProtocolResult, std::string> QemuGuest::next_result(vm::ResponseCollector* collector,
                                                                           Clock::time_point deadline,
                                                                           bool serve_http) {
  for (;;) {
    // One transmitted byte at a time, as the UART delivers them: the parser
    // stops at the first result and would drop the rest of a longer write.
    std::size_t used = 0;
    // Example: unparsed_ holds "ab" and the parser completes a result on 'a'; used is 1, only 'a'
    // is erased, and 'b' is parsed on the next call.
    while (used < unparsed_.size()) {
      const std::string_view byte(unparsed_.data() + used, 1);
      ++used;
      auto outcome = vm::feed_serial_bytes(console_, ready_, byte, frames_, collector);
      if (!outcome) {
        // Consumed bytes are dropped even on a parse error, so a later call does not feed them
        // again.
        unparsed_.erase(0, used);
        return std::unexpected(outcome.error().to_string());
      }
      if (!outcome->has_value()) {
        continue;
      }
      vm::SerialProtocolResult result = std::move(**outcome);
      // An answered HTTP request is not returned: its reply frames are sent and parsing continues
      // with the remaining bytes.
      if (serve_http) {
        if (auto* http = std::get_if<vm::frame::HttpRequest>(&result)) {
          if (!http_) {
            unparsed_.erase(0, used);
            return std::unexpected("guest HTTP request without a handler");
          }
          for (const auto& frame : http_(http->frame)) {
            send(frame);
          }
          continue;
        }
      }
      unparsed_.erase(0, used);
      return result;
    }
    // Every byte was fed without a complete result, so the whole buffer is consumed.
    unparsed_.clear();
    // Only boot calls with no collector; this is the sentinel its loop stops on.
    if (!collector && ready_) {
      return std::unexpected("ready");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected("timed out waiting for the guest");
    }
    pollfd pfd{sock_, POLLIN, 0};
    // The wait is capped at 1000 ms, so the deadline is checked at least once a second; a poll
    // timeout or error loops back to that check.
    if (::poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) {
      continue;
    }
    char buffer[65536];
    const ssize_t n = ::recv(sock_, buffer, sizeof(buffer), 0);
    // recv returning 0 means QEMU closed its end of the socket.
    if (n <= 0) {
      return std::unexpected("serial socket closed (qemu exited?)");
    }
    unparsed_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Clears frames_ so that partial frames from an earlier request cannot mix with the PONG.
std::expected<void, std::string> QemuGuest::ping(std::chrono::seconds timeout) {
  frames_ = {};
  vm::ResponseCollector collector = vm::CommandCollector{};
  send(vm::encode_ping());
  auto r = next_result(&collector, Clock::now() + timeout, true);
  if (!r) return std::unexpected(r.error());
  if (!std::holds_alternative<vm::frame::PingPong>(*r)) {
    return std::unexpected("expected PONG, got " + vm::debug_string(*r));
  }
  return {};
}

std::expected<vm::GuestCommandResult, std::string> QemuGuest::exec(const std::vector<std::string>& argv,
                                                                  const std::map<std::string, std::string>& env,
                                                                  std::optional<std::uint64_t> timeout_secs,
                                                                  const std::optional<std::string>& cwd,
                                                                  std::chrono::seconds limit) {
  // Encoding can fail before anything is sent, for example on arguments the frame cannot carry.
  auto frame = vm::encode_command_payload(argv, env, timeout_secs, cwd);
  if (!frame) return std::unexpected(frame.error().to_string());
  frames_ = {};
  vm::ResponseCollector collector = vm::CommandCollector{};
  send(*frame);
  auto r = next_result(&collector, Clock::now() + limit, true);
  if (!r) return std::unexpected(r.error());
  if (auto* c = std::get_if<vm::frame::Command>(&*r)) {
    return c->result;
  }
  return std::unexpected("expected EXIT, got " + vm::debug_string(*r));
}

// Sends the command as stream 0 and keeps every result, including the final one; a plain Command
// result also ends the loop. One deadline covers the whole stream, not each result.
std::expected<std::vector<vm::SerialProtocolResult>, std::string> QemuGuest::exec_streaming(
    const std::vector<std::string>& argv, std::chrono::seconds limit) {
  frames_ = {};
  vm::ResponseCollector collector = vm::CommandCollector{};
  send(vm::encode_stream_command(0, vm::build_guest_command(argv)));
  std::vector<vm::SerialProtocolResult> results;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto r = next_result(&collector, deadline, true);
    if (!r) return std::unexpected(r.error());
    results.push_back(*r);
    if (std::holds_alternative<vm::frame::StreamEnd>(*r) || std::holds_alternative<vm::frame::StreamTimeout>(*r) ||
        std::holds_alternative<vm::frame::Command>(*r)) {
      return results;
    }
  }
}

// HTTP requests are not served here, so one arriving mid-transfer is returned as the result and
// reported as "expected FSRESULT".
std::expected<vm::FsResult, std::string> QemuGuest::fs_read(const std::string& path, std::chrono::seconds limit) {
  frames_ = {};
  vm::ResponseCollector collector = vm::AwaitFsResult{};
  send(vm::encode_fs_read(path));
  auto r = next_result(&collector, Clock::now() + limit, false);
  if (!r) return std::unexpected(r.error());
  if (auto* f = std::get_if<vm::frame::Fs>(&*r)) return f->result;
  return std::unexpected("expected FSRESULT, got " + vm::debug_string(*r));
}

std::expected<vm::FsResult, std::string> QemuGuest::fs_write(const std::string& path, const std::string& data,
                                                            std::chrono::seconds limit) {
  frames_ = {};
  vm::ResponseCollector collector = vm::AwaitFsResult{};
  send(vm::encode_fs_write(path, data));
  auto r = next_result(&collector, Clock::now() + limit, false);
  if (!r) return std::unexpected(r.error());
  if (auto* f = std::get_if<vm::frame::Fs>(&*r)) return f->result;
  return std::unexpected("expected FSRESULT, got " + vm::debug_string(*r));
}

}  // namespace quorrel::qemu_test
