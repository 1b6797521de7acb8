#include "vm/snapshot/restore.h"

#include "vm/kvm/state/runtime_state.h"
#include "vm/snapshot/memory_digest.h"
#include "vm/snapshot/microvm_snapshot.h"
#include "vm/snapshot/snapshot_bytes.h"
#include "vm/snapshot/snapshot_dir.h"
#include "vm/snapshot/snapshot_file.h"
#include "vm/snapshot/snapshot_image.h"
#include "vm/snapshot/snapshot_state_file.h"

namespace quorrel::vm {

namespace {

std::expected<BackendHandle, MicrovmError> create_restore_target(const core::SandboxConfig& sandbox_config,
                                                                 const MicrovmConfig& microvm_config) {
  auto created = KvmBackend::create_vm_with_mode(sandbox_config, microvm_config, true);
  if (!created) return std::unexpected(created.error());
  return BackendHandle(std::move(*created));
}

// The configuration's shape, then the runtime state whole against it, are
// checked before a VM of that configuration is built (a blob that claims
// other vCPUs, or is cut short, costs no VM; nor does a memory size no VM
// may have, whose memory file is then never read).
std::expected<void, MicrovmError> check_runtime_state(std::string_view vcpu_state, const MicrovmConfig& config) {
  if (auto ok = config.validate_shape(); !ok) return ok;
  if (auto parsed = parse_runtime_state(vcpu_state, config.vcpu_count); !parsed) return std::unexpected(parsed.error());
  return {};
}

// Reads the memory file into guest memory from address 0, from the
// descriptor that was hashed; the file size was checked before.
std::expected<void, MicrovmError> read_memory_file(const SnapshotFile& file, GuestMemory& memory) {
  auto target = memory.slice(0, file.size);
  if (!target) return std::unexpected(MicrovmError::backend(target.error()));
  return read_snapshot_file_at(file, 0, reinterpret_cast<char*>(target->data()), file.size);
}

// The steps every restore ends with, once guest memory holds the image.
std::expected<void, MicrovmError> finish_restore(KvmBackend& backend, std::string_view vcpu_state) {
  if (auto ok = backend.kvm_vm().apply_boot_cpuid_to_vcpus(); !ok) return ok;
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
  auto recorded = config_recording_image(backend.kvm_vm(), microvm_config);
  if (!recorded) return std::unexpected(recorded.error());
  return write_snapshot_dir(sandbox_config, *recorded, *memory, *state);
}

std::expected<core::SandboxSnapshot, MicrovmError> KvmBackend::snapshot_to_file() {
  return capture_to_files(*this, sandbox_config_, microvm_config_);
}

std::expected<BackendHandle, MicrovmError> restore_from_file_snapshot(const std::filesystem::path& memory_path) {
  // Everything that can be checked without KVM is checked before a VM
  // exists: the state file, the runtime state against the configuration,
  // the guest image, the memory file's kind and size and its digest.
  auto loaded = load_snapshot_state_from_memory_file(memory_path);
  if (!loaded) return std::unexpected(loaded.error());
  if (auto ok = check_runtime_state(loaded->vcpu_state, loaded->microvm_config); !ok) return std::unexpected(ok.error());
  if (auto ok = check_snapshot_image(loaded->microvm_config); !ok) return std::unexpected(ok.error());
  auto file = open_snapshot_file(memory_path);
  if (!file) return std::unexpected(file.error());
  const std::uint64_t expected = guest_memory_bytes(loaded->microvm_config);
  // A larger file is refused before a byte of it is read; a shorter one is
  // hashed (it cannot cost more than the guest memory) so that a digest
  // held for the file reports the damage as such.
  if (file->size > expected) return std::unexpected(memory_file_size_mismatch(file->size, expected));
  if (loaded->memory_hash) {
    auto digest = snapshot_file_sha256_hex(*file, file->size);
    if (!digest) return std::unexpected(digest.error());
    if (auto ok = verify_memory_hash(memory_path, *digest, loaded->memory_hash); !ok) return std::unexpected(ok.error());
  }
  if (file->size != expected) return std::unexpected(memory_file_size_mismatch(file->size, expected));

  auto backend = create_restore_target(loaded->sandbox_config, loaded->microvm_config);
  if (!backend) return backend;  // from here on, dropping `backend` destroys the new VM
  if (auto ok = read_memory_file(*file, (*backend)->kvm_vm().memory()); !ok) return std::unexpected(ok.error());
  file->fd.reset();
  if (auto ok = finish_restore(*backend->get(), loaded->vcpu_state); !ok) return std::unexpected(ok.error());
  return backend;
}

std::expected<BackendHandle, MicrovmError> restore_from_snapshot_bytes(std::string_view bytes) {
  auto view = decode_snapshot_bytes(bytes);
  if (!view) return std::unexpected(view.error());
  if (auto ok = check_runtime_state(view->vcpu_state, view->microvm_config); !ok) return std::unexpected(ok.error());
  if (auto ok = check_snapshot_image(view->microvm_config); !ok) return std::unexpected(ok.error());
  const std::uint64_t guest_bytes = guest_memory_bytes(view->microvm_config);
  if (view->memory.size() != guest_bytes) {
    return std::unexpected(MicrovmError::snapshot("guest memory size mismatch: snapshot has " +
                                                  std::to_string(view->memory.size()) + ", current has " +
                                                  std::to_string(guest_bytes)));
  }
  auto backend = create_restore_target(view->sandbox_config, view->microvm_config);
  if (!backend) return backend;
  if (auto ok = (*backend)->kvm_vm().memory().write(0, view->memory); !ok) return std::unexpected(MicrovmError::backend(ok.error()));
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
  auto recorded = config_recording_image(source.kvm_vm(), microvm_config);
  if (!recorded) return std::unexpected(recorded.error());
  auto dir = create_snapshot_dir();
  if (!dir) return std::unexpected(dir.error());
  struct RemoveOnExit {
    const std::filesystem::path& dir;
    ~RemoveOnExit() { remove_snapshot_dir(dir); }
  } remove_on_exit{*dir};

  if (auto ok = write_snapshot_files(*dir, sandbox_config, *recorded, *memory, *state); !ok) {
    return std::unexpected(ok.error());
  }
  return restore_from_file_snapshot(*dir / kMemoryFileName);
}

}  // namespace quorrel::vm
