/*
 * Derives the key that names a golden image from the VM's inputs, checks an old key against the
 * files on disk, and makes or uses the image in memory. build_golden_image boots a VM on a shared
 * memfd, snapshots its runtime state, keeps a duplicate of the memfd, destroys the VM and seals
 * the memfd read-only. clone_from_golden builds a VM whose memory is a private view of that
 * descriptor and restores the saved state into it.
 */
#include "vm/golden/golden_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/io_error.h"
#include "vm/golden/ready_boot.h"
#include "vm/kvm/kernel_loader.h"
#include "vm/kvm/state/runtime_state.h"
#include "vm/snapshot/snapshot_file.h"

#ifndef QUORREL_VERSION
#error "QUORREL_VERSION must name the module's version"
#endif

namespace quorrel::vm {

namespace {

// Bumped whenever what a golden image holds, or how it is used, changes.
constexpr std::string_view kGoldenFormat = "quorrel golden image 1";

// Identifies a regular file by path, device, inode, size, and modification and change times in
// nanoseconds, so replacing or editing the file changes the string; stat follows symbolic links.
std::optional<std::string> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path.string() + " dev=" + std::to_string(st.st_dev) + " ino=" + std::to_string(st.st_ino) +
         " size=" + std::to_string(st.st_size) + " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " ctime=" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

MicrovmError golden_error(std::string_view what, int err) {
  return MicrovmError::backend("cannot make golden image: " + std::string(what) + ": " +
                               core::IoError::from_errno(err).to_string());
}

}  // namespace

std::optional<std::string> golden_image_key(const MicrovmConfig& microvm_config, const KvmBuildOptions& options) {
  // Without the in-kernel irqchip there is no key, so no golden image is used.
  if (!options.in_kernel_irqchip) return std::nullopt;
  auto kernel = file_identity(microvm_config.kernel_path);
  auto rootfs = file_identity(microvm_config.rootfs_path);
  if (!kernel || !rootfs) return std::nullopt;
  std::optional<std::string> image;
  // The image asset is optional, but a configured one that is not a regular file means no key.
  if (!microvm_config.image_path.empty()) {
    image = file_identity(microvm_config.image_path);
    if (!image) return std::nullopt;
  }
  // The key holds one field per line with the format line first, and golden_image_key_current
  // parses this layout.
  std::string key(kGoldenFormat);
  key += "\nversion=" QUORREL_VERSION;
  key += "\nstate=" + std::string(kRuntimeStateMagic);
  key += "\ndevice=" + options.device.string();
  key += "\nkernel=" + *kernel;
  key += "\nrootfs=" + *rootfs;
  if (image) key += "\nimage=" + *image;
  key += "\nmemory_mb=" + std::to_string(microvm_config.memory_mb);
  key += "\nvcpu_count=" + std::to_string(microvm_config.vcpu_count);
  key += "\ncmdline=" + std::string(kKernelCommandLine);
  return key;
}

bool golden_image_key_current(std::string_view key) {
  std::size_t line_start = 0;
  bool first = true;
  // The <= also visits the text after a final newline; an empty key fails on its first line.
  while (line_start <= key.size()) {
    std::size_t line_end = key.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = key.size();
    const std::string_view line = key.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (first) {
      if (line != kGoldenFormat) return false;
      first = false;
      continue;
    }
    // Only the format, version and asset lines are checked here; other lines are taken as they
    // are.
    if (line.starts_with("version=") && line != "version=" QUORREL_VERSION) return false;
    for (const std::string_view asset : {"kernel=", "rootfs=", "image="}) {
      if (!line.starts_with(asset)) continue;
      const std::string_view identity = line.substr(asset.size());
      // rfind splits at the last " dev=", so a path that itself contains " dev=" still parses; the
      // asset is stat'ed again and must give the same identity.
      const std::size_t path_end = identity.rfind(" dev=");
      if (path_end == std::string_view::npos) return false;
      if (file_identity(std::filesystem::path(identity.substr(0, path_end))) != identity) return false;
    }
  }
  return !first;
}

std::expected<GoldenImage, MicrovmError> build_golden_image(const core::SandboxConfig& sandbox_config,
                                                            const MicrovmConfig& microvm_config,
                                                            const KvmBuildOptions& options, std::string key) {
  // A shared memfd is used so that the booted memory can afterwards be sealed and persisted.
  KvmBuildOptions shared = options;
  shared.memory = GuestMemorySource{.kind = GuestMemorySource::Kind::SharedMemfd};
  auto vm = boot_ready_backend(sandbox_config, microvm_config, shared);
  if (!vm) return std::unexpected(std::move(vm.error()));

  GoldenImage image;
  image.key = std::move(key);
  image.memory_size = (*vm)->kvm_vm().memory().size();
  auto state = (*vm)->snapshot_runtime_state();
  if (!state) return std::unexpected(std::move(state.error()));
  image.runtime_state = std::move(*state);
  // Duplicated so the memory outlives the VM reset below.
  image.memory_fd.reset(::fcntl((*vm)->kvm_vm().memory().backing_fd(), F_DUPFD_CLOEXEC, 0));
  if (!image.memory_fd) return std::unexpected(golden_error("memfd", errno));
  // The VM goes first: sealing against writes needs every shared writable
  // mapping of the memfd gone.
  vm->reset();
  // These seals allow no size change, no writes and no further seal changes, so the contents are
  // frozen for persist and clone.
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  if (::fcntl(image.memory_fd.get(), F_ADD_SEALS, kSeals) < 0) return std::unexpected(golden_error("seal", errno));
  return image;
}

std::expected<std::unique_ptr<KvmBackend>, MicrovmError> clone_from_golden(const GoldenImage& image,
                                                                           const core::SandboxConfig& sandbox_config,
                                                                           const MicrovmConfig& microvm_config,
                                                                           const KvmBuildOptions& options) {
  if (guest_memory_bytes(microvm_config) != image.memory_size) {
    return std::unexpected(MicrovmError::backend("golden image memory size mismatch: image has " +
                                                 std::to_string(image.memory_size) + ", VM needs " +
                                                 std::to_string(guest_memory_bytes(microvm_config))));
  }
  KvmBuildOptions private_view = options;
  // The guest memory comes from the image descriptor at memory_offset as a private view, so guest
  // writes stay in this clone.
  private_view.memory = GuestMemorySource{
      .kind = GuestMemorySource::Kind::PrivateFile, .fd = image.memory_fd.get(), .offset = image.memory_offset};
  auto vm = KvmBackend::create_vm_with_options(sandbox_config, microvm_config, true, private_view);
  if (!vm) return vm;
  if (auto ok = (*vm)->kvm_vm().apply_boot_cpuid_to_vcpus(); !ok) return std::unexpected(ok.error());
  if (auto ok = restore_runtime_state(**vm, image.runtime_state); !ok) return std::unexpected(ok.error());
  return vm;
}

}  // namespace quorrel::vm
