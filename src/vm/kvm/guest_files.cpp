// Whole-file transfer with the guest: one FS:READ or FS:WRITE frame out, one
// FSRESULT frame back.
#include "vm/kvm/devices/serial/frame_encoders.h"
#include "vm/kvm/guest_files.h"
#include "vm/kvm/kvm_backend.h"

namespace quorrel::vm {

namespace {

// The data of a successful FSRESULT; any other status is a guest file error.
std::expected<std::string, MicrovmError> fs_data(std::string_view path, std::expected<FsResult, MicrovmError> result) {
  // A transport or timeout error from the exchange passes through unchanged; only a delivered
  // FSRESULT is inspected.
  if (!result) return std::unexpected(std::move(result.error()));
  // Any nonzero status becomes a guest file error carrying the path and the kind from_status
  // derives from it; the frame's data is then not used.
  if (result->status != 0) {
    return std::unexpected(MicrovmError::guest_file(std::string(path), GuestFileErrorKind::from_status(result->status)));
  }
  return std::move(result->data);
}

}  // namespace

// The state and path-length checks run before ensure_guest_ready, so a call they refuse never
// reaches it; a too-long path is reported as a configuration error.
std::expected<std::string, MicrovmError> KvmBackend::read_file(std::string_view path) {
  if (status_.state != BackendState::Ready) return std::unexpected(MicrovmError::not_ready());
  if (auto too_long = protocol::check_path_size(path.size())) {
    return std::unexpected(MicrovmError::invalid_config(std::move(*too_long)));
  }
  if (auto ok = ensure_guest_ready(); !ok) return std::unexpected(ok.error());
  // The scope opens only after every check has passed, and the exchange's result goes through
  // scope.finish before fs_data looks at it.
  OperationScope scope(status_);
  return fs_data(path, scope.finish(run_fs_operation_over_serial(runner_, channel_, status_, sandbox_config_.timeout_secs,
                                                                  encode_fs_read(path))));
}

std::expected<void, MicrovmError> KvmBackend::write_file(std::string_view path, std::string_view data) {
  if (status_.state != BackendState::Ready) return std::unexpected(MicrovmError::not_ready());
  if (auto too_long = protocol::check_path_size(path.size())) {
    return std::unexpected(MicrovmError::invalid_config(std::move(*too_long)));
  }
  if (auto ok = ensure_guest_ready(); !ok) return std::unexpected(ok.error());
  // Unlike the path check, the data size is checked after ensure_guest_ready; either way an
  // oversized write is refused before the scope opens or any frame is queued.
  if (data.size() > kFsDataLimit) {
    return std::unexpected(
        MicrovmError::invalid_config("FS:WRITE 数据超过 10MB 限制: " + std::to_string(data.size()) + " bytes"));
  }
  OperationScope scope(status_);
  auto result = scope.finish(run_fs_operation_over_serial(runner_, channel_, status_, sandbox_config_.timeout_secs,
                                                          encode_fs_write(path, data)));
  // A write's FSRESULT data is dropped; only its status and any transport error reach the caller.
  if (auto ok = fs_data(path, std::move(result)); !ok) return std::unexpected(std::move(ok.error()));
  return {};
}

std::expected<FsResult, MicrovmError> run_fs_operation_over_serial(VcpuRunner& runner, GuestChannel& channel,
                                                                   BackendStatus& status,
                                                                   std::optional<std::uint64_t> timeout_secs,
                                                                   std::string frame) {
  // The frame is queued before it is moved into the channel's last command; swapping the two lines
  // would queue a moved-from string.
  channel.serial().queue_input(frame);
  channel.set_last_command(std::move(frame));
  ResponseCollector collector = AwaitFsResult{};
  FsResult answer;
  // Under AwaitFsResult the parser itself refuses command lines and STREAM
  // or HTTP frames, so only these outcomes reach the handler.
  auto on_step = [&](VcpuStepOutcome& step) -> std::expected<StepControl, MicrovmError> {
    // Io exits carry the UART traffic of the frames, so the loop keeps running; any other exit
    // means the guest stopped before answering.
    if (auto* reason = std::get_if<KvmExitReason>(&step)) {
      if (*reason == KvmExitReason::Io) return StepControl::Continue;
      return std::unexpected(MicrovmError::backend("guest exited unexpectedly before returning FSRESULT frame: " +
                                                   std::string(exit_reason_name(*reason))));
    }
    auto& frame = std::get<SerialProtocolResult>(step);
    // The first FSRESULT ends the drive; `answer` is filled only here, and it is returned only
    // when drive_until succeeds.
    if (auto* fs = std::get_if<frame::Fs>(&frame)) {
      answer = std::move(fs->result);
      return StepControl::Stop;
    }
    if (std::holds_alternative<frame::PingPong>(frame)) {
      return std::unexpected(MicrovmError::backend("unexpected PONG frame during file operation"));
    }
    return std::unexpected(MicrovmError::backend("unexpected STREAM frame while waiting for FSRESULT: " +
                                                 debug_string(frame)));
  };
  // A silent guest is retired rather than left mid-exchange; the error carries the watchdog's text
  // and a preview of the console output.
  auto on_watchdog = [&](const MicrovmError& interrupted) -> std::expected<void, MicrovmError> {
    status.retire();
    return std::unexpected(MicrovmError::backend("guest file operation timed out: " + interrupted.text() +
                                                 "; serial=" + preview_serial_output(channel.console_output())));
  };
  // An absent timeout falls back to kDefaultWaitSecs; a timeout_secs of 5 gives a 5 s wait.
  auto timeout = core::Duration::from_secs(timeout_secs.value_or(kDefaultWaitSecs));
  if (auto done = runner.drive_until(timeout, &collector, on_step, on_watchdog); !done) return std::unexpected(done.error());
  return answer;
}

}  // namespace quorrel::vm
