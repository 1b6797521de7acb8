#include "vm/snapshot/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/io_error.h"
#include "vm/kvm/state/runtime_state.h"
#include "vm/kvm/unique_fd.h"
#include "vm/snapshot/memory_digest.h"
#include "vm/snapshot/microvm_snapshot.h"
#include "vm/snapshot/snapshot_bytes.h"
#include "vm/snapshot/snapshot_dir.h"
#include "vm/snapshot/snapshot_state_file.h"

namespace quorrel::vm {

namespace {

std::unexpected<MicrovmError> io_error(int err) { return std::unexpected(MicrovmError::io(core::IoError::from_errno(err))); }

std::expected<BackendHandle, MicrovmError> create_restore_target(const core::SandboxConfig& sandbox_config,
                                                                 const MicrovmConfig& microvm_config) {
  auto created = KvmBackend::create_vm_with_mode(sandbox_config, microvm_config, true);
  if (!created) return std::unexpected(created.error());
  return BackendHandle(std::move(*created));
}

// Reads the whole memory file into guest memory from address 0; the file
// size was checked against the memory size before.
std::expected<void, MicrovmError> read_memory_file(int fd, GuestMemory& memory, std::uint64_t size) {
  auto target = memory.slice(0, size);
  if (!target) return std::unexpected(MicrovmError::backend(target.error()));
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, target->data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno);
    if (n == 0) {
      return std::unexpected(
          MicrovmError::io(core::IoError::custom(core::IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
    }
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// The steps every restore ends with, once guest memory holds the image.
std::expected<void, MicrovmError> finish_restore(KvmBackend& backend, std::string_view vcpu_state) {
  if (auto ok = backend.apply_boot_cpuid_to_vcpus(); !ok) return ok;
  if (auto ok = restore_runtime_state(backend, vcpu_state); !ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace

std::expected<core::SandboxSnapshot, MicrovmError> capture_to_files(KvmBackend& backend,
                                                                    const core::SandboxConfig& sandbox_config,
                                                                    const MicrovmConfig& microvm_config) {
  // The memory file is written straight from guest memory: the VM does not
  // run meanwhile, so an intermediate copy would hold the same bytes.
  auto state = backend.snapshot_runtime_state();
  if (!state) return std::unexpected(state.error());
  auto memory = backend.memory_image();
  if (!memory) return std::unexpected(memory.error());
  return write_snapshot_dir(sandbox_config, microvm_config, *memory, *state);
}

std::expected<core::SandboxSnapshot, MicrovmError> KvmBackend::snapshot_to_file() {
  return capture_to_files(*this, sandbox_config_, microvm_config_);
}

std::expected<BackendHandle, MicrovmError> restore_from_file_snapshot(const std::filesystem::path& memory_path) {
  auto loaded = load_snapshot_state_from_memory_file(memory_path);
  if (!loaded) return std::unexpected(loaded.error());
  auto digest = file_sha256_hex(memory_path);
  if (!digest) return std::unexpected(digest.error());
  if (auto ok = verify_memory_hash(memory_path, *digest, loaded->memory_hash); !ok) return std::unexpected(ok.error());

  auto backend = create_restore_target(loaded->sandbox_config, loaded->microvm_config);
  if (!backend) return backend;  // from here on, dropping `backend` destroys the new VM

  UniqueFd fd(::open(memory_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_error(errno);
  const std::uint64_t expected = std::uint64_t{loaded->microvm_config.memory_mb} * 1048576;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != expected) {
    return std::unexpected(MicrovmError::snapshot("guest memory file size mismatch: file has " + std::to_string(size) +
                                                  ", expected " + std::to_string(expected)));
  }
  if (auto ok = read_memory_file(fd.get(), (*backend)->memory(), size); !ok) return std::unexpected(ok.error());
  fd.reset();
  if (auto ok = finish_restore(*backend->get(), loaded->vcpu_state); !ok) return std::unexpected(ok.error());
  return backend;
}

std::expected<BackendHandle, MicrovmError> restore_from_snapshot_bytes(std::string_view bytes) {
  auto view = decode_snapshot_bytes(bytes);
  if (!view) return std::unexpected(view.error());
  auto backend = create_restore_target(view->sandbox_config, view->microvm_config);
  if (!backend) return backend;
  GuestMemory& memory = (*backend)->memory();
  if (view->memory.size() != memory.size()) {
    return std::unexpected(MicrovmError::snapshot("guest memory size mismatch: snapshot has " +
                                                  std::to_string(view->memory.size()) + ", current has " +
                                                  std::to_string(memory.size())));
  }
  if (auto ok = memory.write(0, view->memory); !ok) return std::unexpected(MicrovmError::backend(ok.error()));
  if (auto ok = finish_restore(*backend->get(), view->vcpu_state); !ok) return std::unexpected(ok.error());
  return backend;
}

std::expected<BackendHandle, MicrovmError> restore_from_snapshot(const core::SandboxSnapshot& snapshot) {
  if (const auto* bytes = snapshot.bytes()) return restore_from_snapshot_bytes(bytes->data);
  return restore_from_file_snapshot(snapshot.file()->path);
}

std::expected<BackendHandle, MicrovmError> fork_backend(KvmBackend& source, const core::SandboxConfig& sandbox_config,
                                                        const MicrovmConfig& microvm_config) {
  auto state = source.snapshot_runtime_state();
  if (!state) return std::unexpected(state.error());
  auto memory = source.memory_image();
  if (!memory) return std::unexpected(memory.error());
  auto dir = create_snapshot_dir();
  if (!dir) return std::unexpected(dir.error());
  struct RemoveOnExit {
    const std::filesystem::path& dir;
    ~RemoveOnExit() { remove_snapshot_dir(dir); }
  } remove_on_exit{*dir};

  if (auto ok = write_snapshot_files(*dir, sandbox_config, microvm_config, *memory, *state); !ok) {
    return std::unexpected(ok.error());
  }
  return restore_from_file_snapshot(*dir / kMemoryFileName);
}

}  // namespace quorrel::vm
