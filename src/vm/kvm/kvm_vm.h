#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "vm/kvm/asset_cache.h"
#include "vm/kvm/guest_image.h"
#include "vm/kvm/guest_memory.h"
#include "vm/kvm/kernel_loader.h"
#include "vm/kvm/vcpu.h"
#include "vm/vm/microvm_config.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// Where a direct boot placed things in guest RAM: the kernel's entry point
// and end, the boot parameters (zero page), the command line and the initrd.
struct BootLayout {
  std::uint64_t kernel_entry = 0;
  std::uint64_t kernel_end = 0;
  std::uint64_t boot_params_addr = kZeroPageAddress;
  std::uint64_t cmdline_addr = kCommandLineAddress;
  std::uint64_t initrd_addr = 0;
};

// The KVM resources of one microVM: the /dev/kvm descriptor, the VM
// descriptor with its interrupt controller, the guest memory registered as
// slot 0, the read-only guest image (when the configuration names one)
// registered as slot 1 above it, the vCPUs, and the kernel and initrd
// loaded for a direct boot. Nothing here runs the guest (see VcpuRunner).
class KvmVm {
 public:
  KvmVm() = default;
  KvmVm(KvmVm&&) noexcept = default;
  KvmVm& operator=(KvmVm&&) noexcept = default;

  // Opens `device`, creates the VM (with the in-kernel irqchip and PIT when
  // `in_kernel_irqchip`), maps memory_mb MiB of guest memory from `memory_source`
  // and the configuration's image (in every mode: a restored guest reads it
  // as the captured one did), takes the kernel and initrd from the asset
  // cache (not in `restore_mode`, where memory and registers come from a
  // snapshot), creates vcpu_count vCPUs with their kvm_run areas and
  // registers the memory. Everything created is released again on failure.
  static std::expected<KvmVm, MicrovmError> create(const std::filesystem::path& device, bool in_kernel_irqchip,
                                                   const MicrovmConfig& config, bool restore_mode,
                                                   const GuestMemorySource& memory_source = {});

  // --- loading (kernel_loading.cpp): the ELF kernel, the initrd after it,
  // then the command line and the zero page describing `memory_mb` MiB.
  std::expected<void, MicrovmError> load_kernel();
  std::expected<void, MicrovmError> load_initrd();
  std::expected<void, MicrovmError> write_boot_params(std::uint32_t memory_mb);
  std::expected<void, MicrovmError> write_guest_bytes(std::uint64_t address, std::string_view bytes);

  // --- vCPU preparation for the direct 64-bit entry (boot.cpp)
  // The boot CPUID table on every vCPU; a restore applies it too.
  std::expected<void, MicrovmError> apply_boot_cpuid_to_vcpus();
  // Segments, page tables, FPU, MSRs, local APIC and registers of vCPU
  // `index`, entering the kernel at the loaded entry point.
  std::expected<void, MicrovmError> prepare_vcpu(std::size_t index);

  // Closes the vCPUs (unmapping their kvm_run areas), the VM and /dev/kvm,
  // and frees the guest memory and the kernel and initrd bytes.
  void release();

  int kvm_fd() const { return kvm_fd_.get(); }
  int vm_fd() const { return vm_fd_.get(); }
  // The size of each vCPU's kvm_run mapping.
  std::size_t run_mapping_size() const { return run_mmap_size_; }
  std::size_t vcpu_count() const { return vcpus_.size(); }
  const Vcpu& vcpu(std::size_t i) const { return vcpus_.at(i); }
  std::span<const Vcpu> vcpus() const { return vcpus_; }
  GuestMemory& memory() { return memory_; }
  const GuestMemory& memory() const { return memory_; }
  // The mapped guest image; !present() when the VM has none.
  const GuestImage& image() const { return image_; }
  // Guest writes into the image range, each refused (dropped).
  std::uint64_t refused_image_writes() const { return refused_image_writes_; }
  void count_refused_image_write() { ++refused_image_writes_; }
  const SharedBytes& kernel_bytes() const { return kernel_; }
  const SharedBytes& initrd_bytes() const { return initrd_; }
  const BootLayout& layout() const { return layout_; }
  // A restore takes the layout of the VM it was captured from.
  void restore_layout(const BootLayout& layout) { layout_ = layout; }

 private:
  std::expected<void, MicrovmError> register_guest_memory();
  std::expected<void, MicrovmError> register_guest_image();

  bool in_kernel_irqchip_ = true;
  // Declared before the descriptors: destroyed after them, so the vCPUs and
  // the VM go before the memory they map.
  GuestMemory memory_;
  GuestImage image_;
  std::uint64_t refused_image_writes_ = 0;
  SharedBytes kernel_;
  SharedBytes initrd_;
  BootLayout layout_;

  core::UniqueFd kvm_fd_;
  core::UniqueFd vm_fd_;
  std::size_t run_mmap_size_ = 0;
  std::vector<Vcpu> vcpus_;
};

}  // namespace quorrel::vm
